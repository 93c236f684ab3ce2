#pragma once
// Text lengths as the system counts them: user-perceived characters (extended grapheme
// clusters, ICU) unless UTF-16 units or bytes are named.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillstar {

bool isValidUtf8(std::string_view text);
// Extended grapheme clusters; invalid UTF-8 counts each bad byte as one.
std::size_t graphemeCount(std::string_view utf8);
std::size_t utf16Length(std::string_view utf8);
// The first `count` grapheme clusters.
std::string prefixGraphemes(std::string_view utf8, std::size_t count);
std::u16string toUtf16(std::string_view utf8);
std::string toUtf8(std::u16string_view utf16);
std::string toLower(std::string_view ascii);
// Full Unicode lower-casing (root locale), for identifiers compared without regard to case.
std::string lowercased(std::string_view utf8);
std::string trimmed(std::string_view text, std::string_view characters = " \t");
bool startsWith(std::string_view text, std::string_view prefix);
// Unicode general categories Cc and Cf (controls, and format characters such as U+202E).
bool isControlOrFormat(char32_t scalar);
// White space and line breaks: categories Zs, Zl, Zp, and tab, line feed ... carriage return, U+0085.
bool isWhitespaceOrNewline(char32_t scalar);
// "%XX" escapes decoded; a "%" without two hex digits after it stays as it is.
std::string percentDecoded(std::string_view text);
// As percentDecoded, but nothing when a "%" lacks its two hex digits.
std::optional<std::string> strictPercentDecoded(std::string_view text);

}  // namespace quillstar
