/*
 * Keeps log records as JSON files in one folder and returns failures as values that carry their
 * cause. The folder has to be prepared by `make` before there is an outbox; `write` then adds a
 * record by temporary file, sync and rename, `pending` reads the records back for sending, and
 * `acknowledge` deletes one that has arrived. Each of these looks at the folder again, so nothing
 * about the records is held in memory between calls. The file helpers hand back bare error
 * numbers, taken from errno before a further call can change it, and the members wrap them.
 */
#include "Quillstar/Computer/ComputerLogOutbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>

#include "Support/Crypto.h"
#include "Support/Paths.h"
#include "Support/ThreadCheck.h"

namespace quillstar {

namespace fs = std::filesystem;

namespace {

constexpr const char* kExecutionFailed = "EXECUTION_FAILED";

ComputerLogOutboxError controlError(std::string_view description) {
    return ComputerLogOutboxError(ComputerControlError(std::string(description), kExecutionFailed));
}

Unexpected<ComputerLogOutboxError> systemFailure(int errorNumber) {
    return makeUnexpected(ComputerLogOutboxError::system(errorNumber));
}

// The canonical 36-character form, either letter case, as the system's UUID parser takes it.
bool isUuidText(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Besides sorting file names, this decides which ids may become part of a path: only hex
        // digits and dashes get through, so a slash or a dot cannot.
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

bool isRecordFileName(std::string_view name) {
    constexpr std::string_view extension = ".json";
    return name.size() > extension.size() && name.ends_with(extension) &&
           isUuidText(name.substr(0, name.size() - extension.size()));
}

// What a write crashed out of: ".<UUID>.tmp".
bool isTemporaryFileName(std::string_view name) {
    constexpr std::string_view extension = ".tmp";
    return name.size() == 1 + 36 + extension.size() && name.front() == '.' && name.ends_with(extension) &&
           isUuidText(name.substr(1, 36));
}

std::int64_t nowMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// ---- File calls ----

ComputerLogFileCalls ComputerLogFileCalls::system() {
    ComputerLogFileCalls calls;
    // The table's open always takes a mode; the system ignores it unless the flags create a file,
    // so callers that only open pass 0.
    calls.open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); };
    calls.read = [](int fd, void* buffer, std::size_t count) { return ::read(fd, buffer, count); };
    calls.write = [](int fd, const void* buffer, std::size_t count) { return ::write(fd, buffer, count); };
    calls.fsync = [](int fd) { return ::fsync(fd); };
    calls.close = [](int fd) { return ::close(fd); };
    calls.rename = [](const char* from, const char* to) { return ::rename(from, to); };
    calls.unlink = [](const char* path) { return ::unlink(path); };
    calls.mkdir = [](const char* path, mode_t mode) { return ::mkdir(path, mode); };
    calls.chmod = [](const char* path, mode_t mode) { return ::chmod(path, mode); };
    calls.opendir = [](const char* path) { return ::opendir(path); };
    calls.readdir = [](DIR* folder) { return ::readdir(folder); };
    calls.closedir = [](DIR* folder) { return ::closedir(folder); };
    return calls;
}

// ---- Errors ----

std::optional<int> ComputerLogOutboxError::errorNumber() const {
    if (auto* call = std::get_if<SystemCall>(&cause_)) return call->errorNumber;
    return std::nullopt;
}

std::string ComputerLogOutboxError::description() const {
    if (auto* e = controlError()) return e->description();
    if (auto* e = decodingError()) return e->description();
    // The two checks above leave only the system call, so errorNumber() holds a value here.
    switch (int n = *errorNumber()) {
    case ENOENT: return "文件或文件夹不存在";
    case EACCES:
    case EPERM: return "没有权限访问文件";
    case ENOSPC:
    case EDQUOT: return "磁盘空间不足";
    case EROFS: return "磁盘为只读";
    case EIO: return "读写文件时出错";
    case ELOOP: return "文件是符号链接";
    case ENOTDIR: return "路径不是文件夹";
    default: return "文件操作失败（错误码 " + std::to_string(n) + "）";
    }
}

// A bare error number has no exception type of its own, so it is thrown as this class.
std::exception_ptr ComputerLogOutboxError::exception() const {
    if (auto* e = controlError()) return std::make_exception_ptr(*e);
    if (auto* e = decodingError()) return std::make_exception_ptr(*e);
    return std::make_exception_ptr(*this);
}

// ---- Outbox ----

namespace {

// 0 when what exists at `path` is a folder (or a link to one), else why not. Needs no read
// permission on it: a folder of the user's that lost its bits is set right afterwards.
int existingFolder(const ComputerLogFileCalls& calls, const fs::path& path) {
    // O_DIRECTORY turns anything but a folder into ENOTDIR; leaving out O_NOFOLLOW is what lets a
    // link to a folder pass.
    int fd = calls.open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return errno;
    calls.close(fd);
    return 0;
}

// Creates `path`, and its missing parents first, each with `mode`. Something other than a
// folder in the way fails, before anything changes its mode.
int makeDirectories(const ComputerLogFileCalls& calls, const fs::path& path, mode_t mode) {
    if (calls.mkdir(path.c_str(), mode) == 0) return 0;
    int e = errno;
    if (e == EEXIST) return existingFolder(calls, path);
    // Only a missing parent leads to the recursion. For a/b/c with just a present, the first mkdir
    // gives ENOENT, the call for a/b creates that folder, and a/b/c is tried again. A path without
    // a parent, or one that is its own parent such as the root, ends it.
    if (e != ENOENT || !path.has_parent_path() || path.parent_path() == path) return e;
    if (int p = makeDirectories(calls, path.parent_path(), mode)) return p;
    if (calls.mkdir(path.c_str(), mode) == 0) return 0;
    e = errno;
    // EEXIST at this point means something else created the path between the two attempts, which
    // is fine if it is a folder.
    return e == EEXIST ? existingFolder(calls, path) : e;
}

// The folder's entry names in listing order, or the listing's error number.
Expected<std::vector<std::string>, int> listNames(const ComputerLogFileCalls& calls, const fs::path& folder) {
    DIR* dir = calls.opendir(folder.c_str());
    if (!dir) return makeUnexpected(errno);
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end;
        // clearing it first tells the two apart.
        errno = 0;
        struct dirent* entry = calls.readdir(dir);
        if (!entry) {
            int e = errno;
            calls.closedir(dir);
            if (e != 0) return makeUnexpected(e);
            return names;
        }
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
}

// The file's bytes; with `limit`, reads stop one byte past it (enough to tell it was exceeded).
Expected<std::string, int> readFile(const ComputerLogFileCalls& calls, const fs::path& path,
                                    std::optional<std::size_t> limit) {
    // Never waits: a pipe under a record's name reads as empty rather than holding the main
    // thread until someone writes to it.
    int fd = calls.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0) return makeUnexpected(errno);
    std::string bytes;
    char buffer[8192];
    for (;;) {
        std::size_t want = sizeof buffer;
        // With a limit of 8192, a 9000-byte file can be read as 8192 bytes, then 1, and then
        // `want` is 0, so 8193 bytes come back and the caller sees the excess. A file of exactly
        // 8192 ends at the read that returns nothing.
        if (limit) want = std::min(want, *limit + 1 - bytes.size());
        if (want == 0) break;
        ssize_t n = calls.read(fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            calls.close(fd);
            return makeUnexpected(e);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    calls.close(fd);
    return bytes;
}

// Repeats until all bytes are out, since one write may take only part of them. A write interrupted
// by a signal is tried again, and one that takes nothing counts as EIO, because looping on it
// might never end.
int writeAll(const ComputerLogFileCalls& calls, int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = calls.write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

ComputerLogOutbox::ComputerLogOutbox(fs::path directory, std::string accountId, std::string deviceId,
                                     ComputerLogFileCalls calls)
    : directory_(std::move(directory)),
      accountId_(std::move(accountId)),
      deviceId_(std::move(deviceId)),
      calls_(std::move(calls)) {}

fs::path ComputerLogOutbox::defaultDirectory() {
    return paths::dataHome() / "Fernhill" / "computer-control" / "text-outbox";
}

Expected<std::shared_ptr<ComputerLogOutbox>, ComputerLogOutboxError> ComputerLogOutbox::make(
    fs::path directory, std::string accountId, std::string deviceId, ComputerLogFileCalls calls) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    std::shared_ptr<ComputerLogOutbox> outbox(
        new ComputerLogOutbox(std::move(directory), std::move(accountId), std::move(deviceId), std::move(calls)));
    const auto& io = outbox->calls_;
    const auto& folder = outbox->directory_;

    if (int e = makeDirectories(io, folder, 0700)) return systemFailure(e);
    // Also when it already existed: the records are the user's alone.
    if (io.chmod(folder.c_str(), 0700) != 0) return systemFailure(errno);

    // A write cut short by a crash leaves its temporary file; it never became a record. A
    // failure here only leaves it for the next outbox.
    if (auto names = listNames(io, folder)) {
        for (const auto& name : *names)
            if (isTemporaryFileName(name)) io.unlink((folder / name).c_str());
    }

    // Comes after the removals so that they are on disk too; a folder that cannot be synced yields
    // no outbox at all.
    if (auto synced = outbox->syncDirectory(); !synced) return makeUnexpected(synced.error());
    return outbox;
}

Expected<void, ComputerLogOutboxError> ComputerLogOutbox::syncDirectory() const {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    int fd = calls_.open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return makeUnexpected(controlError(kFolderNotSavedText));
    if (calls_.fsync(fd) != 0) {
        calls_.close(fd);
        return makeUnexpected(controlError(kFolderNotSyncedText));
    }
    calls_.close(fd);
    return {};
}

Expected<std::vector<fs::path>, ComputerLogOutboxError> ComputerLogOutbox::recordFiles() const {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    auto names = listNames(calls_, directory_);
    if (!names) return systemFailure(names.error());
    std::vector<fs::path> files;
    for (const auto& name : *names)
        if (isRecordFileName(name)) files.push_back(directory_ / name);
    return files;
}

Expected<std::vector<ComputerLogRecord>, ComputerLogOutboxError> ComputerLogOutbox::pending(std::size_t limit) const {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    auto files = recordFiles();
    if (!files) return makeUnexpected(files.error());
    std::vector<ComputerLogRecord> records;
    for (const auto& file : *files) {
        // The owner is known only from the contents, so each record file is read and decoded
        // before the account check, and another account's broken file fails this call as well.
        auto bytes = readFile(calls_, file, kFileSizeLimit);
        if (!bytes) return systemFailure(bytes.error());
        if (bytes->size() > kFileSizeLimit) return makeUnexpected(controlError(kOversizedRecordText));
        auto record = ComputerLogRecord::decode(std::string_view(*bytes));
        if (!record) return makeUnexpected(ComputerLogOutboxError(record.error()));
        if (record->accountId == accountId_ && record->deviceId == deviceId_) records.push_back(std::move(*record));
    }
    // Sorting before the cut keeps the oldest: times 30, 10, 20 with a limit of 2 give 10 and 20.
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
    if (records.size() > limit) records.resize(limit);
    return records;
}

Expected<void, ComputerLogOutboxError> ComputerLogOutbox::acknowledge(std::string_view id) const {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    // Text that is not a UUID never reaches the path built below, and still counts as success
    // since no record file could have that name.
    if (!isUuidText(id)) return {};
    fs::path file = directory_ / (std::string(id) + ".json");
    // Read without the size limit, so a record too large for `pending` can still be acknowledged
    // if it decodes.
    auto bytes = readFile(calls_, file, std::nullopt);
    if (!bytes && bytes.error() == ENOENT) return {};
    if (!bytes) return systemFailure(bytes.error());
    auto record = ComputerLogRecord::decode(std::string_view(*bytes));
    if (!record) return makeUnexpected(ComputerLogOutboxError(record.error()));
    // The file name does not tell whose record it is; one of another account or device stays, and
    // the call succeeds.
    if (record->accountId != accountId_ || record->deviceId != deviceId_) return {};
    if (calls_.unlink(file.c_str()) != 0) return systemFailure(errno);
    // Without the sync a crash could bring the deleted entry back. If it fails, the caller gets an
    // error although the file is already gone from the folder.
    return syncDirectory();
}

Expected<ComputerLogRecord, ComputerLogOutboxError> ComputerLogOutbox::write(const ComputerLogEntry& entry) const {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    auto files = recordFiles();
    if (!files) return makeUnexpected(files.error());
    // Counted before anything is created: with 4999 record files this write goes ahead, with 5000
    // it is refused. Temporary files do not count.
    if (files->size() >= kFileLimit) return makeUnexpected(controlError(kQueueFullText));

    auto record = ComputerLogRecord::make(entry, makeUuid(), nowMilliseconds(), accountId_, deviceId_);
    const std::string bytes = record.encoded();
    const fs::path target = directory_ / (record.id + ".json");
    const fs::path temporary = directory_ / ("." + record.id + ".tmp");

    // The whole record reaches the disk under a name no reader counts before it takes the
    // record's name in one step.
    int fd = calls_.open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return systemFailure(errno);
    // From here `e` holds the first failure and the later steps check it. The descriptor is closed
    // in either case, and an error from close counts too, since some file systems report a failed
    // write only then. The sync must come before the rename, or a crash could leave the record's
    // name on incomplete data.
    int e = writeAll(calls_, fd, bytes);
    if (e == 0 && calls_.fsync(fd) != 0) e = errno;
    if (calls_.close(fd) != 0 && e == 0) e = errno;
    if (e == 0 && calls_.rename(temporary.c_str(), target.c_str()) != 0) e = errno;
    if (e != 0) {
        // The rename did not happen, so only the temporary file is removed; if this unlink fails,
        // the next `make` tries again.
        calls_.unlink(temporary.c_str());
        return systemFailure(e);
    }

    // From here on the record exists: a failure leaves it to be sent later, and fails the step.
    calls_.chmod(target.c_str(), 0600);
    // The file already got 0600 when it was created, so the chmod result is not checked. Reopening
    // under the final name lets fsync also cover what changed on the file since the first sync.
    fd = calls_.open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) return systemFailure(errno);
    if (calls_.fsync(fd) != 0) {
        e = errno;
        calls_.close(fd);
        return systemFailure(e);
    }
    // The rename is a change to the folder's entries, so it is sure to survive a crash only once
    // the folder is synced.
    if (auto synced = syncDirectory(); !synced) {
        calls_.close(fd);
        return makeUnexpected(synced.error());
    }
    calls_.close(fd);
    return record;
}

}  // namespace quillstar
