#include "Quillstar/Transfer/NativeFileDropRules.h"

#include <algorithm>
#include <cerrno>

namespace quillstar::NativeFileDropRules {

namespace {

struct ImageKind {
    const char* type;
    const char* extension;
};

// Tried in this order; the first one offered is the one read.
constexpr ImageKind kImageKinds[] = {
    {DropPasteboard::kPngType, "png"},
    {DropPasteboard::kTiffType, "tiff"},
    {DropPasteboard::kJpegType, "jpg"},
};

// Items are taken while those already taken promise fewer than five outcomes; the last one taken
// may be a promise of several files and go past five.
constexpr std::int64_t kKeptWeightLimit = 4;
constexpr std::int64_t kOverflowWeight = 6;

bool isPermissionCause(const NativeFileError& error) {
    if (error.domain() == NativeFileError::Domain::posix) return error.code() == EPERM || error.code() == EACCES;
    return error.code() == NativeFileError::kNoPermission;
}

// Items are made in place: g++ 12 takes a moved temporary's image fields for uninitialised.
std::vector<Input> dragItems(const DropPasteboard& pasteboard) {
    std::vector<Input> items;
    items.reserve(pasteboard.items.size());
    for (const auto& item : pasteboard.items) {
        if (const auto* path = std::get_if<std::filesystem::path>(&item)) {
            if (!path->empty()) items.emplace_back().value.emplace<Input::File>(*path);
        } else if (const auto& promise = std::get<std::shared_ptr<DropFilePromise>>(item)) {
            items.emplace_back().value.emplace<Input::Promise>(promise);
        }
    }
    return items;
}

// The older list of plain path strings; anything but a list of strings gives nothing, and only
// absolute paths count.
std::vector<Input> legacyItems(const DropPasteboard& pasteboard) {
    std::vector<Input> items;
    if (!pasteboard.legacyFileNames || !pasteboard.legacyFileNames->is_array()) return items;
    const Json& names = *pasteboard.legacyFileNames;
    if (!std::all_of(names.begin(), names.end(), [](const Json& name) { return name.is_string(); })) return items;
    for (const auto& name : names) {
        const auto& text = name.get_ref<const std::string&>();
        if (text.starts_with("/")) items.emplace_back().value.emplace<Input::File>(text);
    }
    return items;
}

std::vector<Input> imageItem(const std::shared_ptr<const DropPasteboard>& pasteboard) {
    for (const auto& kind : kImageKinds) {
        if (!pasteboard->offers(kind.type)) continue;
        std::vector<Input> items(1);
        items.front().value.emplace<Input::Image>(pasteboard, pasteboard->changeCount(), kind.type, kind.extension);
        return items;
    }
    return {};
}

}  // namespace

std::string permissionMessage(const std::string& fileName) {
    return "请选择「" + fileName + "」或已另存的同名副本，添加到当前对话。";
}

std::int64_t Input::weight() const {
    if (const auto* promise = std::get_if<Promise>(&value); promise && promise->promise)
        return std::max<std::int64_t>(1, static_cast<std::int64_t>(promise->promise->fileTypes().size()));
    return 1;
}

Inputs inputs(const std::shared_ptr<const DropPasteboard>& pasteboard) {
    Inputs result;
    if (!pasteboard) return result;
    std::vector<Input> read = dragItems(*pasteboard);
    if (read.empty()) read = legacyItems(*pasteboard);
    if (read.empty()) read = imageItem(pasteboard);

    std::int64_t kept = 0;
    std::int64_t total = 0;
    for (auto& item : read) {
        std::int64_t weight = item.weight();
        total += weight;
        // `kept` only grows, so the kept items are always a prefix of those read.
        if (kept <= kKeptWeightLimit) {
            kept += weight;
            result.items.push_back(std::move(item));
        }
    }
    result.overflow = total >= kOverflowWeight;
    result.weight = kept;
    return result;
}

bool isSupported(const std::vector<std::string>& types) {
    static const char* const kSupported[] = {
        DropPasteboard::kFileListType, DropPasteboard::kPngType,             DropPasteboard::kTiffType,
        DropPasteboard::kJpegType,     DropPasteboard::kLegacyFileNamesType, DropPasteboard::kFilePromiseType,
    };
    return std::any_of(types.begin(), types.end(), [](const std::string& type) {
        return std::any_of(std::begin(kSupported), std::end(kSupported),
                           [&](const char* supported) { return type == supported; });
    });
}

bool isReadPermissionError(const NativePasteFileStore::DropFileFailure& failure) {
    if (const auto* staging = std::get_if<NativeFileStageError>(&failure)) {
        // Only the source's own refusal counts; a refusal writing the copy is the store's problem.
        bool reading = staging->stage() == NativeFileStage::sourceOpen || staging->stage() == NativeFileStage::read;
        return reading && isPermissionCause(staging->underlying());
    }
    return isPermissionCause(std::get<NativeFileError>(failure));
}

std::string stagingFailureMessage(const NativePasteFileStore::DropFileFailure& failure) {
    if (const auto* staging = std::get_if<NativeFileStageError>(&failure)) {
        switch (staging->stage()) {
            case NativeFileStage::destinationCreate:
            case NativeFileStage::destinationMode:
            case NativeFileStage::write:
            case NativeFileStage::close:
            case NativeFileStage::registration:
                return kSaveFailedText;
            default:
                break;
        }
    }
    return kReadFailedText;
}

}  // namespace quillstar::NativeFileDropRules
