// Reading a descriptor up to a limit: the bytes are the file's first ones whatever the sizes,
// short reads from a pipe are carried on, a failing read gives nothing, and the descriptor is
// left open where the reading stopped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <thread>

#include "Support/FileRead.h"
#include "TestSupport/TempDir.h"

using namespace quillstar;

namespace {

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    return bytes;
}

TEST(FileRead, ReadsTheFirstBytesUpToTheLimit) {
    test::TempDir dir;
    constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
    // Sizes on either side of the first block and of its doublings.
    for (std::size_t size : {0u, 1u, 16383u, 16384u, 16385u, 32769u, 200000u}) {
        const std::string content = pattern(size);
        auto path = dir.write("file-" + std::to_string(size), content);
        for (std::size_t limit : {std::size_t{0}, std::size_t{1}, size, size + 1, std::size_t{16384}, kAll}) {
            SCOPED_TRACE("size " + std::to_string(size) + ", limit " + std::to_string(limit));
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            auto bytes = readUpTo(fd, limit);
            ASSERT_TRUE(bytes);
            EXPECT_EQ(*bytes, content.substr(0, limit));
            // Still open, at the end of what was read.
            EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(bytes->size()));
            EXPECT_EQ(::close(fd), 0);
        }
    }
}

TEST(FileRead, StartsAtTheOffsetAndReadsAPipeThroughItsShortReads) {
    test::TempDir dir;
    auto path = dir.write("file", "header:body");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 7, SEEK_SET), 7);
    EXPECT_EQ(readToEnd(fd), "body");
    ::close(fd);

    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const std::string content = pattern(300000);
    std::thread writer([&] {
        for (std::size_t off = 0; off < content.size();) {
            ssize_t n = ::write(ends[1], content.data() + off, std::min<std::size_t>(1000, content.size() - off));
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::close(ends[1]);
    });
    auto bytes = readToEnd(ends[0]);
    writer.join();
    ::close(ends[0]);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), content.size());
    EXPECT_TRUE(*bytes == content);
}

TEST(FileRead, AFailingReadGivesNothing) {
    test::TempDir dir;
    int folder = ::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    EXPECT_FALSE(readUpTo(folder, 10));
    EXPECT_FALSE(readToEnd(folder));
    ::close(folder);

    auto path = dir.write("file", "text");
    int writeOnly = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writeOnly, 0);
    EXPECT_FALSE(readToEnd(writeOnly));
    ::close(writeOnly);
}

}  // namespace
