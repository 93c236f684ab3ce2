#pragma once
// Open and save panels (file choosers).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillstar {

class PlatformWebView;

struct SavePanelSpec {
    std::string nameFieldValue;  // the proposed file name
    bool canCreateDirectories = true;
};

struct OpenPanelSpec {
    bool canChooseFiles = true;
    bool canChooseDirectories = false;
    bool allowsMultipleSelection = false;
};

class Panels {
public:
    virtual ~Panels() = default;
    // A free-standing save panel. `done` gets the chosen path, or none when cancelled. The panel
    // may ask itself whether to replace an existing file; the path may name one.
    virtual void runSavePanel(const SavePanelSpec& spec, std::function<void(std::optional<std::filesystem::path>)> done) = 0;
    // Brings the application to the front and shows an open panel: as a sheet of the window that
    // shows `attachedTo` when there is one, else free-standing. `done` gets the chosen paths (at
    // least one), or none when cancelled.
    virtual void runOpenPanel(const OpenPanelSpec& spec, const PlatformWebView* attachedTo,
                              std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) = 0;
};

}  // namespace quillstar
