/*
 * Keeps a map from host to certificate digest in a JSON file and holds no copy in memory between
 * calls. Lookups and records both start from loadPins, which turns an unusable file into an empty
 * map. A record then adds the host if it has no entry and hands the whole map to savePins. Load,
 * change and save belong together, so both calls assert the main thread.
 */
#include "Quillstar/Printer/PrinterLanTlsPins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "Platform/AppLogger.h"
#include "Platform/ApplicationData.h"
#include "Support/AtomicFile.h"
#include "Support/FileRead.h"
#include "Support/Json.h"
#include "Support/Paths.h"
#include "Support/Text.h"
#include "Support/ThreadCheck.h"

namespace quillstar {

namespace fs = std::filesystem;

namespace {

using Pins = std::map<std::string, std::string>;

Logger pinsLogger() { return makeAppLogger("PrinterLanTlsPins"); }

// The file's bytes; none when it is missing, not a regular file, unreadable or too large.
// Non-blocking: a FIFO put there must not hang the main thread.
std::optional<std::string> readPinsFile(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A missing file or folder is the normal state before the first pin, so it is not logged.
        if (errno != ENOENT && errno != ENOTDIR) pinsLogger().error("打印机证书指纹文件无法读取，按无指纹处理");
        return std::nullopt;
    }
    struct stat st{};
    std::optional<std::string> bytes;
    // Checked on the open descriptor, so the file tested is the file read. Asking for one byte
    // past the limit tells a full file from an oversized one: 1048576 bytes pass, 1048577 do not.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) bytes = readUpTo(fd, PrinterLanTlsPins::kMaxFileBytes + 1);
    ::close(fd);
    if (!bytes || bytes->size() > PrinterLanTlsPins::kMaxFileBytes) {
        pinsLogger().error("打印机证书指纹文件无法读取，按无指纹处理");
        return std::nullopt;
    }
    return bytes;
}

Pins loadPins(const fs::path& file) {
    Pins pins;
    auto bytes = readPinsFile(file);
    if (!bytes) return pins;
    auto parsed = json::parse(*bytes);
    if (!parsed || !parsed->is_object()) {
        pinsLogger().error("打印机证书指纹文件格式无效，按无指纹处理");
        return pins;
    }
    for (const auto& [host, digest] : parsed->items()) {
        // The type test must precede get, which needs a string. A host whose entry is skipped
        // counts as unpinned, so record can pin it anew.
        if (!host.empty() && digest.is_string() && PrinterLanTlsPins::isDigest(digest.get<std::string>()))
            pins.emplace(host, digest.get<std::string>());
    }
    return pins;
}

// Creates the folder (and missing parents) 0700, and takes group and other access away from an
// existing one of ours.
bool makePrivateFolder(const fs::path& folder) {
    if (!paths::makePrivateDirectories(folder)) return false;
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) return false;
    // lstat does not follow a symbolic link, so a link is not a directory here and keeps its mode.
    // The mask removes access without granting the owner more: 0755 becomes 0700, 0550 becomes
    // 0500.
    if (S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) != 0)
        return ::chmod(folder.c_str(), st.st_mode & 0700) == 0;
    return true;
}

void savePins(const fs::path& file, const Pins& pins) {
    Json object = Json::object();
    for (const auto& [host, digest] : pins) object[host] = digest;
    // Cleared so that a failure which sets no errno is not logged with the text of an earlier,
    // unrelated one.
    errno = 0;
    if (!makePrivateFolder(file.parent_path())) {
        pinsLogger().error("无法创建打印机证书指纹的文件夹: %{public}s", {std::string(std::strerror(errno))});
        return;
    }
    // A failed write is only logged; the caller gets no result to act on.
    if (auto error = writeFileAtomically(file, object.dump(2) + "\n", 0600))
        pinsLogger().error("无法保存打印机证书指纹: %{public}s", {error.message()});
}

}  // namespace

fs::path PrinterLanTlsPins::defaultFile() { return applicationDataFolder() / kFileName; }

PrinterLanTlsPins::PrinterLanTlsPins(fs::path file) : file_(std::move(file)) {}

bool PrinterLanTlsPins::isDigest(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        // Upper-case digits are refused because digests are compared as plain text, where "AB" and
        // "ab" would differ.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::optional<std::string> PrinterLanTlsPins::pin(const std::string& host) const {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    Pins pins = loadPins(file_);
    auto found = pins.find(host);
    if (found == pins.end()) return std::nullopt;
    return found->second;
}

bool PrinterLanTlsPins::record(const std::string& host, const std::string& sha256Hex) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    // The host becomes a JSON key, and JSON text has to be valid UTF-8.
    if (host.empty() || !isValidUtf8(host) || !isDigest(sha256Hex)) return false;
    Pins pins = loadPins(file_);
    auto [entry, added] = pins.emplace(host, sha256Hex);
    // emplace leaves an existing entry alone and returns it. A host pinned to "aa..." and recorded
    // with "bb..." answers false, and the file is not rewritten in either case.
    if (!added) return entry->second == sha256Hex;
    savePins(file_, pins);
    return true;
}

}  // namespace quillstar
