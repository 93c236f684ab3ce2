/*
 * Puts the shared simulated services into the current platform on construction and uninstalls that
 * platform on destruction.
 */
#include "Platform/Sim/SimPlatform.h"

namespace quillstar {

SimPlatform::SimPlatform(const std::filesystem::path& bundleFolder)
    : bundle(std::make_shared<FolderBundle>(bundleFolder)) {
    install();
}

SimPlatform::~SimPlatform() { Platform::uninstall(); }

void SimPlatform::install() {
    // `desktop` fills two slots, so both services see the same state.
    Platform::install(Platform{application, alerts, windows, webViews, defaults, bundle, notifications, typeRegistry,
                               panels, workspace, mediaCapture, pasteboard, computerPermissions, sleep, mouseMonitor,
                               desktop, desktop, desktopApplications, desktopInput});
    // These four are assigned on the current platform, so they must follow the install above.
    Platform::current().networkMonitor = networkMonitor;
    Platform::current().filePreview = filePreview;
    Platform::current().sharePicker = sharePicker;
    Platform::current().fileCoordinator = fileCoordinator;
}

}  // namespace quillstar
