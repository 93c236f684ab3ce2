#pragma once
// Prepared files shown in the process: one window, made on first use and reused, titled with
// the file's name. Images through the project's codec (PNG, JPEG, TIFF) or gdk-pixbuf (GIF,
// WebP, when its loaders are installed), within the codec's pixel limits; PDF pages rendered by
// poppler on a worker and stacked as they arrive; text as UTF-8, the first 1 MiB. What cannot
// be shown as its kind shows "无法预览此文件". Nothing is started outside the process.
//
// Main thread only. Decoding and rendering run on workers; what they hand back after the
// window moved on to another file (or was closed, or the panel went) is dropped.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "Platform/FilePreview.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace quillstar::gtk {

class GtkFilePreviewPanel final : public FilePreviewPanel {
public:
    // At most this much of a text file is shown.
    static constexpr std::size_t kMaxTextBytes = std::size_t{1} << 20;
    // Larger image files are not read: the codec's largest image, uncompressed.
    static constexpr std::uintmax_t kMaxImageFileBytes = std::uintmax_t{1} << 28;
    // Pixels of all PDF pages of one file together (the codec's image limit); later pages are
    // left out.
    static constexpr std::uint64_t kMaxPdfPixels = std::uint64_t{1} << 26;
    // PDF points to pixels.
    static constexpr double kPdfScale = 96.0 / 72.0;

    GtkFilePreviewPanel();
    ~GtkFilePreviewPanel() override;
    GtkFilePreviewPanel(const GtkFilePreviewPanel&) = delete;
    GtkFilePreviewPanel& operator=(const GtkFilePreviewPanel&) = delete;

    void show(const std::filesystem::path& path, PreviewKind kind) override;

    // The preview window; none before the first show.
    GtkWindow* window() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quillstar::gtk
