/*
 * Copies one regular file into a newly created private file, and succeeds only if the source
 * stayed unchanged throughout. The steps run in a fixed order: open and check the source, create
 * the destination, copy in chunks, compare the source's status with the one taken at open, close.
 * Between steps it asks the store whether the drop batch is still open and stops as cancelled if
 * not. Failures carry the stage and an error number, and once the destination has been created
 * they also remove it. System calls mostly go through a replaceable table.
 */
#include "Quillstar/Staging/NativeFileByteCopy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "Quillstar/Staging/NativePasteFileStore.h"

namespace quillstar {

namespace fs = std::filesystem;
using Operations = NativeFileByteCopy::FileOperations;

const Operations& NativeFileByteCopy::FileOperations::system() {
    // Entries are matched by position, so their order must follow the table's declaration. The
    // static is built once, on first use.
    static const Operations operations{
        [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
        [](int fd, struct stat* status) { return ::fstat(fd, status); },
        [](int fd, mode_t mode) { return ::fchmod(fd, mode); },
        [](int fd, void* buffer, std::size_t count) { return ::read(fd, buffer, count); },
        [](int fd, const void* buffer, std::size_t count) { return ::write(fd, buffer, count); },
        [](int fd) { return ::close(fd); },
        [](const char* path) { return ::unlink(path); },
    };
    return operations;
}

namespace {

NativeFileStageError failure(NativeFileStage stage, int errorNumber) {
    return NativeFileStageError(stage, NativeFileError::posix(errorNumber));
}

// The descriptors of one copy, released the same way on every path out of it.
class Descriptors {
public:
    Descriptors(const Operations& ops, const fs::path& destination) : ops_(ops), destination_(destination) {}
    Descriptors(const Descriptors&) = delete;
    Descriptors& operator=(const Descriptors&) = delete;
    // Closes only the source. Once the target is open, each early return must call the clean-up
    // itself, or the descriptor and the partial file stay behind.
    ~Descriptors() { closeSource(); }

    int source = -1;
    int target = -1;

    void closeSource() {
        if (source >= 0) ops_.close(source);
        source = -1;
    }
    // Once the destination exists: close it if still open, remove it, close the source.
    void cleanUp() {
        if (target >= 0) ops_.close(target);
        target = -1;
        removeDestination();
        closeSource();
    }
    void removeDestination() { ops_.unlink(destination_.c_str()); }

private:
    // References, not copies: the table and the path must outlive this object, as the arguments of
    // the copy do.
    const Operations& ops_;
    const fs::path& destination_;
};

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::chrono::system_clock::time_point timePoint(const timespec& t) {
    auto since = std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    // The cast drops what the clock cannot hold: with a microsecond tick, 1500 ns becomes 1 µs.
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

}  // namespace

Expected<NativeFileByteCopy::Result, NativeFileStageError> NativeFileByteCopy::copy(
    const fs::path& source, const fs::path& destination, const std::optional<std::string>& batch,
    const NativePasteFileStore& store, const FileOperations& ops) {
    // A relative path would name a file relative to whatever the working folder happens to be.
    if (source.empty() || destination.empty() || !source.is_absolute() || !destination.is_absolute())
        return makeUnexpected(failure(NativeFileStage::sourceOpen, EINVAL));
    auto batchOpen = [&] { return store.isDropBatchOpen(batch); };
    if (!batchOpen()) return makeUnexpected(NativeFileStageError::cancelled());

    Descriptors fds(ops, destination);
    // Non-blocking, so a named pipe or a device cannot hold the open; a link is refused.
    fds.source = ops.open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fds.source < 0) return makeUnexpected(failure(NativeFileStage::sourceOpen, errno));

    struct stat atOpen{};
    // Asks about the open descriptor rather than the path, so the answer describes the very file
    // that will be read even if the path is replaced meanwhile.
    if (ops.fstat(fds.source, &atOpen) != 0) {
        // Saved first, because closing may overwrite errno; the other failure paths do the same.
        int e = errno;
        fds.closeSource();
        return makeUnexpected(failure(NativeFileStage::sourceStat, e));
    }
    if (!S_ISREG(atOpen.st_mode) || atOpen.st_size < 0) {
        fds.closeSource();
        return makeUnexpected(failure(NativeFileStage::sourceStat, EINVAL));
    }
    // Reads of a regular file never block; the flag only mattered for the open.
    if (int flags = ::fcntl(fds.source, F_GETFL); flags >= 0) ::fcntl(fds.source, F_SETFL, flags & ~O_NONBLOCK);
    if (!batchOpen()) {
        fds.closeSource();
        return makeUnexpected(NativeFileStageError::cancelled());
    }

    // Exclusive creation fails if the name is taken instead of overwriting it. That is what
    // entitles the later failure paths to remove the file at this path.
    fds.target = ops.open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fds.target < 0) {
        int e = errno;
        fds.closeSource();  // not ours to remove: something else is at that path
        return makeUnexpected(failure(NativeFileStage::destinationCreate, e));
    }
    // Exactly 0600, whatever the process's file-mode mask.
    if (ops.fchmod(fds.target, 0600) != 0) {
        int e = errno;
        fds.cleanUp();
        return makeUnexpected(failure(NativeFileStage::destinationMode, e));
    }

    std::vector<char> buffer(kChunkSize, 0);
    if (!batchOpen()) {
        fds.cleanUp();
        return makeUnexpected(NativeFileStageError::cancelled());
    }

    std::int64_t copied = 0;
    for (;;) {
        ssize_t n = ops.read(fds.source, buffer.data(), buffer.size());
        if (n < 0) {
            int e = errno;
            // An interrupted read moved no data, so it is simply repeated unless the batch has
            // closed meanwhile.
            if (e == EINTR) {
                if (!batchOpen()) {
                    fds.cleanUp();
                    return makeUnexpected(NativeFileStageError::cancelled());
                }
                continue;
            }
            fds.cleanUp();
            return makeUnexpected(failure(NativeFileStage::read, e));
        }
        if (n == 0) break;
        // With 100 bytes at open and 60 copied, a read of 50 exceeds the 40 left, and the copy
        // fails before writing any of that chunk.
        if (n > atOpen.st_size - copied) {  // the source grew past its size at open
            fds.cleanUp();
            return makeUnexpected(failure(NativeFileStage::verify, EIO));
        }
        std::size_t written = 0;
        // A write may take less than offered: if 60 of 100 bytes go out, the next one starts at
        // offset 60 with 40 left. The batch is asked before each attempt, including a retry after
        // an interruption.
        while (written < static_cast<std::size_t>(n)) {
            if (!batchOpen()) {
                fds.cleanUp();
                return makeUnexpected(NativeFileStageError::cancelled());
            }
            ssize_t w = ops.write(fds.target, buffer.data() + written, static_cast<std::size_t>(n) - written);
            if (w < 0) {
                int e = errno;
                if (e == EINTR) continue;
                fds.cleanUp();
                return makeUnexpected(failure(NativeFileStage::write, e));
            }
            // No progress and no error would repeat forever, so it is reported as an input/output
            // error.
            if (w == 0) {
                fds.cleanUp();
                return makeUnexpected(failure(NativeFileStage::write, EIO));
            }
            written += static_cast<std::size_t>(w);
        }
        copied += n;
        if (!batchOpen()) {
            fds.cleanUp();
            return makeUnexpected(NativeFileStageError::cancelled());
        }
    }

    if (!batchOpen()) {
        fds.cleanUp();
        return makeUnexpected(NativeFileStageError::cancelled());
    }
    struct stat atEnd{};
    if (ops.fstat(fds.source, &atEnd) != 0) {
        int e = errno;
        fds.cleanUp();
        return makeUnexpected(failure(NativeFileStage::sourceStat, e));
    }
    // The byte count catches a source that shrank: 100 at open but only 80 read is a mismatch. The
    // times catch a rewrite that kept the size, and the change time still moves when the
    // modification time has been put back.
    bool unchanged = atOpen.st_size == copied && atOpen.st_size == atEnd.st_size && sameTime(atOpen.st_mtim, atEnd.st_mtim) &&
                     sameTime(atOpen.st_ctim, atEnd.st_ctim);
    if (!unchanged) {
        fds.cleanUp();
        return makeUnexpected(failure(NativeFileStage::verify, EIO));
    }

    int target = fds.target;
    // Forgotten before closing, so the descriptor is not closed twice even when close fails; its
    // number could by then belong to another open file.
    fds.target = -1;
    // Close can still report a write error that was delayed until now, so the copy does not count
    // as done before it succeeds.
    if (ops.close(target) != 0) {
        int e = errno;
        fds.removeDestination();
        fds.closeSource();
        return makeUnexpected(failure(NativeFileStage::close, e));
    }
    // The last point at which a closed batch undoes the copy; the target is already closed, so
    // only the file and the source remain to be dealt with.
    if (!batchOpen()) {
        fds.removeDestination();
        fds.closeSource();
        return makeUnexpected(NativeFileStageError::cancelled());
    }
    fds.closeSource();
    // The time comes from the status at open, which the comparison above found unchanged at the
    // end.
    return Result{copied, timePoint(atOpen.st_mtim)};
}

}  // namespace quillstar
