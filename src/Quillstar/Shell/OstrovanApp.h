#pragma once
// The top of the application: the delegate, the web host (created on first use), the shared
// updater, the menu commands and the one main window ("main", "Quillstar", 1200 × 800, never
// smaller than 768 × 600) whose content is the `ContentView` with the close guard.
//
// Constructed once the platform is installed; the platform runner then tells the delegate that
// launching has finished.

#include <memory>

#include "FernhillUpdater/MacUpdater.h"
#include "Platform/Window.h"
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
    MacUpdater& updater() { return updater_; }
    const std::shared_ptr<Window>& mainWindow() const { return mainWindow_; }
    ContentView& contentView() { return *contentView_; }
    MacMainWindowCloseGuard& closeGuard() { return *closeGuard_; }

private:
    void buildBody();

    std::unique_ptr<MacAppDelegate> appDelegate_;
    std::unique_ptr<WebAppHost> webAppHost_;
    MacUpdater& updater_;
    std::unique_ptr<CheckForUpdatesView> checkForUpdates_;
    std::shared_ptr<Window> mainWindow_;
    std::unique_ptr<ContentView> contentView_;
    std::unique_ptr<MacMainWindowCloseGuard> closeGuard_;
};

}  // namespace quillstar
