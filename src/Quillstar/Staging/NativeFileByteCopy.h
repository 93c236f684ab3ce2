#pragma once
// The verified copy of one regular file into the paste store's folder.
//
// The source is opened without following links and without blocking (a pipe or device never
// hangs the caller), must be a regular file, and is streamed through one 64 KiB buffer into a
// destination created exclusively with mode 0600. At the end the copy proves that the source
// did not change while it was read: its size at open, its size at end and the bytes copied are
// equal, and so are its modification and status-change times. A copy that belongs to a drop
// batch asks the store between chunks whether the batch is still open and stops at once when
// it is not. Whatever fails, nothing that the copy created stays behind.
//
//   auto copied = NativeFileByteCopy::copy(source, store.directory() / "TOKEN.pdf", batch, store);
//   if (!copied) log(rawValue(copied.error().stage()));
//
// Runs on the caller's thread; the store's lock is taken only for the batch look-ups.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Quillstar/Staging/NativeFileStageError.h"
#include "Support/Error.h"

namespace quillstar {

class NativePasteFileStore;

class NativeFileByteCopy {
public:
    NativeFileByteCopy() = delete;

    static constexpr std::size_t kChunkSize = 65536;

    struct Result {
        std::int64_t size = 0;
        // The source's content modification time, as read before the first byte was copied.
        std::chrono::system_clock::time_point modifiedAt;
    };

    // The system calls the copy makes; failures report through errno like the calls themselves.
    // Tests replace single entries to inject failures or to change the source between chunks.
    struct FileOperations {
        std::function<int(const char* path, int flags, mode_t mode)> open;
        std::function<int(int fd, struct stat* status)> fstat;
        std::function<int(int fd, mode_t mode)> fchmod;
        std::function<ssize_t(int fd, void* buffer, std::size_t count)> read;
        std::function<ssize_t(int fd, const void* buffer, std::size_t count)> write;
        std::function<int(int fd)> close;
        std::function<int(const char* path)> unlink;

        static const FileOperations& system();
    };

    // Copies `source` to `destination`, which must not exist. `batch`: the drop batch the copy
    // belongs to, or none for a paste (then it never reports `cancelled`).
    static Expected<Result, NativeFileStageError> copy(const std::filesystem::path& source,
                                                       const std::filesystem::path& destination,
                                                       const std::optional<std::string>& batch,
                                                       const NativePasteFileStore& store,
                                                       const FileOperations& operations = FileOperations::system());
};

}  // namespace quillstar
