#pragma once
// The name a file proposed by a page or a server is saved under: the last path component, no
// control, format, slash or colon characters, trimmed, at most 180 user-perceived characters.

#include <optional>
#include <string>
#include <string_view>

namespace quillstar {

// Backslashes count as slashes; an empty result, "." or ".." gives `fallback`.
std::string sanitizedFileName(std::string_view suggested, std::string_view fallback);

// What follows the last "." of a file name; none without one, or when that dot is the first
// character (a hidden name, not an extension).
std::optional<std::string> fileNameExtension(std::string_view name);

}  // namespace quillstar
