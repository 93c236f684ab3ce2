#pragma once
// The text outbox: every step of computer control as one JSON file in a private folder, on
// disk before the step goes on, deleted only once the box has acknowledged it.
//
// One outbox per "connect", bound to that connection's account and device. It reads and
// deletes only its own records; other accounts' and devices' files stay untouched but count
// toward the folder's limit of 5000 files.
//
//   auto outbox = ComputerLogOutbox::make(ComputerLogOutbox::defaultDirectory(), account, device);
//   if (!outbox) return fail(outbox.error().description());
//   auto written = (*outbox)->write(entry);                 // count, write, file sync, folder sync
//   auto waiting = (*outbox)->pending(ComputerLogOutbox::kSendLimit);   // oldest first
//   (*outbox)->acknowledge(id);                             // on the box's log_ack
//
// A record file is written as ".<id>.tmp" (created 0600, exclusive, never through a link),
// synced, renamed over "<id>.json", then the record file and the folder are synced, so a reader
// never sees a partial record. A crash can leave a ".<UUID>.tmp" behind; making an outbox
// removes those.
//
// One unreadable, oversized or undecodable record file, of whatever account, fails every
// `pending` call, and so every send, until it is gone: the outbox refuses to guess which
// records such a file held rather than send around it.
//
// Main thread only; every file operation is synchronous. All file calls go through a
// `ComputerLogFileCalls` table, which tests replace to fail any one of them.

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Quillstar/Computer/ComputerControlError.h"
#include "Quillstar/Computer/ComputerDecodingError.h"
#include "Quillstar/Computer/ComputerLogRecord.h"
#include "Support/Error.h"

namespace quillstar {

// The system calls the outbox makes, each with the system's contract (-1 or null with errno
// set on failure).
struct ComputerLogFileCalls {
    std::function<int(const char* path, int flags, mode_t mode)> open;
    std::function<ssize_t(int fd, void* buffer, std::size_t count)> read;
    std::function<ssize_t(int fd, const void* buffer, std::size_t count)> write;
    std::function<int(int fd)> fsync;
    std::function<int(int fd)> close;
    std::function<int(const char* from, const char* to)> rename;
    std::function<int(const char* path)> unlink;
    std::function<int(const char* path, mode_t mode)> mkdir;
    std::function<int(const char* path, mode_t mode)> chmod;
    std::function<DIR*(const char* path)> opendir;
    std::function<struct dirent*(DIR* folder)> readdir;
    std::function<int(DIR* folder)> closedir;

    // The real calls.
    static ComputerLogFileCalls system();
};

// What an outbox operation failed with: one of the outbox's own `ComputerControlError`s
// (full queue, folder not saved or not synced, oversized record), a stored record that would
// not decode, or a system call's error number.
class ComputerLogOutboxError final : public Error {
public:
    explicit ComputerLogOutboxError(ComputerControlError error) : cause_(std::move(error)) {}
    explicit ComputerLogOutboxError(ComputerDecodingError error) : cause_(std::move(error)) {}
    static ComputerLogOutboxError system(int errorNumber) { return ComputerLogOutboxError(SystemCall{errorNumber}); }

    // Exactly one of the three is present.
    const ComputerControlError* controlError() const { return std::get_if<ComputerControlError>(&cause_); }
    const ComputerDecodingError* decodingError() const { return std::get_if<ComputerDecodingError>(&cause_); }
    std::optional<int> errorNumber() const;

    std::string description() const override;
    // The cause as an exception of its own type (a `ComputerControlError` stays one), for a
    // step that fails with it.
    std::exception_ptr exception() const;

private:
    struct SystemCall {
        int errorNumber;
    };
    explicit ComputerLogOutboxError(SystemCall call) : cause_(call) {}

    std::variant<ComputerControlError, ComputerDecodingError, SystemCall> cause_;
};

class ComputerLogOutbox {
public:
    static constexpr std::size_t kFileLimit = 5000;      // record files of all accounts together
    static constexpr std::size_t kFileSizeLimit = 8192;  // bytes a record file may hold to be read
    static constexpr std::size_t kSendLimit = 100;       // records a send takes at most

    // Descriptions of the outbox's own failures (code EXECUTION_FAILED).
    static constexpr std::string_view kQueueFullText = "文字记录队列已满，请恢复盒子连接后再执行";
    static constexpr std::string_view kFolderNotSavedText = "无法保存电脑控制文字记录，已暂停执行";
    static constexpr std::string_view kFolderNotSyncedText = "无法同步电脑控制文字记录，已暂停执行";
    static constexpr std::string_view kOversizedRecordText = "本机文字记录格式异常，已暂停电脑控制";

    // "Fernhill/computer-control/text-outbox" in the user's data folder ($XDG_DATA_HOME).
    static std::filesystem::path defaultDirectory();

    // Creates the folder and its missing parents (0700 each; a file in the way fails), sets the
    // folder to 0700, removes leftover ".<UUID>.tmp" files and syncs the folder.
    static Expected<std::shared_ptr<ComputerLogOutbox>, ComputerLogOutboxError> make(
        std::filesystem::path directory, std::string accountId, std::string deviceId,
        ComputerLogFileCalls calls = ComputerLogFileCalls::system());

    const std::filesystem::path& directory() const { return directory_; }
    const std::string& accountId() const { return accountId_; }
    const std::string& deviceId() const { return deviceId_; }

    // Forces the folder's entries to disk.
    Expected<void, ComputerLogOutboxError> syncDirectory() const;
    // "<UUID>.json" entries (either letter case), in the folder listing's order.
    Expected<std::vector<std::filesystem::path>, ComputerLogOutboxError> recordFiles() const;
    // Up to `limit` records of this account and device, oldest "at" first (equal times keep the
    // listing order). Fails when any record file cannot be read or decoded or is too large.
    Expected<std::vector<ComputerLogRecord>, ComputerLogOutboxError> pending(std::size_t limit) const;
    // Deletes the record `id` when it is this account's and device's, then syncs the folder.
    // An id that is not a UUID, or names no file, does nothing.
    Expected<void, ComputerLogOutboxError> acknowledge(std::string_view id) const;

    // Writes one record of `entry` with a new id and the current time: refused when the folder
    // already holds kFileLimit record files, else written atomically, then the record file and
    // the folder synced. A failure after the rename leaves the record in place, to be sent later.
    Expected<ComputerLogRecord, ComputerLogOutboxError> write(const ComputerLogEntry& entry) const;

private:
    ComputerLogOutbox(std::filesystem::path directory, std::string accountId, std::string deviceId,
                      ComputerLogFileCalls calls);

    std::filesystem::path directory_;
    std::string accountId_;
    std::string deviceId_;
    ComputerLogFileCalls calls_;
};

}  // namespace quillstar
