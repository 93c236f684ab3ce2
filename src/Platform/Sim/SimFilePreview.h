#pragma once
// Records what would be previewed or offered to other applications; shows nothing.

#include <filesystem>
#include <vector>

#include "Platform/FilePreview.h"

namespace quillstar {

class SimFilePreviewPanel final : public FilePreviewPanel {
public:
    struct Shown {
        std::filesystem::path path;
        PreviewKind kind;
    };
    void show(const std::filesystem::path& path, PreviewKind kind) override { shown_.push_back({path, kind}); }
    // Every show, oldest first.
    const std::vector<Shown>& shown() const { return shown_; }

private:
    std::vector<Shown> shown_;
};

class SimSharePicker final : public SharePicker {
public:
    struct Shown {
        const PlatformWebView* view;  // compared only, never called
        std::filesystem::path path;
    };
    void show(const PlatformWebView& view, const std::filesystem::path& path) override {
        shown_.push_back({&view, path});
    }
    // Every show, oldest first.
    const std::vector<Shown>& shown() const { return shown_; }

private:
    std::vector<Shown> shown_;
};

}  // namespace quillstar
