#pragma once
// "Open with" for a prepared file: a popover pointing at the middle of the web view, above it,
// listing the applications that take the file's content type. The type is guessed from the
// file's first bytes alone: its name was chosen by the page, so it says nothing. The
// application chosen (activated in the list, or selected and "打开") is started with the file
// and the popover closes; a new show replaces a popover still open.
//
// Main thread only. Applications are started on a worker, as starting one forks the process.

#include <cstddef>
#include <filesystem>
#include <memory>

#include "Platform/FilePreview.h"

typedef struct _GtkWidget GtkWidget;

namespace quillstar::gtk {

class GtkSharePicker final : public SharePicker {
public:
    // Bytes read for the content type guess.
    static constexpr std::size_t kSniffBytes = 64 * 1024;

    GtkSharePicker();
    ~GtkSharePicker() override;
    GtkSharePicker(const GtkSharePicker&) = delete;
    GtkSharePicker& operator=(const GtkSharePicker&) = delete;

    void show(const PlatformWebView& view, const std::filesystem::path& path) override;

    // The popover open now; none when nothing is offered.
    GtkWidget* popover() const;

    struct Shown;
    struct Slot;

private:
    // The popover open now; what its close posts finds this gone with the picker.
    std::shared_ptr<Slot> slot_;
};

}  // namespace quillstar::gtk
