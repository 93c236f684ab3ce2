// The desktop clipboard on X11 (xclip owns it) and the key events of the window's key monitors.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>

#include "Platform/Gtk/GLibMainLoop.h"
#include "Platform/Gtk/GtkKeyMonitors.h"
#include "Platform/Gtk/GtkPasteboard.h"
#include "Support/Logger.h"
#include "TestSupport/ClipboardOwner.h"
#include "TestSupport/TempDir.h"
#include "Gtk/GtkTestFixture.h"

using namespace quillstar;
using quillstar::gtk::GLibMainLoop;
using quillstar::gtk::GtkKeyMonitors;
using quillstar::gtk::GtkPasteboard;


namespace {

class GtkPasteboardTest : public test::GtkTestFixture {
protected:
    void SetUp() override {
        GtkTestFixture::SetUp();
        if (IsSkipped()) return;
        QUILLSTAR_REQUIRE_TOOL("xclip");
    }

    GtkPasteboard pasteboard;
    test::TempDir dir;
};

}  // namespace

TEST_F(GtkPasteboardTest, ImageBytesAreReadWholeWithoutBlocking) {
    // Larger than one X transfer, so the owner sends it in pieces; NUL bytes included.
    std::string bytes;
    for (int i = 0; i < 600'000; ++i) bytes.push_back(static_cast<char>(i * 7 % 256));
    test::ClipboardOwner owner("image/png", dir.write("image", bytes));
    ASSERT_TRUE(owner.started());
    ASSERT_TRUE(spinUntil([&] { return pasteboard.formats().png; }));
    EXPECT_EQ(pasteboard.formats(), (PasteboardFormats{false, true, false}));

    std::optional<std::optional<std::string>> read;
    pasteboard.readData("image/png", [&](std::optional<std::string> got) { read = std::move(got); });
    EXPECT_FALSE(read) << "the read completes later, on the main loop";
    ASSERT_TRUE(spinUntil([&] { return read.has_value(); }));
    ASSERT_TRUE(*read);
    EXPECT_TRUE(**read == bytes) << (*read)->size() << " bytes";

}

TEST_F(GtkPasteboardTest, AFileListGivesItsLocalFilesInOrder) {
    auto a = dir.write("报告 1.txt", "a");
    auto b = dir.write("b.txt", "b");
    // Percent-encoded as file managers write them; a remote URI has no local path.
    std::string list = "file://" + dir.path().string() + "/%E6%8A%A5%E5%91%8A%201.txt\r\n" +
                       "https://example.com/c.txt\r\n" + "file://" + b.string() + "\r\n";
    test::ClipboardOwner owner("text/uri-list", dir.write("list", list));
    ASSERT_TRUE(owner.started());
    ASSERT_TRUE(spinUntil([&] { return pasteboard.formats().files; }));

    std::optional<std::vector<std::filesystem::path>> files;
    pasteboard.readFiles([&](std::vector<std::filesystem::path> got) { files = std::move(got); });
    ASSERT_TRUE(spinUntil([&] { return files.has_value(); }));
    EXPECT_EQ(*files, (std::vector<std::filesystem::path>{a, b}));
}

TEST_F(GtkPasteboardTest, TextAloneOffersNothingToStage) {
    test::ClipboardOwner owner("UTF8_STRING", dir.write("text", "/tmp/not-a-file-list"));
    ASSERT_TRUE(owner.started());
    ASSERT_TRUE(spinUntil([] {
        GdkClipboard* clipboard = gdk_display_get_clipboard(gdk_display_get_default());
        return gdk_content_formats_contain_mime_type(gdk_clipboard_get_formats(clipboard), "text/plain;charset=utf-8");
    }));
    EXPECT_EQ(pasteboard.formats(), PasteboardFormats{});
}

TEST(GtkKeyMonitors, KeyEventsCarryTheLowerCaseCharacterAndTheFourModifiers) {
    struct Case {
        unsigned keyval;
        unsigned state;
        KeyEvent expected;
    } cases[] = {
        {GDK_KEY_bracketleft, GDK_CONTROL_MASK, {"[", {.control = true}}},
        {GDK_KEY_v, GDK_CONTROL_MASK | GDK_LOCK_MASK, {"v", {.control = true}}},  // Caps Lock does not count
        {GDK_KEY_V, GDK_CONTROL_MASK | GDK_SHIFT_MASK, {"v", {.shift = true, .control = true}}},
        {GDK_KEY_v, GDK_CONTROL_MASK | GDK_ALT_MASK, {"v", {.control = true, .alt = true}}},
        {GDK_KEY_v, GDK_SUPER_MASK, {"v", {.super = true}}},
        {GDK_KEY_v, GDK_META_MASK, {"v", {.super = true}}},
        {GDK_KEY_Escape, 0, {"escape", {}}},
        {GDK_KEY_F5, 0, {"f5", {}}},
    };
    for (const auto& c : cases) {
        auto event = GtkKeyMonitors::keyEvent(c.keyval, c.state);
        EXPECT_EQ(event.key, c.expected.key) << c.keyval;
        EXPECT_EQ(event.modifiers, c.expected.modifiers) << c.keyval;
    }
}

namespace {

// A window with its key monitors; key presses are emitted at the monitors' key controller as
// GTK would, so what the monitors do to each other and to the window is real.
class GtkKeyMonitorsTest : public test::GtkTestFixture {
protected:
    void SetUp() override {
        GtkTestFixture::SetUp();
        if (IsSkipped()) return;
        window = gtk_window_new();
        controller = addMonitors();
        ASSERT_TRUE(controller);
    }
    // New monitors for the window, and their key controller: the one that was not on the window
    // before (GTK keeps key controllers of its own there).
    GtkEventController* addMonitors() {
        auto keyControllers = [this] {
            std::vector<GtkEventController*> found;
            GListModel* controllers = gtk_widget_observe_controllers(window);
            for (guint i = 0, n = g_list_model_get_n_items(controllers); i < n; ++i) {
                auto* item = GTK_EVENT_CONTROLLER(g_list_model_get_item(controllers, i));
                if (GTK_IS_EVENT_CONTROLLER_KEY(item)) found.push_back(item);
                g_object_unref(item);  // the window keeps it
            }
            g_object_unref(controllers);
            return found;
        };
        auto before = keyControllers();
        monitors = std::make_unique<GtkKeyMonitors>(GTK_WINDOW(window));
        for (GtkEventController* c : keyControllers())
            if (std::find(before.begin(), before.end(), c) == before.end()) return c;
        return nullptr;
    }
    void TearDown() override {
        if (window) {
            monitors.reset();
            gtk_window_destroy(GTK_WINDOW(window));
        }
        GtkTestFixture::TearDown();
    }
    // Control-<key>; true when the press stops there.
    bool press(guint keyval = GDK_KEY_v) {
        gboolean handled = FALSE;
        g_signal_emit_by_name(controller, "key-pressed", keyval, 0u, GDK_CONTROL_MASK, &handled);
        return handled;
    }

    GtkWidget* window = nullptr;
    std::unique_ptr<GtkKeyMonitors> monitors;
    GtkEventController* controller = nullptr;
    std::vector<std::string> calls;
};

}  // namespace

TEST_F(GtkKeyMonitorsTest, MonitorsRunInOrderUntilOneConsumesAndMayRemoveEachOther) {
    KeyMonitorId second = 0;
    monitors->add([&](const KeyEvent& e) {
        calls.push_back("first " + e.key);
        if (e.key == "x") monitors->remove(second);  // before its turn
        return false;
    });
    second = monitors->add([&](const KeyEvent&) {
        calls.push_back("second");
        return true;
    });
    monitors->add([&](const KeyEvent&) {
        calls.push_back("third");
        return false;
    });
    EXPECT_TRUE(press(GDK_KEY_v));
    EXPECT_EQ(calls, (std::vector<std::string>{"first v", "second"}));

    calls.clear();
    EXPECT_FALSE(press(GDK_KEY_x));
    EXPECT_EQ(calls, (std::vector<std::string>{"first x", "third"}));
}

TEST_F(GtkKeyMonitorsTest, AMonitorMayDestroyTheMonitorsAndOneThatThrowsLetsTheKeyGoOn) {
    monitors->add([&](const KeyEvent&) {
        calls.push_back("closing");
        monitors.reset();  // the window's monitors go while they run
        return true;
    });
    monitors->add([&](const KeyEvent&) {
        calls.push_back("after");
        return false;
    });
    EXPECT_TRUE(press());
    EXPECT_EQ(calls, std::vector<std::string>{"closing"});

    LogCapture log;
    controller = addMonitors();
    ASSERT_TRUE(controller);
    monitors->add([](const KeyEvent&) -> bool { throw std::runtime_error("坏键"); });
    EXPECT_FALSE(press()) << "the key goes on to the window";
    EXPECT_TRUE(log.contains("Window.key-pressed 抛出未处理的异常: 坏键"));
}
