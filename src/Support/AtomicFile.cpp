/*
 * Creates a randomly named file in the target's own folder, so the closing rename needs no copy
 * between file systems. A whole write sets the mode, writes, syncs, closes and renames, in that
 * order; the first error skips the steps left, except the close, and removes the temporary file.
 */
#include "Support/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Support/Crypto.h"

namespace quillstar {

namespace {

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

}  // namespace

Expected<OpenTemporaryFile, std::error_code> openTemporaryBeside(const std::filesystem::path& target) {
    std::error_code ec;
    // The link itself is examined: a link to a directory passes, and the rename later replaces
    // that link.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(target, ec)))
        return makeUnexpected(std::make_error_code(std::errc::is_a_directory));
    std::filesystem::path folder = target.parent_path();
    while (true) {
        auto bytes = randomBytes(8);
        auto candidate = folder / (".quillstar-download-" + hexString(bytes.data(), bytes.size()) + ".part");
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return OpenTemporaryFile{candidate, fd};
        // Only a name already taken is worth another draw.
        if (errno != EEXIST) return makeUnexpected(lastError());
    }
}

Expected<std::filesystem::path, std::error_code> createTemporaryBeside(const std::filesystem::path& target) {
    auto file = openTemporaryBeside(target);
    if (!file) return makeUnexpected(file.error());
    ::close(file->fd);
    return file->path;
}

std::error_code writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    auto file = openTemporaryBeside(path);
    if (!file) return file.error();
    const std::filesystem::path* temporary = &file->path;
    auto fail = [&](std::error_code error) {
        ::unlink(temporary->c_str());
        return error;
    };
    int fd = file->fd;
    std::error_code error;
    // The umask may have narrowed the mode given at open; fchmod ignores it.
    if (::fchmod(fd, mode) != 0) error = lastError();
    for (std::size_t off = 0; !error && off < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        // A short write only advances `off`: 4 of 10 bytes written leaves 6 for the next pass.
        // Zero counts as an error, or the loop might never end.
        if (n <= 0) error = n < 0 ? lastError() : std::make_error_code(std::errc::io_error);
        else off += static_cast<std::size_t>(n);
    }
    // Before the rename, so a crash cannot leave the final name on data that never reached the
    // disk.
    if (!error && ::fsync(fd) != 0) error = lastError();
    if (::close(fd) != 0 && !error) error = lastError();
    if (error) return fail(error);
    if (::rename(temporary->c_str(), path.c_str()) != 0) return fail(lastError());
    return {};
}

}  // namespace quillstar
