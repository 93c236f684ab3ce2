/*
 * Wraps one GTK application window whose single slot shows a loading animation, a failure message
 * or a web view, and which can carry another window as a modal sheet. Content changes go through
 * setContent, and the owning `webView_` is updated after the widgets have been swapped. Closing
 * runs either through GTK's close-request, where the delegate may refuse, or through `close`,
 * which does not ask. Both set `closed_`, after which GTK calls on the window are mostly skipped.
 * Delegates may release the window during a call, so the closing paths check a weak pointer before
 * going on.
 */
#include "Platform/Gtk/GtkMainWindow.h"

#include <gtk/gtk.h>

#include <cmath>

#include "Platform/Gtk/GtkPlatformWebView.h"
#include "Platform/Gtk/X11WindowPlacement.h"
#include "Support/Guarded.h"
#include "Support/Logger.h"
#include "Support/ThreadCheck.h"

namespace quillstar::gtk {

namespace {

constexpr gint64 kFrameIntervalMicroseconds = 1'000'000 / 30;

// The style provider belongs to the display, not to a window, so it is added once. Without a
// display the flag stays false and the next window tries again.
void installStyles() {
    static bool installed = false;
    GdkDisplay* display = gdk_display_get_default();
    if (installed || !display) return;
    installed = true;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider,
                                    ".quillstar-warning-symbol { color: #ff9500; }\n"
                                    ".quillstar-headline { font-weight: bold; }\n",
                                    -1);
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

void drawLoading(GtkDrawingArea* area, cairo_t* cr, int width, int height, gpointer data) {
    auto* model = static_cast<LoadingViewModel*>(data);
    if (!model->dots) return;
    GdkRGBA color;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_style_context_get_color(gtk_widget_get_style_context(GTK_WIDGET(area)), &color);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gdk_cairo_set_source_rgba(cr, &color);
    double d = model->dotDiameter;
    runGuarded("Window.draw-loading", [&] {
        for (const Point& p : model->dots(width, height)) {
            // Without a new sub-path cairo would draw a line from the end of the last dot to the
            // start of this one, and the fill would include it.
            cairo_new_sub_path(cr);
            // A dot's point is the top left corner of its square, and the arc needs the centre.
            // With a diameter of 6, a dot at (10, 20) is drawn around (13, 23) with radius 3.
            cairo_arc(cr, p.x + d / 2, p.y + d / 2, d / 2, 0, 2 * M_PI);
        }
    });
    cairo_fill(cr);
}

gboolean tickLoading(GtkWidget* widget, GdkFrameClock* clock, gpointer data) {
    auto* lastFrame = static_cast<gint64*>(data);
    gint64 now = gdk_frame_clock_get_frame_time(clock);
    // Caps redraws at about 30 a second whatever the display's rate. At 60 Hz ticks come some
    // 16667 microseconds apart, so roughly every second one reaches 33333. `lastFrame` starts at
    // zero, which lets the first tick draw at once.
    if (now - *lastFrame >= kFrameIntervalMicroseconds) {
        *lastFrame = now;
        gtk_widget_queue_draw(widget);
    }
    return G_SOURCE_CONTINUE;
}

void onTopButtonClicked(GtkButton*, gpointer data) {
    runGuarded("Window.top-button-clicked", [&] {
        // A copy: the action may close the window, and the button with it.
        auto action = *static_cast<std::function<void()>*>(data);
        if (action) action();
    });
}

void onRetryClicked(GtkButton*, gpointer data) {
    runGuarded("Window.retry-clicked", [&] {
        // A copy: retrying usually replaces this view, and the model goes with it.
        auto retry = static_cast<FailureViewModel*>(data)->onRetry;
        if (retry) retry();
    });
}

}  // namespace

GtkMainWindow::GtkMainWindow(GtkApplication* app, const WindowSpec& spec) : identifier_(spec.identifier) {
    installStyles();
    // The extra reference keeps `window_` a valid pointer after GTK has destroyed the window, so
    // getters such as `title` can still use it.
    window_ = GTK_WIDGET(g_object_ref(gtk_application_window_new(app)));
    gtk_widget_set_name(window_, spec.identifier.c_str());
    gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), spec.defaultWidth, spec.defaultHeight);
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), spec.menuBar ? TRUE : FALSE);
    if (!spec.miniaturizable) disallowMinimizing(GTK_WINDOW(window_));

    slot_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The minimum size sits on the slot because GTK 4 windows take theirs from their content. -1
    // means no minimum, which is what a zero or negative value in the spec becomes.
    gtk_widget_set_size_request(slot_, spec.minWidth > 0 ? spec.minWidth : -1, spec.minHeight > 0 ? spec.minHeight : -1);
    gtk_window_set_child(GTK_WINDOW(window_), slot_);

    // The in-app browser is kept for the run: closing it hides it and `show` brings it back.
    if (spec.identifier == "in-app-browser") gtk_window_set_hide_on_close(GTK_WINDOW(window_), TRUE);
    if (spec.centered) centerOnMonitorAfterFirstMap(GTK_WINDOW(window_));
    g_signal_connect(window_, "close-request", G_CALLBACK(onCloseRequest), this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(onActiveChanged), this);
    keyMonitors_ = std::make_unique<GtkKeyMonitors>(GTK_WINDOW(window_));
    // Windows also go when the application quits; later calls must not touch them again.
    g_signal_connect_swapped(window_, "destroy", G_CALLBACK(+[](GtkMainWindow* self) { self->closed_ = true; }), this);
}

GtkMainWindow::~GtkMainWindow() {
    // First, so that destroying the window below cannot call back into an object that is being
    // taken apart.
    g_signal_handlers_disconnect_by_data(window_, this);
    // A sheet that outlives its parent (someone else holds it) stands alone from now on.
    if (auto* sheet = static_cast<GtkMainWindow*>(sheet_.get())) {
        sheet->sheetParent_ = nullptr;
        if (!sheet->closed_) {
            gtk_window_set_modal(GTK_WINDOW(sheet->window_), FALSE);
            gtk_window_set_transient_for(GTK_WINDOW(sheet->window_), nullptr);
        }
    }
    // A window GTK has already destroyed needs no second destroy, just the release of our
    // reference. `keyMonitors_` goes after this body and copes with that, as it holds its own
    // reference to its controller.
    if (!closed_) gtk_window_destroy(GTK_WINDOW(window_));
    g_object_unref(window_);
}

GtkWindow* GtkMainWindow::gtkWindow() const { return GTK_WINDOW(window_); }

std::string GtkMainWindow::title() const {
    const char* t = gtk_window_get_title(GTK_WINDOW(window_));
    return t ? t : "";
}

void GtkMainWindow::setTitle(const std::string& title) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
}

void GtkMainWindow::show() {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    if (!closed_) gtk_window_present(GTK_WINDOW(window_));
}

void GtkMainWindow::performClose() {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    // Acts like a click on the close button: onCloseRequest runs and the delegate may refuse.
    if (!closed_) gtk_window_close(GTK_WINDOW(window_));
}

void GtkMainWindow::close() {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    if (closed_) return;
    // While this is set, onCloseRequest lets a request through without asking the delegate, so a
    // close from inside windowWillClose is not questioned again.
    closing_ = true;
    if (delegate_) {
        // The delegate may let go of this window; its destructor then destroys the GTK window.
        auto weak = weakFactory_.weak();
        delegate_->windowWillClose(*this);
        if (!weak) return;
    }
    // The window may have been destroyed during the delegate call, in which case the "destroy"
    // handler has set this.
    if (closed_) return;
    closed_ = true;
    gtk_window_destroy(GTK_WINDOW(window_));
    leaveParent();  // last: the parent may hold the only reference to this window
}

void GtkMainWindow::leaveParent() {
    // endSheet may drop the last reference to this window, so callers must not touch any member
    // afterwards.
    if (GtkMainWindow* parent = sheetParent_) parent->endSheet(*this);
}

bool GtkMainWindow::isVisible() const { return !closed_ && gtk_widget_get_visible(window_); }

bool GtkMainWindow::isKey() const { return !closed_ && gtk_window_is_active(GTK_WINDOW(window_)); }

int GtkMainWindow::onCloseRequest(GtkWindow*, void* data) {
    // A delegate that fails keeps the window open.
    return runGuarded("Window.close-request", TRUE, [&]() -> int {
        auto* self = static_cast<GtkMainWindow*>(data);
        // TRUE stops the close and FALSE lets GTK carry on. The delegate has had its say, or the
        // window is gone, so there is nothing left to ask.
        if (self->closing_ || self->closed_) return FALSE;
        // The delegate may close this window, or let go of it, while it decides.
        auto weak = self->weakFactory_.weak();
        if (self->delegate_ && !self->delegate_->windowShouldClose(*self)) return TRUE;
        // Gone: its destructor has destroyed the GTK window already.
        if (!weak) return TRUE;
        if (self->closed_) return FALSE;
        // Here FALSE makes GTK hide the window. It is not marked closed and windowWillClose is not
        // sent, which is why `show` can bring it back.
        if (gtk_window_get_hide_on_close(GTK_WINDOW(self->window_))) return FALSE;
        // Set before the delegate hears of it, so a call to `close` from there returns at once
        // instead of destroying the window inside its own signal.
        self->closed_ = true;
        if (self->delegate_) self->delegate_->windowWillClose(*self);
        // GTK destroys the window once this returns; the emission keeps it until then.
        if (weak) weak->leaveParent();
        return FALSE;
    });
}

void GtkMainWindow::onActiveChanged(GtkWindow* window, void*, void* data) {
    runGuarded("Window.is-active", [&] {
        auto* self = static_cast<GtkMainWindow*>(data);
        bool active = gtk_window_is_active(window);
        // Passes on real changes alone: a notification that repeats the known state is dropped.
        // The state is stored before the delegate call, which comes last because the delegate may
        // release this window.
        if (active == self->wasActive_) return;
        self->wasActive_ = active;
        if (!self->delegate_) return;
        if (active) self->delegate_->windowDidBecomeKey(*self);
        else self->delegate_->windowDidResignKey(*self);
    });
}

// Removing a widget drops the slot's reference, which destroys it unless someone else holds one,
// as a web view does for its widget. Null leaves the slot empty.
void GtkMainWindow::setContent(GtkWidget* widget) {
    if (content_) gtk_box_remove(GTK_BOX(slot_), content_);
    content_ = widget;
    if (content_) gtk_box_append(GTK_BOX(slot_), content_);
}

void GtkMainWindow::showLoading(LoadingViewModel model) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    auto* area = gtk_drawing_area_new();
    int size = static_cast<int>(std::lround(model.frameSize));
    gtk_drawing_area_set_content_width(GTK_DRAWING_AREA(area), size);
    gtk_drawing_area_set_content_height(GTK_DRAWING_AREA(area), size);
    gtk_widget_set_hexpand(area, TRUE);
    gtk_widget_set_vexpand(area, TRUE);
    gtk_widget_set_halign(area, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(area, GTK_ALIGN_CENTER);
    gtk_widget_add_css_class(area, "dim-label");  // the secondary foreground
    gtk_accessible_update_property(GTK_ACCESSIBLE(area), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   model.accessibilityLabel.c_str(), -1);
    // Read before the model is moved into the draw function's data below. That copy lives as long
    // as the area uses it and is deleted by the callback given there.
    bool animate = !model.reduceMotion;
    gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(area), drawLoading, new LoadingViewModel(std::move(model)),
                                   [](gpointer data) { delete static_cast<LoadingViewModel*>(data); });
    // The timestamp belongs to the tick callback and is freed with it when the area goes.
    if (animate) gtk_widget_add_tick_callback(area, tickLoading, g_new0(gint64, 1), g_free);
    setContent(area);
    // Released after setContent, so the view's widget has left the window before the view itself
    // may go.
    webView_.reset();
}

void GtkMainWindow::showFailure(FailureViewModel model) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    auto* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_hexpand(box, TRUE);
    gtk_widget_set_vexpand(box, TRUE);
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_top(box, 32);
    gtk_widget_set_margin_bottom(box, 32);
    gtk_widget_set_margin_start(box, 32);
    gtk_widget_set_margin_end(box, 32);

    auto* symbol = gtk_image_new_from_icon_name("dialog-warning-symbolic");
    gtk_image_set_pixel_size(GTK_IMAGE(symbol), 34);
    gtk_widget_add_css_class(symbol, "quillstar-warning-symbol");
    gtk_box_append(GTK_BOX(box), symbol);

    auto* title = gtk_label_new(model.title.c_str());
    gtk_widget_add_css_class(title, "quillstar-headline");
    gtk_box_append(GTK_BOX(box), title);

    auto* message = gtk_label_new(model.message.c_str());
    gtk_label_set_wrap(GTK_LABEL(message), TRUE);
    gtk_label_set_justify(GTK_LABEL(message), GTK_JUSTIFY_CENTER);
    gtk_label_set_max_width_chars(GTK_LABEL(message), 48);
    gtk_widget_add_css_class(message, "dim-label");
    gtk_box_append(GTK_BOX(box), message);

    auto* button = gtk_button_new_with_label(model.retryTitle.c_str());
    gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_top(button, 4);
    // The last use of the model here: the next statement moves it into the click handler's data,
    // which is deleted when the handler is disconnected or the button goes.
    gtk_widget_set_sensitive(button, model.retryEnabled);
    g_signal_connect_data(button, "clicked", G_CALLBACK(onRetryClicked), new FailureViewModel(std::move(model)),
                          [](gpointer data, GClosure*) { delete static_cast<FailureViewModel*>(data); },
                          GConnectFlags(0));
    gtk_box_append(GTK_BOX(box), button);

    setContent(box);
    webView_.reset();
}

// Frees the view's widget from its present box, since a GTK widget can have one parent at a time.
// Returns null for a null view or one of another kind, and callers then leave the window's content
// alone.
GtkWidget* GtkMainWindow::detachWebViewWidget(PlatformWebView* webView) {
    auto* gtkView = dynamic_cast<GtkPlatformWebView*>(webView);
    if (!gtkView) {
        Logger("cn.ostrovan.app", "Window").error("窗口只能显示 WebKitGTK 网页视图");
        return nullptr;
    }
    // The view holds its own reference to the widget, so it survives leaving its box.
    GtkWidget* widget = gtkView->widget();
    // When the widget is the content itself it goes through setContent so that `content_` is
    // cleared too. Otherwise it sits in a box, such as the one showWebViewBelowButton builds, and
    // is taken out of that.
    if (widget == content_) setContent(nullptr);
    else if (GtkWidget* parent = gtk_widget_get_parent(widget); parent && GTK_IS_BOX(parent))
        gtk_box_remove(GTK_BOX(parent), widget);
    return widget;
}

void GtkMainWindow::showWebView(std::shared_ptr<PlatformWebView> webView) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    auto* gtkView = dynamic_cast<GtkPlatformWebView*>(webView.get());
    // The widget is already in place, so just the ownership is renewed; detaching and adding it
    // again would unmap the page for nothing.
    if (gtkView && gtkView->widget() == content_) {
        webView_ = std::move(webView);
        return;
    }
    GtkWidget* widget = detachWebViewWidget(webView.get());
    if (!widget) return;
    setContent(widget);
    // Assigned last: the previous view is held until its widget is out of the slot.
    webView_ = std::move(webView);
}

void GtkMainWindow::showWebViewBelowButton(std::shared_ptr<PlatformWebView> webView, const TopButtonSpec& spec,
                                           std::function<void()> action) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    GtkWidget* widget = detachWebViewWidget(webView.get());
    if (!widget) return;
    // The box's spacing is the gap, so the view itself carries no margins into later contents.
    auto* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, static_cast<int>(std::lround(spec.gapBelow)));
    gtk_widget_set_hexpand(box, TRUE);
    gtk_widget_set_vexpand(box, TRUE);

    auto* button = gtk_button_new_with_label(spec.title.c_str());
    gtk_widget_set_halign(button, GTK_ALIGN_END);
    gtk_widget_set_margin_top(button, static_cast<int>(std::lround(spec.topInset)));
    gtk_widget_set_margin_end(button, static_cast<int>(std::lround(spec.trailingInset)));
    // The action moves to the heap and belongs to the signal connection, which deletes it when the
    // button goes.
    g_signal_connect_data(button, "clicked", G_CALLBACK(onTopButtonClicked),
                          new std::function<void()>(std::move(action)),
                          [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                          GConnectFlags(0));
    gtk_box_append(GTK_BOX(box), button);

    gtk_widget_set_hexpand(widget, TRUE);
    gtk_widget_set_vexpand(widget, TRUE);
    gtk_box_append(GTK_BOX(box), widget);

    // The old content goes here. If that was an earlier button box, the web widget has already
    // been taken out of it and is not lost with it.
    setContent(box);
    webView_ = std::move(webView);
}

void GtkMainWindow::beginSheet(const std::shared_ptr<Window>& sheet) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    auto* gtkSheet = dynamic_cast<GtkMainWindow*>(sheet.get());
    // Refused without a message: a window of another kind, this window itself, a second sheet
    // while one is up, a closed window on either side, and a sheet that already has a parent.
    if (!gtkSheet || gtkSheet == this || sheet_ || closed_ || gtkSheet->closed_ || gtkSheet->sheetParent_) return;
    // The parent owns the sheet while the sheet points back with a raw pointer, so the two do not
    // keep each other alive. endSheet and the parent's destructor clear that pointer.
    sheet_ = sheet;
    gtkSheet->sheetParent_ = this;
    // Parent and modality are set before the sheet is presented, so it appears above this window
    // and blocks it from the start.
    gtk_window_set_transient_for(GTK_WINDOW(gtkSheet->window_), GTK_WINDOW(window_));
    gtk_window_set_modal(GTK_WINDOW(gtkSheet->window_), TRUE);
    gtkSheet->makeKeyAndOrderFront();
}

void GtkMainWindow::endSheet(Window& sheet) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    // Anything but the current sheet is ignored, which makes a second call for the same sheet
    // harmless.
    if (!sheet_ || sheet_.get() != &sheet) return;
    auto* gtkSheet = static_cast<GtkMainWindow*>(&sheet);
    gtkSheet->sheetParent_ = nullptr;
    if (!gtkSheet->closed_) {
        // Hidden, not destroyed: if someone else still holds the sheet, it can be shown again, on
        // its own or under another parent. A closed sheet skips this, as its GTK window is already
        // going or gone.
        gtk_widget_set_visible(gtkSheet->window_, FALSE);
        gtk_window_set_modal(GTK_WINDOW(gtkSheet->window_), FALSE);
        gtk_window_set_transient_for(GTK_WINDOW(gtkSheet->window_), nullptr);
    }
    // May be the sheet's last reference: it goes when this returns.
    auto ended = std::move(sheet_);
}

void GtkMainWindow::makeKeyAndOrderFront() {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    // On X11 a present with the current event time is what activation amounts to.
    if (!closed_) gtk_window_present(GTK_WINDOW(window_));
}

}  // namespace quillstar::gtk
