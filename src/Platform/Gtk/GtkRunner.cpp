#include "Platform/Gtk/GtkRunner.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <string_view>

#include "Platform/Gtk/AtspiAccessibility.h"
#include "Platform/Gtk/BundleLocation.h"
#include "Platform/Gtk/GLibMainLoop.h"
#include "Platform/Gtk/GioTypeRegistry.h"
#include "Platform/Gtk/GtkAlerts.h"
#include "Platform/Gtk/GtkApplicationService.h"
#include "Platform/Gtk/GtkComputerPermissions.h"
#include "Platform/Gtk/GtkComputerWindows.h"
#include "Platform/Gtk/GtkFilePreview.h"
#include "Platform/Gtk/GtkMediaCaptureAuthorization.h"
#include "Platform/Gtk/GtkNetworkMonitor.h"
#include "Platform/Gtk/GtkPanels.h"
#include "Platform/Gtk/GtkWorkspace.h"
#include "Platform/Gtk/GtkPasteboard.h"
#include "Platform/Gtk/GtkUserDefaults.h"
#include "Platform/Gtk/GtkUserNotificationCenter.h"
#include "Platform/Gtk/GtkPlatformWebView.h"
#include "Platform/Gtk/GtkSharePicker.h"
#include "Platform/Gtk/GtkSleepService.h"
#include "Platform/Gtk/GtkWindowSystem.h"
#include "Platform/Gtk/X11Applications.h"
#include "Platform/Gtk/X11Desktop.h"
#include "Platform/Gtk/X11GlobalMouseMonitor.h"
#include "Platform/Gtk/X11Input.h"
#include "Platform/Platform.h"
#include "Support/Guarded.h"
#include "Support/Logger.h"

namespace quillstar::gtk {

namespace {

constexpr const char* kApplicationId = "cn.ostrovan.app";
// Main-context turns after the application object went; bounded, as work may keep re-posting.
constexpr int kWindDownTurns = 16;

// The settings folder is named after the bundle identifier; one that could leave the
// configuration folder (a slash, "..") is not used.
std::string settingsName(const Bundle& bundle) {
    auto id = bundle.identifier();
    if (!id || id->empty() || *id == "." || *id == "..") return kApplicationId;
    for (char c : *id)
        if (!g_ascii_isalnum(c) && c != '.' && c != '-' && c != '_') return kApplicationId;
    return *id;
}

struct Run {
    std::function<std::shared_ptr<void>()> makeApp;
    std::shared_ptr<void> app;
    std::shared_ptr<GtkApplicationService> service;
    bool activated = false;
};

void onActivate(GtkApplication* gtkApp, gpointer data) {
    auto* run = static_cast<Run*>(data);
    if (run->activated) {
        if (GtkWindow* w = gtk_application_get_active_window(gtkApp)) gtk_window_present(w);
        return;
    }
    run->activated = true;
    runGuarded("Application.activate", [&] {
        if (run->makeApp) run->app = run->makeApp();
        if (auto* delegate = run->service->delegate()) delegate->applicationDidFinishLaunching();
    });
    // Without its application object the process would wait for nothing.
    if (run->makeApp && !run->app) g_application_quit(G_APPLICATION(gtkApp));
}

}  // namespace

int run(int argc, char** argv, std::function<std::shared_ptr<void>()> makeApp) {
    // An X11 client, so windows can be placed, kept above and driven by tests.
    ::setenv("GDK_BACKEND", "x11", 0);

    // Page text and other private values in the log, for debugging only.
    if (const char* reveal = std::getenv("QUILLSTAR_LOG_PRIVATE"); reveal && std::string_view(reveal) == "1")
        Logger::setRevealPrivate(true);

    GLibMainLoop loop;
    MainLoop::setMain(&loop);

    auto bundle = std::make_shared<FolderBundle>(BundleLocation::current());
    std::string name = settingsName(*bundle);

    GtkApplication* gtkApp = gtk_application_new(kApplicationId, G_APPLICATION_NON_UNIQUE);
    Run state;
    state.makeApp = std::move(makeApp);
    state.service =
        std::make_shared<GtkApplicationService>(gtkApp, bundle->infoString("CFBundleShortVersionString").value_or(""));

    Platform::install(Platform{
        state.service,
        std::make_shared<GtkAlerts>(gtkApp),
        std::make_shared<GtkWindowSystem>(gtkApp),
        std::make_shared<GtkPlatformWebViewFactory>(),
        std::make_shared<GtkUserDefaults>(GtkUserDefaults::defaultFile(name)),
        bundle,
        std::make_shared<GtkUserNotificationCenter>(),
        std::make_shared<GioTypeRegistry>(),
        std::make_shared<GtkPanels>(),
        std::make_shared<GtkWorkspace>(),
        std::make_shared<GtkMediaCaptureAuthorization>(),
    });
    Platform::current().pasteboard = std::make_shared<GtkPasteboard>();
    Platform::current().computerPermissions = std::make_shared<GtkComputerPermissions>();
    Platform::current().computerWindows = std::make_shared<GtkComputerWindows>();
    Platform::current().sleep = std::make_shared<GtkSleepService>();
    Platform::current().mouseMonitor = std::make_shared<X11GlobalMouseMonitor>(loop.context());
    auto desktop = std::make_shared<X11Desktop>();
    Platform::current().desktopWindows = desktop;
    Platform::current().accessibility = std::make_shared<AtspiAccessibility>(desktop);
    Platform::current().desktopApplications = std::make_shared<X11Applications>(desktop);
    Platform::current().desktopInput = std::make_shared<X11Input>();
    Platform::current().networkMonitor = std::make_shared<GtkNetworkMonitor>();
    Platform::current().filePreview = std::make_shared<GtkFilePreviewPanel>();
    Platform::current().sharePicker = std::make_shared<GtkSharePicker>();

    g_signal_connect(gtkApp, "activate", G_CALLBACK(onActivate), &state);
    // As elsewhere, closing the last window does not end the application; quitting does.
    g_application_hold(G_APPLICATION(gtkApp));
    int status = g_application_run(G_APPLICATION(gtkApp), argc, argv);

    // The application object goes first, while the services it holds still stand.
    state.app.reset();
    g_signal_handlers_disconnect_by_data(gtkApp, &state);
    // Tasks it cancelled resume on a later turn; give them their turns, then destroy what is
    // left of the loop (suspended frames, posts, timers) while the platform and the main loop
    // they may reach on the way out still stand.
    for (int turn = 0; turn < kWindDownTurns && g_main_context_pending(loop.context()); ++turn)
        g_main_context_iteration(loop.context(), FALSE);
    loop.close();
    Platform::uninstall();
    state.service.reset();
    g_object_unref(gtkApp);
    MainLoop::setMain(nullptr);
    return status;
}

}  // namespace quillstar::gtk
