// The file choosers on a real X display. Without the portal the chooser is GTK's own dialog in
// this process, so a test can read what it shows and answer it as the user would.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Gtk/GtkTestFixture.h"
#include "Gtk/WidgetTree.h"
#include "Platform/Gtk/GtkPanels.h"
#include "Platform/Gtk/GtkPlatformWebView.h"
#include "TestSupport/TempDir.h"

using namespace quillstar;
using quillstar::gtk::GtkPanels;
using quillstar::gtk::GtkPlatformWebView;

namespace {

using SaveChoice = std::optional<std::filesystem::path>;
using OpenChoice = std::optional<std::vector<std::filesystem::path>>;

// Compares the whole label, so a button without one (an icon button gives null here) is passed
// over. Null when no button matches, which the tests read as the dialog lacking that button.
GtkWidget* buttonLabelled(GtkWidget* root, const std::string& label) {
    for (GtkWidget* button : test::widgetsOf(root, GTK_TYPE_BUTTON)) {
        const char* text = gtk_button_get_label(GTK_BUTTON(button));
        if (text && label == text) return button;
    }
    return nullptr;
}

// The label under `root` that reads `text`.
GtkWidget* labelReading(GtkWidget* root, const std::string& text) {
    for (GtkWidget* label : test::widgetsOf(root, GTK_TYPE_LABEL)) {
        const char* shown = gtk_label_get_text(GTK_LABEL(label));
        if (shown && text == shown) return label;
    }
    return nullptr;
}

// The folder the chooser shows.
std::optional<std::filesystem::path> currentFolder(GtkFileChooser* chooser) {
    // Stays empty while the chooser has no folder yet, or has one without a local path, so a
    // caller can poll it against the expected path and just get false until then. Both the GFile
    // and the path string are the caller's to release.
    std::optional<std::filesystem::path> folder;
    if (GFile* file = gtk_file_chooser_get_current_folder(chooser)) {
        if (char* path = g_file_get_path(file)) {
            folder = std::filesystem::path(path);
            g_free(path);
        }
        g_object_unref(file);
    }
    return folder;
}

// Whether `first` comes before `second` in the tree under `root`.
bool comesBefore(GtkWidget* root, GtkWidget* first, GtkWidget* second) {
    // Walks the widgets and lets whichever of the two turns up first decide. If neither is under
    // `root` the answer is false.
    for (GtkWidget* w : test::widgetsOf(root, GTK_TYPE_WIDGET)) {
        if (w == first) return true;
        if (w == second) return false;
    }
    return false;
}

// Whether a file named `name` passes the chooser's filter (every file without one).
bool passes(GtkFileChooser* chooser, const char* name) {
    GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
    if (!filter) return true;
    GFileInfo* info = g_file_info_new();
    // The display name alone is set, so a suffix rule can be tried on names for which no file
    // exists.
    g_file_info_set_display_name(info, name);
    bool match = gtk_filter_match(GTK_FILTER(filter), info);
    g_object_unref(info);
    return match;
}

// A window showing a web view, as the application's own.
class GtkPanelsTest : public test::GtkTestFixture {
protected:
    void SetUp() override {
        GtkTestFixture::SetUp();
        // A skip in the base leaves `window` null, and TearDown tells from that whether there is
        // anything to take down.
        if (IsSkipped()) return;
        window = gtk_window_new();
        gtk_window_set_default_size(GTK_WINDOW(window), 500, 400);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_window_set_child(GTK_WINDOW(window), box);
        view = std::make_shared<GtkPlatformWebView>(WebViewConfiguration{});
        gtk_widget_set_vexpand(view->widget(), TRUE);
        gtk_box_append(GTK_BOX(box), view->widget());
        gtk_window_present(GTK_WINDOW(window));
        // Panels are opened against a window that is already on screen. When this assertion fails
        // gtest does not run the test body, but it still runs TearDown.
        ASSERT_TRUE(spinUntil([&] { return gtk_widget_get_mapped(window); }));
    }
    void TearDown() override {
        for (auto& handle : handles)
            if (handle) handle->cancel();
        if (window) {
            // The fixture's reference to the view goes while its window still exists. The short
            // settle lets the main loop finish the window's destruction before the base fixture
            // takes over.
            view.reset();
            gtk_window_destroy(GTK_WINDOW(window));
            settle(0.1);
        }
        GtkTestFixture::TearDown();
    }

    // The chooser on screen, once there is one.
    GtkWindow* chooser() {
        // Polls for up to 5 seconds, because the dialog comes up only as the main loop runs. The
        // predicate stores what it finds, so a time-out returns null and the tests assert on that
        // first.
        GtkWindow* found = nullptr;
        spinUntil([&] { return (found = shownChooser()) != nullptr; }, 5);
        return found;
    }
    // The first visible file chooser among this process's toplevels, or null. Hidden dialogs do
    // not count, which is why the tests can also use it to see that an answered or cancelled
    // chooser has left the screen.
    static GtkWindow* shownChooser() {
        GtkWindow* found = nullptr;
        GListModel* toplevels = gtk_window_get_toplevels();
        for (guint i = 0, n = g_list_model_get_n_items(toplevels); i < n && !found; ++i) {
            auto* w = GTK_WINDOW(g_list_model_get_item(toplevels, i));
            if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w))) found = w;
            // g_list_model_get_item hands out a new reference. It is dropped at once, and the
            // returned pointer is good as long as GTK keeps the window among its toplevels.
            g_object_unref(w);
        }
        return found;
    }

    GtkPanels panels;
    GtkWidget* window = nullptr;
    std::shared_ptr<GtkPlatformWebView> view;
    std::vector<std::shared_ptr<PanelHandle>> handles;
};

TEST_F(GtkPanelsTest, AViewKnowsWhetherItIsInAWindow) {
    EXPECT_TRUE(view->hasWindow());
    auto loose = std::make_shared<GtkPlatformWebView>(WebViewConfiguration{});
    EXPECT_FALSE(loose->hasWindow());
    EXPECT_FALSE(loose->windowHasAttachedSheet());
}

// Runs four specs through the same steps: open the panel, read title, buttons, action, filter,
// folder and message off the real dialog, check what counts as a sheet while it is shown and then
// hidden, and cancel.
TEST_F(GtkPanelsTest, AnOpenPanelShowsItsSpecAndItsHandleClosesItOnce) {
    test::TempDir start;
    struct Case {
        const char* what;
        OpenPanelSpec spec;
        const char* title;
        const char* accept;
        std::vector<const char*> passing, failing;
    };
    OpenPanelSpec sheet;
    sheet.title = "选择配置文件";
    sheet.prompt = "导入";
    // A bare extension, one with a dot and a capital, and an empty entry. The expected result is
    // that dot and case make no difference ("c.yaml" and "d.YAML" pass for ".Yaml") and that the
    // empty entry lets nothing extra through ("e.txt" and the dotless "json" fail).
    sheet.allowedExtensions = {"json", ".Yaml", ""};
    sheet.allowsMultipleSelection = true;
    sheet.asSheet = true;
    OpenPanelSpec folders;
    // No title and no prompt either, so this case also covers the default texts.
    folders.canChooseFiles = false;
    folders.canChooseDirectories = true;
    folders.directory = start.path();
    // A long name, so the message needs more than one line of the dialog.
    const std::string longName(40, 'x');
    OpenPanelSpec message;
    message.title = "允许读取拖入的文件";
    message.prompt = "添加文件";
    message.message = "请选择「" + longName + ".txt」或已另存的同名副本，添加到当前对话。" + std::string(3, ' ') +
                      "请选择「" + longName + ".txt」或已另存的同名副本，添加到当前对话。";
    message.directory = start.path();
    message.allowedExtensions = {"txt"};
    message.asSheet = true;
    OpenPanelSpec messageOnly;
    messageOnly.message = "选择一个文件";
    const Case cases[] = {
        {"sheet", sheet, "选择配置文件", "导入", {"a.json", "B.JSON", "c.yaml", "d.YAML"}, {"e.txt", "json", "f.json.txt"}},
        {"plain", folders, "打开", "打开", {"a.json", "b"}, {}},
        {"message sheet", message, "允许读取拖入的文件", "添加文件", {"a.txt", "B.TXT"}, {"a.json"}},
        {"message", messageOnly, "打开", "打开", {"a.json", "b"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<OpenChoice> answers;
        // Starts as true, the wrong answer, so the check further down passes only if the callback
        // ran and saw no sheet.
        bool sheetWhileAnswered = true;
        auto handle = panels.runOpenPanel(c.spec, view.get(), [&](OpenChoice chosen) {
            sheetWhileAnswered = view->windowHasAttachedSheet();
            answers.push_back(std::move(chosen));
        });
        handles.push_back(handle);
        ASSERT_TRUE(handle);
        GtkWindow* dialog = chooser();
        ASSERT_NE(dialog, nullptr);
        auto* files = GTK_FILE_CHOOSER(dialog);
        EXPECT_STREQ(gtk_window_get_title(dialog), c.title);
        EXPECT_NE(buttonLabelled(GTK_WIDGET(dialog), c.accept), nullptr) << "accept button " << c.accept;
        EXPECT_EQ(gtk_file_chooser_get_action(files), c.spec.canChooseFiles ? GTK_FILE_CHOOSER_ACTION_OPEN
                                                                            : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        EXPECT_EQ(gtk_file_chooser_get_select_multiple(files), c.spec.allowsMultipleSelection);
        for (const char* name : c.passing) EXPECT_TRUE(passes(files, name)) << name;
        for (const char* name : c.failing) EXPECT_FALSE(passes(files, name)) << name;
        EXPECT_NE(buttonLabelled(GTK_WIDGET(dialog), "取消"), nullptr);
        // The chooser reads the folder before it moves there.
        if (c.spec.directory) {
            EXPECT_TRUE(spinUntil([&] { return currentFolder(files) == c.spec.directory; }, 5))
                << "starts in " << *c.spec.directory;
        }
        if (!c.spec.message.empty()) {
            GtkWidget* shown = labelReading(GTK_WIDGET(dialog), c.spec.message);
            ASSERT_NE(shown, nullptr) << "the message is shown";
            auto chooserWidgets = test::widgetsOf(GTK_WIDGET(dialog), GTK_TYPE_FILE_CHOOSER_WIDGET);
            ASSERT_FALSE(chooserWidgets.empty());
            EXPECT_TRUE(comesBefore(GTK_WIDGET(dialog), shown, chooserWidgets.front())) << "above the chooser";
            EXPECT_TRUE(gtk_label_get_wrap(GTK_LABEL(shown)));
            // Wrapped within the dialog rather than widening it.
            ASSERT_TRUE(spinUntil([&] { return gtk_widget_get_width(shown) > 0; }, 5));
            // Worth checking only after the wait above: a label without an allocation has width 0
            // and would pass.
            EXPECT_LE(gtk_widget_get_width(shown), gtk_widget_get_width(GTK_WIDGET(dialog)));
            // Counted in bytes. "选择一个文件" is 6 characters of 3 bytes, 18 in all, and may fit on one
            // line; the long message has 80 bytes in its two names alone and must wrap.
            if (c.spec.message.size() > 100) {
                EXPECT_GT(pango_layout_get_line_count(gtk_label_get_layout(GTK_LABEL(shown))), 1);
            }
        }
        // Modal for the view's window either way.
        EXPECT_TRUE(gtk_window_get_modal(dialog));
        EXPECT_EQ(gtk_window_get_transient_for(dialog), GTK_WINDOW(window));
        EXPECT_TRUE(view->windowHasAttachedSheet());
        // A portal's chooser has no window here: only a sheet still counts then.
        gtk_widget_set_visible(GTK_WIDGET(dialog), FALSE);
        // While the dialog was visible, all four cases counted. Hidden, "sheet" and "message
        // sheet" still do, "plain" and "message" do not.
        EXPECT_EQ(view->windowHasAttachedSheet(), c.spec.asSheet);
        EXPECT_EQ(GtkPanels::hasOpenSheet(GTK_WINDOW(window)), c.spec.asSheet);

        handle->cancel();
        // A second cancel has to be harmless; the settle after it gives a repeated answer time to
        // arrive before the answers are counted.
        handle->cancel();
        settle(0.2);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_FALSE(answers[0].has_value());
        EXPECT_FALSE(sheetWhileAnswered) << "the caller hears the answer with the sheet gone";
        EXPECT_FALSE(view->windowHasAttachedSheet());
        EXPECT_EQ(shownChooser(), nullptr);
    }
}

// Answers the chooser as a user would: wait for the folder, select the file, accept. The one
// answer has to carry that file, and a cancel afterwards must neither add an answer nor leave a
// sheet behind.
TEST_F(GtkPanelsTest, AnAnsweredSheetCompletesOnceAndItsHandleThenDoesNothing) {
    test::TempDir dir;
    auto file = dir.write("notes.TXT", "x");
    for (const char* message : {"", "请选择「notes.TXT」或已另存的同名副本，添加到当前对话。"}) {
        SCOPED_TRACE(message);
        OpenPanelSpec spec;
        spec.allowedExtensions = {"txt"};
        spec.message = message;
        spec.directory = dir.path();
        spec.asSheet = true;
        std::vector<OpenChoice> answers;
        auto handle =
            panels.runOpenPanel(spec, view.get(), [&](OpenChoice chosen) { answers.push_back(std::move(chosen)); });
        handles.push_back(handle);
        GtkWindow* dialog = chooser();
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(GtkPanels::hasOpenSheet(GTK_WINDOW(window)));
        // The chooser is let into its start folder before a file is selected, so that a move still
        // to come cannot disturb the selection.
        ASSERT_TRUE(spinUntil([&] { return currentFolder(GTK_FILE_CHOOSER(dialog)) == dir.path(); }, 5));

        GFile* chosen = g_file_new_for_path(file.c_str());
        ASSERT_TRUE(gtk_file_chooser_set_file(GTK_FILE_CHOOSER(dialog), chosen, nullptr));
        g_object_unref(chosen);
        // The selection lands once the folder has been read.
        ASSERT_TRUE(spinUntil([&] {
            GListModel* selected = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
            bool one = g_list_model_get_n_items(selected) == 1;
            g_object_unref(selected);
            return one;
        }, 5));
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        ASSERT_TRUE(spinUntil([&] { return !answers.empty(); }, 5));
        handle->cancel();
        settle(0.2);
        ASSERT_EQ(answers.size(), 1u);
        ASSERT_TRUE(answers[0].has_value());
        EXPECT_EQ(*answers[0], std::vector<std::filesystem::path>{file});
        EXPECT_FALSE(GtkPanels::hasOpenSheet(GTK_WINDOW(window)));
        EXPECT_FALSE(view->windowHasAttachedSheet());
        EXPECT_EQ(shownChooser(), nullptr) << "the answered chooser goes";
    }
}

// The dialog that shows a message is this process's own window: however it goes, its caller
// hears of it once, with nothing chosen, and the sheet goes with it.
TEST_F(GtkPanelsTest, AMessageDialogClosedAnyWayCompletesOnceWithNone) {
    struct Case {
        const char* what;
        std::function<void(GtkWindow*)> close;
    };
    // gtk_window_close makes a GTK dialog emit its delete-event response, whereas destroying the
    // window emits no response at all, so completion in the last case has to come from noticing
    // that the dialog is gone.
    const Case cases[] = {
        {"cancel button", [](GtkWindow* w) { gtk_widget_activate(buttonLabelled(GTK_WIDGET(w), "取消")); }},
        {"escape or window close", [](GtkWindow* w) { gtk_window_close(w); }},
        {"destroyed", [](GtkWindow* w) { gtk_window_destroy(w); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpenPanelSpec spec;
        spec.message = "选择一个文件";
        spec.asSheet = true;
        std::vector<OpenChoice> answers;
        bool sheetWhileAnswered = true;
        auto handle = panels.runOpenPanel(spec, view.get(), [&](OpenChoice chosen) {
            sheetWhileAnswered = GtkPanels::hasOpenSheet(GTK_WINDOW(window));
            answers.push_back(std::move(chosen));
        });
        handles.push_back(handle);
        GtkWindow* dialog = chooser();
        ASSERT_NE(dialog, nullptr);
        ASSERT_NE(labelReading(GTK_WIDGET(dialog), spec.message), nullptr);
        c.close(dialog);
        ASSERT_TRUE(spinUntil([&] { return !answers.empty(); }, 5));
        // The panel has been answered before this in each case, so the handle must cope with a
        // dialog that may no longer exist.
        handle->cancel();
        settle(0.2);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_FALSE(answers[0].has_value());
        EXPECT_FALSE(sheetWhileAnswered);
        EXPECT_FALSE(view->windowHasAttachedSheet());
        EXPECT_EQ(shownChooser(), nullptr);
    }
}

// The save panel takes no view, so its chooser is neither transient nor modal and does not count
// as a sheet. The test drops the handle while the panel is up, then answers it and expects the
// path to arrive all the same.
TEST_F(GtkPanelsTest, TheSavePanelStandsAloneAndStaysOpenWithoutItsHandle) {
    test::TempDir dir;
    SavePanelSpec spec;
    spec.nameFieldValue = "报告.pdf";
    spec.allowedExtensions = {"pdf"};
    std::vector<SaveChoice> answers;
    auto handle = panels.runSavePanel(spec, [&](SaveChoice chosen) { answers.push_back(std::move(chosen)); });
    ASSERT_TRUE(handle);
    GtkWindow* dialog = chooser();
    ASSERT_NE(dialog, nullptr);
    auto* files = GTK_FILE_CHOOSER(dialog);
    EXPECT_STREQ(gtk_window_get_title(dialog), "存储");
    EXPECT_NE(buttonLabelled(GTK_WIDGET(dialog), "存储"), nullptr);
    EXPECT_EQ(gtk_file_chooser_get_action(files), GTK_FILE_CHOOSER_ACTION_SAVE);
    char* name = gtk_file_chooser_get_current_name(files);
    EXPECT_STREQ(name, "报告.pdf");
    g_free(name);
    EXPECT_TRUE(passes(files, "a.PDF"));
    EXPECT_FALSE(passes(files, "a.txt"));
    EXPECT_EQ(gtk_window_get_transient_for(dialog), nullptr);
    EXPECT_FALSE(gtk_window_get_modal(dialog));
    EXPECT_FALSE(view->windowHasAttachedSheet());

    handle.reset();
    settle(0.2);
    EXPECT_EQ(shownChooser(), dialog) << "dropping the handle leaves the panel open";
    EXPECT_TRUE(answers.empty());

    GFile* folder = g_file_new_for_path(dir.path().c_str());
    // The answer is this folder joined with the name in the field. No file of that name has been
    // written there, so accepting raises no question about overwriting.
    ASSERT_TRUE(gtk_file_chooser_set_current_folder(files, folder, nullptr));
    g_object_unref(folder);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(spinUntil([&] { return !answers.empty(); }, 5));
    settle(0.2);
    ASSERT_EQ(answers.size(), 1u);
    // An optional without a value is unequal to the path, so an empty answer fails here too.
    EXPECT_EQ(answers[0], dir / "报告.pdf");
    EXPECT_EQ(shownChooser(), nullptr);
}

}  // namespace
