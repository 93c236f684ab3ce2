// The GTK web view's drop handling on a real X display: its drop target, what it reports of a
// drag, and real drags from a drag source beside the view, moved by the pointer (xdotool), as a
// user drags. The page counts its DOM drag events, which show whether the engine saw the drag.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Gtk/GtkTestFixture.h"
#include "Gtk/XWindowProbe.h"
#include "Platform/Gtk/GtkPlatformWebView+Drop.h"
#include "Platform/Gtk/GtkStreamRead.h"
#include "TestSupport/FixtureHttpServer.h"
#include "TestSupport/RecordingDropDelegate.h"
#include "TestSupport/Requirements.h"
#include "TestSupport/Shell.h"
#include "TestSupport/TempDir.h"

// Last: Xlib's macros clash with names above.
#include <gdk/x11/gdkx.h>

using namespace quillstar;
using quillstar::gtk::GtkPlatformWebView;

namespace {

using test::RecordingDropDelegate;
using Calls = RecordingDropDelegate::Calls;

// Drives a GtkPlatformWebView through real pointer drags and compares three records of each: the
// calls the RecordingDropDelegate took, the page's count of DOM drag events, and what the drag
// source was told. A drag test calls showWindow(), sets `content` (and `sourceActions` if needed),
// then calls drag(). The source reads both fields only when GTK begins the drag, so they have to
// be in place by then. Outcomes arrive through the main loop after the button is released, so the
// tests spin for them before comparing. The checks of the drop target, the type mapping and the
// URI list parser need no window.
struct PageLoad : WebViewDelegate {
    bool finished = false;
    void didFinishNavigation() override { finished = true; }
};

// The listeners sit on the document in the capture phase, so an event is counted before the text
// area can handle it. The text area fills the viewport, so a drop at the middle of the view lands
// in it.
constexpr const char* kPage = R"(<!doctype html><meta charset="utf-8">
<body style="margin:0"><textarea id="t" style="width:100%;height:100vh;box-sizing:border-box"></textarea>
<script>
window.dragEvents = {dragenter: 0, dragover: 0, drop: 0};
for (const name of Object.keys(window.dragEvents))
  document.addEventListener(name, (e) => {
    window.dragEvents[name]++;
    // Files the engine was handed stay on this page (text still lands in the text area).
    if (e.dataTransfer && e.dataTransfer.types.includes("Files")) e.preventDefault();
  }, true);
</script>)";

// Gives "" when GLib cannot make a URI, for instance from a relative path. Characters outside
// plain URI text are percent-encoded: a file named "图 b.txt" ends in "%E5%9B%BE%20b.txt". GLib's
// buffer is copied before it is freed.
std::string uriOf(const std::filesystem::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string text = uri ? uri : "";
    g_free(uri);
    return text;
}

// The caller owns the result and must unref it. The builder is used up by the last call. MIME
// types keep the order given here, which the expected type lists of the table test rely on.
GdkContentFormats* formatsOf(std::vector<const char*> mimeTypes, std::vector<GType> gtypes) {
    GdkContentFormatsBuilder* builder = gdk_content_formats_builder_new();
    for (const char* m : mimeTypes) gdk_content_formats_builder_add_mime_type(builder, m);
    for (GType t : gtypes) gdk_content_formats_builder_add_gtype(builder, t);
    return gdk_content_formats_builder_free_to_formats(builder);
}

// The signal handlers of the drag source get `this` as their data, so the window has to be gone
// before the fixture is.
class GtkWebViewDropTest : public test::GtkTestFixture {
protected:
    void SetUp() override {
        GtkTestFixture::SetUp();
        // A skip in the base SetUp returns only from that function, so without this check the view
        // would be built on a skipped test.
        if (IsSkipped()) return;
        view = std::make_unique<GtkPlatformWebView>(WebViewConfiguration{});
        // File lists and images, as the drop view takes them.
        delegate->supportedTypes = {DropPasteboard::kFileListType, DropPasteboard::kPngType, DropPasteboard::kTiffType,
                                    DropPasteboard::kJpegType};
        // The number of updates in a ten-step drag depends on timing, while the expected call
        // lists hold a single "updated".
        delegate->foldUpdates = true;
        view->setDropDelegate(delegate);
    }
    void TearDown() override {
        // The window goes first because its box holds the view's widget and its drag source calls
        // back into this fixture. It is null in tests that never showed one.
        if (window) gtk_window_destroy(GTK_WINDOW(window));
        view.reset();
        GtkTestFixture::TearDown();
    }

    // A window holding a drag source (a label) left of the view, which shows the counting page.
    void showWindow() {
        QUILLSTAR_REQUIRE_TOOL("xdotool");
        QUILLSTAR_REQUIRE_TOOL("xwininfo");
        server.route("/index.html", test::FixtureHttpServer::html(kPage));
        window = gtk_window_new();
        gtk_window_set_default_size(GTK_WINDOW(window), 700, 400);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        source = gtk_label_new("拖动这里");
        gtk_widget_set_size_request(source, 200, 300);
        GtkDragSource* drag = gtk_drag_source_new();
        // GTK calls this once the pointer has moved far enough with the button down. The actions
        // are set here, not at creation, so a test can change `sourceActions` after showWindow().
        // GTK takes over the returned provider, so `content` has to make a new one for each drag;
        // a null provider means no drag starts. The plus sign turns the lambda into the plain
        // function pointer G_CALLBACK needs.
        g_signal_connect(drag, "prepare", G_CALLBACK(+[](GtkDragSource* s, double, double, gpointer data) {
                             auto* self = static_cast<GtkWebViewDropTest*>(data);
                             gtk_drag_source_set_actions(s, self->sourceActions);
                             return self->content ? self->content() : static_cast<GdkContentProvider*>(nullptr);
                         }),
                         this);
        // A cancelled drag ends here too, after "drag-cancel", so `sourceEnded` alone does not
        // tell a drop from a failure. The GdkDrag is only lent to the handler, so its action is
        // copied out now.
        g_signal_connect(drag, "drag-end", G_CALLBACK(+[](GtkDragSource*, GdkDrag* d, gboolean, gpointer data) {
                             auto* self = static_cast<GtkWebViewDropTest*>(data);
                             self->sourceEnded = true;
                             self->selectedAction = gdk_drag_get_selected_action(d);
                         }),
                         this);
        g_signal_connect(drag, "drag-cancel",
                         G_CALLBACK(+[](GtkDragSource*, GdkDrag*, GdkDragCancelReason, gpointer data) {
                             static_cast<GtkWebViewDropTest*>(data)->sourceCancelled = true;
                             // FALSE leaves GTK to finish the failed drag in its usual way.
                             return FALSE;
                         }),
                         this);
        // The widget takes ownership of the controller, so there is no unref for it.
        gtk_widget_add_controller(source, GTK_EVENT_CONTROLLER(drag));
        gtk_box_append(GTK_BOX(box), source);
        gtk_box_append(GTK_BOX(box), view->widget());
        gtk_window_set_child(GTK_WINDOW(window), box);
        PageLoad load;
        view->setDelegate(&load);
        view->load(server.url("/index.html"), 30);
        gtk_window_present(GTK_WINDOW(window));
        // The pointer is moved in screen coordinates, so the X window has to exist and be on
        // screen before a drag. A failed assertion leaves only this helper, which is why the
        // callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(spinUntil([&] { return xid() && test::client(xid()).viewable; }));
        ASSERT_TRUE(spinUntil([&] { return load.finished; }, 30)) << "the page did not load";
        // `load` lives on this stack frame, so the view is detached from it before returning.
        view->setDelegate(nullptr);
        settle(0.3);
    }

    // Zero until the window has an X11 surface, which lets showWindow() use the result as a wait
    // condition.
    unsigned long xid() const {
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
        return surface && GDK_IS_X11_SURFACE(surface) ? gdk_x11_surface_get_xid(surface) : 0;
    }
    // The screen point at the middle of `widget`, moved by (dx, dy).
    std::pair<long, long> screenPoint(GtkWidget* widget, double dx = 0, double dy = 0) {
        double x = 0, y = 0, sx = 0, sy = 0;
        // First step of three: the point in the widget becomes a point in the window.
        gtk_widget_translate_coordinates(widget, window, gtk_widget_get_width(widget) / 2.0 + dx,
                                         gtk_widget_get_height(widget) / 2.0 + dy, &x, &y);
        // The surface can be larger than the window's content, for shadows, so its offset is added
        // next, and then the origin of the X window. With a window point of (100, 200), an offset
        // of (20, 10) and an origin of (300, 150), the result is (420, 360). Fractions of a pixel
        // are cut off.
        gtk_native_get_surface_transform(GTK_NATIVE(window), &sx, &sy);
        test::Geometry client = test::client(xid());
        return {client.x + static_cast<long>(x + sx), client.y + static_cast<long>(y + sy)};
    }
    void pointerTo(std::pair<long, long> p) {
        test::shell("xdotool mousemove " + std::to_string(p.first) + " " + std::to_string(p.second));
        // Lets GTK handle this motion before the next one, so the steps of a drag arrive as
        // separate events.
        settle(0.08);
    }
    // Presses on the source, moves in steps to `to` (and back to the source when `back`), releases.
    void drag(std::pair<long, long> to, bool back = false) {
        // Taken once, before the press, so the way back ends on the very point where the drag
        // began.
        auto from = screenPoint(source);
        pointerTo(from);
        test::shell("xdotool mousedown 1");
        // The press has to reach the drag source before any motion does, or no drag would begin.
        settle(0.2);
        // Ten straight steps, since a single jump would give too few motion events for a drag to
        // start and then enter the view. Multiplying before dividing makes the last step exact:
        // from 100 to 425 the first stop is 100 + 325 * 1 / 10 = 132 and the tenth is 425.
        auto path = [&](std::pair<long, long> a, std::pair<long, long> b) {
            for (int i = 1; i <= 10; ++i)
                pointerTo({a.first + (b.first - a.first) * i / 10, a.second + (b.second - a.second) * i / 10});
        };
        path(from, to);
        // Time for the target to answer the drag, as the release acts on the last answer the
        // source has.
        settle(0.3);
        if (back) path(to, from);
        // Returns without waiting for the outcome, so the caller has to spin for it.
        test::shell("xdotool mouseup 1");
    }
    // Turns the asynchronous evaluation into a blocking call by spinning the loop until the
    // callback has run. A timeout fails the test but does not stop it, and gives a null Json.
    Json pageValue(const std::string& script) {
        std::optional<ScriptResult> result;
        view->evaluateJavaScript(script, [&](ScriptResult r) { result = std::move(r); });
        EXPECT_TRUE(spinUntil([&] { return result.has_value(); }));
        return result ? result->value : Json();
    }
    // Gives -1 when the counts could not be read, so a failed read passes neither the "== 0" nor
    // the "> 0" checks.
    int pageDragEvents() {
        Json counts = pageValue("window.dragEvents");
        return counts.is_object() ? counts.value("dragenter", 0) + counts.value("dragover", 0) + counts.value("drop", 0)
                                  : -1;
    }
    // The list takes its own references to the files, and the provider its own copy of the list,
    // so both are released here. The caller owns the provider. A web address becomes a GFile as
    // well, but one without a local path.
    GdkContentProvider* fileListOf(const std::vector<std::string>& uris) {
        std::vector<GFile*> files;
        for (const auto& uri : uris) files.push_back(g_file_new_for_uri(uri.c_str()));
        GdkFileList* list = gdk_file_list_new_from_array(files.data(), files.size());
        GdkContentProvider* provider = gdk_content_provider_new_typed(GDK_TYPE_FILE_LIST, list);
        g_boxed_free(GDK_TYPE_FILE_LIST, list);
        for (GFile* f : files) g_object_unref(f);
        return provider;
    }

    std::shared_ptr<RecordingDropDelegate> delegate = std::make_shared<RecordingDropDelegate>();
    std::unique_ptr<GtkPlatformWebView> view;
    test::FixtureHttpServer server;
    test::TempDir dir;
    // Belongs to GTK, so it is destroyed in TearDown rather than unreferenced; `source` lives and
    // dies with it.
    GtkWidget* window = nullptr;
    GtkWidget* source = nullptr;
    // Makes the provider for the next drag. It runs during drag(), so whatever it captures by
    // reference has to live that long.
    std::function<GdkContentProvider*()> content;
    GdkDragAction sourceActions = GDK_ACTION_COPY;
    bool sourceEnded = false;
    bool sourceCancelled = false;
    GdkDragAction selectedAction = static_cast<GdkDragAction>(0);
};

// Capture handlers run before those of the target and bubble phases, so on the engine's own widget
// this target sees a drag ahead of the engine.
TEST_F(GtkWebViewDropTest, TheViewsDropTargetSitsOnTheEngineInTheCapturePhase) {
    GtkEventController* target = view->dropTarget();
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(GTK_IS_DROP_TARGET_ASYNC(target));
    EXPECT_EQ(gtk_event_controller_get_widget(target), GTK_WIDGET(view->webKitView()));
    EXPECT_EQ(gtk_event_controller_get_propagation_phase(target), GTK_PHASE_CAPTURE);
    GdkContentFormats* formats = gtk_drop_target_async_get_formats(GTK_DROP_TARGET_ASYNC(target));
    EXPECT_TRUE(gdk_content_formats_contain_gtype(formats, GDK_TYPE_FILE_LIST));
    for (const char* type : {"text/uri-list", "image/png", "image/tiff", "image/jpeg"})
        EXPECT_TRUE(gdk_content_formats_contain_mime_type(formats, type)) << type;
    EXPECT_TRUE(view->holdsBackEngineDrops()) << "the engine's own drop target was not found";
}

// A file list of this program offers both a GType and "text/uri-list" but is reported once, as the
// URI list. A string GType has no such twin and appears under its type name, "gchararray".
TEST_F(GtkWebViewDropTest, DragsAreReportedWithTheirTypesOnceAndTheSourcesActions) {
    struct Case {
        const char* name;
        std::vector<const char*> mimeTypes;
        std::vector<GType> gtypes;
        GdkDragAction actions;
        std::vector<std::string> types;
        bool copy, move, link, fileList;
        // The kind that would be read, whatever the order of the offer: PNG is chosen over a TIFF
        // listed before it, and TIFF over a JPEG listed before it. Empty when no image is offered.
        std::optional<std::string> image;
    } cases[] = {
        {"files from another program", {"text/uri-list", "text/plain"}, {}, GDK_ACTION_COPY,
         {"text/uri-list", "text/plain"}, true, false, false, true, std::nullopt},
        {"a file list of this program",
         {"text/uri-list"},
         {GDK_TYPE_FILE_LIST},
         static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE),
         {"text/uri-list"},
         true, true, false, true, std::nullopt},
        {"text", {"text/plain;charset=utf-8"}, {G_TYPE_STRING}, GDK_ACTION_MOVE,
         {"text/plain;charset=utf-8", "gchararray"}, false, true, false, false, std::nullopt},
        {"tiff and png", {"image/tiff", "image/png"}, {}, GDK_ACTION_LINK, {"image/tiff", "image/png"},
         false, false, true, false, "image/png"},
        {"jpeg and tiff", {"image/jpeg", "image/tiff"}, {}, GDK_ACTION_COPY, {"image/jpeg", "image/tiff"},
         true, false, false, false, "image/tiff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GdkContentFormats* formats = formatsOf(c.mimeTypes, c.gtypes);
        DragInfo info = gtk::drop::dragInfoOf(formats, c.actions);
        EXPECT_EQ(info.types, c.types);
        EXPECT_EQ(info.actions.copy, c.copy);
        EXPECT_EQ(info.actions.move, c.move);
        EXPECT_EQ(info.actions.link, c.link);
        EXPECT_FALSE(info.actions.generic);
        EXPECT_EQ(gtk::drop::offersFileList(formats), c.fileList);
        EXPECT_EQ(gtk::drop::imageTypeToRead(formats), c.image);
        gdk_content_formats_unref(formats);
    }
    // GTK has no generic action, so generic is answered as a copy; none gives no action bits,
    // which refuses the drag.
    EXPECT_EQ(gtk::drop::actionFor(DragOperation::copy), GDK_ACTION_COPY);
    EXPECT_EQ(gtk::drop::actionFor(DragOperation::generic), GDK_ACTION_COPY);
    EXPECT_EQ(gtk::drop::actionFor(DragOperation::none), 0);
}

// The comment line and the web address are skipped, CRLF ends each line, and escapes are decoded:
// "a%20b.txt" becomes "a b.txt" and "%E5%9B%BE" becomes "图".
TEST(GtkStreamReadTest, AUriListGivesItsLocalFilesInOrder) {
    std::string list = "# a comment\r\nfile:///tmp/a%20b.txt\r\nhttps://example.com/x.png\r\nfile:///tmp/%E5%9B%BE.png\r\n";
    EXPECT_EQ(gtk::localFiles(list), (std::vector<std::filesystem::path>{"/tmp/a b.txt", "/tmp/图.png"}));
    EXPECT_TRUE(gtk::localFiles("").empty());
}

TEST_F(GtkWebViewDropTest, DroppedFilesAreTheDelegatesAloneAndTheEngineNeverSeesThem) {
    ASSERT_NO_FATAL_FAILURE(showWindow());
    auto a = dir.write("a.txt", "a"), b = dir.write("图 b.txt", "b");
    // A file list as this program offers it, and as a URI list of bytes, as another program does
    // (with a web address among the files, as a browser offers a link).
    std::string uriList = "# dragged\r\n" + uriOf(a) + "\r\nhttps://example.com/page.html\r\n" + uriOf(b) + "\r\n";
    struct Case {
        const char* name;
        std::function<GdkContentProvider*()> content;
    } cases[] = {
        {"a file list", [&] { return fileListOf({uriOf(a), "https://example.com/page.html", uriOf(b)}); }},
        {"a uri list",
         [&] {
             // The bytes are copied, and the provider holds its own reference, so ours is dropped
             // at once.
             GBytes* bytes = g_bytes_new(uriList.data(), uriList.size());
             GdkContentProvider* provider = gdk_content_provider_new_for_bytes("text/uri-list", bytes);
             g_bytes_unref(bytes);
             return provider;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases share one delegate and one window, so what the first drag left has to be
        // cleared, or ended() would be true before the second begins.
        delegate->calls.clear();
        delegate->entered.clear();
        delegate->performed.reset();
        sourceEnded = sourceCancelled = false;
        content = c.content;
        drag(screenPoint(view->widget()));
        ASSERT_TRUE(spinUntil([&] { return delegate->ended(); })) << ::testing::PrintToString(delegate->calls);
        EXPECT_EQ(delegate->calls, (Calls{"entered", "updated", "prepare", "perform", "ended"}));
        ASSERT_TRUE(delegate->performed);
        const DropPasteboard& board = *delegate->performed;
        // Three entries were dragged, and two are left, in their dragged order.
        ASSERT_EQ(board.items.size(), 2u) << "the web address is no local file";
        EXPECT_EQ(std::get<std::filesystem::path>(board.items[0]), a);
        EXPECT_EQ(std::get<std::filesystem::path>(board.items[1]), b);
        EXPECT_TRUE(board.offers(DropPasteboard::kFileListType));
        EXPECT_TRUE(board.imageData.empty());
        EXPECT_EQ(board.changeCount(), 0);
        EXPECT_TRUE(delegate->entered.at(0).actions.copy);
        // The source hears of the end separately from the delegate, so `selectedAction` is read
        // only after this wait.
        EXPECT_TRUE(spinUntil([&] { return sourceEnded; }));
        EXPECT_EQ(selectedAction, GDK_ACTION_COPY) << "the drop is finished with the delegate's answer";
        EXPECT_FALSE(sourceCancelled);
        settle(0.5);
        EXPECT_EQ(delegate->calls.size(), 5u) << "the leave after the drop ends nothing more";
        EXPECT_FALSE(gtk_widget_get_state_flags(GTK_WIDGET(view->webKitView())) & GTK_STATE_FLAG_DROP_ACTIVE)
            << "the view still shows the drop highlight";
    }
    // The page was loaded once, so this count covers both drags.
    EXPECT_EQ(pageDragEvents(), 0);
}

// JPEG is offered ahead of TIFF, yet TIFF alone is read: the choice does not follow the order of
// the offer. The board still lists JPEG as offered.
TEST_F(GtkWebViewDropTest, AnImageIsReadInTheFirstKindOffered) {
    ASSERT_NO_FATAL_FAILURE(showWindow());
    // The length is given because of the NUL inside: 4 bytes of header and 10 of text. Without it
    // the string would stop after 3 bytes.
    const std::string tiff("II*\0tiff bytes", 14), jpeg = "\xff\xd8\xff jpeg bytes";
    content = [&] {
        GBytes* t = g_bytes_new(tiff.data(), tiff.size());
        GBytes* j = g_bytes_new(jpeg.data(), jpeg.size());
        GdkContentProvider* providers[] = {gdk_content_provider_new_for_bytes("image/jpeg", j),
                                           gdk_content_provider_new_for_bytes("image/tiff", t)};
        g_bytes_unref(t);
        g_bytes_unref(j);
        // The union takes over both providers, so they are not released here.
        return gdk_content_provider_new_union(providers, 2);
    };
    drag(screenPoint(view->widget()));
    ASSERT_TRUE(spinUntil([&] { return delegate->ended(); })) << ::testing::PrintToString(delegate->calls);
    ASSERT_TRUE(delegate->performed);
    EXPECT_TRUE(delegate->performed->items.empty());
    EXPECT_EQ(delegate->performed->imageData, (std::map<std::string, std::string>{{"image/tiff", tiff}}));
    EXPECT_TRUE(delegate->performed->offers(DropPasteboard::kJpegType));
    EXPECT_EQ(pageDragEvents(), 0);
}

TEST_F(GtkWebViewDropTest, ARefusedDropEndsWithoutReadingAndALeaveExitsThenEnds) {
    ASSERT_NO_FATAL_FAILURE(showWindow());
    auto a = dir.write("a.txt", "a");
    content = [&] { return fileListOf({uriOf(a)}); };

    // The refusal comes at "prepare", after entry and updates went normally, so "perform" is
    // missing from the calls below.
    delegate->prepareAnswer = false;
    drag(screenPoint(view->widget()));
    ASSERT_TRUE(spinUntil([&] { return delegate->ended(); })) << ::testing::PrintToString(delegate->calls);
    EXPECT_EQ(delegate->calls, (Calls{"entered", "updated", "prepare", "ended"}));
    EXPECT_FALSE(delegate->performed) << "nothing was read";
    EXPECT_TRUE(spinUntil([&] { return sourceEnded; }));

    // In and out again, released over the source: no drop.
    delegate->calls.clear();
    sourceEnded = false;
    // `prepareAnswer` is still false, but this drag leaves the view before the release and never
    // gets to that question.
    drag(screenPoint(view->widget()), true);
    ASSERT_TRUE(spinUntil([&] { return delegate->ended(); })) << ::testing::PrintToString(delegate->calls);
    EXPECT_EQ(delegate->calls, (Calls{"entered", "updated", "exited", "ended"}));
    EXPECT_EQ(pageDragEvents(), 0);
}

TEST_F(GtkWebViewDropTest, ASourceThatOnlyMovesGetsNoOperationAndNoDrop) {
    ASSERT_NO_FATAL_FAILURE(showWindow());
    auto a = dir.write("a.txt", "a");
    content = [&] { return fileListOf({uriOf(a)}); };
    // A copy is the delegate's answer in the file drop test, and it shares nothing with a source
    // that allows only a move. The release therefore cancels the drag, and the delegate gets
    // "exited" in place of "prepare".
    sourceActions = GDK_ACTION_MOVE;
    drag(screenPoint(view->widget()));
    ASSERT_TRUE(spinUntil([&] { return sourceEnded; }));
    ASSERT_TRUE(spinUntil([&] { return delegate->ended(); })) << ::testing::PrintToString(delegate->calls);
    EXPECT_EQ(delegate->calls, (Calls{"entered", "updated", "exited", "ended"}));
    ASSERT_FALSE(delegate->entered.empty());
    EXPECT_TRUE(delegate->entered[0].actions.move);
    EXPECT_FALSE(delegate->entered[0].actions.copy);
    EXPECT_TRUE(sourceCancelled);
    EXPECT_EQ(pageDragEvents(), 0);
}

TEST_F(GtkWebViewDropTest, TextIsTheEnginesAndTheDelegateHearsOnlyItsEntry) {
    ASSERT_NO_FATAL_FAILURE(showWindow());
    // Text is not among the delegate's supported types, so the drag is left to the engine.
    content = [] { return gdk_content_provider_new_typed(G_TYPE_STRING, "拖入的文字"); };
    drag(screenPoint(view->widget()));
    EXPECT_TRUE(spinUntil([&] { return pageValue("document.getElementById('t').value") == Json("拖入的文字"); }))
        << "the page's own drop did not land in the text area";
    settle(0.3);
    EXPECT_EQ(delegate->calls, Calls{"entered"});
    // Shows that the page's counter works, which gives the zero counts in the other tests their
    // meaning.
    EXPECT_GT(pageDragEvents(), 0);
}

TEST_F(GtkWebViewDropTest, WithoutADelegateEveryDragIsTheEngines) {
    ASSERT_NO_FATAL_FAILURE(showWindow());
    auto a = dir.write("a.txt", "a");
    content = [&] { return fileListOf({uriOf(a)}); };
    // The test depends on the view not keeping the delegate alive: dropping this pointer has to be
    // enough to leave it without one.
    delegate.reset();
    drag(screenPoint(view->widget()));
    EXPECT_TRUE(spinUntil([&] { return sourceEnded; }));
    EXPECT_TRUE(spinUntil([&] { return pageDragEvents() > 0; })) << "the engine did not get the drag";
}

}  // namespace
