#include "Support/FileRead.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

namespace quillstar {

namespace {
constexpr std::size_t kFirstBlock = 16384;
}  // namespace

std::optional<std::string> readUpTo(int fd, std::size_t limit) {
    std::string bytes;
    std::size_t have = 0;
    while (have < limit) {
        // The buffer doubles as it fills, so a large limit costs nothing for a small file.
        if (have == bytes.size()) bytes.resize(std::min(limit, std::max(kFirstBlock, bytes.size() * 2)));
        ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    bytes.resize(have);
    return bytes;
}

}  // namespace quillstar
