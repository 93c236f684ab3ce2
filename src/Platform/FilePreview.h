#pragma once
// In-process file preview and the "open with" chooser for a prepared file.

#include <filesystem>

namespace quillstar {

class PlatformWebView;

// What a preview can show; the caller decides from the file's bytes, never from its name.
enum class PreviewKind { image, pdf, text };

class FilePreviewPanel {
public:
    virtual ~FilePreviewPanel() = default;
    // Shows `path` as `kind` in the one preview window (made on first use, reused, titled with
    // the file's name) and brings it to the front. A file that cannot be shown as that kind
    // shows the window's own "cannot preview" state; nothing is started outside the process.
    virtual void show(const std::filesystem::path& path, PreviewKind kind) = 0;
};

class SharePicker {
public:
    virtual ~SharePicker() = default;
    // Offers the applications that take the file's type (judged from its bytes) next to the
    // middle of `view`; the one the user chooses is launched with the file. Replaces a picker
    // still shown. Nothing when the view is not on screen.
    virtual void show(const PlatformWebView& view, const std::filesystem::path& path) = 0;
};

}  // namespace quillstar
