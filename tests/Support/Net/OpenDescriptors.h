#pragma once
// This process's open descriptors from /proc/self/fd, for checking what a piece of code opened.
//
//   const auto before = openDescriptors();
//   ... open a connection ...
//   for (const auto& [fd, link] : newDescriptorsAllCloseOnExec(before)) ...

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <map>
#include <string>

namespace quillstar::test {

// Every open descriptor with what it refers to (a number may be reused for something else).
inline std::map<int, std::string> openDescriptors() {
    std::map<int, std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (ec) continue;  // the listing's own descriptor, closed meanwhile
        try {
            out.emplace(std::stoi(entry.path().filename().string()), target.string());
        } catch (const std::exception&) {
        }
    }
    return out;
}

// The descriptors opened since `before` (a reused number counts as new) that are still open,
// each expected to be close-on-exec.
inline std::map<int, std::string> newDescriptorsAllCloseOnExec(const std::map<int, std::string>& before) {
    std::map<int, std::string> fresh;
    for (const auto& [fd, link] : openDescriptors()) {
        if (auto old = before.find(fd); old != before.end() && old->second == link) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0) continue;  // the listing's own descriptor, closed since
        EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd << " (" << link << ")";
        fresh.emplace(fd, link);
    }
    return fresh;
}

}  // namespace quillstar::test
