/*
 * Assembles the application around the shared services: delegate, menu command, main window,
 * content and close guard, in that order. The constructor installs the engine factory and then
 * builds the body; the destructor undoes the links to the platform before the members go.
 */
#include "Quillstar/Shell/OstrovanApp.h"

#include "Platform/Platform.h"
#include "Quillstar/Computer/ComputerEngine.h"
#include "Quillstar/Execution/ComputerAutomationEngine.h"

namespace quillstar {

WindowSpec OstrovanApp::mainWindowSpec() {
    return {.identifier = "main",
            .title = "Quillstar",
            .defaultWidth = 1200,
            .defaultHeight = 800,
            .minWidth = 768,
            .minHeight = 600};
}

OstrovanApp::OstrovanApp() : appDelegate_(std::make_unique<MacAppDelegate>()) {
    // Before the body: its page makes the computer bridge, and with it the bridge's engine.
    setComputerEngineFactory([] { return std::make_unique<ComputerAutomationEngine>(); });
    buildBody();
}

// The guard gives the delegate role back and the content goes while the window, host and services
// still exist, since members are destroyed only after this body.
OstrovanApp::~OstrovanApp() {
    if (closeGuard_) closeGuard_->dismantle();
    contentView_.reset();
    setComputerEngineFactory({});
    if (!Platform::isInstalled()) return;
    auto& platform = Platform::current();
    // The platform holds a plain pointer to the delegate, which is about to be destroyed. The
    // notification delegate is cleared below only if it is still this application's service.
    platform.application->setDelegate(nullptr);
    if (platform.notifications && platform.notifications->delegate() == &services_.notificationService)
        platform.notifications->setDelegate(nullptr);
}

WebAppHost& OstrovanApp::webAppHost() {
    // Made on first use and kept, so the content view and the change subscription share one host.
    if (!webAppHost_) webAppHost_ = std::make_unique<WebAppHost>();
    return *webAppHost_;
}

void OstrovanApp::buildBody() {
    auto& platform = Platform::current();
    platform.application->setDelegate(appDelegate_.get());

    checkForUpdates_ = std::make_unique<CheckForUpdatesView>(services_.updater, *platform.application);
    MenuCommands commands;
    commands.afterAppInfo.push_back(checkForUpdates_->command());
    platform.application->setCommands(std::move(commands));

    mainWindow_ = platform.windows->createWindow(mainWindowSpec());
    contentView_ = std::make_unique<ContentView>(webAppHost(), mainWindow_);
    // Must exist before the subscription below, whose callback uses it unchecked.
    closeGuard_ = std::make_unique<MacMainWindowCloseGuard>();
    contentView_->appear();
    closeGuard_->viewDidMoveToWindow(mainWindow_);
    // A delegate someone else installed meanwhile finds the guard back in front of it.
    guardUpdates_ = webAppHost().changed.connect([this] { closeGuard_->update(mainWindow_); });
    mainWindow_->show();
}

}  // namespace quillstar
