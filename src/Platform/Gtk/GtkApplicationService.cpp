/*
 * Connects the application's actions, shortcuts, menu bar and quitting to GTK. Fixed and command
 * actions live in the GtkApplication's action map, and the menu refers to them by name, so a menu
 * item works only while its action is registered. setCommands replaces the command actions and
 * then the menu; before startup the menu part waits for the startup handler. terminate asks the
 * delegate, quitNow ends the application, and the shutdown signal then notifies the termination
 * listeners.
 */
#include "Platform/Gtk/GtkApplicationService.h"

#include <gtk/gtk.h>

#include "Support/Guarded.h"
#include "Support/Logger.h"
#include "Support/MainLoop.h"
#include "Support/ThreadCheck.h"

namespace quillstar::gtk {

namespace {

// Keeps command identifiers apart from the fixed actions: a command "quit" is registered as
// "command.quit" and cannot replace "quit".
constexpr const char* kCommandPrefix = "command.";
// There is no push service for desktop applications here: every registration fails with this.
constexpr const char* kNoPushServiceText = "当前系统不提供远程推送服务";

Logger& log() {
    static Logger l("cn.ostrovan.app", "Application");
    return l;
}

// Returns a reference the caller must release; the action map holds its own. The heap pair carries
// `self` as a raw pointer and is freed with the signal connection, so the action has to leave the
// map before `self` dies.
template <typename F>
GSimpleAction* addAction(GtkApplication* app, const std::string& name, F* self, void (*handler)(F*)) {
    GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
    struct Thunk {
        static void activate(GSimpleAction*, GVariant*, gpointer data) {
            auto* pair = static_cast<std::pair<F*, void (*)(F*)>*>(data);
            runGuarded("Application.action", [&] { pair->second(pair->first); });
        }
        static void free(gpointer data, GClosure*) { delete static_cast<std::pair<F*, void (*)(F*)>*>(data); }
    };
    g_signal_connect_data(action, "activate", G_CALLBACK(Thunk::activate), new std::pair<F*, void (*)(F*)>(self, handler),
                          Thunk::free, GConnectFlags(0));
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
    return action;
}

}  // namespace

GtkApplicationService::GtkApplicationService(GtkApplication* app, std::string aboutVersion)
    : app_(GTK_APPLICATION(g_object_ref(app))), aboutVersion_(std::move(aboutVersion)) {
    g_object_unref(addAction<GtkApplicationService>(app_, "about", this, [](GtkApplicationService* s) { s->showAbout(); }));
    g_object_unref(addAction<GtkApplicationService>(app_, "quit", this, [](GtkApplicationService* s) { s->terminate(); }));
    g_object_unref(addAction<GtkApplicationService>(app_, "close-window", this, [](GtkApplicationService* s) {
        // Asks the window to close, which its close handlers may refuse, unlike the outright
        // destruction in quitNow.
        if (GtkWindow* w = gtk_application_get_active_window(s->app_)) gtk_window_close(w);
    }));
    const char* quitAccels[] = {"<Control>q", nullptr};
    gtk_application_set_accels_for_action(app_, "app.quit", quitAccels);
    const char* closeAccels[] = {"<Control>w", nullptr};
    gtk_application_set_accels_for_action(app_, "app.close-window", closeAccels);
    // The menu bar can only be set on a registered application.
    startupHandler_ = g_signal_connect_swapped(app_, "startup", G_CALLBACK(+[](GtkApplicationService* self) {
                                                   runGuarded("Application.startup", [&] { self->rebuildMenu(); });
                                               }),
                                               this);
    // Listens to the signal rather than calling from quitNow, so the listeners also hear of a run
    // that ends another way.
    shutdownHandler_ = g_signal_connect_swapped(app_, "shutdown", G_CALLBACK(+[](GtkApplicationService* self) {
                                                    runGuarded("Application.shutdown",
                                                               [&] { self->willTerminate_.notifyOnce(); });
                                                }),
                                                this);
}

// The application can outlive this service, while its signal handlers and actions hold a raw
// `this`. All of them are removed before the reference is given up.
GtkApplicationService::~GtkApplicationService() {
    g_signal_handler_disconnect(app_, startupHandler_);
    g_signal_handler_disconnect(app_, shutdownHandler_);
    removeCommandActions();
    for (const char* name : {"about", "quit", "close-window"}) g_action_map_remove_action(G_ACTION_MAP(app_), name);
    g_object_unref(app_);
}

void GtkApplicationService::removeCommandActions() {
    for (auto& name : commandActions_) g_action_map_remove_action(G_ACTION_MAP(app_), name.c_str());
    commandActions_.clear();
}

void GtkApplicationService::setCommands(MenuCommands commands) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    // The old actions go first because their closures refer to positions in the list that the next
    // line replaces.
    removeCommandActions();
    commands_ = std::move(commands);
    for (std::size_t i = 0; i < commands_.afterAppInfo.size(); ++i) {
        auto& command = commands_.afterAppInfo[i];
        std::string name = kCommandPrefix + command.identifier;
        // GLib allows letters, digits, '-' and '.' in action names, so "save_all" is refused. Such
        // a command gets no action, and rebuildMenu leaves it out by the same test, but it stays
        // in the list so that the other indexes hold.
        if (!g_action_name_is_valid(name.c_str())) {
            log().error("菜单命令标识无效: %{public}s", {command.identifier});
            continue;
        }
        GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
        g_simple_action_set_enabled(action, command.enabled);
        // An index instead of a pointer to the command, because replacing the list would leave a
        // pointer dangling.
        struct Ref {
            GtkApplicationService* self;
            std::size_t index;
        };
        g_signal_connect_data(
            action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                runGuarded("Application.command", [&] {
                    auto* ref = static_cast<Ref*>(data);
                    auto& list = ref->self->commands_.afterAppInfo;
                    // Guards against a list that has become shorter than when this action was
                    // made.
                    if (ref->index >= list.size()) return;
                    // A copy: the action may replace the commands while it runs.
                    auto fn = list[ref->index].action;
                    if (fn) fn();
                });
            }),
            new Ref{this, i}, [](gpointer data, GClosure*) { delete static_cast<Ref*>(data); }, GConnectFlags(0));
        g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
        g_object_unref(action);
        // Recorded so that removeCommandActions can find it again; refused names never get here.
        commandActions_.push_back(name);
    }
    rebuildMenu();
}

void GtkApplicationService::setCommandEnabled(const std::string& identifier, bool enabled) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    // The stored flag is kept in step with the live action. The loop does not stop at the first
    // match, so commands that share an identifier all change.
    for (auto& command : commands_.afterAppInfo)
        if (command.identifier == identifier) command.enabled = enabled;
    std::string name = kCommandPrefix + identifier;
    if (!g_action_name_is_valid(name.c_str())) return;
    // An unknown identifier finds no action and is ignored. The menu needs no rebuilding, since
    // GTK greys items by their action's enabled state.
    if (GAction* action = g_action_map_lookup_action(G_ACTION_MAP(app_), name.c_str()); action && G_IS_SIMPLE_ACTION(action))
        g_simple_action_set_enabled(G_SIMPLE_ACTION(action), enabled);
}

void GtkApplicationService::rebuildMenu() {
    // Commands set before startup are only stored; the startup handler calls this again once the
    // application is registered.
    if (!g_application_get_is_registered(G_APPLICATION(app_))) return;
    GMenu* menubar = g_menu_new();

    GMenu* appMenu = g_menu_new();
    GMenu* infoSection = g_menu_new();
    g_menu_append(infoSection, "关于 Quillstar", "app.about");
    for (auto& command : commands_.afterAppInfo) {
        // The "app." scope belongs to menu references, not to the registered name: "export" is
        // registered as "command.export" and referred to as "app.command.export".
        std::string detailed = "app." + std::string(kCommandPrefix) + command.identifier;
        if (g_action_name_is_valid((kCommandPrefix + command.identifier).c_str()))
            g_menu_append(infoSection, command.title.c_str(), detailed.c_str());
    }
    g_menu_append_section(appMenu, nullptr, G_MENU_MODEL(infoSection));
    GMenu* quitSection = g_menu_new();
    g_menu_append(quitSection, "退出 Quillstar", "app.quit");
    g_menu_append_section(appMenu, nullptr, G_MENU_MODEL(quitSection));
    g_menu_append_submenu(menubar, "Quillstar", G_MENU_MODEL(appMenu));

    // The File menu has no new-window item: the application has one main window.
    GMenu* fileMenu = g_menu_new();
    g_menu_append(fileMenu, "关闭", "app.close-window");
    g_menu_append_submenu(menubar, "文件", G_MENU_MODEL(fileMenu));

    gtk_application_set_menubar(app_, G_MENU_MODEL(menubar));
    // Each menu is held by the one it was appended to, and the menu bar by the application, so the
    // references from creation are released here.
    for (GMenu* m : {infoSection, quitSection, appMenu, fileMenu, menubar}) g_object_unref(m);
}

void GtkApplicationService::terminate() {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    // Without a delegate nobody can object, so quitting is immediate. With one, only the reply Now
    // quits; any other leaves the application running.
    if (!delegate_) {
        quitNow();
        return;
    }
    // The reply may come later (after the quit alert), when this service may be gone.
    delegate_->applicationShouldTerminate([weak = weakFactory_.weak()](TerminateReply reply) {
        if (auto* self = weak.get(); self && reply == TerminateReply::Now) self->quitNow();
    });
}

void GtkApplicationService::registerForRemoteNotifications() {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    // Posted so that the failure arrives after this call has returned. The service and its
    // delegate are looked up on delivery, as either may be gone by then.
    MainLoop::main().post([weak = weakFactory_.weak()] {
        if (auto* self = weak.get(); self && self->delegate_)
            self->delegate_->didFailToRegisterForRemoteNotifications(kNoPushServiceText);
    });
}

void GtkApplicationService::quitNow() {
    // Windows go without asking their delegates, as on termination elsewhere.
    GList* windows = g_list_copy(gtk_application_get_windows(app_));
    // Walks a copy, because destroying a window takes it out of the application's own list.
    for (GList* l = windows; l; l = l->next) gtk_window_destroy(GTK_WINDOW(l->data));
    g_list_free(windows);
    // Makes the main loop return, after which GApplication emits "shutdown"; termination listeners
    // therefore run when these windows are already destroyed.
    g_application_quit(G_APPLICATION(app_));
}

Connection GtkApplicationService::onWillTerminate(std::function<void()> listener) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    return willTerminate_.subscribe(std::move(listener));
}

bool GtkApplicationService::reduceMotion() const { return systemReducesMotion(); }

bool GtkApplicationService::systemReducesMotion() {
    GtkSettings* settings = gtk_settings_get_default();
    // There are no settings without a default display; motion then counts as allowed.
    if (!settings) return false;
    gboolean animations = TRUE;
    g_object_get(settings, "gtk-enable-animations", &animations, nullptr);
    // The setting has the opposite sense: animations turned off means reduced motion.
    return !animations;
}

void GtkApplicationService::showAbout() {
    GtkWindow* parent = gtk_application_get_active_window(app_);
    // Properties are passed as name and value pairs, and the closing null ends the list.
    gtk_show_about_dialog(parent, "program-name", "Quillstar", "version", aboutVersion_.c_str(), "logo-icon-name",
                          "applications-internet", nullptr);
}

}  // namespace quillstar::gtk
