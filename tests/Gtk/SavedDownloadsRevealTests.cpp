// Showing a saved download in the file manager through the real workspace: python3-dbusmock
// plays org.freedesktop.FileManager1 on the test's own session bus and logs what it was asked.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Gtk/PrivateBusFixture.h"
#include "Platform/Gtk/GtkWorkspace.h"
#include "Platform/Sim/SimPlatform.h"
#include "Quillstar/Transfer/MacSavedDownloads.h"
#include "Quillstar/Transfer/NativeDownloadBridge.h"

namespace quillstar {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kName = "org.freedesktop.FileManager1";
constexpr const char* kPath = "/org/freedesktop/FileManager1";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";
// Used both to build the bridge and as the URL of the messages in ask(), which also spells out its
// scheme, host and port, so the two places change together.
constexpr const char* kEntryURL = "http://127.0.0.1:49372/index.html";

// One logged call, with its arguments copied out of the D-Bus reply. A missing argument, or one of
// another type, leaves its field empty.
struct Call {
    std::string method;
    std::vector<std::string> uris;
    std::string startupId;
};

class SavedDownloadsRevealTest : public test::PrivateBusFixture {
protected:
    void SetUp() override {
        PrivateBusFixture::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be checked here before anything uses the bus.
        if (IsSkipped() || HasFatalFailure()) return;
        QUILLSTAR_REQUIRE(std::system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") == 0,
                          "python3-dbusmock is not installed");
        address = startBus("session");
        ASSERT_FALSE(address.empty());
        GError* error = nullptr;
        // The connection is opened by address, so it belongs to this test and is not GLib's shared
        // session connection. The message-bus flag makes GLib say Hello and obtain a unique name,
        // which a bus requires before it routes calls.
        client = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        ASSERT_NE(client, nullptr) << (error ? error->message : "");
        platform = std::make_unique<SimPlatform>(dir_ / "bundle");
        Platform::current().workspace = std::make_shared<gtk::GtkWorkspace>(client);
        // The bridge gets a plain pointer while the fixture keeps ownership, so the index has to
        // outlive the bridge.
        bridge->setSavedDownloads(index.get());
    }
    // Undoes SetUp in reverse: the bridge goes before the index it points to, and the connection
    // is closed before the base class cleans up. The client is still null when SetUp stopped
    // early.
    void TearDown() override {
        bridge.reset();
        index.reset();
        platform.reset();
        if (client) {
            g_dbus_connection_close_sync(client, nullptr, nullptr);
            g_object_unref(client);
        }
        PrivateBusFixture::TearDown();
    }

    // Returns a reply the caller must unref, or null on an error or after 5 seconds. A floating
    // `parameters` value is consumed by the call. `failure` is written only when there is no
    // reply.
    GVariant* call(const char* interface, const char* method, GVariant* parameters, std::string* failure = nullptr) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(client, kName, kPath, interface, method, parameters, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply && failure) *failure = error ? error->message : "";
        g_clear_error(&error);
        return reply;
    }

    // The stand-in file manager, answering ShowItems by running `code` (empty: a plain reply).
    void startFileManager(const std::string& code = "") {
        auto& mock = spawnHelper(kPython, {"-m", "dbusmock", "--session", kName, kPath, kName},
                                 {{"DBUS_SESSION_BUS_ADDRESS", address}});
        // The wait also ends when the helper exits, so a mock that dies at startup is reported at
        // once with its error output. AddMethod can only be sent once the name has an owner.
        ASSERT_TRUE(spinUntil([&] { return mock.exited || hasOwner(); })) << mock.errors;
        ASSERT_FALSE(mock.exited) << mock.errors;
        std::string failure;
        // The input signature "ass" reads as "as" followed by "s": a list of URIs, then a startup
        // id. The empty string after it declares no return value.
        GVariant* added = call(kMock, "AddMethod",
                               g_variant_new("(sssss)", kName, "ShowItems", "ass", "", code.c_str()), &failure);
        ASSERT_NE(added, nullptr) << failure;
        g_variant_unref(added);
    }

    // Asks the bus daemon itself, which can answer while the mock is not there yet. A failed query
    // counts as no owner, so the polling simply goes on.
    bool hasOwner() {
        GVariant* reply = g_dbus_connection_call_sync(client, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner",
                                                      g_variant_new("(s)", kName), G_VARIANT_TYPE("(b)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (!reply) return false;
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        return owned;
    }

    // What the stand-in was asked, from its own log.
    std::vector<Call> calls() {
        std::vector<Call> result;
        GVariant* reply = call(kMock, "GetCalls", nullptr);
        if (!reply) {
            ADD_FAILURE() << "no call log";
            return result;
        }
        GVariantIter* iter = nullptr;
        // The log is an array of (time, method name, arguments), with each argument boxed in a
        // variant.
        g_variant_get(reply, "(a(tsav))", &iter);
        guint64 time = 0;
        const gchar* method = nullptr;
        GVariantIter* arguments = nullptr;
        // g_variant_iter_loop releases the previous round's values at each step, and "&s" only
        // borrows the method name, so whatever is kept is copied into a Call. Both loops run to
        // the end, since leaving early would leak the current values.
        while (g_variant_iter_loop(iter, "(t&sav)", &time, &method, &arguments)) {
            Call c{method, {}, {}};
            GVariant* argument = nullptr;
            for (int i = 0; g_variant_iter_loop(arguments, "v", &argument); ++i) {
                if (i == 0 && g_variant_is_of_type(argument, G_VARIANT_TYPE("as"))) {
                    // Only the array is newly allocated; the strings still belong to `argument`,
                    // hence g_free and not g_strfreev.
                    const gchar** uris = g_variant_get_strv(argument, nullptr);
                    for (auto** u = uris; *u; ++u) c.uris.push_back(*u);
                    g_free(uris);
                } else if (i == 1 && g_variant_is_of_type(argument, G_VARIANT_TYPE_STRING)) {
                    c.startupId = g_variant_get_string(argument, nullptr);
                }
            }
            result.push_back(std::move(c));
        }
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        return result;
    }

    // The page's question through the download bridge; its one reply.
    ScriptResult ask(const std::string& key, const std::string& action) {
        // The callback may run later from the main loop, so spinUntil keeps the loop turning until
        // it has. Without a reply the test records a failure and gets an error result, so the
        // caller's comparisons still have a value to work on.
        std::optional<ScriptResult> result;
        ScriptMessage message{{{"downloadId", key}, {"action", action}}, true, kEntryURL, {"http", "127.0.0.1", 49372}};
        bridge->didReceiveScriptMessage(message, [&](ScriptResult r) { result = std::move(r); });
        EXPECT_TRUE(spinUntil([&] { return result.has_value(); }));
        return result.value_or(ScriptResult::failure("no reply"));
    }

    // Percent-escapes the path, so "报告 #1.pdf" ends in "%20%231.pdf". A path that is not absolute
    // has no file URI and gives an empty string.
    std::string uriOf(const std::string& path) {
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        std::string text = uri ? uri : "";
        g_free(uri);
        return text;
    }

    std::string address;
    GDBusConnection* client = nullptr;
    std::unique_ptr<SimPlatform> platform;
    // Declared before `bridge`, so default destruction also removes the bridge first. `dir_`
    // belongs to the base class and already exists when this initializer runs.
    std::unique_ptr<MacSavedDownloads> index = std::make_unique<MacSavedDownloads>(dir_ / "data/saved-downloads.plist");
    std::shared_ptr<NativeDownloadBridge> bridge = std::make_shared<NativeDownloadBridge>(kEntryURL);
};

TEST_F(SavedDownloadsRevealTest, TheFileManagerIsAskedToShowTheSavedFile) {
    // The name needs escaping in three ways: non-ASCII characters, a space, and a "#" that would
    // start a fragment if left bare.
    auto file = dir_.write("Downloads/报告 #1.pdf", "pdf");
    ASSERT_TRUE(index->remember("d-1", file));
    startFileManager();

    auto shown = ask("d-1", "reveal");
    EXPECT_FALSE(shown.errorText);
    EXPECT_EQ(shown.value, Json(true));
    auto log = calls();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "ShowItems");
    // The expected URI is built from the canonical path, so a symbolic link in the temporary
    // folder's path does not cause a mismatch.
    EXPECT_EQ(log[0].uris, (std::vector<std::string>{uriOf(MacSavedDownloads::canonicalPath(file))}));
    EXPECT_EQ(log[0].startupId, "");
}

TEST_F(SavedDownloadsRevealTest, WhenNoFileManagerTakesItTheRevealFailsAndTheFileStaysKnown) {
    auto file = dir_.write("Downloads/report.pdf", "pdf");
    ASSERT_TRUE(index->remember("d-1", file));

    // Nobody owns the name.
    auto unanswered = ask("d-1", "reveal");
    EXPECT_EQ(unanswered.errorText, std::optional<std::string>("无法在访达中显示文件"));
    // A failed reveal must not drop the entry: the same key still answers that the file exists.
    EXPECT_EQ(ask("d-1", "exists").value, Json(true));

    // A file manager that refuses.
    startFileManager("raise dbus.exceptions.DBusException('no window', name='org.freedesktop.DBus.Error.Failed')");
    auto refused = ask("d-1", "reveal");
    EXPECT_EQ(refused.errorText, std::optional<std::string>("无法在访达中显示文件"));
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_EQ(ask("d-1", "exists").value, Json(true));
}

}  // namespace
}  // namespace quillstar
