/*
 * Opens URLs with the desktop's default handler and asks the file manager over D-Bus to show a
 * file. selectFile() puts the URI and the callback into a SelectRequest, which travels through GIO
 * as a raw pointer: by way of gotSessionBus() when no bus was given, then through ask() to
 * shown(). Each GIO callback takes the pointer back into a unique_ptr, so the request is freed
 * wherever its path ends. The answer comes from finish() on a later turn of the main loop.
 */
#include "Platform/Gtk/GtkWorkspace.h"

#include <gio/gio.h>

#include <system_error>
#include <utility>

#include "Support/Guarded.h"
#include "Support/Logger.h"
#include "Support/MainLoop.h"
#include "Support/ThreadCheck.h"

namespace quillstar::gtk {

namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr const char* kFileManagerInterface = "org.freedesktop.FileManager1";
// Without an answer in this time the call fails and the caller is told false.
constexpr int kShowItemsTimeoutMs = 5000;

const Logger& log() {
    static const Logger l("cn.ostrovan.app", "Workspace");
    return l;
}

std::string messageOf(const GError* error) { return error && error->message ? error->message : ""; }

// What a pending request carries through GIO's callbacks.
struct SelectRequest {
    // Watches the workspace's alive_ without owning it; a shared pointer here would keep it from
    // ever expiring.
    std::weak_ptr<int> alive;
    std::string uri;
    std::function<void(bool)> done;

    void finish(bool taken) {
        if (alive.expired() || !done) return;
        // Emptied before the call, so a second finish() finds nothing to run.
        auto callback = std::exchange(done, nullptr);
        runGuarded("Workspace.selectFile", [&] { callback(taken); });
    }
};

void shown(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<SelectRequest> request(static_cast<SelectRequest*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) g_variant_unref(reply);
    // The path is the user's own business: it stays out of the log.
    else log().error("文件管理器未能显示文件: %s", {messageOf(error)});
    g_clear_error(&error);
    // reply is already released here; just its being non-null is used, since any reply means the
    // call succeeded.
    request->finish(reply != nullptr);
}

void ask(GDBusConnection* bus, std::unique_ptr<SelectRequest> request) {
    const gchar* uris[] = {request->uri.c_str(), nullptr};
    // "^as" copies the null-terminated array, so the message does not depend on request->uri
    // staying alive.
    GVariant* parameters = g_variant_new("(^ass)", uris, "");
    g_dbus_connection_call(bus, kFileManagerName, kFileManagerPath, kFileManagerInterface, "ShowItems", parameters,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &shown, request.release());
}

void gotSessionBus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<SelectRequest> request(static_cast<SelectRequest*>(data));
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
        log().error("没有会话总线: %{public}s", {messageOf(error)});
        g_clear_error(&error);
        request->finish(false);
        return;
    }
    // With the workspace gone, the file manager is not asked and the request is freed on return.
    if (!request->alive.expired()) ask(bus, std::move(request));
    // The pending call holds its own reference on the connection, so this one can go.
    g_object_unref(bus);
}

}  // namespace

GtkWorkspace::GtkWorkspace(GDBusConnection* bus) : bus_(bus ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr) {}

GtkWorkspace::~GtkWorkspace() {
    if (bus_) g_object_unref(bus_);
}

void GtkWorkspace::openURL(const std::string& url) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        // The address may carry personal data (a mail address, a number).
        Logger("cn.ostrovan.app", "Workspace")
            .error("无法打开链接 %{private}s: %{public}s", {url, error && error->message ? error->message : ""});
        if (error) g_error_free(error);
    }
}

void GtkWorkspace::selectFile(const std::filesystem::path& path, std::function<void(bool)> done) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    auto request = std::make_unique<SelectRequest>();
    request->alive = alive_;
    request->done = std::move(done);
    std::error_code noCurrentFolder;
    // g_filename_to_uri() takes absolute paths only. If this fails it yields an empty path, which
    // is refused below and answered with false.
    auto absolute = std::filesystem::absolute(path, noCurrentFolder);
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
    if (!uri) {
        log().error("无法把路径变成地址: %s", {messageOf(error)});
        g_clear_error(&error);
        // Still answered on the loop, as every other outcome is.
        std::shared_ptr<SelectRequest> failed(request.release());
        MainLoop::main().post([failed] { failed->finish(false); });
        return;
    }
    request->uri = uri;
    g_free(uri);
    if (bus_) ask(bus_, std::move(request));
    else g_bus_get(G_BUS_TYPE_SESSION, nullptr, &gotSessionBus, request.release());
}

}  // namespace quillstar::gtk
