// Drop batches: what one drag brings, staged together and removed together.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "Quillstar/Staging/NativePasteFileStore.h"
#include "Support/Image/ImageCodec.h"

namespace quillstar {

namespace fs = std::filesystem;

namespace {

// The real path with links resolved and "." and ".." gone, without trailing slashes.
std::optional<std::string> resolvedPath(const fs::path& path) {
    std::error_code ec;
    // Accepts a path whose tail does not exist, so a missing file passes here and fails later,
    // when the copy opens it.
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) return std::nullopt;
    std::string text = resolved.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

// The id becomes part of a folder name, so only hex digits and dashes at the four fixed places
// pass. Letter case is kept, so two spellings of one UUID are two batches.
bool NativePasteFileStore::isUuidText(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

Expected<fs::path, NativeFileError> NativePasteFileStore::beginDropBatch(const std::string& id) {
    if (!isUuidText(id)) return makeUnexpected(NativeFileError::cocoa(NativeFileError::kInvalidFileName));
    std::lock_guard guard(lock_);
    // Checked under the same lock as the insertion below, so two calls with one id cannot both get
    // past it.
    if (dropBatches_.contains(id)) return makeUnexpected(NativeFileError::cocoa(NativeFileError::kFileExists));
    if (directory_.empty()) return makeUnexpected(NativeFileError::posix(ENOENT));
    fs::path folder = directory_ / (std::string(kDropFolderPrefix) + id);
    if (::mkdir(folder.c_str(), 0700) != 0) return makeUnexpected(NativeFileError::posix(errno));
    ::chmod(folder.c_str(), 0700);  // exactly, whatever the file-mode mask
    // Entered only once the folder exists: a failed mkdir leaves no open batch behind.
    dropBatches_.emplace(id, std::set<std::string>{});
    dropDirectories_.emplace(id, folder);
    return folder;
}

Expected<NativePasteFileStore::Descriptor, NativePasteFileStore::DropFileFailure> NativePasteFileStore::stageDroppedFile(
    const fs::path& file, const std::string& batch, const std::optional<fs::path>& within) {
    if (within) {
        // Checked with links resolved, so a promised file or a link in the batch folder that
        // leads elsewhere is refused before anything is read; the trailing "/" keeps a sibling
        // folder that merely shares the name's beginning out.
        auto folder = resolvedPath(*within);
        auto resolved = resolvedPath(file);
        // With folder "/t/drop-1", "/t/drop-1/a" passes while "/t/drop-12/a" and the folder itself
        // do not. The root already ends in a slash, and a second one would match nothing.
        if (!folder || !resolved || !resolved->starts_with(*folder == "/" ? *folder : *folder + "/"))
            return makeUnexpected(DropFileFailure(NativeFileError::cocoa(NativeFileError::kNoPermission)));
    }
    auto staged = stageFile(file, batch);
    if (!staged) return makeUnexpected(DropFileFailure(staged.error()));
    return std::move(*staged);
}

Expected<NativePasteFileStore::Descriptor, NativeFileError> NativePasteFileStore::stageDroppedImage(
    std::string_view bytes, const std::string& type, const std::string& batch) {
    const NativeFileError corrupt = NativeFileError::cocoa(NativeFileError::kCorruptFile);
    // Declared at this level because `bytes` may be pointed at it below and is still read by
    // stageData at the end.
    std::string converted;
    std::string extension;
    if (type == "tiff") {
        auto png = ImageCodec::pngFromTiff(bytes);
        if (!png) return makeUnexpected(corrupt);
        converted = std::move(*png);
        bytes = converted;
        extension = "png";
    } else if (type == "png" || type == "jpg") {
        // The decode is only a check; the original bytes are what gets stored.
        if (!ImageCodec::decodes(bytes)) return makeUnexpected(corrupt);
        extension = type;
    } else {
        return makeUnexpected(corrupt);
    }
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    // At 1700000000.9 seconds the number is 1700000000. Two images in one second share a display
    // name but not a file, since the file is named by its token.
    return stageData(bytes, "拖入图片-" + std::to_string(seconds) + "." + extension, batch);
}

// Works in two steps: the tables are emptied under the lock, then the disk is cleaned without it.
// From the first step on, lookup no longer finds the files, and a copy that finishes late is
// turned away by registerFile, which deletes its file.
void NativePasteFileStore::endDropBatch(const std::string& id) {
    std::vector<fs::path> staged;
    std::optional<fs::path> folder;
    {
        std::lock_guard guard(lock_);
        auto batch = dropBatches_.find(id);
        if (batch != dropBatches_.end()) {
            for (const auto& token : batch->second) {
                auto file = files_.find(token);
                if (file != files_.end()) {
                    staged.push_back(file->second);
                    files_.erase(file);
                }
            }
            // Must come before the batch is erased, since the test reads its token set. Tokens
            // left behind would count as loose files in pruneLooseFiles.
            std::erase_if(stagedTokens_, [&](const std::string& token) { return batch->second.contains(token); });
            dropBatches_.erase(batch);
        }
        if (auto dir = dropDirectories_.find(id); dir != dropDirectories_.end()) {
            folder = dir->second;
            dropDirectories_.erase(dir);
        }
    }
    for (const auto& file : staged) ::unlink(file.c_str());
    // Takes along whatever was put into the batch's own folder; the staged copies lie beside it,
    // in the store's folder, and went one by one above.
    if (folder) removeTree(*folder);
}

bool NativePasteFileStore::dropBatchHoldsURL(const std::string& batch, const std::string& url) const {
    if (!std::string_view(url).starts_with(kPastePrefix)) return false;
    std::string token = url.substr(kPastePrefix.size());
    std::lock_guard guard(lock_);
    auto open = dropBatches_.find(batch);
    // False as soon as the batch ends, even for a token it once held.
    return open != dropBatches_.end() && open->second.contains(token);
}

}  // namespace quillstar
