/*
 * Offers the applications that can open a file in a popover over a web view and starts the one
 * picked. show() reads the file's first bytes, builds the chooser from the type they suggest and
 * parks the widgets in a Shown owned by the picker's Slot. A pick in the list or on the button
 * meets in Shown::choose(), which hands the launch to a worker and pops the popover down. Closing
 * for whatever reason posts a task that clears the slot on a later turn. Signal handlers carry raw
 * Shown pointers, so dismiss() must run before a Shown is freed.
 */
#include "Platform/Gtk/GtkSharePicker.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "Platform/Gtk/GtkPlatformWebView.h"
#include "Support/FileRead.h"
#include "Support/Guarded.h"
#include "Support/Logger.h"
#include "Support/MainLoop.h"
#include "Support/Task.h"
#include "Support/ThreadCheck.h"

namespace quillstar::gtk {

namespace {

constexpr int kChooserWidth = 360;
constexpr int kChooserHeight = 280;
constexpr int kSpacing = 6;
constexpr const char* kOpenLabel = "打开";

const Logger& log() {
    static const Logger l("cn.ostrovan.app", "SharePicker");
    return l;
}

// The file's first bytes; nothing when it cannot be read or is no regular file. Not blocking:
// this runs on the main thread, and opening a FIFO would wait for a writer.
std::optional<std::string> firstBytes(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> bytes;
    // Checked on the open descriptor, not the path, so the file tested is the very one read.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) bytes = readUpTo(fd, GtkSharePicker::kSniffBytes);
    ::close(fd);
    return bytes;
}

// Borrows app and takes its own reference, since the caller may drop its one before the worker
// runs. That reference and the file object belong to the task, which releases both whether the
// launch succeeds or fails.
void launch(GAppInfo* app, const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    auto* info = G_APP_INFO(g_object_ref(app));
    runOnWorker([info, file] {
        // A one-element list on the stack; the launch only reads it, so there is no list to free.
        GList files{file, nullptr, nullptr};
        GAppLaunchContext* context = g_app_launch_context_new();
        GError* error = nullptr;
        if (!g_app_info_launch(info, &files, context, &error)) {
            // A launch through D-Bus may answer with the file's address: the text stays private.
            log().error("无法打开所选应用: %s", {error && error->message ? error->message : ""});
            g_clear_error(&error);
        }
        g_object_unref(context);
        g_object_unref(file);
        g_object_unref(info);
    });
}

}  // namespace

struct GtkSharePicker::Shown {
    GtkWidget* popover = nullptr;  // referenced
    // Owned by the popover's widget tree, as is the button below: both are valid only until
    // dismiss() lets the popover go.
    GtkWidget* chooser = nullptr;
    GtkWidget* open = nullptr;
    // Kept because this handler's data is a ClosedLink, so disconnecting by this pointer would not
    // find it.
    gulong closedHandler = 0;
    std::filesystem::path path;
    // Set once the chosen application is on its way, so it is started once.
    bool chosen = false;

    // Closes the popover and lets go of it; what it would still emit reaches nobody.
    void dismiss() {
        // Handlers go before the popdown, which would otherwise emit "closed" and post another
        // clear for a popover already being dropped.
        g_signal_handlers_disconnect_by_data(chooser, this);
        g_signal_handlers_disconnect_by_data(open, this);
        g_signal_handler_disconnect(popover, closedHandler);
        gtk_popover_popdown(GTK_POPOVER(popover));
        if (gtk_widget_get_parent(popover)) gtk_widget_unparent(popover);
        g_object_unref(popover);
        popover = nullptr;
    }

    // A null app is ignored without setting chosen, so the popover stays open for a real choice.
    // The popdown only posts the cleanup, which keeps this object alive until the calling handler
    // has returned.
    void choose(GAppInfo* app) {
        if (chosen || !app) return;
        chosen = true;
        launch(app, path);
        gtk_popover_popdown(GTK_POPOVER(popover));
    }

    static void activated(GtkAppChooserWidget*, GAppInfo* app, gpointer data) {
        runGuarded("SharePicker.application-activated", [&] { static_cast<Shown*>(data)->choose(app); });
    }
    static void selected(GtkAppChooserWidget*, GAppInfo* app, gpointer data) {
        runGuarded("SharePicker.application-selected",
                   [&] { gtk_widget_set_sensitive(static_cast<Shown*>(data)->open, app != nullptr); });
    }
    static void openClicked(GtkButton*, gpointer data) {
        runGuarded("SharePicker.open", [&] {
            auto* shown = static_cast<Shown*>(data);
            GAppInfo* app = gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(shown->chooser));
            shown->choose(app);
            // The chooser returned a reference of our own; launch() has taken another by now.
            if (app) g_object_unref(app);
        });
    }
};

struct GtkSharePicker::Slot {
    std::shared_ptr<Shown> shown;

    void clear() {
        if (!shown) return;
        // Must precede the reset: Shown has no destructor that would disconnect the handlers or
        // release the popover.
        shown->dismiss();
        shown.reset();
    }
};

namespace {

// Where a popover's close is told: the picker's slot and the popover it was made for.
struct ClosedLink {
    // Both are weak because the popover's signal connection owns this link while Shown owns the
    // popover; a strong pointer would close a cycle.
    std::weak_ptr<GtkSharePicker::Slot> slot;
    std::weak_ptr<GtkSharePicker::Shown> shown;
};

void closed(GtkPopover*, gpointer data) {
    runGuarded("SharePicker.closed", [&] {
        // Chosen, dismissed, or its view went: let go of it on the next turn, outside GTK's own
        // handling of the close.
        auto* link = static_cast<ClosedLink*>(data);
        // The weak pointers are copied, as a new show() may delete the link before the task runs.
        MainLoop::main().post([slot = link->slot, shown = link->shown] {
            auto s = slot.lock();
            auto w = shown.lock();
            // If A closes and show() puts B in the slot before this turn, A's pointer no longer
            // matches and B stays open.
            if (s && w && s->shown == w) s->clear();
        });
    });
}

// Called by GObject when the handler is disconnected or the popover is finalized, so the link
// lives exactly as long as its connection.
void releaseLink(gpointer data, GClosure*) { delete static_cast<ClosedLink*>(data); }

}  // namespace

GtkSharePicker::GtkSharePicker() : slot_(std::make_shared<Slot>()) {}

GtkSharePicker::~GtkSharePicker() { slot_->clear(); }

GtkWidget* GtkSharePicker::popover() const { return slot_->shown ? slot_->shown->popover : nullptr; }

void GtkSharePicker::show(const PlatformWebView& view, const std::filesystem::path& path) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    // Done before the checks, so a call that fails below still closes the earlier popover.
    slot_->clear();
    const auto* gtkView = dynamic_cast<const GtkPlatformWebView*>(&view);
    GtkWidget* anchor = gtkView ? gtkView->widget() : nullptr;
    // A view of another platform gives a null anchor and ends here too; a popover needs a mapped
    // parent to appear.
    if (!anchor || !gtk_widget_get_mapped(anchor)) {
        log().error("网页视图不在屏幕上，无法打开分享菜单");
        return;
    }
    auto bytes = firstBytes(path);
    if (!bytes) {
        log().error("无法读取要分享的文件");
        return;
    }
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(nullptr, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(),
                                       &uncertain);

    auto shown = std::make_shared<Shown>();
    shown->path = path;
    shown->chooser = gtk_app_chooser_widget_new(type);
    g_free(type);
    auto* chooser = GTK_APP_CHOOSER_WIDGET(shown->chooser);
    gtk_app_chooser_widget_set_show_default(chooser, TRUE);
    gtk_app_chooser_widget_set_show_fallback(chooser, TRUE);
    gtk_widget_set_size_request(shown->chooser, kChooserWidth, kChooserHeight);
    gtk_widget_set_vexpand(shown->chooser, TRUE);

    shown->open = gtk_button_new_with_label(kOpenLabel);
    gtk_widget_set_halign(shown->open, GTK_ALIGN_END);
    // Read by hand because the selection handler is connected only further down and would miss a
    // choice the chooser made while being built.
    GAppInfo* preselected = gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(shown->chooser));
    gtk_widget_set_sensitive(shown->open, preselected != nullptr);
    if (preselected) g_object_unref(preselected);

    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, kSpacing);
    gtk_box_append(GTK_BOX(column), shown->chooser);
    gtk_box_append(GTK_BOX(column), shown->open);

    // Sinking the floating reference gives Shown one of its own, apart from the parent's, so the
    // pointer stays valid even if the view lets go first.
    shown->popover = GTK_WIDGET(g_object_ref_sink(gtk_popover_new()));
    gtk_popover_set_child(GTK_POPOVER(shown->popover), column);
    gtk_widget_set_parent(shown->popover, anchor);
    // A one-pixel target in the anchor's own coordinates: a view of 800 by 600 gives the point
    // 400, 300.
    GdkRectangle middle{gtk_widget_get_width(anchor) / 2, gtk_widget_get_height(anchor) / 2, 1, 1};
    gtk_popover_set_pointing_to(GTK_POPOVER(shown->popover), &middle);
    gtk_popover_set_position(GTK_POPOVER(shown->popover), GTK_POS_TOP);

    g_signal_connect(shown->chooser, "application-activated", G_CALLBACK(Shown::activated), shown.get());
    g_signal_connect(shown->chooser, "application-selected", G_CALLBACK(Shown::selected), shown.get());
    g_signal_connect(shown->open, "clicked", G_CALLBACK(Shown::openClicked), shown.get());
    shown->closedHandler = g_signal_connect_data(shown->popover, "closed", G_CALLBACK(closed),
                                                 new ClosedLink{slot_, shown}, releaseLink, GConnectFlags{});
    // The slot becomes the lasting owner; without it the Shown would be freed on return and the
    // handlers above would hold dangling pointers.
    slot_->shown = shown;
    gtk_popover_popup(GTK_POPOVER(shown->popover));
}

}  // namespace quillstar::gtk
