/*
 * Reads and switches the desktop's accessibility flag over D-Bus, and opens the settings pane
 * where the user can change it. The reading and the requesting call each take a connection from
 * bus(), use it for one property call and drop their reference again. Reads block the main thread
 * for a bounded time and answer false on failure, while the write is asynchronous and reports only
 * to the log. The failing_ flag, shared by bus() and the read, keeps a run of failed polls down to
 * one log line.
 */
#include "Platform/Gtk/GtkComputerPermissions.h"

#include <gio/gio.h>

#include <utility>

#include "Support/Logger.h"
#include "Support/ThreadCheck.h"

namespace quillstar::gtk {

namespace {

constexpr const char* kBusName = "org.a11y.Bus";
constexpr const char* kBusPath = "/org/a11y/bus";
constexpr const char* kStatusInterface = "org.a11y.Status";
constexpr const char* kEnabledProperty = "IsEnabled";
constexpr int kReadTimeoutMs = 250;
// The request returns at once; its answer only matters to the log.
constexpr int kRequestTimeoutMs = 5000;

const Logger& log() {
    static const Logger l("cn.ostrovan.app", "ComputerPermissions");
    return l;
}

std::string messageOf(const GError* error) { return error && error->message ? error->message : ""; }

}  // namespace

GtkComputerPermissions::GtkComputerPermissions(std::string sessionBusAddress) : address_(std::move(sessionBusAddress)) {}

GtkComputerPermissions::~GtkComputerPermissions() {
    if (own_) g_object_unref(own_);
}

// Whichever connection is used, the caller gets a reference of its own and must release it. The
// shared session connection comes with one from GLib; the private one stays in own_ and is handed
// out with an extra reference.
GDBusConnection* GtkComputerPermissions::bus() {
    GError* error = nullptr;
    if (address_.empty()) {
        GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!shared) readFailed("会话总线不可用", error);
        return shared;
    }
    // A closed connection never recovers, so it is dropped here and the next step dials the
    // address again.
    if (own_ && g_dbus_connection_is_closed(own_)) g_clear_object(&own_);
    if (!own_) {
        own_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!own_) {
            readFailed("会话总线不可用", error);
            return nullptr;
        }
    }
    return G_DBUS_CONNECTION(g_object_ref(own_));
}

// Takes the error by reference so that it is freed and null afterwards, whether or not it was
// logged.
void GtkComputerPermissions::readFailed(const char* what, GError*& error) {
    // Reads are polled: say when they start failing, not at every check.
    if (!std::exchange(failing_, true)) log().info("%{public}s: %{public}s", {what, messageOf(error)});
    g_clear_error(&error);
}

bool GtkComputerPermissions::accessibilityTrusted() {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    GDBusConnection* connection = bus();
    if (!connection) return false;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, kBusName, kBusPath, "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", kStatusInterface, kEnabledProperty),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kReadTimeoutMs, nullptr,
                                                  &error);
    g_object_unref(connection);
    if (!reply) {
        readFailed("无法读取辅助功能状态", error);
        return false;
    }
    // Any reply ends the run of failures: three failed polls log once, and a failure after this
    // point logs again.
    failing_ = false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // The reply type guarantees a variant, not what is inside it; a value that is no boolean
    // counts as not enabled.
    bool enabled = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return enabled;
}

void GtkComputerPermissions::requestAccessibility() {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    GDBusConnection* connection = bus();
    if (!connection) return;
    g_dbus_connection_call(
        connection, kBusName, kBusPath, "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", kStatusInterface, kEnabledProperty, g_variant_new_boolean(TRUE)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kRequestTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            // No user data is passed, so the answer may arrive after the object that asked has
            // been destroyed.
            GError* error = nullptr;
            if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error)) {
                g_variant_unref(reply);
                return;
            }
            log().error("无法开启辅助功能: %{public}s", {messageOf(error)});
            g_clear_error(&error);
        },
        nullptr);
    // The pending call holds the connection itself, so this reference can go before the answer
    // comes.
    g_object_unref(connection);
}

bool GtkComputerPermissions::openSettings(ComputerPermissionKind kind) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    if (kind != ComputerPermissionKind::Accessibility) return false;
    gchar* program = g_find_program_in_path("gnome-control-center");
    if (!program) return false;
    // No shell; GLib closes every descriptor but the standard three in the child and reaps it
    // through an intermediate process, so nothing is left to wait for.
    gchar* argv[] = {program, const_cast<gchar*>("universal-access"), nullptr};
    GError* error = nullptr;
    // True means only that the program was started, not that its pane came up.
    bool started = g_spawn_async(nullptr, argv, nullptr, G_SPAWN_STDIN_FROM_DEV_NULL, nullptr, nullptr, nullptr, &error);
    if (!started) {
        log().error("无法打开系统设置: %{public}s", {messageOf(error)});
        g_clear_error(&error);
    }
    g_free(program);
    return started;
}

}  // namespace quillstar::gtk
