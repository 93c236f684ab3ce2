#pragma once
// The top of the application: the shared services, the delegate, the web host (created on first
// use), the menu commands and the one main window ("main", "Quillstar", 1200 × 800, never
// smaller than 768 × 600) whose content is the `ContentView` with the close guard.
//
// Constructed once the platform is installed; the platform runner then tells the delegate that
// launching has finished, and destroys the application before it takes the platform down.
//
// The shared services (the updater, the notification service, the in-app browser's presenter)
// belong to the application: it creates them first and registers them, so their `shared()`
// answers with them while it lives, and they go, windows included, when it goes. The paste
// store is the exception: it holds no GTK object, a paste staging on a worker may still use it
// at quit, and its folder is meant to outlive the run, so it stays for the process.

#include <memory>

#include "FernhillUpdater/MacUpdater.h"
#include "Platform/Window.h"
#include "Quillstar/Notifications/NativeNotificationService.h"
#include "Quillstar/Page/ExternalBrowserPresenter.h"
#include "Quillstar/Shell/ContentView.h"
#include "Quillstar/Shell/MacAppDelegate.h"
#include "Quillstar/Shell/MacMainWindowCloseGuard.h"
#include "Quillstar/Shell/WebAppHost.h"
#include "Quillstar/Update/CheckForUpdatesView.h"

namespace quillstar {

class OstrovanApp {
public:
    static WindowSpec mainWindowSpec();

    OstrovanApp();
    ~OstrovanApp();

    MacAppDelegate& appDelegate() { return *appDelegate_; }
    WebAppHost& webAppHost();
    MacUpdater& updater() { return services_.updater; }
    NativeNotificationService& notificationService() { return services_.notificationService; }
    ExternalBrowserPresenter& browserPresenter() { return services_.browserPresenter; }
    const std::shared_ptr<Window>& mainWindow() const { return mainWindow_; }
    ContentView& contentView() { return *contentView_; }
    MacMainWindowCloseGuard& closeGuard() { return *closeGuard_; }

private:
    // Registered as they are built; destroyed in reverse, each after its registration ended.
    struct SharedServices {
        MacUpdater updater;
        Connection updaterRegistration = MacUpdater::registerShared(updater);
        NativeNotificationService notificationService;
        Connection notificationRegistration = NativeNotificationService::registerShared(notificationService);
        ExternalBrowserPresenter browserPresenter;
        Connection presenterRegistration = ExternalBrowserPresenter::registerShared(browserPresenter);
    };

    void buildBody();

    // First: everything below may use them until it is gone.
    SharedServices services_;
    std::unique_ptr<MacAppDelegate> appDelegate_;
    std::unique_ptr<WebAppHost> webAppHost_;
    std::unique_ptr<CheckForUpdatesView> checkForUpdates_;
    std::shared_ptr<Window> mainWindow_;
    std::unique_ptr<ContentView> contentView_;
    std::unique_ptr<MacMainWindowCloseGuard> closeGuard_;
    // Every content update re-attaches the guard, as a view update does.
    Connection guardUpdates_;
};

}  // namespace quillstar
