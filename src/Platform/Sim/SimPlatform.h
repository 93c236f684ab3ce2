#pragma once
// The simulated platform, installed as the current one for a test's lifetime.

#include <filesystem>
#include <memory>

#include "Platform/Platform.h"
#include "Platform/Sim/SimAlerts.h"
#include "Platform/Sim/SimApplication.h"
#include "Platform/Sim/SimComputerPermissions.h"
#include "Platform/Sim/SimDesktop.h"
#include "Platform/Sim/SimDesktopApplications.h"
#include "Platform/Sim/SimDesktopInput.h"
#include "Platform/Sim/SimFileCoordinator.h"
#include "Platform/Sim/SimFilePreview.h"
#include "Platform/Sim/SimGlobalMouseMonitor.h"
#include "Platform/Sim/SimMediaCaptureAuthorization.h"
#include "Platform/Sim/SimNetworkMonitor.h"
#include "Platform/Sim/SimPanels.h"
#include "Platform/Sim/SimPasteboard.h"
#include "Platform/Sim/SimTypeRegistry.h"
#include "Platform/Sim/SimUserDefaults.h"
#include "Platform/Sim/SimUserNotificationCenter.h"
#include "Platform/Sim/SimPlatformWebView.h"
#include "Platform/Sim/SimSleepService.h"
#include "Platform/Sim/SimWindow.h"
#include "Platform/Sim/SimWorkspace.h"

namespace quillstar {

struct SimPlatform {
    std::shared_ptr<SimApplication> application = std::make_shared<SimApplication>();
    std::shared_ptr<SimAlerts> alerts = std::make_shared<SimAlerts>();
    std::shared_ptr<SimWindowSystem> windows = std::make_shared<SimWindowSystem>();
    std::shared_ptr<SimPlatformWebViewFactory> webViews = std::make_shared<SimPlatformWebViewFactory>();
    std::shared_ptr<SimUserDefaults> defaults = std::make_shared<SimUserDefaults>();
    std::shared_ptr<Bundle> bundle;
    std::shared_ptr<SimUserNotificationCenter> notifications = std::make_shared<SimUserNotificationCenter>();
    std::shared_ptr<SimTypeRegistry> typeRegistry = std::make_shared<SimTypeRegistry>();
    std::shared_ptr<SimPanels> panels = std::make_shared<SimPanels>();
    std::shared_ptr<SimWorkspace> workspace = std::make_shared<SimWorkspace>();
    std::shared_ptr<SimMediaCaptureAuthorization> mediaCapture = std::make_shared<SimMediaCaptureAuthorization>();
    std::shared_ptr<SimPasteboard> pasteboard = std::make_shared<SimPasteboard>();
    std::shared_ptr<SimComputerPermissions> computerPermissions = std::make_shared<SimComputerPermissions>();
    std::shared_ptr<SimSleepService> sleep = std::make_shared<SimSleepService>();
    std::shared_ptr<SimGlobalMouseMonitor> mouseMonitor = std::make_shared<SimGlobalMouseMonitor>();
    // Both desktop services: accessibility and windows.
    std::shared_ptr<SimDesktop> desktop = std::make_shared<SimDesktop>();
    // The programs behind the desktop's windows; activation goes through `desktop`.
    std::shared_ptr<SimDesktopApplications> desktopApplications = std::make_shared<SimDesktopApplications>(desktop);
    // Records the input that actions post.
    std::shared_ptr<SimDesktopInput> desktopInput = std::make_shared<SimDesktopInput>();
    std::shared_ptr<SimNetworkMonitor> networkMonitor = std::make_shared<SimNetworkMonitor>();
    // Record the prepared files shown or offered.
    std::shared_ptr<SimFilePreviewPanel> filePreview = std::make_shared<SimFilePreviewPanel>();
    std::shared_ptr<SimSharePicker> sharePicker = std::make_shared<SimSharePicker>();
    // The second try at reading a refused dropped file; gives no access until told otherwise.
    std::shared_ptr<SimFileCoordinator> fileCoordinator = std::make_shared<SimFileCoordinator>();

    // A bundle read from `bundleFolder` (see FolderBundle).
    explicit SimPlatform(const std::filesystem::path& bundleFolder);
    ~SimPlatform();
    // Installs the services into the platform table (again, after a test replaced one).
    void install();
};

}  // namespace quillstar
