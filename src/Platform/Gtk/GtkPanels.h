#pragma once
// Open and save panels on GTK: GtkFileChooserNative (the desktop portal's chooser where there
// is one). An open panel for a web view is modal to that view's window and brings it to the
// front first; a save panel stands alone and confirms replacing an existing file itself.

#include "Platform/Panels.h"

namespace quillstar::gtk {

class GtkPanels final : public Panels {
public:
    std::shared_ptr<PanelHandle> runSavePanel(const SavePanelSpec& spec,
                                              std::function<void(std::optional<std::filesystem::path>)> done) override;
    std::shared_ptr<PanelHandle> runOpenPanel(
        const OpenPanelSpec& spec, const PlatformWebView* attachedTo,
        std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) override;
};

}  // namespace quillstar::gtk
