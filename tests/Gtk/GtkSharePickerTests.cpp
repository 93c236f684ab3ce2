// "Open with" next to the page on a real display: the popover points at the middle of the web
// view from above, lists the applications for the type the file's bytes give (a fixture
// application installed in this test's own data folder among them), and the one activated in
// the list is started with the file.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Gtk/GtkTestFixture.h"
#include "Gtk/PrivateBusFixture.h"
#include "Gtk/WidgetTree.h"
#include "Platform/Gtk/GtkPlatformWebView.h"
#include "Platform/Gtk/GtkSharePicker.h"
#include "Support/Image/Bitmap.h"
#include "Support/Image/ImageCodec.h"
#include "TestSupport/TempDir.h"

using namespace quillstar;
using quillstar::test::widgetsOf;
using quillstar::gtk::GtkPlatformWebView;
using quillstar::gtk::GtkSharePicker;

namespace {

constexpr const char* kFixtureId = "quillstar-share-fixture.desktop";

std::string contentTypeOf(GtkWidget* chooser) {
    gchar* type = gtk_app_chooser_get_content_type(GTK_APP_CHOOSER(chooser));
    std::string out = type ? type : "";
    g_free(type);
    return out;
}

// The row of the chooser's list that offers the application `id`, as its list and path.
struct Offered {
    GtkTreeView* list = nullptr;
    GtkTreePath* path = nullptr;  // owned by the caller
};
Offered findOffered(GtkWidget* chooser, const std::string& id) {
    for (GtkWidget* w : widgetsOf(chooser, GTK_TYPE_TREE_VIEW)) {
        auto* list = GTK_TREE_VIEW(w);
        GtkTreeModel* model = gtk_tree_view_get_model(list);
        if (!model) continue;
        int column = -1;
        for (int i = 0; i < gtk_tree_model_get_n_columns(model); ++i)
            if (g_type_is_a(gtk_tree_model_get_column_type(model, i), G_TYPE_APP_INFO)) column = i;
        if (column < 0) continue;
        GtkTreeIter iter;
        for (bool more = gtk_tree_model_get_iter_first(model, &iter); more;
             more = gtk_tree_model_iter_next(model, &iter)) {
            GAppInfo* app = nullptr;
            gtk_tree_model_get(model, &iter, column, &app, -1);
            bool match = app && g_app_info_get_id(app) && id == g_app_info_get_id(app);
            if (app) g_object_unref(app);
            if (match) return {list, gtk_tree_model_get_path(model, &iter)};
        }
    }
    return {};
}

class GtkSharePickerTest : public test::GtkTestFixture {
protected:
    void SetUp() override {
        // The fixture application goes where GIO looks for the user's own; GIO reads that folder's
        // name once per process, so this runs before anything of GTK does.
        std::filesystem::create_directories(dir / "data/applications");
        received = dir / "received";
        auto script = dir.write("receive", "#!/bin/sh\nprintf '%s' \"$1\" > '" + received.string() +
                                               ".part' && mv '" + received.string() + ".part' '" +
                                               received.string() + "'\n");
        ::chmod(script.c_str(), 0755);
        dir.write("data/applications/" + std::string(kFixtureId),
                  "[Desktop Entry]\nType=Application\nName=Quillstar Share Fixture\nExec=" + script.string() +
                      " %f\nMimeType=image/png;\nTerminal=false\n");
        // GIO learns a folder's types from its index, as update-desktop-database writes it.
        dir.write("data/applications/mimeinfo.cache", "[MIME Cache]\nimage/png=" + std::string(kFixtureId) + ";\n");
        dataHome.emplace("XDG_DATA_HOME", (dir / "data").string());
        test::GtkTestFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (std::string(g_get_user_data_dir()) != (dir / "data").string())
            GTEST_SKIP() << "GIO read its data folder before this test; it runs in a process of its own";

        view = std::make_unique<GtkPlatformWebView>(WebViewConfiguration{});
        picker = std::make_unique<GtkSharePicker>();
        window = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(window, 400, 300);
    }
    void TearDown() override {
        picker.reset();
        if (window) gtk_window_destroy(window);
        view.reset();
        test::GtkTestFixture::TearDown();
    }
    void present() {
        gtk_window_set_child(window, view->widget());
        gtk_window_present(window);
        ASSERT_TRUE(spinUntil([&] { return gtk_widget_get_mapped(view->widget()) && gtk_widget_get_width(view->widget()) > 0; }));
    }
    bool popoverShown() {
        GtkWidget* p = picker->popover();
        return p && gtk_widget_get_mapped(p);
    }
    GtkWidget* chooser() {
        auto found = widgetsOf(picker->popover(), GTK_TYPE_APP_CHOOSER_WIDGET);
        return found.size() == 1 ? found[0] : nullptr;
    }

    test::TempDir dir;
    std::filesystem::path received;
    std::optional<test::ScopedEnv> dataHome;
    GtkWindow* window = nullptr;
    std::unique_ptr<GtkPlatformWebView> view;
    std::unique_ptr<GtkSharePicker> picker;
};

TEST_F(GtkSharePickerTest, OffersApplicationsForTheBytesTypeAndStartsTheChosenOneWithTheFile) {
    // A PNG under a text file's name, and a text under a desktop entry's name: the bytes decide.
    auto png = dir.write("report.txt", *ImageCodec::png(Bitmap(4, 4, false)));
    auto text = dir.write("run.desktop", "笔记\nsecond line\n");

    // Not on screen yet: nothing is offered.
    picker->show(*view, png);
    EXPECT_EQ(picker->popover(), nullptr);

    present();
    picker->show(*view, text);
    ASSERT_TRUE(spinUntil([&] { return popoverShown(); }));
    GtkWidget* first = picker->popover();
    ASSERT_NE(chooser(), nullptr);
    EXPECT_EQ(contentTypeOf(chooser()), "text/plain");

    // The next show replaces it.
    picker->show(*view, png);
    ASSERT_TRUE(spinUntil([&] { return popoverShown(); }));
    GtkWidget* popover = picker->popover();
    EXPECT_NE(popover, first);
    EXPECT_EQ(widgetsOf(view->widget(), GTK_TYPE_POPOVER).size(), 1u);
    EXPECT_EQ(gtk_widget_get_parent(popover), view->widget());
    EXPECT_EQ(gtk_popover_get_position(GTK_POPOVER(popover)), GTK_POS_TOP);
    GdkRectangle rect{};
    ASSERT_TRUE(gtk_popover_get_pointing_to(GTK_POPOVER(popover), &rect));
    EXPECT_EQ(rect.x, gtk_widget_get_width(view->widget()) / 2);
    EXPECT_EQ(rect.y, gtk_widget_get_height(view->widget()) / 2);
    EXPECT_EQ(rect.width, 1);
    EXPECT_EQ(rect.height, 1);
    ASSERT_NE(chooser(), nullptr);
    EXPECT_EQ(contentTypeOf(chooser()), "image/png");

    Offered offered = findOffered(chooser(), kFixtureId);
    ASSERT_NE(offered.path, nullptr) << "the fixture application is not offered";
    gtk_tree_view_row_activated(offered.list, offered.path, gtk_tree_view_get_column(offered.list, 0));
    gtk_tree_path_free(offered.path);

    ASSERT_TRUE(spinUntil([&] { return std::filesystem::exists(received); }, 30));
    EXPECT_EQ(test::readFile(received), png.string());
    ASSERT_TRUE(spinUntil([&] { return picker->popover() == nullptr; }));
    EXPECT_TRUE(widgetsOf(view->widget(), GTK_TYPE_POPOVER).empty());
}

}  // namespace
