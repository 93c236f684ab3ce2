// The desktop clipboard on X11 (xclip owns it) and the key events of the window's key monitors.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "Platform/Gtk/GLibMainLoop.h"
#include "Platform/Gtk/GtkKeyMonitors.h"
#include "Platform/Gtk/GtkPasteboard.h"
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
        if (std::system("xclip -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "xclip is missing";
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
