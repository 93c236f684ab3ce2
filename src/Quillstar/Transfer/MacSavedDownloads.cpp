/*
 * Remembers where downloads were saved, as a map from identifier to path and bookmark that is
 * mirrored in an index file. The map is loaded on first use, and save() writes it back whole after
 * a change. lookup() says yes only while the bookmark still leads to a regular file at the
 * remembered path, and otherwise drops the entry. remember() and lookup() assert the main thread;
 * no lock is taken around the map.
 */
#include "Quillstar/Transfer/MacSavedDownloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Platform/ApplicationData.h"
#include "Platform/Platform.h"
#include "Support/AtomicFile.h"
#include "Support/FileRead.h"
#include "Support/Json.h"
#include "Support/Paths.h"
#include "Support/PropertyValue.h"
#include "Support/Text.h"
#include "Support/ThreadCheck.h"

namespace quillstar {

namespace fs = std::filesystem;

namespace {

// Borrowed, not owned: it has to outlive its use through shared(). Null brings back the
// process-wide instance.
MacSavedDownloads* sharedForTesting = nullptr;

std::string describeErrno(int error) { return error ? std::string(": ") + std::strerror(error) : std::string(); }

// The bookmark of the file at `canonical` as it is now.
Expected<std::string, std::string> makeBookmark(const std::string& canonical) {
    // JSON carries text only; such a path could not be written back as it is.
    if (!isValidUtf8(canonical)) return makeUnexpected(std::string("无法为已保存的文件创建书签: 路径不是 UTF-8"));
    struct stat st{};
    if (::stat(canonical.c_str(), &st) != 0)
        return makeUnexpected("无法为已保存的文件创建书签" + describeErrno(errno));
    // Device and inode tell a replaced file from the saved one, which the path alone cannot. The
    // casts keep both non-negative, as resolveBookmark() accepts only unsigned numbers and
    // compares the same casts.
    Json bookmark = {{"path", canonical},
                     {"device", static_cast<std::uint64_t>(st.st_dev)},
                     {"inode", static_cast<std::uint64_t>(st.st_ino)}};
    return bookmark.dump();
}

struct ResolvedBookmark {
    std::string path;
    bool stale = false;
};

// Where the bookmark points now; nothing when nothing is there or the bookmark is unreadable.
std::optional<ResolvedBookmark> resolveBookmark(const std::string& bookmark) {
    // With false as the last argument a syntax error gives a discarded value and not an exception,
    // and that value is no object.
    Json parsed = Json::parse(bookmark, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    auto path = parsed.find("path");
    auto device = parsed.find("device");
    auto inode = parsed.find("inode");
    if (path == parsed.end() || !path->is_string() || device == parsed.end() || !device->is_number_unsigned() ||
        inode == parsed.end() || !inode->is_number_unsigned())
        return std::nullopt;
    ResolvedBookmark resolved{path->get<std::string>()};
    struct stat st{};
    if (resolved.path.empty() || ::stat(resolved.path.c_str(), &st) != 0) return std::nullopt;
    // Something exists at the path but is not the same file, for example after an editor saved by
    // writing a new file and renaming it. That is reported and not refused, so lookup() can renew
    // the bookmark.
    resolved.stale = static_cast<std::uint64_t>(st.st_dev) != device->get<std::uint64_t>() ||
                     static_cast<std::uint64_t>(st.st_ino) != inode->get<std::uint64_t>();
    return resolved;
}

bool isRegularFile(const std::string& path) {
    struct stat st{};
    // stat() follows links, so a link to a regular file passes here; lookup() catches it by
    // comparing canonical paths.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool somethingExistsAt(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// Missing lets load() start with an empty map; Unreadable also makes the next save() move the file
// aside first.
enum class ReadOutcome { Read, Missing, Unreadable };

// The whole index file. Non-blocking and regular files only: a FIFO planted there must not hang
// the main thread.
ReadOutcome readIndex(const fs::path& path, std::string& bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // ENOTDIR means a parent is not a folder, so there is no index file to preserve either.
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ReadOutcome::Missing : ReadOutcome::Unreadable;
    struct stat st{};
    // Checked on the open descriptor and not on the path, so the file that was checked is the one
    // that is read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ReadOutcome::Unreadable;
    }
    auto read = readToEnd(fd);
    ::close(fd);
    if (!read) return ReadOutcome::Unreadable;
    bytes = std::move(*read);
    return ReadOutcome::Read;
}

}  // namespace

MacSavedDownloads& MacSavedDownloads::shared() {
    if (sharedForTesting) return *sharedForTesting;
    static MacSavedDownloads instance(defaultIndexPath());
    return instance;
}

fs::path MacSavedDownloads::defaultIndexPath() { return applicationDataFolder() / kIndexFileName; }

MacSavedDownloads::MacSavedDownloads(fs::path indexPath) : indexPath_(std::move(indexPath)) {}

void MacSavedDownloads::setSharedForTesting(MacSavedDownloads* instance) { sharedForTesting = instance; }

std::string MacSavedDownloads::canonicalPath(const fs::path& file) {
    // realpath() resolves links but needs the file to exist; its result is allocated and must be
    // freed here.
    if (char* real = ::realpath(file.c_str(), nullptr)) {
        std::string path(real);
        std::free(real);
        return path;
    }
    std::error_code noCurrentFolder;
    fs::path absolute = fs::absolute(file, noCurrentFolder);
    if (noCurrentFolder) absolute = file;
    // For a file that does not exist the path is tidied as text only, with links left as they are:
    // "/a/./b/../c/" becomes "/a/c/", and the loop below takes off the last slash.
    std::string path = absolute.lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

MacSavedDownloads::Locations& MacSavedDownloads::locations() {
    if (!locations_) load();
    return *locations_;
}

void MacSavedDownloads::load() {
    // Set before reading, so each early return leaves an empty map and locations() does not load
    // again.
    locations_.emplace();
    std::string bytes;
    switch (readIndex(indexPath_, bytes)) {
    case ReadOutcome::Missing: return;
    case ReadOutcome::Unreadable: setAsideBeforeSave_ = true; return;
    case ReadOutcome::Read: break;
    }
    auto root = PropertyValue::fromBytes(bytes);
    const PropertyValue::Dictionary* entries = root ? root->asDictionary() : nullptr;
    if (!entries) {
        setAsideBeforeSave_ = true;
        return;
    }
    // One malformed entry makes the whole index unreadable, as a strict decoder would have it.
    Locations decoded;
    // Entries collect in a separate map that is moved in after the loop, so a bad one leaves the
    // map empty and not half filled.
    for (const auto& [key, value] : *entries) {
        const PropertyValue* path = value.get("path");
        const PropertyValue* bookmark = value.get("bookmark");
        const std::string* pathText = path ? path->asString() : nullptr;
        const PropertyValue::Data* bookmarkData = bookmark ? bookmark->asData() : nullptr;
        if (!value.asDictionary() || !pathText || !bookmarkData) {
            setAsideBeforeSave_ = true;
            return;
        }
        decoded[key] = {*pathText, std::string(bookmarkData->begin(), bookmarkData->end())};
    }
    *locations_ = std::move(decoded);
}

// Expects locations() to have been called, as its callers do: loading is what decides whether the
// old file must be set aside.
Expected<void, std::string> MacSavedDownloads::save() {
    // Cleared so that a folder step failing without an errno does not put an older error into the
    // message; describeErrno(0) adds nothing.
    errno = 0;
    if (!paths::makePrivateDirectories(indexPath_.parent_path()))
        return makeUnexpected("无法创建下载位置记录的文件夹" + describeErrno(errno));
    // Whatever was there could not be read: it is kept beside for the user, not overwritten.
    if (setAsideBeforeSave_) {
        fs::path aside = indexPath_;
        aside += kCorruptSuffix;
        // ENOENT is fine, as there is nothing left to move. On another failure the flag stays set
        // and nothing is written, so the next save() tries again. An earlier file of the aside
        // name is replaced.
        if (::rename(indexPath_.c_str(), aside.c_str()) != 0 && errno != ENOENT)
            return makeUnexpected("无法移开读不了的下载位置记录" + describeErrno(errno));
        setAsideBeforeSave_ = false;
    }
    PropertyValue::Dictionary root;
    for (const auto& [key, location] : locations()) {
        // A property-list key ends at its first NUL: written, such an identifier would come back
        // as another one. It is answered for in this process only.
        if (key.find('\0') != std::string::npos) continue;
        PropertyValue::Dictionary entry;
        entry["path"] = location.path;
        entry["bookmark"] = PropertyValue::Data(location.bookmark.begin(), location.bookmark.end());
        root[key] = std::move(entry);
    }
    std::string bytes = PropertyValue(std::move(root)).toBytes(PropertyValue::Format::Binary);
    if (bytes.empty()) return makeUnexpected(std::string("无法编码下载位置记录"));
    if (auto failed = writeFileAtomically(indexPath_, bytes, 0600))
        return makeUnexpected("无法写入下载位置记录: " + failed.message());
    return {};
}

Expected<void, std::string> MacSavedDownloads::remember(const std::optional<std::string>& key, const fs::path& file) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    const std::string path = canonicalPath(file);
    Locations& all = locations();
    Locations kept;
    // Drops both the entry for this path and the one for this identifier, so a file belongs to one
    // identifier at most. With a at /x and b at /y, remembering b at /x drops both and then adds b
    // at /x.
    for (const auto& [existingKey, location] : all)
        if (location.path != path && !(key && existingKey == *key)) kept.emplace(existingKey, location);

    if (key && !key->empty()) {
        all = std::move(kept);
        auto bookmark = makeBookmark(path);
        if (!bookmark) {
            // The identifier stays forgotten on disk too.
            if (auto saved = save(); !saved) return saved;
            return makeUnexpected(std::move(bookmark.error()));
        }
        all[*key] = {path, std::move(*bookmark)};
        return save();
    }
    // Without an identifier the call only forgets the path. Equal sizes mean nothing was dropped,
    // so the index is not rewritten.
    if (kept.size() == all.size()) return {};
    all = std::move(kept);
    return save();
}

// `done` runs before the return unless the workspace is asked. Then it runs with the workspace's
// reply, or not at all if this object is gone by that time.
void MacSavedDownloads::lookup(const std::string& key, bool reveal, std::function<void(LookupResult)> done) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    Locations& all = locations();
    auto found = all.find(key);
    if (found == all.end()) return done({});
    // A copy, because the map may change before the workspace replies, and forget() compares
    // against what was seen here.
    Location location = found->second;

    auto resolved = resolveBookmark(location.bookmark);
    // A file moved or renamed resolves elsewhere (or nowhere) and is forgotten; so is a file
    // replaced by a link, a folder or anything else that is not a regular file.
    if (!resolved || canonicalPath(resolved->path) != location.path || !isRegularFile(resolved->path)) {
        forget(key, location);
        return done({});
    }
    // The same path now holds another regular file, which still counts as the download. If
    // renewing or saving fails, the answer stays yes and a later lookup can renew again.
    if (resolved->stale) {
        if (auto renewed = makeBookmark(resolved->path)) {
            location.bookmark = std::move(*renewed);
            all[key] = location;
            (void)save();
        }
    }
    if (!reveal) return done({true, std::nullopt});

    auto workspace = Platform::isInstalled() ? Platform::current().workspace : nullptr;
    if (!workspace) return finishReveal(key, location, resolved->path, false, done);
    // Expires with this object. The callback holds a bare `this`, so it must test the token before
    // touching any member.
    std::weak_ptr<int> alive = alive_;
    workspace->selectFile(resolved->path, [this, alive, key, location, path = resolved->path,
                                           done = std::move(done)](bool taken) {
        if (alive.expired()) return;
        finishReveal(key, location, path, taken, done);
    });
}

void MacSavedDownloads::finishReveal(const std::string& key, const Location& location, const std::string& resolved,
                                     bool taken, const std::function<void(LookupResult)>& done) {
    if (taken) return done({true, std::nullopt});
    // Not taken has two meanings: the file is there but could not be shown, which is found with an
    // error text, or it vanished meanwhile, which is not found and forgets the entry.
    if (somethingExistsAt(resolved)) return done({true, std::string(kRevealFailedText)});
    forget(key, location);
    done({});
}

// Only the entry that was looked at: while the file manager was asked, the page may have saved
// the same identifier again.
void MacSavedDownloads::forget(const std::string& key, const Location& location) {
    Locations& all = locations();
    auto found = all.find(key);
    // The whole location is compared: if the identifier was saved again at another path meanwhile,
    // the entry differs and stays.
    if (found == all.end() || found->second != location) return;
    all.erase(found);
    (void)save();
}

}  // namespace quillstar
