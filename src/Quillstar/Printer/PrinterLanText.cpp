/*
 * Scans text one byte at a time or, for control characters, one decoded code point at a time, and
 * stops at the first that breaks the rule.
 */
#include "Quillstar/Printer/PrinterLanText.h"

#include <cstdint>

#include <unicode/utf8.h>

#include "Support/Text.h"

namespace quillstar {

bool isHeaderSafe(std::string_view text) {
    for (char c : text) {
        // Makes the comparison independent of whether char is signed: 0xC3 becomes 195, above
        // 0x7E.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte > 0x7E) return false;
    }
    return true;
}

bool isHeaderName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool containsControlCharacter(std::string_view utf8) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const std::size_t length = utf8.size();  // the macro takes any index type: no 2 GiB limit
    std::size_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT advances i and yields a negative value for an ill-formed sequence, so this test
        // must come before the cast.
        if (c < 0 || isControlOrFormat(static_cast<char32_t>(c))) return true;
    }
    return false;
}

}  // namespace quillstar
