/*
 * Stages clipboard files, dropped files and image bytes as token-named copies in one folder and
 * keeps the tables that serve them. Each staging takes the same path: newStaging picks a token and
 * destination, the bytes are written without the lock, and registerFile enters the token and
 * prunes old loose files. Only then can lookup find it. Methods that take lock_ must not be called
 * while it is held, as the mutex is not recursive. An empty directory_ means there is nowhere to
 * stage, and staging then fails with ENOENT.
 */
#include "Quillstar/Staging/NativePasteFileStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Platform/Platform.h"
#include "Support/Crypto.h"
#include "Support/Image/ImageCodec.h"
#include "Support/Paths.h"

namespace quillstar {

namespace fs = std::filesystem;
using SystemTime = std::chrono::system_clock::time_point;

namespace {

// The last component of a path, ignoring trailing slashes ("/a/报告/" gives "报告").
std::string lastPathComponent(const fs::path& path) {
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // Without this the root would give an empty name, as nothing follows its slash.
    if (text == "/") return text;
    auto slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

// The extension of a file name: after its last dot, when the dot neither starts nor ends it.
std::string pathExtension(std::string_view name) {
    auto dot = name.rfind('.');
    // So "a.tar.gz" gives "gz", while ".profile" and "a." give nothing.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    return std::string(name.substr(dot + 1));
}

std::int64_t milliseconds(SystemTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

SystemTime modificationTime(const struct stat& status) {
    auto since = std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec);
    // The clock's tick may be coarser than a nanosecond, hence the explicit cast.
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(since));
}

// Writes `bytes` beside `destination` and moves the file into place, so the destination
// holds either nothing or all of it. Default permission bits (the folder is private).
std::optional<NativeFileError> writeAtomically(const fs::path& destination, std::string_view bytes) {
    fs::path aside = destination.parent_path() / ("." + destination.filename().string() + ".partial");
    // O_EXCL makes an existing file of that name an error instead of overwriting it, and
    // O_NOFOLLOW refuses a link in its place.
    int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return NativeFileError::posix(errno);
    std::size_t written = 0;
    // A write may take only part of the bytes, so the loop goes on from `written`. Empty input
    // skips it and yields an empty file.
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO stands in for it. The value is saved
            // before close and unlink can change it.
            int e = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(aside.c_str());
            return NativeFileError::posix(e);
        }
        written += static_cast<std::size_t>(n);
    }
    // Closing first lets a late write error show up before the file gets its final name; rename is
    // not tried when close fails.
    if (::close(fd) != 0 || ::rename(aside.c_str(), destination.c_str()) != 0) {
        int e = errno;
        ::unlink(aside.c_str());
        return NativeFileError::posix(e);
    }
    return std::nullopt;
}

// Opens the folder `name` under `parent` and hands `body` its descriptor and entry names (without
// "." and ".."), so the caller works relative to the folder it listed. False when it cannot be opened.
template <class Body>
bool withFolderEntries(int parent, const char* name, int openFlags, Body&& body) {
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | openFlags);
    if (fd < 0) return false;
    // On success the stream owns the descriptor and closedir closes it; only on failure must it be
    // closed by hand.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    // All names are collected before `body` runs, so entries it deletes cannot disturb the reading
    // of the folder.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view entryName = entry->d_name;
        if (entryName != "." && entryName != "..") names.emplace_back(entryName);
    }
    body(::dirfd(dir), names);
    ::closedir(dir);
    return true;
}

// Deletes depth first, each entry relative to its open parent folder. Failures are not reported:
// what cannot be removed stays, and so do the folders above it.
void removeTreeAt(int parent, const char* name, int depth) {
    struct stat status{};
    if (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(status.st_mode)) {
        ::unlinkat(parent, name, 0);
        return;
    }
    // Every level keeps a descriptor open while its children are handled, so the depth is bounded.
    // The start is depth 0; a folder at depth 33 is left in place.
    if (depth > 32) return;
    // O_NOFOLLOW covers the moment after the fstatat: a folder swapped for a link since then fails
    // to open and is not entered.
    bool listed = withFolderEntries(parent, name, O_NOFOLLOW, [&](int fd, const std::vector<std::string>& children) {
        for (const auto& child : children) removeTreeAt(fd, child.c_str(), depth + 1);
    });
    if (listed) ::unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

Json NativePasteFileStore::Descriptor::json() const {
    return Json{{"url", url}, {"name", name}, {"type", type}, {"size", size}, {"lastModified", lastModified}};
}

NativePasteFileStore& NativePasteFileStore::shared() {
    // Never destroyed: the run's folder stays until a later run finds it stale.
    static NativePasteFileStore* store = [] {
        Options options;
        options.temporaryDirectory = paths::privateTemporaryBase();
        // Read once, on the first call; a platform installed later does not change the store's
        // registry.
        if (Platform::isInstalled()) options.typeRegistry = Platform::current().typeRegistry;
        return new NativePasteFileStore(std::move(options));
    }();
    return *store;
}

NativePasteFileStore::NativePasteFileStore(Options options)
    : clock_(std::move(options.clock)),
      typeRegistry_(std::move(options.typeRegistry)),
      fileOperations_(std::move(options.fileOperations)) {
    // Set before removeStaleFolders below, which asks now() for its cut-off.
    if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
    if (!options.temporaryDirectory || options.temporaryDirectory->empty()) return;
    directory_ = *options.temporaryDirectory / (std::string(kFolderPrefix) + makeUuid());
    // A failure leaves a store whose copies fail at destination_create.
    if (paths::makePrivateDirectories(directory_)) ::chmod(directory_.c_str(), 0700);
    removeStaleFolders(directory_);
}

NativePasteFileStore::~NativePasteFileStore() {
    if (!directory_.empty()) removeTree(directory_);
}

SystemTime NativePasteFileStore::now() const { return clock_(); }

void NativePasteFileStore::removeTree(const fs::path& path) { removeTreeAt(AT_FDCWD, path.c_str(), 0); }

void NativePasteFileStore::removeStaleFolders(const fs::path& keeping) const {
    std::string kept = keeping.filename().string();
    // Judged by the entry's own modification time: one second past 24 hours goes, exactly 24 hours
    // stays.
    SystemTime cutOff = now() - kStaleAge;
    uid_t me = ::geteuid();
    withFolderEntries(AT_FDCWD, keeping.parent_path().c_str(), 0, [&](int fd, const std::vector<std::string>& names) {
        for (const auto& name : names) {
            if (!std::string_view(name).starts_with(kFolderPrefix) || name == kept) continue;
            struct stat status{};
            if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
            // Links are left alone (their targets are not ours to judge); so is anything of
            // another user in a shared temporary folder.
            if (S_ISLNK(status.st_mode) || status.st_uid != me) continue;
            if (modificationTime(status) < cutOff) removeTreeAt(fd, name.c_str(), 0);
        }
    });
}

// Only picks names and creates nothing: "pdf" gives "<token>.pdf", no extension gives the bare
// token. An empty destination tells the caller that the store has no folder.
NativePasteFileStore::Staging NativePasteFileStore::newStaging(std::string_view extension) const {
    Staging staging{makeUuid(), {}};
    if (!directory_.empty())
        staging.destination = directory_ / (extension.empty() ? staging.token : staging.token + "." + std::string(extension));
    return staging;
}

NativePasteFileStore::PasteResult NativePasteFileStore::paste(const Pasteboard& pasteboard) {
    PasteResult result;
    // Files win over an image: once any are listed the image is not looked at, even if every file
    // fails.
    if (!pasteboard.files.empty()) {
        if (pasteboard.files.size() > kPasteLimit)
            result.errors.push_back("一次最多粘贴 " + std::to_string(kPasteLimit) + " 个文件");
        // With seven files the first five are staged and one error reports the limit. A file that
        // fails adds its own error and the rest go on.
        std::size_t count = std::min(pasteboard.files.size(), kPasteLimit);
        for (std::size_t i = 0; i < count; ++i) {
            const auto& file = pasteboard.files[i];
            auto staged = stageFile(file, std::nullopt);
            if (staged)
                result.files.push_back(std::move(*staged));
            else
                result.errors.push_back("「" + lastPathComponent(file) + "」" + staged.error().description());
        }
        return result;
    }
    if (auto image = clipboardImage(pasteboard)) {
        auto staged = stageData(image->png, image->name, std::nullopt);
        if (staged)
            result.files.push_back(std::move(*staged));
        else
            result.errors.push_back("剪贴板图片读取失败：" + staged.error().description());
    }
    return result;
}

std::optional<NativePasteFileStore::ClipboardImage> NativePasteFileStore::clipboardImage(const Pasteboard& pasteboard) const {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    std::string name = "剪贴板图片-" + std::to_string(seconds) + ".png";
    // PNG bytes are taken without decoding them. A TIFF that does not convert counts as no image,
    // so paste returns both lists empty.
    if (pasteboard.png) return ClipboardImage{*pasteboard.png, name};
    if (pasteboard.tiff)
        if (auto png = ImageCodec::pngFromTiff(*pasteboard.tiff)) return ClipboardImage{std::move(*png), name};
    return std::nullopt;
}

std::optional<fs::path> NativePasteFileStore::lookup(const std::string& path) const {
    if (!std::string_view(path).starts_with(kPastePrefix)) return std::nullopt;
    std::string token = path.substr(kPastePrefix.size());
    // The token is only a key into files_ and is never joined to a path.
    if (token.empty() || token.find('/') != std::string::npos) return std::nullopt;
    std::lock_guard guard(lock_);
    auto it = files_.find(token);
    if (it == files_.end()) return std::nullopt;
    // Returned as a copy, since a reference into the map would not be protected once the lock is
    // released.
    return it->second;
}

bool NativePasteFileStore::isDropBatchOpen(const std::optional<std::string>& batch) const {
    if (!batch) return true;
    std::lock_guard guard(lock_);
    return dropBatches_.contains(*batch);
}

Expected<NativePasteFileStore::Descriptor, NativeFileStageError> NativePasteFileStore::stageFile(
    const fs::path& source, const std::optional<std::string>& batch) {
    std::string name = lastPathComponent(source);
    if (name.empty()) name = "文件";
    // Uses the source's real name, so the substitute name set above never supplies an extension.
    Staging staging = newStaging(pathExtension(lastPathComponent(source)));
    if (staging.destination.empty()) return makeUnexpected(NativeFileStageError(NativeFileStage::destinationCreate, NativeFileError::posix(ENOENT)));
    auto copied = NativeFileByteCopy::copy(source, staging.destination, batch, *this, fileOperations_);
    if (!copied) return makeUnexpected(copied.error());
    // Size and time come from the verified copy, not from a second look at the source, which may
    // have changed by now.
    auto registered = registerFile(staging.token, staging.destination, name, copied->size, copied->modifiedAt, batch);
    if (!registered) {
        ::unlink(staging.destination.c_str());
        return makeUnexpected(NativeFileStageError(NativeFileStage::registration, registered.error()));
    }
    return std::move(*registered);
}

Expected<NativePasteFileStore::Descriptor, NativeFileError> NativePasteFileStore::stageData(
    std::string_view bytes, const std::string& name, const std::optional<std::string>& batch) {
    Staging staging = newStaging(pathExtension(name));
    if (staging.destination.empty()) return makeUnexpected(NativeFileError::posix(ENOENT));
    if (auto failed = writeAtomically(staging.destination, bytes)) return makeUnexpected(*failed);
    // Bytes have no file time, so the moment of staging is used. No clean-up is needed on failure,
    // because registerFile has then removed the file itself.
    return registerFile(staging.token, staging.destination, name, static_cast<std::int64_t>(bytes.size()), now(), batch);
}

Expected<NativePasteFileStore::Descriptor, NativeFileError> NativePasteFileStore::registerFile(
    const std::string& token, const fs::path& file, const std::string& name, std::int64_t size,
    std::optional<SystemTime> modifiedAt, const std::optional<std::string>& batch) {
    std::vector<fs::path> pruned;
    {
        std::unique_lock guard(lock_);
        if (batch) {
            auto open = dropBatches_.find(*batch);
            // The batch may have ended after the copy's last check. Testing and inserting under
            // one lock means a token is either in the batch when endDropBatch collects it or
            // refused here.
            if (open == dropBatches_.end()) {
                guard.unlock();
                ::unlink(file.c_str());
                return makeUnexpected(NativeFileError::userCancelled());
            }
            // Must precede pruneLooseFiles, which protects just the tokens it finds in open
            // batches.
            open->second.insert(token);
        }
        files_[token] = file;
        stagedTokens_.push_back(token);
        // The new token stands last and pruning starts at the oldest, so a file is not pruned by
        // its own registration.
        pruned = pruneLooseFiles();
    }
    for (const auto& old : pruned) ::unlink(old.c_str());

    Descriptor descriptor;
    descriptor.url = std::string(kPastePrefix) + token;
    descriptor.name = name;
    descriptor.type = mimeTypeForPathExtension(pathExtension(name), typeRegistry_.get());
    descriptor.size = size;
    descriptor.lastModified = milliseconds(modifiedAt.value_or(now()));
    return descriptor;
}

// Takes the excess out of the tables and returns the paths, so the caller can delete the files
// after unlocking. With a batch token first and eleven loose ones behind it, the batch token is
// skipped and the oldest loose one goes.
std::vector<fs::path> NativePasteFileStore::pruneLooseFiles() {
    std::set<std::string> protectedTokens;
    for (const auto& [id, tokens] : dropBatches_) protectedTokens.insert(tokens.begin(), tokens.end());
    std::size_t loose = 0;
    for (const auto& token : stagedTokens_)
        if (!protectedTokens.contains(token)) ++loose;

    std::vector<fs::path> removed;
    for (auto it = stagedTokens_.begin(); loose > kLooseFileLimit && it != stagedTokens_.end();) {
        if (protectedTokens.contains(*it)) {
            ++it;
            continue;
        }
        auto file = files_.find(*it);
        if (file != files_.end()) {
            removed.push_back(file->second);
            files_.erase(file);
        }
        // Erasing invalidates the iterator, so the loop continues from the one returned.
        it = stagedTokens_.erase(it);
        --loose;
    }
    return removed;
}

}  // namespace quillstar
