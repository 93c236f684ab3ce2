#pragma once
// The platform table: one implementation of each platform service. The application reads the
// services from here; main.cpp installs the GTK/WebKitGTK ones, tests install simulated ones
// (and may mix in a real one, e.g. the real web view with scripted panels).

#include <memory>

#include "Platform/Alerts.h"
#include "Platform/Application.h"
#include "Platform/Bundle.h"
#include "Platform/ComputerPermissions.h"
#include "Platform/ComputerWindows.h"
#include "Platform/DesktopAccessibility.h"
#include "Platform/DesktopApplications.h"
#include "Platform/DesktopInput.h"
#include "Platform/DesktopWindows.h"
#include "Platform/FileCoordination.h"
#include "Platform/FilePreview.h"
#include "Platform/GlobalMouseMonitor.h"
#include "Platform/MediaCaptureAuthorization.h"
#include "Platform/NetworkMonitor.h"
#include "Platform/Panels.h"
#include "Platform/Pasteboard.h"
#include "Platform/TypeRegistry.h"
#include "Platform/UserDefaults.h"
#include "Platform/UserNotifications.h"
#include "Platform/PlatformWebView.h"
#include "Platform/SleepService.h"
#include "Platform/Window.h"
#include "Platform/Workspace.h"

namespace quillstar {

struct Platform {
    std::shared_ptr<Application> application;
    std::shared_ptr<Alerts> alerts;
    std::shared_ptr<WindowSystem> windows;
    std::shared_ptr<PlatformWebViewFactory> webViews;
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<Bundle> bundle;
    std::shared_ptr<UserNotificationCenter> notifications;
    std::shared_ptr<TypeRegistry> typeRegistry;
    std::shared_ptr<Panels> panels;
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<MediaCaptureAuthorization> mediaCapture;
    std::shared_ptr<Pasteboard> pasteboard;  // the general pasteboard
    std::shared_ptr<ComputerPermissions> computerPermissions;
    std::shared_ptr<SleepService> sleep;  // one for the application: its delay lock is shared
    std::shared_ptr<GlobalMouseMonitor> mouseMonitor;
    // Other applications' accessibility trees, the desktop's windows and the programs behind
    // them (computer control).
    std::shared_ptr<DesktopAccessibility> accessibility;
    std::shared_ptr<DesktopWindows> desktopWindows;
    std::shared_ptr<DesktopApplications> desktopApplications;
    // Synthetic input for the window of an approved action.
    std::shared_ptr<DesktopInput> desktopInput;
    // Computer control's own windows (pointer tag, control panel, permission wizard); none
    // where the platform shows no such windows.
    std::shared_ptr<ComputerWindows> computerWindows;
    // Whether there is a network at all, and when that changes.
    std::shared_ptr<NetworkMonitor> networkMonitor;
    // A prepared file shown in the process, or offered to another application.
    std::shared_ptr<FilePreviewPanel> filePreview;
    std::shared_ptr<SharePicker> sharePicker;
    // A second try at reading a dropped file the application was refused; none: no second try.
    std::shared_ptr<FileCoordinator> fileCoordinator;

    static Platform& current();
    static bool isInstalled();
    static void install(Platform platform);
    static void uninstall();
};

}  // namespace quillstar
