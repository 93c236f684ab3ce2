#pragma once
// Open and save panels on GTK: GtkFileChooserNative (the desktop portal's chooser where there
// is one). An open panel with a message is GTK's own GtkFileChooserDialog instead, the message
// wrapped above the chooser, since a native chooser has nowhere to show it. An open panel for a
// web view is modal to that view's window and brings it to the front first; a save panel stands
// alone and confirms replacing an existing file itself.
//
// A portal's chooser is another process's window, so this process has no toplevel to find for
// it: the panels keep their own record of the open panels shown as sheets, per parent window.

#include "Platform/Panels.h"

typedef struct _GtkWindow GtkWindow;

namespace quillstar::gtk {

class GtkPanels final : public Panels {
public:
    std::shared_ptr<PanelHandle> runSavePanel(const SavePanelSpec& spec,
                                              std::function<void(std::optional<std::filesystem::path>)> done) override;
    std::shared_ptr<PanelHandle> runOpenPanel(
        const OpenPanelSpec& spec, const PlatformWebView* attachedTo,
        std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) override;

    // Whether an open panel shown as a sheet of `window` has not completed yet.
    static bool hasOpenSheet(GtkWindow* window);
};

}  // namespace quillstar::gtk
