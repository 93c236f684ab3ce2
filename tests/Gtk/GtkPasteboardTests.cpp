// The desktop clipboard on X11 (xclip owns it, or this process does) and the key events of the
// window's key monitors.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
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

// This process's own clipboard content: "image/png" without end, written from /dev/zero as
// fast as the reader takes it. A read that goes to the end of it never finishes.
struct EndlessOffer {
    GdkContentProvider parent_instance;
};
struct EndlessOfferClass {
    GdkContentProviderClass parent_class;
};
G_DEFINE_TYPE(EndlessOffer, endless_offer, GDK_TYPE_CONTENT_PROVIDER)

namespace {

GdkContentFormats* endlessFormats(GdkContentProvider*) {
    const char* types[] = {"image/png"};
    return gdk_content_formats_new(types, 1);
}

void endlessWrite(GdkContentProvider* provider, const char*, GOutputStream* stream, int priority,
                  GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    GTask* task = g_task_new(provider, cancellable, callback, data);
    GFile* zero = g_file_new_for_path("/dev/zero");
    GFileInputStream* in = g_file_read(zero, nullptr, nullptr);
    g_object_unref(zero);
    g_output_stream_splice_async(
        stream, G_INPUT_STREAM(in), G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE, priority, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer pending) {
            GError* error = nullptr;
            g_output_stream_splice_finish(G_OUTPUT_STREAM(source), result, &error);
            if (error) g_task_return_error(G_TASK(pending), error);
            else g_task_return_boolean(G_TASK(pending), TRUE);
            g_object_unref(pending);
        },
        task);
    g_object_unref(in);
}

gboolean endlessWriteFinish(GdkContentProvider*, GAsyncResult* result, GError** error) {
    return g_task_propagate_boolean(G_TASK(result), error);
}

}  // namespace

static void endless_offer_class_init(EndlessOfferClass* klass) {
    auto* provider = GDK_CONTENT_PROVIDER_CLASS(klass);
    provider->ref_formats = endlessFormats;
    provider->write_mime_type_async = endlessWrite;
    provider->write_mime_type_finish = endlessWriteFinish;
}

static void endless_offer_init(EndlessOffer*) {}

namespace {

using ReadResult = Expected<std::string, PasteboardReadError>;

class GtkPasteboardTest : public test::GtkTestFixture {
protected:
    void SetUp() override {
        GtkTestFixture::SetUp();
        if (IsSkipped()) return;
        QUILLSTAR_REQUIRE_TOOL("xclip");
        // Owned here first, so what an earlier test's owner offered is not mistaken for the
        // offer of this test's owner while GDK learns of the change.
        gdk_clipboard_set_text(clipboard(), "");
    }
    void TearDown() override {
        if (!IsSkipped()) gdk_clipboard_set_content(clipboard(), nullptr);
        GtkTestFixture::TearDown();
    }

    static GdkClipboard* clipboard() { return gdk_display_get_clipboard(gdk_display_get_default()); }
    // Makes this process the clipboard's owner, offering PNG bytes without end.
    void offerEndlessly() {
        GdkContentProvider* offer = GDK_CONTENT_PROVIDER(g_object_new(endless_offer_get_type(), nullptr));
        ASSERT_TRUE(gdk_clipboard_set_content(clipboard(), offer));
        g_object_unref(offer);
        ASSERT_TRUE(pasteboard.formats().png);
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

    // Exactly at the limit is still whole.
    std::optional<ReadResult> read;
    pasteboard.readData("image/png", bytes.size(), [&](ReadResult got) { read = std::move(got); });
    EXPECT_FALSE(read) << "the read completes later, on the main loop";
    ASSERT_TRUE(spinUntil([&] { return read.has_value(); }));
    ASSERT_TRUE(*read);
    EXPECT_TRUE(**read == bytes) << (*read)->size() << " bytes";
}

TEST_F(GtkPasteboardTest, AnotherProgramsOfferLargerThanTheLimitIsRefused) {
    test::ClipboardOwner owner("image/png", dir.write("image", std::string(3 << 20, 'x')));
    ASSERT_TRUE(owner.started());
    ASSERT_TRUE(spinUntil([&] { return pasteboard.formats().png; }));
    LogCapture log;
    std::optional<ReadResult> read;
    pasteboard.readData("image/png", 1 << 20, [&](ReadResult got) { read = std::move(got); });
    ASSERT_TRUE(spinUntil([&] { return read.has_value(); }));
    ASSERT_FALSE(*read);
    EXPECT_EQ(read->error(), PasteboardReadError::TooLarge);
    EXPECT_TRUE(log.contains("剪贴板内容超过 1048576 字节"));
}

TEST_F(GtkPasteboardTest, AnEndlessOfferIsReadOnlyToTheLimit) {
    offerEndlessly();
    std::optional<ReadResult> read;
    pasteboard.readData("image/png", 4 << 20, [&](ReadResult got) { read = std::move(got); });
    ASSERT_TRUE(spinUntil([&] { return read.has_value(); })) << "the read went on past the limit";
    ASSERT_FALSE(*read);
    EXPECT_EQ(read->error(), PasteboardReadError::TooLarge);
}

TEST_F(GtkPasteboardTest, CancellingStopsAReadUnderWay) {
    {
        // Cancelled at once: a cancelled file list read gives no files.
        auto list = dir.write("list", "file://" + dir.write("a.txt", "a").string() + "\r\n");
        test::ClipboardOwner owner("text/uri-list", list);
        ASSERT_TRUE(owner.started());
        ASSERT_TRUE(spinUntil([&] { return pasteboard.formats().files; }));
        std::optional<std::vector<std::filesystem::path>> files;
        pasteboard.readFiles([&](std::vector<std::filesystem::path> got) { files = std::move(got); })();
        ASSERT_TRUE(spinUntil([&] { return files.has_value(); }));
        EXPECT_TRUE(files->empty());
    }

    // Cancelled in the middle of an offer without end.
    offerEndlessly();
    std::optional<ReadResult> read;
    CancelRead cancel = pasteboard.readData("image/png", std::numeric_limits<std::size_t>::max(),
                                            [&](ReadResult got) { read = std::move(got); });
    settle(0.2);  // chunks arrive meanwhile
    ASSERT_FALSE(read);
    cancel();
    ASSERT_TRUE(spinUntil([&] { return read.has_value(); }));
    ASSERT_FALSE(*read);
    EXPECT_EQ(read->error(), PasteboardReadError::Cancelled);
    cancel();  // after the end: nothing
    settle(0.1);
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
