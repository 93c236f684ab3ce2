#pragma once
// Reading an open descriptor through to its end, or up to a limit, as one string.
//
//   auto bytes = readUpTo(fd, kMaxBytes + 1);  // one byte more tells a file that is too large
//   if (!bytes) fail(); else if (bytes->size() > kMaxBytes) tooLarge();

#include <cstddef>
#include <limits>
#include <optional>
#include <string>

namespace quillstar {

// What `fd` holds from its offset until its end or `limit` bytes, whichever comes first; none
// when a read fails. Interrupted reads are retried; the descriptor is left open.
std::optional<std::string> readUpTo(int fd, std::size_t limit);

// Everything through to the end.
inline std::optional<std::string> readToEnd(int fd) { return readUpTo(fd, std::numeric_limits<std::size_t>::max()); }

}  // namespace quillstar
