/*
 * Reduces a suggested name to a single path component and finds a name's extension. The last
 * component is cut out in UTF-8, then characters are replaced and trimmed in UTF-16, where each
 * scalar can be judged whole. The test for an empty or dot name comes after trimming, so " .. "
 * also gives the fallback.
 */
#include "Support/FileName.h"

#include <utility>

#include "Support/Text.h"

namespace quillstar {

namespace {

// Decodes UTF-16 into scalars, maps each through `fn` (which appends to `out`), and re-encodes.
template <typename Fn>
std::u16string mapScalars(const std::u16string& in, Fn fn) {
    std::u16string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        char32_t c = in[i];
        std::size_t units = 1;
        // Only a high surrogate followed by a low one is joined: D83D DE00 becomes 0x1F600. An
        // unpaired half is passed on as one unit.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            units = 2;
        }
        fn(c, in.substr(i, units), out);
        i += units - 1;
    }
    return out;
}

// `in` without white space at either end, judged scalar by scalar (a surrogate pair is one).
std::u16string trimmedWhitespace(const std::u16string& in) {
    auto scalarAt = [&](std::size_t i) -> std::pair<char32_t, std::size_t> {
        char32_t c = in[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size()) return {0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00), 2};
        return {c, 1};
    };
    std::size_t begin = 0;
    while (begin < in.size()) {
        auto [c, n] = scalarAt(begin);
        if (!isWhitespaceOrNewline(c)) break;
        begin += n;
    }
    std::size_t end = in.size();
    while (end > begin) {
        std::size_t start = end - 1;
        // Steps back to the high half of a pair, so that scalarAt reads the whole scalar and `end`
        // never splits it.
        if (start > begin && in[start] >= 0xDC00 && in[start] <= 0xDFFF && in[start - 1] >= 0xD800 && in[start - 1] <= 0xDBFF)
            --start;
        auto [c, n] = scalarAt(start);
        if (!isWhitespaceOrNewline(c)) break;
        end = start;
    }
    return in.substr(begin, end - begin);
}

}  // namespace

std::string sanitizedFileName(std::string_view suggested, std::string_view fallback) {
    std::string name(suggested);
    for (auto& c : name)
        if (c == '\\') c = '/';
    // The last path component; trailing separators do not count, and a name of separators only is "/".
    std::size_t end = name.find_last_not_of('/');
    if (end == std::string::npos) {
        // An empty name goes on to the fallback, while "//" becomes "/" and then "_" in the
        // replacement below.
        name = name.empty() ? std::string() : std::string("/");
    } else {
        // "docs/a.txt//" is cut to "docs/a.txt", which leaves "a.txt".
        name.resize(end + 1);
        if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    }

    std::u16string replaced = mapScalars(toUtf16(name), [](char32_t c, std::u16string_view units, std::u16string& out) {
        if (isControlOrFormat(c) || c == U'/' || c == U':') out += u'_';
        else out += units;
    });
    std::string result = toUtf8(trimmedWhitespace(replaced));
    if (result.empty() || result == "." || result == "..") return std::string(fallback);
    return prefixGraphemes(result, 180);
}

std::optional<std::string> fileNameExtension(std::string_view name) {
    auto dot = name.rfind('.');
    // "a.tar.gz" gives "gz"; a name ending in a dot gives an empty string, not none.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return std::string(name.substr(dot + 1));
}

}  // namespace quillstar
