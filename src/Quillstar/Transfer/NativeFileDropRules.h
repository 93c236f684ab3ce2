#pragma once
// What a drop onto the page carries and how each item's failure reads to the user.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "Platform/DropTarget.h"
#include "Quillstar/Staging/NativePasteFileStore.h"

namespace quillstar::NativeFileDropRules {

// Texts a batch's "errors" may hold.
inline constexpr const char* kDestinationFailedText = "无法创建拖入文件的临时目录，请重试。";
inline constexpr const char* kSaveFailedText = "文件已收到，但临时保存失败，请稍后重新拖入。";
inline constexpr const char* kReadFailedText = "文件读取失败，请确认原文件已下载；文件夹请压缩后上传。";
inline constexpr const char* kPromiseFailedText = "文件尚未下载完成或读取失败，请在微信中下载原文件后重试。";
inline constexpr const char* kImageFailedText = "图片读取失败，请在微信中保存原图后重试。";
inline constexpr const char* kWrongPickText = "请选择拖入文件或已另存的同名副本。";
inline constexpr const char* kPickCancelledText = "已取消添加这个文件。";

// The sheet that asks the user to pick a dropped file the application was refused.
inline constexpr const char* kPermissionTitle = "允许读取拖入的文件";
inline constexpr const char* kPermissionPrompt = "添加文件";
std::string permissionMessage(const std::string& fileName);

// One dragged item; its weight is how many outcomes it gives.
struct Input {
    struct File {
        std::filesystem::path path;
    };
    struct Promise {
        std::shared_ptr<DropFilePromise> promise;
    };
    struct Image {
        std::shared_ptr<const DropPasteboard> pasteboard;
        std::int64_t changeCount = 0;  // the pasteboard's when it was read
        std::string type;              // the pasteboard type
        std::string extension;         // "png", "tiff" or "jpg"
    };
    std::variant<File, Promise, Image> value;

    std::int64_t weight() const;
};

struct Inputs {
    std::vector<Input> items;
    bool overflow = false;
    std::int64_t weight = 0;  // the outcomes `items` give
};

// The items a drop gives, at most about five outcomes' worth, and whether more were offered.
Inputs inputs(const std::shared_ptr<const DropPasteboard>& pasteboard);
// Whether a drag offering `types` is one the page takes.
bool isSupported(const std::vector<std::string>& types);
// A failure that a coordinated read or the user's own pick might get past.
bool isReadPermissionError(const NativePasteFileStore::DropFileFailure& failure);
// The text a file's staging failure shows.
std::string stagingFailureMessage(const NativePasteFileStore::DropFileFailure& failure);

}  // namespace quillstar::NativeFileDropRules
