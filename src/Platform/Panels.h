#pragma once
// Open and save panels (file choosers).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillstar {

class PlatformWebView;

// A panel on screen. `cancel` closes it and completes it with none, once; after the panel has
// completed (either way) it does nothing. Dropping the handle leaves the panel open.
class PanelHandle {
public:
    virtual ~PanelHandle() = default;
    virtual void cancel() = 0;
};

struct SavePanelSpec {
    std::string nameFieldValue;  // the proposed file name
    bool canCreateDirectories = true;
    // File-name extensions without the dot, offered as one filter; empty: every file.
    std::vector<std::string> allowedExtensions;
};

struct OpenPanelSpec {
    bool canChooseFiles = true;
    bool canChooseDirectories = false;
    bool allowsMultipleSelection = false;
    std::string title;   // empty: the platform's own
    std::string prompt;  // the accept button's label; empty: the platform's own
    std::string message;  // shown above the chooser; empty: none
    std::optional<std::filesystem::path> directory;  // the folder it starts in; none: the platform's choice
    // File-name extensions without the dot, offered as one filter; empty: every file.
    std::vector<std::string> allowedExtensions;
    // Shown as a sheet: modal for the window that shows `attachedTo`, which then reports
    // `windowHasAttachedSheet` until the panel completes.
    bool asSheet = false;
};

class Panels {
public:
    virtual ~Panels() = default;
    // A free-standing save panel. `done` gets the chosen path, or none when cancelled. The panel
    // may ask itself whether to replace an existing file; the path may name one.
    virtual std::shared_ptr<PanelHandle> runSavePanel(const SavePanelSpec& spec,
                                                      std::function<void(std::optional<std::filesystem::path>)> done) = 0;
    // Brings the application to the front and shows an open panel: modal for the window that
    // shows `attachedTo` when there is one (a sheet of it with `spec.asSheet`), else
    // free-standing. `done` gets the chosen paths (at least one), or none when cancelled.
    virtual std::shared_ptr<PanelHandle> runOpenPanel(
        const OpenPanelSpec& spec, const PlatformWebView* attachedTo,
        std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) = 0;
};

}  // namespace quillstar
