// Selecting a file in the file manager, against a stand-in FileManager1 exported in this process
// on a private session bus; and GIO's network monitor behind the platform's.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Gtk/PrivateBusFixture.h"
#include "Platform/Gtk/GtkNetworkMonitor.h"
#include "Platform/Gtk/GtkWorkspace.h"

using namespace quillstar;

namespace {

// Plays both ends of a D-Bus call in one process: a GtkWorkspace calls ShowItems over the `client`
// connection, and FakeFileManager answers over `service`, with one main loop carrying both. A test
// picks the fake's Answer before it calls selectFile, then spins until the callback has run or the
// call is held. The network monitor test needs no bus: it emits GIO's own signal by hand and can
// check the result at once, since signal emission is synchronous.
constexpr const char* kInterfaceXml = R"(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startupId" direction="in"/>
    </method>
  </interface>
</node>)";

// What the stand-in file manager saw, and how it answers.
struct FakeFileManager {
    // Hold leaves the call open, so a test decides when the reply is sent.
    enum class Answer { Reply, Fail, Hold };
    Answer answer = Answer::Reply;
    std::vector<std::string> calls;  // "method uris... | startup id"
    // A held call is owed one reply, from the test or else from TearDown. Replying uses up the
    // invocation, so the pointer has to be cleared afterwards.
    GDBusMethodInvocation* held = nullptr;

    static void methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeFileManager*>(data);
        std::string call = method;
        // g_variant_get needs a format that fits the value, so arguments of another shape are left
        // out and only the method name is recorded.
        if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ass)"))) {
            GVariantIter* uris = nullptr;
            const gchar* startup = nullptr;
            g_variant_get(parameters, "(as&s)", &uris, &startup);
            const gchar* uri = nullptr;
            while (g_variant_iter_loop(uris, "&s", &uri)) call += std::string(" ") + uri;
            g_variant_iter_free(uris);
            call += std::string(" | ") + startup;
        }
        self->calls.push_back(call);
        switch (self->answer) {
        // A null value sends an empty reply, which fits a method declared without out arguments.
        case Answer::Reply: g_dbus_method_invocation_return_value(invocation, nullptr); break;
        case Answer::Fail:
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no window");
            break;
        case Answer::Hold: self->held = invocation; break;
        }
    }
};

class GtkWorkspaceTest : public test::PrivateBusFixture {
protected:
    void SetUp() override {
        PrivateBusFixture::SetUp();
        // A skip or fatal failure in the base SetUp returns only from there, so it has to be
        // checked before a bus is started.
        if (IsSkipped() || HasFatalFailure()) return;
        address = startBus("session");
        ASSERT_FALSE(address.empty());
        client = connect();
        ASSERT_NE(client, nullptr);
    }
    void TearDown() override {
        // The open call is answered while its connection still exists; then the name, the object
        // and the connections go, before the base class stops the bus.
        if (fileManager.held) g_dbus_method_invocation_return_value(fileManager.held, nullptr);
        if (ownerId) g_bus_unown_name(ownerId);
        if (service && objectId) g_dbus_connection_unregister_object(service, objectId);
        for (auto* c : {client, service}) {
            if (!c) continue;
            g_dbus_connection_close_sync(c, nullptr, nullptr);
            g_object_unref(c);
        }
        PrivateBusFixture::TearDown();
    }

    // Each call opens a connection of its own, so the two ends are separate peers on the bus. The
    // message bus flag makes GIO say hello to the bus, without which the connection would have no
    // name there. A failure is recorded and gives null, which callers check.
    GDBusConnection* connect() {
        GError* error = nullptr;
        auto* connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        EXPECT_NE(connection, nullptr) << (error ? error->message : "");
        g_clear_error(&error);
        return connection;
    }

    // Exports the stand-in and waits until it owns the file manager's name.
    void startFileManager() {
        service = connect();
        ASSERT_NE(service, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
        ASSERT_NE(node, nullptr);
        static const GDBusInterfaceVTable vtable = {&FakeFileManager::methodCall, nullptr, nullptr, {}};
        // The object is exported before the name is requested, so a caller that finds the name
        // also finds the object.
        objectId = g_dbus_connection_register_object(service, "/org/freedesktop/FileManager1", node->interfaces[0],
                                                     &vtable, &fileManager, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        ASSERT_NE(objectId, 0u);
        ownerId = g_bus_own_name_on_connection(
            service, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer data) { *static_cast<bool*>(data) = true; }, nullptr, &owned,
            nullptr);
        ASSERT_TRUE(spinUntil([&] { return owned; }));
    }

    std::string address;
    GDBusConnection* client = nullptr;
    GDBusConnection* service = nullptr;
    guint objectId = 0;
    guint ownerId = 0;
    bool owned = false;
    FakeFileManager fileManager;
};

TEST_F(GtkWorkspaceTest, ShowItemsGetsTheFileURIAndItsAnswerComesBackOnce) {
    startFileManager();
    gtk::GtkWorkspace workspace(client);
    std::vector<bool> answers;
    workspace.selectFile(dir_ / "报告 #1.txt", [&](bool taken) { answers.push_back(taken); });
    // selectFile may not call back from within itself, even though the fake could answer quickly.
    EXPECT_TRUE(answers.empty()) << "answered before the loop ran";
    ASSERT_TRUE(spinUntil([&] { return !answers.empty(); }));
    // Leaves time for a second answer, which the comparison below would catch.
    settle(0.2);
    EXPECT_EQ(answers, (std::vector<bool>{true}));
    gchar* uri = g_filename_to_uri((dir_ / "报告 #1.txt").c_str(), nullptr, nullptr);
    ASSERT_EQ(fileManager.calls.size(), 1u);
    EXPECT_EQ(fileManager.calls[0], std::string("ShowItems ") + uri + " | ");
    // An unescaped "#" would start a URI fragment and cut the file name short.
    EXPECT_NE(std::string(uri).find("%23"), std::string::npos) << uri;
    g_free(uri);
}

TEST_F(GtkWorkspaceTest, ARefusalOrNoFileManagerIsFalse) {
    gtk::GtkWorkspace workspace(client);
    std::optional<bool> answer;
    // Nobody owns the name and nothing can be activated: the bus says so at once, long before
    // the call's own limit.
    workspace.selectFile("/tmp/x", [&](bool taken) { answer = taken; });
    // The limit of 3 seconds is what tells an immediate error from a call that merely timed out.
    ASSERT_TRUE(spinUntil([&] { return answer.has_value(); }, 3));
    EXPECT_FALSE(*answer);

    startFileManager();
    fileManager.answer = FakeFileManager::Answer::Fail;
    answer.reset();
    workspace.selectFile("/tmp/x", [&](bool taken) { answer = taken; });
    ASSERT_TRUE(spinUntil([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
    // One call, not two: the first request was made before the fake existed.
    EXPECT_EQ(fileManager.calls.size(), 1u);
}

TEST_F(GtkWorkspaceTest, NoAnswerReachesAWorkspaceThatIsGone) {
    startFileManager();
    fileManager.answer = FakeFileManager::Answer::Hold;
    bool called = false;
    auto workspace = std::make_unique<gtk::GtkWorkspace>(client);
    workspace->selectFile("/tmp/x", [&](bool) { called = true; });
    // The request has to be with the fake before the workspace goes, or no reply would be on its
    // way.
    ASSERT_TRUE(spinUntil([&] { return fileManager.held != nullptr; }));
    workspace.reset();
    // Clearing `held` in the same step keeps TearDown from replying a second time.
    g_dbus_method_invocation_return_value(std::exchange(fileManager.held, nullptr), nullptr);
    settle(0.3);
    EXPECT_FALSE(called);
}

TEST(GtkNetworkMonitorTest, ListenersHearOnlyChangesAndNothingReachesAMonitorThatIsGone) {
    // The process-wide monitor, lent by GIO and not to be released. It is the object the
    // platform's monitor listens to, so signals emitted on it arrive there.
    GNetworkMonitor* gio = g_network_monitor_get_default();
    Connection outlives;
    std::vector<bool> heard;
    {
        gtk::GtkNetworkMonitor monitor;
        bool before = monitor.isNetworkAvailable();
        EXPECT_EQ(before, static_cast<bool>(g_network_monitor_get_network_available(gio)));
        auto dropped = monitor.onChange([&](bool) { ADD_FAILURE() << "a dropped listener was called"; });
        dropped.disconnect();
        outlives = monitor.onChange([&](bool available) { heard.push_back(available); });
        // GIO also signals route changes that leave the answer as it was.
        g_signal_emit_by_name(gio, "network-changed", gboolean(before));
        g_signal_emit_by_name(gio, "network-changed", gboolean(!before));
        // Emitting the signal does not change GIO's own state, so this shows that the monitor
        // takes its answer from the signal's argument.
        EXPECT_EQ(monitor.isNetworkAvailable(), !before);
        EXPECT_EQ(heard, (std::vector<bool>{!before}));
    }
    // Both values are sent, so at least one differs from the last value heard and would be
    // reported by a monitor still listening.
    g_signal_emit_by_name(gio, "network-changed", gboolean(TRUE));
    g_signal_emit_by_name(gio, "network-changed", gboolean(FALSE));
    EXPECT_EQ(heard.size(), 1u);
    // The connection has outlived its monitor, and disconnecting it then has to be harmless.
    outlives.disconnect();
}

}  // namespace
