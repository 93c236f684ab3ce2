/*
 * Validates, measures, cuts, converts and classifies UTF-8 text, leaning on ICU wherever Unicode
 * data is needed. Grapheme counting and prefixing share one boundary walk that reports byte
 * offsets to a callback, so neither has to copy the text into UTF-16. The UTF-16 conversions and
 * the full lower-casing go through an ICU string, while the ASCII lower-casing, trimming and
 * percent-decoding work on plain bytes. Both percent decoders run the same loop and differ only in
 * what a malformed escape does. The functions keep no state between calls.
 */
#include "Support/Text.h"

#include <memory>

#include <unicode/uchar.h>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace quillstar {

// The lead byte fixes the length and the first payload bits, and each continuation byte adds six
// more. C0 and C1 are refused as leads because they could only encode values below 0x80, which fit
// in one byte.
bool isValidUtf8(std::string_view text) {
    std::size_t i = 0, n = text.size();
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    while (i < n) {
        unsigned char c = s[i];
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is invalid, and this test also keeps the reads
        // below within bounds.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // The lead byte alone can't exclude these: E0 80 80 yields 0, an overlong form, and F4 90
        // 80 80 yields 0x110000, past the last code point. Surrogates are refused as well.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

namespace {
// Walks the grapheme boundaries of `utf8`; calls `onBoundary(byteOffset)` for each end.
template <typename F>
void forEachGraphemeEnd(std::string_view utf8, F onBoundary) {
    UErrorCode status = U_ZERO_ERROR;
    UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    if (U_FAILURE(status)) return;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // From here on the UText is open, so each way out has to close it.
    if (U_FAILURE(status) || !it) {
        utext_close(text);
        return;
    }
    it->setText(text, status);
    it->first();
    // The iterator already stands at 0, so next() yields only cluster ends, as byte offsets into
    // the UTF-8. Empty text gives DONE at once.
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
        if (!onBoundary(static_cast<std::size_t>(end))) break;
    }
    utext_close(text);
}
}  // namespace

std::size_t graphemeCount(std::string_view utf8) {
    std::size_t count = 0;
    forEachGraphemeEnd(utf8, [&](std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::size_t utf16Length(std::string_view utf8) { return toUtf16(utf8).size(); }

std::string prefixGraphemes(std::string_view utf8, std::size_t count) {
    // Needed because the callback below records an end before it tests the count, so zero would
    // still take one cluster.
    if (count == 0) return {};
    std::size_t taken = 0, end = 0;
    forEachGraphemeEnd(utf8, [&](std::size_t offset) {
        end = offset;
        // With "abc" and a count of 2, the ends 1 and 2 are recorded and the second call stops the
        // walk, giving "ab". If the text runs out first, the last end covers all of it.
        return ++taken < count;
    });
    return std::string(utf8.substr(0, end));
}

std::u16string toUtf16(std::string_view utf8) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    return std::u16string(reinterpret_cast<const char16_t*>(s.getBuffer()), static_cast<std::size_t>(s.length()));
}

std::string toUtf8(std::u16string_view utf16) {
    icu::UnicodeString s(utf16.data(), static_cast<int32_t>(utf16.size()));
    std::string out;
    s.toUTF8String(out);
    return out;
}

std::string lowercased(std::string_view utf8) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    // The root locale keeps the result independent of the user's language, such as Turkish rules
    // for "I".
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

// Changes only the bytes A to Z, so multi-byte UTF-8 sequences pass through intact.
std::string toLower(std::string_view ascii) {
    std::string out(ascii);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string trimmed(std::string_view text, std::string_view characters) {
    auto b = text.find_first_not_of(characters);
    if (b == std::string_view::npos) return {};
    auto e = text.find_last_not_of(characters);
    return std::string(text.substr(b, e - b + 1));
}

// substr clamps to the text's length, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool isControlOrFormat(char32_t scalar) {
    auto type = u_charType(static_cast<UChar32>(scalar));
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool isWhitespaceOrNewline(char32_t scalar) {
    // These are control characters by general category, so the category test below would miss
    // them.
    if (scalar == U'\t' || (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85) return true;
    auto type = u_charType(static_cast<UChar32>(scalar));
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> decodePercents(std::string_view text, bool strict) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // hi stays -1 when fewer than two characters follow the "%", which also keeps the read
            // for lo in range.
            int hi = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
            int lo = hi >= 0 ? hexValue(text[i + 2]) : -1;
            if (lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                // Skips the two digits, so decoded output is never decoded again: "%2541" becomes
                // "%41", not "A".
                i += 2;
                continue;
            }
            if (strict) return std::nullopt;
        }
        out += text[i];
    }
    return out;
}

}  // namespace

// The dereference is sound because only strict mode returns nullopt.
std::string percentDecoded(std::string_view text) { return *decodePercents(text, false); }

std::optional<std::string> strictPercentDecoded(std::string_view text) { return decodePercents(text, true); }

}  // namespace quillstar
