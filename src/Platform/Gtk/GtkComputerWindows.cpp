/*
 * Builds the helper windows of computer control from layouts and lists the monitors in bottom-left
 * coordinates. makeWindow creates a GtkComputerWindow, which turns each control layout into GTK
 * widgets kept by name; setters look them up, and user actions return through the event callbacks.
 * GTK draws and takes input, while Xlib calls map the tag and the panel without focus, stack them
 * and place their frames. Positions are held in target_ as top-left X root pixels, and two timers
 * follow the window manager's frame after a map. Without an X11 surface the Xlib steps fall away.
 */
#include "Platform/Gtk/GtkComputerWindows.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "Platform/Gtk/X11WindowPlacement.h"
#include "Support/Logger.h"

// Last: the X11 headers' macros (None, Status, Bool) would clash with the headers above.
#include <gdk/x11/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace quillstar::gtk {

namespace {

// The window manager frames a window shortly after its first map; without one it never does,
// so the wait for the frame's extents is bounded (about 1 s).
constexpr guint kPollMilliseconds = 10;
constexpr int kMaxPolls = 100;
// A frame that takes presses again does so for about a quarter of a second at most before the
// tag's timer looks at it.
constexpr guint kFrameShapeMilliseconds = 250;
// _NET_RESTACK_WINDOW: the request comes from a pager-like tool acting for the user, which the
// window manager obeys without focus-stealing checks.
constexpr long kSourcePager = 2;

const Logger& log() {
    static Logger logger("cn.ostrovan.app", "ComputerWindows");
    return logger;
}

struct Rgba {
    double r, g, b, a;
};

// The desktop's shade of each colour; CSS and the overlay's Cairo drawing share it.
std::optional<Rgba> paletteColor(ComputerColor color) {
    switch (color) {
    // 0x95 is 149, so green is 149 / 255, about 0.584. installStyles writes orange, blue and white
    // a second time as CSS hex values; a shade has to change in both places to look the same in
    // labels and in drawings.
    case ComputerColor::orange: return Rgba{1.0, 0x95 / 255.0, 0.0, 1};
    case ComputerColor::blue: return Rgba{0.0, 0x7a / 255.0, 1.0, 1};
    case ComputerColor::red: return Rgba{1.0, 0x3b / 255.0, 0x30 / 255.0, 1};
    case ComputerColor::white: return Rgba{1, 1, 1, 1};
    case ComputerColor::standard:
    case ComputerColor::secondary: break;
    }
    // The two remaining colours have no fixed shade. drawShapes falls back to the widget's own
    // theme colour for them, fainter for secondary.
    return std::nullopt;
}

// Null stands for the theme's normal colour, which needs no class. Secondary and red use classes
// the theme defines; the other three are defined in installStyles. applyColor asks both for the
// class to remove and for the one to add.
const char* cssClass(ComputerColor color) {
    switch (color) {
    case ComputerColor::standard: return nullptr;
    case ComputerColor::secondary: return "dim-label";
    case ComputerColor::red: return "error";
    case ComputerColor::orange: return "quillstar-computer-orange";
    case ComputerColor::blue: return "quillstar-computer-blue";
    case ComputerColor::white: return "quillstar-computer-white";
    }
    return nullptr;
}

// Runs once per process, however many windows are made. Without a display the flag stays unset, so
// a later window tries again.
void installStyles(GdkDisplay* display) {
    static bool installed = false;
    if (installed || !display) return;
    installed = true;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider,
                                    ".quillstar-computer-orange { color: #ff9500; }\n"
                                    ".quillstar-computer-blue { color: #007aff; }\n"
                                    ".quillstar-computer-white { color: #ffffff; }\n"
                                    // Buttons fit the Parts' 30-point frames.
                                    "window.quillstar-computer button { min-height: 0; padding: 2px 8px; }\n"
                                    "window.quillstar-computer textview,\n"
                                    "window.quillstar-computer textview text { background: transparent; }\n"
                                    ".quillstar-computer-preview { background-color: alpha(currentColor, 0.06);"
                                    " border-radius: 6px; }\n"
                                    "window.quillstar-computer-clear { background: transparent; box-shadow: none; }\n",
                                    -1);
    // The display keeps its own reference to the provider, which is why ours is dropped right
    // after.
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

// --- X11 -------------------------------------------------------------------------------------

struct X11Window {
    Display* display = nullptr;
    ::Window id = 0;
    // Both parts are needed before any Xlib call: a window that is not realized has no id, and 0
    // is no window in X.
    explicit operator bool() const { return display && id; }
};

// Empty while the window has no surface, that is before it is realized, and on a display that is
// not X11. Callers test the result and leave their X11 work out, so the window still functions as
// a plain GTK window.
X11Window x11Of(GtkWidget* window) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (!surface || !GDK_IS_X11_SURFACE(surface)) return {};
    return {gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface)), gdk_x11_surface_get_xid(surface)};
}

// False lets the server create a name nobody has used yet, so the atom can be written as well as
// looked up.
Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

// Returns at most the first 64 values. A property that is missing, has another type or another
// format gives an empty vector, so callers check the size and not a separate error.
std::vector<long> readLongs(const X11Window& w, const char* property, Atom type) {
    std::vector<long> values;
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(w.display, w.id, atom(w.display, property), 0, 64, False, type, &actualType, &format,
                           &count, &after, &data) == Success &&
        actualType == type && format == 32) {
        // Format 32 comes as longs, whatever their width.
        const long* v = reinterpret_cast<const long*>(data);
        values.assign(v, v + count);
    }
    // Xlib may have allocated a buffer even when the type or format did not fit, so it is freed on
    // that path too.
    if (data) XFree(data);
    return values;
}

// Replaces the whole property. With format 32 Xlib expects an array of C longs, also where a long
// has 64 bits, so the vector goes in as it is and the count is in items, not bytes.
void writeLongs(const X11Window& w, const char* property, Atom type, const std::vector<long>& values) {
    XChangeProperty(w.display, w.id, atom(w.display, property), type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
}

struct Extents {
    // In the order the property stores them: left, right, top, bottom.
    long left = 0, right = 0, top = 0, bottom = 0;
    // Tells a published set of four zeros, as a borderless frame has it, from no property at all.
    bool known = false;
};

// Anything but exactly four values yields zeros with known false, so the geometry code can add and
// subtract the extents without asking whether they exist.
Extents readExtents(const X11Window& w, const char* property) {
    auto v = readLongs(w, property, XA_CARDINAL);
    if (v.size() != 4) return {};
    return {v[0], v[1], v[2], v[3], true};
}

// An empty input region: presses go to whatever lies below.
void takeNoInput(GdkSurface* surface) {
    cairo_region_t* none = cairo_region_create();
    gdk_surface_set_input_region(surface, none);
    cairo_region_destroy(none);
}

// Both signs are required: a parent other than the root shows that the window was reparented, and
// the published extents show that the frame's size is settled enough to place by. A failed query
// counts as not framed.
bool isFramed(const X11Window& w) {
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(w.display, w.id, &root, &parent, &children, &count)) return false;
    // Only the parent is of interest, but the list of children is allocated along with it and
    // belongs to us.
    if (children) XFree(children);
    return parent != root && readExtents(w, "_NET_FRAME_EXTENTS").known;
}

// Gives the window manager's frame around `w` the tag's empty input shape when it still takes
// presses. Window managers copy a client's input shape to their frame only on a change they
// hear of, and openbox misses or undoes it around managing and restacking the window; X lets any
// client shape any window, so the tag shapes its frame itself.
void passPressesThroughFrame(const X11Window& w) {
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(w.display, w.id, &root, &parent, &children, &count)) return;
    if (children) XFree(children);
    // Directly under the root there is no frame, and the window's own input region already does
    // the work.
    if (parent == root) return;
    GdkDisplay* display = gdk_x11_lookup_xdisplay(w.display);
    // The frame belongs to the window manager and can vanish between the query and the next
    // request. Without the trap, the X error that follows would end the program through GDK's
    // error handler.
    if (display) gdk_x11_display_error_trap_push(display);
    int rectangles = 0, ordering = 0;
    XRectangle* shape = XShapeGetRectangles(w.display, parent, ShapeInput, &rectangles, &ordering);
    if (shape) XFree(shape);
    // Zero rectangles mean the frame already lets presses through. Writing only when there are
    // some keeps the repeated check from changing the shape each time.
    if (rectangles > 0) {
        // Setting the shape from a list of no rectangles makes it empty.
        XShapeCombineRectangles(w.display, parent, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
        XFlush(w.display);
    }
    // The frame may be gone by now; nothing to do then.
    if (display) gdk_x11_display_error_trap_pop_ignored(display);
}

// A rectangle in X root coordinates (top-left origin).
struct RootRect {
    double x = 0, y = 0, width = 0, height = 0;
};

// The primary monitor's height in X pixels: the mirror of the bottom-left coordinates.
double primaryHeight(GdkDisplay* display) {
    // Without X11 or a primary monitor the height is 0, and the mirrored y coordinates then simply
    // come out negated.
    if (!display || !GDK_IS_X11_DISPLAY(display)) return 0;
    GdkMonitor* primary = gdk_x11_display_get_primary_monitor(display);
    if (!primary) return 0;
    GdkRectangle g;
    gdk_monitor_get_geometry(primary, &g);
    // GDK reports application pixels: a height of 1080 at scale factor 2 is 2160 X pixels.
    return static_cast<double>(g.height) * gdk_monitor_get_scale_factor(primary);
}

// Mirrors the rectangle's lower edge, since that is where a bottom-left origin lies. With a
// primary height of 1080, a rectangle at y 100 and 200 high gets 1080 - 300 = 780. One that
// reaches below the primary monitor gets a negative y.
BottomLeftRect toBottomLeft(const RootRect& r, double height) {
    return {r.x, height - (r.y + r.height), r.width, r.height};
}

// --- The window ------------------------------------------------------------------------------

class GtkComputerWindow final : public ComputerWindow {
public:
    GtkComputerWindow(const ComputerWindowLayout& layout, ComputerWindowEvents events, GtkComputerWindow* parent);
    ~GtkComputerWindow() override;
    GtkComputerWindow(const GtkComputerWindow&) = delete;
    GtkComputerWindow& operator=(const GtkComputerWindow&) = delete;

    void setText(const std::string& control, const std::string& text) override;
    void setColor(const std::string& control, ComputerColor color) override;
    void setEnabled(const std::string& control, bool enabled) override;
    void setHidden(const std::string& control, bool hidden) override;
    void setTooltip(const std::string& control, const std::string& text) override;
    void setImage(const std::string& control, std::optional<Bitmap> image) override;
    void setShapes(const std::string& control, std::vector<ComputerOverlayShape> shapes) override;
    void setSelectedSegment(const std::string& control, int segment) override;
    void scrollToEnd(const std::string& control) override;
    void orderFront() override;
    void present() override;
    void orderOut() override;
    // A minimised window is not on screen, as the desktop's own notion of a visible window has it.
    bool isVisible() const override {
        if (!gtk_widget_get_visible(window_)) return false;
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
        // With no surface yet, the window cannot be minimised, and GTK's visible flag alone
        // decides.
        return !(surface && GDK_IS_TOPLEVEL(surface) &&
                 (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED));
    }
    void center() override;
    std::optional<BottomLeftRect> frame() const override;
    void setFrameOrigin(BottomLeftPoint origin) override;
    void setFrameTopLeft(BottomLeftPoint topLeft) override;
    std::uint32_t windowNumber() const override;

    GtkWindow* gtkWindow() const { return GTK_WINDOW(window_); }

private:
    // One control of the layout with its widgets. It lives behind a unique_ptr because the
    // overlay's draw function holds its address, which must not move when the map changes.
    struct Control {
        // The layout as given at creation. Its kind steers the setters; its text and colour are
        // not kept up to date.
        ComputerControlLayout layout;
        GtkWidget* outer = nullptr;   // what sits in the fixed
        GtkWidget* widget = nullptr;  // the label, button, picture, drawing area or text view
        // The position in this vector is the segment number the logic uses; it is empty for the
        // other kinds.
        std::vector<GtkWidget*> segments;
        std::vector<ComputerOverlayShape> shapes;
        // The colour applied last, needed to find the CSS class that has to come off at the next
        // change.
        ComputerColor color = ComputerColor::standard;
        GtkTextTag* font = nullptr;  // text views: the whole text's font
    };

    // Never activated, kept above, left out of task bars (tag and panel).
    bool keepsFocusAway() const {
        // The showing, raising and closing paths branch on this: these two kinds get the X11
        // treatment and refuse close requests, while the sheet and the wizard behave as ordinary
        // GTK windows.
        return kind_ == ComputerWindowKind::pointerTag || kind_ == ComputerWindowKind::controlPanel;
    }
    void build(const ComputerWindowLayout& layout);
    void addControl(const ComputerControlLayout& layout);
    Control* find(const std::string& name);
    void applyFont(GtkWidget* label, const ComputerControlLayout& layout);
    void applyColor(Control& control, ComputerColor color);
    void connect(gpointer instance, const char* signal, GCallback callback, bool after = false);

    void realized();
    void mapped();
    void mapWithoutFocus();
    void writeFocusModel(const X11Window& w);
    void writeMappedState(const X11Window& w);
    void raise();
    void placeFrameTopLeft(double x, double y);
    void moveToTarget();
    bool waitUntilManaged();
    std::optional<RootRect> rootFrame() const;

    static void onRealize(GtkWidget*, gpointer self);
    static void onMap(GtkWidget*, gpointer self);
    static gboolean onCloseRequest(GtkWindow*, gpointer self);
    static void onClicked(GtkButton* button, gpointer self);
    static void onToggled(GtkToggleButton* button, gpointer self);
    static void onBackgroundPressed(GtkGestureClick* gesture, int presses, double x, double y, gpointer self);
    static void drawShapes(GtkDrawingArea* area, cairo_t* cr, int width, int height, gpointer control);

    ComputerWindowKind kind_;
    // Mirrors the controls' y coordinates, and stands in for the frame's size as long as X cannot
    // tell it.
    BottomLeftSize contentSize_;
    ComputerWindowEvents events_;
    GtkWidget* window_ = nullptr;
    GtkWidget* fixed_ = nullptr;
    std::map<std::string, std::unique_ptr<Control>> controls_;
    // Instances are kept without a reference. That holds because they are the window and parts of
    // it, and the destructor disconnects them before it destroys the window.
    std::vector<std::pair<gpointer, gulong>> handlers_;
    bool applying_ = false;  // a segment set by the logic is no user's choice
    // Marks the first map: center() does nothing afterwards, and only the first map schedules the
    // panel's corrected placement.
    bool everMapped_ = false;
    bool centerPending_ = false;
    // Where the frame's visible top-left corner goes, in X root coordinates.
    std::optional<std::pair<double, double>> target_;
    // GLib source id, 0 when no poll runs. It must return to 0 whenever the callback ends the
    // source, or the destructor would remove an id that is gone and mapped() would not start a new
    // poll.
    guint managedSource_ = 0;
    // While set, target_ holds a position that still has to be applied, so new positions are only
    // stored and hiding the window does not overwrite it.
    bool placeWhenManaged_ = false;
    int polls_ = 0;
    // Same rule as for managedSource_: 0 whenever the tag's timer is not running.
    guint frameShapeSource_ = 0;
};

GtkComputerWindow::GtkComputerWindow(const ComputerWindowLayout& layout, ComputerWindowEvents events,
                                     GtkComputerWindow* parent)
    : kind_(layout.kind), contentSize_(layout.contentSize), events_(std::move(events)) {
    installStyles(gdk_display_get_default());
    window_ = gtk_window_new();
    build(layout);
    // Only the input sheet makes use of a parent: it stays above it and blocks it. With a null
    // parent it is an independent window that blocks nothing.
    if (kind_ == ComputerWindowKind::inputSheet && parent) {
        gtk_window_set_transient_for(GTK_WINDOW(window_), parent->gtkWindow());
        gtk_window_set_modal(GTK_WINDOW(window_), TRUE);
    }
}

GtkComputerWindow::~GtkComputerWindow() {
    // Both timers carry a bare pointer to this object, so they have to stop before anything else
    // is taken down.
    if (managedSource_) g_source_remove(managedSource_);
    if (frameShapeSource_) g_source_remove(frameShapeSource_);
    // Destroying the window can emit signals; with the handlers gone, none of them reaches an
    // object that is half torn down. The instances are still alive at this point.
    for (auto [instance, id] : handlers_) g_signal_handler_disconnect(instance, id);
    // Whoever still holds a widget must not draw with the control going away.
    for (auto& [name, control] : controls_)
        if (control->layout.kind == ComputerControlKind::overlay)
            gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(control->widget), nullptr, nullptr, nullptr);
    // GTK holds a reference to each toplevel, so the window goes away only through this explicit
    // call.
    gtk_window_destroy(GTK_WINDOW(window_));
}

// Connects with this object as user data and records the handler for the destructor. With `after`
// the callback runs once GTK's own handler is done.
void GtkComputerWindow::connect(gpointer instance, const char* signal, GCallback callback, bool after) {
    gulong id = after ? g_signal_connect_after(instance, signal, callback, this)
                      : g_signal_connect(instance, signal, callback, this);
    handlers_.emplace_back(instance, id);
}

void GtkComputerWindow::build(const ComputerWindowLayout& layout) {
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_widget_add_css_class(window_, "quillstar-computer");
    gtk_window_set_title(window, layout.title.c_str());
    // A window that cannot be resized takes its size from its content, so the size request on the
    // fixed container is what really sets the dimensions.
    gtk_window_set_resizable(window, FALSE);
    int width = static_cast<int>(std::lround(layout.contentSize.width));
    int height = static_cast<int>(std::lround(layout.contentSize.height));
    gtk_window_set_default_size(window, width, height);

    fixed_ = gtk_fixed_new();
    gtk_widget_set_size_request(fixed_, width, height);
    // Clips a control that extends past the content area.
    gtk_widget_set_overflow(fixed_, GTK_OVERFLOW_HIDDEN);
    gtk_window_set_child(window, fixed_);
    for (const ComputerControlLayout& control : layout.controls) addControl(control);

    switch (kind_) {
    case ComputerWindowKind::pointerTag:
        gtk_window_set_decorated(window, FALSE);
        // Stops GTK from picking a widget under the pointer. The window as a whole is kept out of
        // the pointer's way separately, by its empty input region and the shape of its frame.
        gtk_widget_set_can_target(fixed_, FALSE);
        // Clear only where a compositor blends it with what lies below; opaque elsewhere.
        if (gdk_display_is_composited(gdk_display_get_default()))
            gtk_widget_add_css_class(window_, "quillstar-computer-clear");
        break;
    case ComputerWindowKind::controlPanel: {
        gtk_window_set_deletable(window, FALSE);
        GtkGesture* drag = gtk_gesture_click_new();
        gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(drag), GDK_BUTTON_PRIMARY);
        // In the capture phase the container sees a press before its children do.
        // onBackgroundPressed therefore has to find out itself whether a control lies under the
        // pointer.
        gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(drag), GTK_PHASE_CAPTURE);
        connect(drag, "pressed", G_CALLBACK(onBackgroundPressed));
        // The container takes ownership of the gesture, which keeps the recorded handler's
        // instance alive as long as the window.
        gtk_widget_add_controller(fixed_, GTK_EVENT_CONTROLLER(drag));
        break;
    }
    case ComputerWindowKind::inputSheet:
    case ComputerWindowKind::permissionWizard: break;
    }
    // Realize and map are handled after GTK's own handlers, because the surface exists only then
    // and GTK's property writes would otherwise come later than ours.
    connect(window_, "realize", G_CALLBACK(onRealize), true);
    connect(window_, "map", G_CALLBACK(onMap), true);
    connect(window_, "close-request", G_CALLBACK(onCloseRequest));
}

// Creates the widgets for one layout entry, sizes and places them in the fixed container, and
// files the record under its name. Names must be unique within a window: setters and callbacks
// identify a control by nothing else.
void GtkComputerWindow::addControl(const ComputerControlLayout& layout) {
    auto control = std::make_unique<Control>();
    control->layout = layout;
    GtkWidget* outer = nullptr;
    GtkWidget* widget = nullptr;
    switch (layout.kind) {
    case ComputerControlKind::label:
    case ComputerControlKind::wrappingLabel: {
        widget = gtk_label_new(layout.text.c_str());
        GtkLabel* label = GTK_LABEL(widget);
        gtk_label_set_xalign(label, 0);
        gtk_label_set_ellipsize(label, PANGO_ELLIPSIZE_END);
        if (layout.kind == ComputerControlKind::wrappingLabel) {
            gtk_label_set_wrap(label, TRUE);
            gtk_label_set_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
            // With maxLines 3 the text wraps to at most three lines and ends in an ellipsis. With
            // 0 or less, -1 lifts the limit and the next line turns the ellipsis off, so the whole
            // text is laid out.
            gtk_label_set_lines(label, layout.maxLines > 0 ? layout.maxLines : -1);
            if (layout.maxLines <= 0) gtk_label_set_ellipsize(label, PANGO_ELLIPSIZE_NONE);
            // A short text hangs from the top of its frame instead of being centred in it.
            gtk_label_set_yalign(label, 0);
            gtk_widget_set_valign(widget, GTK_ALIGN_START);
        } else {
            gtk_label_set_single_line_mode(label, TRUE);
        }
        applyFont(widget, layout);
        break;
    }
    case ComputerControlKind::button:
    case ComputerControlKind::pushButton:
        widget = gtk_button_new_with_label(layout.text.c_str());
        // A label that may be shortened has a small minimum width, so a long caption is cut
        // instead of widening the button beyond its frame.
        if (GtkWidget* label = gtk_button_get_child(GTK_BUTTON(widget)); label && GTK_IS_LABEL(label)) {
            gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
            applyFont(label, layout);
        }
        connect(widget, "clicked", G_CALLBACK(onClicked));
        break;
    case ComputerControlKind::image:
        widget = gtk_picture_new();
        gtk_picture_set_content_fit(GTK_PICTURE(widget), GTK_CONTENT_FIT_CONTAIN);
        // Otherwise the picture would ask for the full size of its image, and a screenshot would
        // outgrow the control's frame. The content fit above keeps the proportions while it is
        // scaled down.
        gtk_picture_set_can_shrink(GTK_PICTURE(widget), TRUE);
        gtk_widget_add_css_class(widget, "quillstar-computer-preview");
        gtk_widget_set_overflow(widget, GTK_OVERFLOW_HIDDEN);
        break;
    case ComputerControlKind::overlay:
        widget = gtk_drawing_area_new();
        // The overlay only draws; presses go to the controls beneath it.
        gtk_widget_set_can_target(widget, FALSE);
        // The pointer stays valid after the record moves into controls_, since only the unique_ptr
        // moves. The destructor removes this function before the records go.
        gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(widget), drawShapes, control.get(), nullptr);
        break;
    case ComputerControlKind::segmented: {
        outer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_widget_add_css_class(outer, "linked");
        gtk_box_set_homogeneous(GTK_BOX(outer), TRUE);
        GtkToggleButton* first = nullptr;
        for (std::size_t i = 0; i < layout.segments.size(); ++i) {
            GtkWidget* toggle = gtk_toggle_button_new_with_label(layout.segments[i].c_str());
            // onToggled reads the number back from here, so the callback needs no search through
            // the segments.
            g_object_set_data(G_OBJECT(toggle), "quillstar-segment", GINT_TO_POINTER(static_cast<int>(i)));
            gtk_widget_set_hexpand(toggle, TRUE);
            if (first) gtk_toggle_button_set_group(GTK_TOGGLE_BUTTON(toggle), first);
            else first = GTK_TOGGLE_BUTTON(toggle);
            // Joined to one group, at most one toggle is active. The first is switched on before
            // its handler is connected, so building the control reports no choice by the user.
            if (i == 0) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(toggle), TRUE);
            connect(toggle, "toggled", G_CALLBACK(onToggled));
            gtk_box_append(GTK_BOX(outer), toggle);
            control->segments.push_back(toggle);
        }
        // The box serves as both outer and inner widget; the toggles are reached through
        // `segments`.
        widget = outer;
        break;
    }
    case ComputerControlKind::textView: {
        outer = gtk_scrolled_window_new();
        gtk_scrolled_window_set_has_frame(GTK_SCROLLED_WINDOW(outer), TRUE);
        // Lines wrap at the view's width, so scrolling is vertical only and the bar shows just
        // when it is needed.
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(outer), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
        widget = gtk_text_view_new();
        GtkTextView* view = GTK_TEXT_VIEW(widget);
        gtk_text_view_set_editable(view, FALSE);
        gtk_text_view_set_cursor_visible(view, FALSE);
        gtk_text_view_set_wrap_mode(view, GTK_WRAP_WORD_CHAR);
        gtk_text_view_set_left_margin(view, 7);
        gtk_text_view_set_right_margin(view, 7);
        gtk_text_view_set_top_margin(view, 6);
        gtk_text_view_set_bottom_margin(view, 6);
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
        // Created even if the layout asks for no font, so setText can apply it without a check; a
        // tag with no properties changes nothing.
        control->font = gtk_text_buffer_create_tag(buffer, nullptr, nullptr);
        if (layout.fontSize > 0 || layout.bold) {
            PangoFontDescription* font = pango_font_description_new();
            // Pango counts in 1024ths: a font size of 13 becomes 13312. Absolute means pixels,
            // without conversion from points by the screen's resolution.
            if (layout.fontSize > 0)
                pango_font_description_set_absolute_size(font, layout.fontSize * PANGO_SCALE);
            if (layout.bold) pango_font_description_set_weight(font, PANGO_WEIGHT_BOLD);
            g_object_set(control->font, "font-desc", font, nullptr);
            pango_font_description_free(font);
        }
        gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(outer), widget);
        break;
    }
    }
    // Kinds without a container of their own are placed directly.
    if (!outer) outer = widget;
    control->outer = outer;
    control->widget = widget;

    // The Parts' points are X pixels here, as are the fonts' sizes.
    int x = static_cast<int>(std::lround(layout.frame.x));
    // GTK places by the top edge and counts downwards. In a content area 200 high, a frame whose
    // maxY() is 180 starts at 20.
    int top = static_cast<int>(std::lround(contentSize_.height - layout.frame.maxY()));
    gtk_widget_set_size_request(outer, static_cast<int>(std::lround(layout.frame.width)),
                                static_cast<int>(std::lround(layout.frame.height)));
    // More than a label for style sheets: onClicked and onToggled read this name to tell the logic
    // which control was used.
    gtk_widget_set_name(outer, layout.name.c_str());
    gtk_accessible_update_property(GTK_ACCESSIBLE(outer), GTK_ACCESSIBLE_PROPERTY_LABEL, layout.name.c_str(), -1);
    if (widget != outer) {
        gtk_widget_set_name(widget, layout.name.c_str());
        gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, layout.name.c_str(), -1);
    }
    // Children are drawn in the order they were added, so a later entry in the layout lies above
    // an earlier one.
    gtk_fixed_put(GTK_FIXED(fixed_), outer, x, top);
    gtk_widget_set_visible(outer, !layout.hidden);

    // Taken before the move, after which `control` is empty.
    Control* placed = control.get();
    controls_[layout.name] = std::move(control);
    // Has to follow the insertion, because setText looks the control up by name. Labels and
    // buttons already got their text when they were created.
    if (layout.kind == ComputerControlKind::textView) setText(layout.name, layout.text);
    applyColor(*placed, layout.color);
}

// The one place where an unknown name is noticed: it is logged, and the setter that asked then
// does nothing.
GtkComputerWindow::Control* GtkComputerWindow::find(const std::string& name) {
    auto it = controls_.find(name);
    if (it != controls_.end()) return it->second.get();
    log().error("电脑控制窗口没有控件 %{public}s", {name});
    return nullptr;
}

// With neither a size nor bold the label keeps the theme's font. A size of 11 becomes 11264 Pango
// units, in pixels like the text view's.
void GtkComputerWindow::applyFont(GtkWidget* label, const ComputerControlLayout& layout) {
    if (layout.fontSize <= 0 && !layout.bold) return;
    PangoAttrList* attributes = pango_attr_list_new();
    if (layout.fontSize > 0)
        pango_attr_list_insert(attributes, pango_attr_size_new_absolute(static_cast<int>(layout.fontSize * PANGO_SCALE)));
    if (layout.bold) pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    // The label takes its own reference to the list, and the list owns the attributes put into it.
    gtk_label_set_attributes(GTK_LABEL(label), attributes);
    pango_attr_list_unref(attributes);
}

void GtkComputerWindow::applyColor(Control& control, ComputerColor color) {
    // A text view's colour has to sit on the view itself, not on the scrolled window around it.
    GtkWidget* target = control.layout.kind == ComputerControlKind::textView ? control.widget : control.outer;
    // The old class comes off first, so a control never carries two colour classes. Setting the
    // same colour again removes and restores it.
    if (const char* old = cssClass(control.color)) gtk_widget_remove_css_class(target, old);
    control.color = color;
    if (const char* now = cssClass(color)) gtk_widget_add_css_class(target, now);
    // An overlay's standard and secondary shapes use the widget's colour, so they have to be drawn
    // anew.
    if (control.layout.kind == ComputerControlKind::overlay) gtk_widget_queue_draw(control.widget);
}

// --- What the logic sets -----------------------------------------------------------------------

void GtkComputerWindow::setText(const std::string& name, const std::string& text) {
    Control* c = find(name);
    if (!c) return;
    switch (c->layout.kind) {
    case ComputerControlKind::label:
    case ComputerControlKind::wrappingLabel: gtk_label_set_text(GTK_LABEL(c->widget), text.c_str()); break;
    case ComputerControlKind::button:
    case ComputerControlKind::pushButton: gtk_button_set_label(GTK_BUTTON(c->widget), text.c_str()); break;
    case ComputerControlKind::textView: {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(c->widget));
        // The length is in bytes, as std::string counts it.
        gtk_text_buffer_set_text(buffer, text.c_str(), static_cast<int>(text.size()));
        GtkTextIter start, end;
        gtk_text_buffer_get_bounds(buffer, &start, &end);
        // Replacing the text discards the tags on the old one, so the font is put back over the
        // full new range.
        gtk_text_buffer_apply_tag(buffer, c->font, &start, &end);
        break;
    }
    // These kinds show no text, and the call is ignored.
    case ComputerControlKind::image:
    case ComputerControlKind::overlay:
    case ComputerControlKind::segmented: break;
    }
}

void GtkComputerWindow::setColor(const std::string& name, ComputerColor color) {
    if (Control* c = find(name)) applyColor(*c, color);
}

void GtkComputerWindow::setEnabled(const std::string& name, bool enabled) {
    // Acts on the outer widget; insensitivity passes down, so a segmented control is disabled with
    // all its toggles.
    if (Control* c = find(name)) gtk_widget_set_sensitive(c->outer, enabled);
}

void GtkComputerWindow::setHidden(const std::string& name, bool hidden) {
    if (Control* c = find(name)) gtk_widget_set_visible(c->outer, !hidden);
}

void GtkComputerWindow::setTooltip(const std::string& name, const std::string& text) {
    // An empty text removes the tooltip.
    if (Control* c = find(name)) gtk_widget_set_tooltip_text(c->outer, text.empty() ? nullptr : text.c_str());
}

void GtkComputerWindow::setImage(const std::string& name, std::optional<Bitmap> image) {
    Control* c = find(name);
    if (!c || c->layout.kind != ComputerControlKind::image) return;
    // No image, or one without pixels, clears the picture but leaves the control in place.
    if (!image || image->empty()) {
        gtk_picture_set_paintable(GTK_PICTURE(c->widget), nullptr);
        return;
    }
    // Copies the pixels, because the bitmap is gone when this method returns while the texture
    // lives on in the picture.
    GBytes* bytes = g_bytes_new(image->pixels().data(), image->pixels().size());
    // The stride lets rows be longer than width times four bytes, so padded bitmaps need no
    // repacking.
    GdkTexture* texture = gdk_memory_texture_new(
        image->width(), image->height(),
        image->hasAlpha() ? GDK_MEMORY_R8G8B8A8_PREMULTIPLIED : GDK_MEMORY_R8G8B8A8, bytes, image->stride());
    g_bytes_unref(bytes);
    gtk_picture_set_paintable(GTK_PICTURE(c->widget), GDK_PAINTABLE(texture));
    g_object_unref(texture);
}

void GtkComputerWindow::setShapes(const std::string& name, std::vector<ComputerOverlayShape> shapes) {
    Control* c = find(name);
    if (!c || c->layout.kind != ComputerControlKind::overlay) return;
    // The new list replaces the old one entirely; an empty one clears the overlay at the next
    // draw.
    c->shapes = std::move(shapes);
    gtk_widget_queue_draw(c->widget);
}

void GtkComputerWindow::setSelectedSegment(const std::string& name, int segment) {
    Control* c = find(name);
    // Controls of other kinds have no segments, so this range check turns them away as well.
    if (!c || segment < 0 || segment >= static_cast<int>(c->segments.size())) return;
    // GTK emits "toggled" from within the call, so a flag set around it is enough for onToggled to
    // tell the logic's choice from the user's.
    applying_ = true;
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(c->segments[static_cast<std::size_t>(segment)]), TRUE);
    applying_ = false;
}

void GtkComputerWindow::scrollToEnd(const std::string& name) {
    Control* c = find(name);
    if (!c || c->layout.kind != ComputerControlKind::textView) return;
    GtkTextView* view = GTK_TEXT_VIEW(c->widget);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    // Scrolling to a mark is carried out once the text's line heights are known, so it also works
    // straight after setText. The mark is made once and moved on later calls.
    GtkTextMark* mark = gtk_text_buffer_get_mark(buffer, "quillstar-end");
    if (mark) gtk_text_buffer_move_mark(buffer, mark, &end);
    else mark = gtk_text_buffer_create_mark(buffer, "quillstar-end", &end, FALSE);
    gtk_text_view_scroll_to_mark(view, mark, 0, FALSE, 0, 0);
}

// --- Showing -----------------------------------------------------------------------------------

void GtkComputerWindow::orderFront() {
    // A window that is already shown is not mapped again. Tag and panel are brought back to the
    // top of their layer; sheet and wizard stay where they are in the stack.
    if (gtk_widget_get_visible(window_)) {
        if (keepsFocusAway()) raise();
        return;
    }
    if (keepsFocusAway()) mapWithoutFocus();
    else gtk_widget_set_visible(window_, TRUE);
}

// gtk_window_present asks for the keyboard focus, which the tag and the panel must not take, so
// they go through orderFront.
void GtkComputerWindow::present() {
    if (keepsFocusAway()) orderFront();
    else gtk_window_present(GTK_WINDOW(window_));
}

// Shown again, the window comes back where it was, wherever the user dragged it.
void GtkComputerWindow::orderOut() {
    // Read before hiding, as the position can be asked of X only while the window is mapped. A
    // placement still waiting for the frame is kept, since the current position is not yet the
    // wanted one.
    if (gtk_widget_get_mapped(window_) && !placeWhenManaged_)
        if (auto now = rootFrame()) target_ = std::make_pair(now->x, now->y);
    gtk_widget_set_visible(window_, FALSE);
}

void GtkComputerWindow::center() {
    // Works once and only before the first map, so a window the user has already seen is not
    // pulled back to the centre.
    if (centerPending_ || everMapped_) return;
    centerPending_ = true;
    centerOnMonitorAfterFirstMap(GTK_WINDOW(window_));
}

// GTK rewrites WM_HINTS and _NET_WM_STATE as it maps. Inside a server grab nobody, the window
// manager included, sees the window between GTK's map and our corrections.
void GtkComputerWindow::mapWithoutFocus() {
    // Creates the surface and its X window without showing them, so there is something to write
    // properties to before the map. On the first call this also runs realized().
    gtk_widget_realize(window_);
    X11Window w = x11Of(window_);
    if (!w) {
        gtk_widget_set_visible(window_, TRUE);
        return;
    }
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
    // A press in the window since the last map moved GDK's user time on.
    gdk_x11_surface_set_user_time(surface, 0);
    if (kind_ == ComputerWindowKind::pointerTag) takeNoInput(surface);
    // Every other client stands still until the ungrab, so the block must stay short and must not
    // be left early.
    XGrabServer(w.display);
    // Placed before the map, so the window manager lays it there instead of where it likes.
    if (target_) moveToTarget();
    gtk_widget_set_visible(window_, TRUE);
    // After the map on purpose: GTK writes some of these properties while mapping, and earlier
    // corrections would be lost.
    writeFocusModel(w);
    writeMappedState(w);
    XUngrabServer(w.display);
    // The ungrab takes effect only when the server receives it; left in the buffer, it would keep
    // the desktop blocked.
    XFlush(w.display);
    raise();
}

void GtkComputerWindow::writeFocusModel(const X11Window& w) {
    // Runs when the window is realized and again after each map made by mapWithoutFocus.
    Display* d = w.display;
    // Types in order of preference: a window manager without notifications (openbox) takes the
    // tag for a utility window, kept above like the panel and stacked among its kind.
    std::vector<long> types;
    if (kind_ == ComputerWindowKind::pointerTag)
        types.push_back(static_cast<long>(atom(d, "_NET_WM_WINDOW_TYPE_NOTIFICATION")));
    types.push_back(static_cast<long>(atom(d, "_NET_WM_WINDOW_TYPE_UTILITY")));
    writeLongs(w, "_NET_WM_WINDOW_TYPE", XA_ATOM, types);
    // A user time of 0 tells the window manager not to focus the window when it appears.
    writeLongs(w, "_NET_WM_USER_TIME", XA_CARDINAL, {0});
    // GDK names a window of its own in _NET_WM_USER_TIME_WINDOW, and the window manager reads
    // the user time there alone; GDK never writes a 0 to it.
    auto timeWindow = readLongs(w, "_NET_WM_USER_TIME_WINDOW", XA_WINDOW);
    if (timeWindow.size() == 1 && timeWindow[0]) {
        GdkDisplay* display = gdk_x11_lookup_xdisplay(d);
        // The id comes from a property and its window may no longer exist; the trap absorbs the
        // error in that case.
        if (display) gdk_x11_display_error_trap_push(display);
        writeLongs({d, static_cast<::Window>(timeWindow[0])}, "_NET_WM_USER_TIME", XA_CARDINAL, {0});
        if (display) gdk_x11_display_error_trap_pop_ignored(display);
    }

    Atom* protocols = nullptr;
    int count = 0;
    // With WM_TAKE_FOCUS the window manager may offer the focus by message even if the input hint
    // is off. The list can only be set as a whole, so the other protocols are copied over and
    // kept.
    if (XGetWMProtocols(d, w.id, &protocols, &count)) {
        Atom takeFocus = atom(d, "WM_TAKE_FOCUS");
        std::vector<Atom> kept;
        for (int i = 0; i < count; ++i)
            if (protocols[i] != takeFocus) kept.push_back(protocols[i]);
        XSetWMProtocols(d, w.id, kept.data(), static_cast<int>(kept.size()));
        XFree(protocols);
    }
}

void GtkComputerWindow::writeMappedState(const X11Window& w) {
    Display* d = w.display;
    // Null when the window has no hints yet; an empty structure then takes their place.
    XWMHints* hints = XGetWMHints(d, w.id);
    XWMHints fresh{};
    XWMHints* use = hints ? hints : &fresh;
    // The input field counts only with its flag set. Hints GTK wrote, such as the window group,
    // stay as they are.
    use->flags |= InputHint;
    use->input = False;
    XSetWMHints(d, w.id, use);
    if (hints) XFree(hints);

    // Starts from the states GTK has written and adds only those that are missing, so nothing is
    // dropped or doubled. Window managers read this property when they take on a window;
    // afterwards they expect messages instead, which is why it is written inside the grab.
    auto states = readLongs(w, "_NET_WM_STATE", XA_ATOM);
    std::vector<const char*> wanted{"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR"};
    if (kind_ == ComputerWindowKind::pointerTag) wanted.push_back("_NET_WM_STATE_SKIP_PAGER");
    for (const char* name : wanted) {
        long a = static_cast<long>(atom(d, name));
        if (std::find(states.begin(), states.end(), a) == states.end()) states.push_back(a);
    }
    writeLongs(w, "_NET_WM_STATE", XA_ATOM, states);
    // This value means all desktops and goes with the sticky state above.
    writeLongs(w, "_NET_WM_DESKTOP", XA_CARDINAL, {0xFFFFFFFFL});
    if (kind_ == ComputerWindowKind::controlPanel) {
        // Motif hints: the user may move the panel and nothing more. openbox keeps its close and
        // minimise buttons whatever a window asks; a close request is refused (close-request).
        constexpr long kFunctionsAndDecorations = 1 | 2, kMoveOnly = 4, kAllDecorations = 1;
        Atom motif = atom(d, "_MOTIF_WM_HINTS");
        // The five fields are flags, functions, decorations, input mode and status. The flags, 1 |
        // 2 = 3, declare that only functions and decorations are given.
        long motifHints[5] = {kFunctionsAndDecorations, kMoveOnly, kAllDecorations, 0, 0};
        XChangeProperty(d, w.id, motif, motif, 32, PropModeReplace, reinterpret_cast<unsigned char*>(motifHints), 5);
    }

    if (target_) {
        // Marks the position as chosen, so the window manager does not place the window itself.
        // The present hints are read first, as writing replaces them all, size limits and gravity
        // included.
        XSizeHints normal{};
        long supplied = 0;
        XGetWMNormalHints(d, w.id, &normal, &supplied);
        normal.flags |= USPosition | PPosition;
        XSetWMNormalHints(d, w.id, &normal);
    }
}

void GtkComputerWindow::raise() {
    X11Window w = x11Of(window_);
    // A hidden window is left alone; it is raised when it is next shown.
    if (!w || !gtk_widget_get_visible(window_)) return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w.id;
    event.xclient.message_type = atom(w.display, "_NET_RESTACK_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = kSourcePager;
    event.xclient.data.l[1] = 0;  // no sibling: above every window of its layer
    event.xclient.data.l[2] = Above;
    // Goes to the root window with the masks the window manager listens on. It does the
    // restacking, so its layers stay respected and the focus does not move.
    XSendEvent(w.display, DefaultRootWindow(w.display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    if (kind_ == ComputerWindowKind::pointerTag) passPressesThroughFrame(w);
    XFlush(w.display);
}

void GtkComputerWindow::realized() {
    X11Window w = x11Of(window_);
    if (!w) return;
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
    // Done before the first map, so that the window manager meets a window that already declines
    // the focus.
    if (keepsFocusAway()) {
        gdk_x11_surface_set_skip_taskbar_hint(surface, TRUE);
        if (kind_ == ComputerWindowKind::pointerTag) gdk_x11_surface_set_skip_pager_hint(surface, TRUE);
        gdk_x11_surface_set_user_time(surface, 0);
        writeFocusModel(w);
    }
    if (kind_ == ComputerWindowKind::pointerTag) takeNoInput(surface);
}

void GtkComputerWindow::mapped() {
    // Read before the flag is set, as this runs at every map and not just the first.
    bool first = !everMapped_;
    everMapped_ = true;
    // Repeated after the map, so the region holds for the surface as it is now shown.
    if (kind_ == ComputerWindowKind::pointerTag) takeNoInput(gtk_native_get_surface(GTK_NATIVE(window_)));
    // The panel's frame, title bar included, is known once the window manager framed it.
    if (first && kind_ == ComputerWindowKind::controlPanel && target_) placeWhenManaged_ = true;
    // openbox sets its frame's input shape back now and then (restacking, state changes): the
    // tag looks again while it is shown.
    if (kind_ == ComputerWindowKind::pointerTag && !frameShapeSource_) {
        frameShapeSource_ = g_timeout_add(kFrameShapeMilliseconds, [](gpointer data) -> gboolean {
            auto* self = static_cast<GtkComputerWindow*>(data);
            X11Window w = x11Of(self->window_);
            // Hidden, it has nothing to look after until it is shown again.
            if (!w || !gtk_widget_get_mapped(self->window_)) {
                self->frameShapeSource_ = 0;
                return G_SOURCE_REMOVE;
            }
            passPressesThroughFrame(w);
            return G_SOURCE_CONTINUE;
        }, this);
    }
    // Sheet and wizard need no poll. If one is still running from an earlier map it carries on, so
    // there is never a second.
    if ((placeWhenManaged_ || kind_ == ComputerWindowKind::pointerTag) && !managedSource_) {
        polls_ = 0;
        managedSource_ = g_timeout_add(kPollMilliseconds, [](gpointer self) -> gboolean {
            return static_cast<GtkComputerWindow*>(self)->waitUntilManaged() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        }, this);
    }
}

// Managed: reparented into the window manager's frame, whose extents are published. A window
// manager that frames nothing is given a second.
bool GtkComputerWindow::waitUntilManaged() {
    X11Window w = x11Of(window_);
    // Hidden while waiting: the poll ends, but placeWhenManaged_ stays set, and the next map
    // starts a new poll for it.
    if (!w || !gtk_widget_get_mapped(window_)) {
        managedSource_ = 0;
        return false;
    }
    // Each look without a frame counts. The hundredth, after about 100 x 10 ms, goes on
    // regardless, so the window is still placed under a window manager that adds no frame.
    if (!isFramed(w) && ++polls_ < kMaxPolls) return true;
    if (placeWhenManaged_) {
        // Cleared first, so later positions are applied at once instead of being stored.
        placeWhenManaged_ = false;
        moveToTarget();
    }
    managedSource_ = 0;
    if (kind_ == ComputerWindowKind::pointerTag) raise();  // and its frame lets presses through
    return false;
}

// --- Geometry ----------------------------------------------------------------------------------

std::optional<RootRect> GtkComputerWindow::rootFrame() const {
    // Computes the visible frame: the X window plus the window manager's borders, minus the shadow
    // GTK draws inside its own window. Empty when there is no X window or X does not answer, and
    // for an unmapped window without a target.
    X11Window w = x11Of(window_);
    if (!w) return std::nullopt;
    Extents frame = readExtents(w, "_NET_FRAME_EXTENTS");
    Extents shadow = readExtents(w, "_GTK_FRAME_EXTENTS");
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(w.display, w.id, &attributes)) return std::nullopt;
    // A window 400 wide with borders of 1 on both sides gives 402; one 300 high with a title bar
    // of 24 and a lower border of 1 gives 325.
    double width = attributes.width + frame.left + frame.right - shadow.left - shadow.right;
    double height = attributes.height + frame.top + frame.bottom - shadow.top - shadow.bottom;
    // An unmapped window's position in X says nothing about where it will appear, so the wanted
    // position is reported with the size it has now.
    if (!gtk_widget_get_mapped(window_)) {
        if (!target_) return std::nullopt;
        return RootRect{target_->first, target_->second, width, height};
    }
    int x = 0, y = 0;
    ::Window child = 0;
    // Once reparented, the window's own x and y are relative to the frame, so its corner is
    // translated to the root instead.
    if (!XTranslateCoordinates(w.display, w.id, DefaultRootWindow(w.display), 0, 0, &x, &y, &child))
        return std::nullopt;
    // With the window's corner at x 101 and a left border of 1, the frame begins at 100.
    return RootRect{static_cast<double>(x - frame.left + shadow.left), static_cast<double>(y - frame.top + shadow.top),
                    width, height};
}

std::optional<BottomLeftRect> GtkComputerWindow::frame() const {
    auto r = rootFrame();
    if (!r) {
        // Before there is an X window, the stored target and the content size serve as an
        // estimate, which has no title bar in it. With no target either, there is nothing to
        // report.
        if (!target_) return std::nullopt;
        r = RootRect{target_->first, target_->second, contentSize_.width, contentSize_.height};
    }
    return toBottomLeft(*r, primaryHeight(gdk_display_get_default()));
}

void GtkComputerWindow::setFrameOrigin(BottomLeftPoint origin) {
    // The caller gives the lower left corner, but the target is the upper left one, so the frame's
    // current height is needed. The content size is used if no frame is known.
    auto now = frame();
    double width = now ? now->width : contentSize_.width;
    double height = now ? now->height : contentSize_.height;
    DesktopPoint topLeft = topLeftOrigin({origin.x, origin.y, width, height}, primaryHeight(gdk_display_get_default()));
    placeFrameTopLeft(topLeft.x, topLeft.y);
}

void GtkComputerWindow::setFrameTopLeft(BottomLeftPoint topLeft) {
    // A rectangle of no size makes the conversion mirror the corner itself, whatever the window's
    // height.
    DesktopPoint p = topLeftOrigin({topLeft.x, topLeft.y, 0, 0}, primaryHeight(gdk_display_get_default()));
    placeFrameTopLeft(p.x, p.y);
}

void GtkComputerWindow::placeFrameTopLeft(double x, double y) {
    // NaN and infinity cannot be rounded to a pixel; such a position is ignored and the former
    // target stays.
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    target_ = std::make_pair(x, y);
    // Before the map it goes there with the map; the panel's title bar counts once it is framed.
    if (!gtk_widget_get_mapped(window_) || placeWhenManaged_) return;
    moveToTarget();
    // The tag is brought up again after a move so that it lies above the windows at its new place.
    if (kind_ == ComputerWindowKind::pointerTag) raise();
}

// The window manager reads a requested position by the window's gravity: the frame's corner, or
// with static gravity the window's own corner. GTK's drawn shadow is no part of the frame.
void GtkComputerWindow::moveToTarget() {
    // Asks for the position that puts the visible corner on target_. It is used before a map as
    // well as after, when the window manager decides on the request.
    X11Window w = x11Of(window_);
    if (!w || !target_) return;
    Extents frame = readExtents(w, "_NET_FRAME_EXTENTS");
    Extents shadow = readExtents(w, "_GTK_FRAME_EXTENTS");
    if (gtk_widget_get_mapped(window_)) {
        auto now = rootFrame();
        // Already in place, so no request is sent.
        if (now && now->x == target_->first && now->y == target_->second) return;
    }
    XSizeHints hints{};
    long supplied = 0;
    bool staticGravity = XGetWMNormalHints(w.display, w.id, &hints, &supplied) && (hints.flags & PWinGravity) &&
                         hints.win_gravity == StaticGravity;
    // For a target x of 100 and a left border of 1, the usual gravity asks for 100 and static
    // gravity for 101. With a drawn shadow of 20 and no border the request is 80, so that the
    // visible edge lands on 100.
    double x = target_->first - shadow.left + (staticGravity ? frame.left : 0);
    double y = target_->second - shadow.top + (staticGravity ? frame.top : 0);
    XMoveWindow(w.display, w.id, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
    XFlush(w.display);
}

std::uint32_t GtkComputerWindow::windowNumber() const {
    X11Window w = x11Of(window_);
    // The X window id, or 0 before the window is realized and on other displays.
    return static_cast<std::uint32_t>(w.id);
}

// --- What the user does ------------------------------------------------------------------------

void GtkComputerWindow::onRealize(GtkWidget*, gpointer self) { static_cast<GtkComputerWindow*>(self)->realized(); }

void GtkComputerWindow::onMap(GtkWidget*, gpointer self) { static_cast<GtkComputerWindow*>(self)->mapped(); }

// Returning TRUE keeps GTK from destroying the window, which this object still owns. Sheet and
// wizard are hidden instead, and can be shown again.
gboolean GtkComputerWindow::onCloseRequest(GtkWindow*, gpointer data) {
    auto* self = static_cast<GtkComputerWindow*>(data);
    // The tag and the panel are not closed by the user; the logic ends them.
    if (self->keepsFocusAway()) return TRUE;
    // The callback below is called through a copy, so it survives if the owner destroys the window
    // and its events_ from inside. After it, nothing may touch `self`.
    gtk_widget_set_visible(self->window_, FALSE);
    // Last: the owner may destroy this window in its callback.
    if (auto closed = self->events_.closed) closed();
    return TRUE;
}

void GtkComputerWindow::onClicked(GtkButton* button, gpointer data) {
    auto* self = static_cast<GtkComputerWindow*>(data);
    // Name and callback are copied first, because the callback may destroy the button and this
    // object.
    std::string name = gtk_widget_get_name(GTK_WIDGET(button));
    if (auto pressed = self->events_.pressed) pressed(name);
}

void GtkComputerWindow::onToggled(GtkToggleButton* button, gpointer data) {
    auto* self = static_cast<GtkComputerWindow*>(data);
    // Choosing another segment emits the signal twice, for the toggle going off and for the one
    // going on; only the latter is reported.
    if (self->applying_ || !gtk_toggle_button_get_active(button)) return;
    int segment = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "quillstar-segment"));
    // The toggles have no name of their own; the control's name is on the box that holds them.
    std::string name = gtk_widget_get_name(gtk_widget_get_parent(GTK_WIDGET(button)));
    if (auto selected = self->events_.segmentSelected) selected(name, segment);
}

// A press on the background hands the move to the window manager, as a title bar does.
void GtkComputerWindow::onBackgroundPressed(GtkGestureClick* gesture, int, double x, double y, gpointer data) {
    auto* self = static_cast<GtkComputerWindow*>(data);
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(self->window_));
    GdkDevice* device = gtk_gesture_get_device(GTK_GESTURE(gesture));
    if (!surface || !GDK_IS_TOPLEVEL(surface) || !device) return;
    // Presses on controls that take them (buttons, the text) stay theirs: GTK's buttons claim a
    // press only when it is released.
    for (GtkWidget* w = gtk_widget_pick(self->fixed_, x, y, GTK_PICK_DEFAULT); w && w != self->fixed_;
         w = gtk_widget_get_parent(w))
        if (GTK_IS_BUTTON(w) || GTK_IS_TEXT_VIEW(w) || GTK_IS_SCROLLED_WINDOW(w) || GTK_IS_SCROLLBAR(w)) return;
    // The press comes in the container's coordinates, but the move has to start from a point on
    // the surface: first container to window, then window to surface, whose offset covers a drawn
    // shadow.
    double wx = x, wy = y;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_widget_translate_coordinates(self->fixed_, self->window_, x, y, &wx, &wy);
    G_GNUC_END_IGNORE_DEPRECATIONS
    double nx = 0, ny = 0;
    gtk_native_get_surface_transform(GTK_NATIVE(self->window_), &nx, &ny);
    int button = static_cast<int>(gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(gesture)));
    guint32 time = gtk_event_controller_get_current_event_time(GTK_EVENT_CONTROLLER(gesture));
    // Claims the press so that no other gesture acts on it while the window is moving.
    gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
    gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), device, button, wx + nx, wy + ny, time);
    // The window manager takes over the pointer and GTK may never see the release, so the gesture
    // is reset by hand to be ready for the next press.
    gtk_event_controller_reset(GTK_EVENT_CONTROLLER(gesture));
}

// Shapes come in the overlay's bottom-left coordinates; Cairo's y grows downwards.
void GtkComputerWindow::drawShapes(GtkDrawingArea* area, cairo_t* cr, int, int height, gpointer data) {
    auto* control = static_cast<Control*>(data);
    GdkRGBA standard;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_style_context_get_color(gtk_widget_get_style_context(GTK_WIDGET(area)), &standard);
    G_GNUC_END_IGNORE_DEPRECATIONS
    auto setColor = [&](ComputerColor color) {
        // Shapes without a palette shade follow the theme, so they stay readable in light and
        // dark; secondary is the same colour at 55 percent of its opacity.
        if (auto rgba = paletteColor(color)) cairo_set_source_rgba(cr, rgba->r, rgba->g, rgba->b, rgba->a);
        else
            cairo_set_source_rgba(cr, standard.red, standard.green, standard.blue,
                                  standard.alpha * (color == ComputerColor::secondary ? 0.55 : 1));
    };
    const double h = height;
    // In an overlay 100 high, a point at y 30 is drawn at 70.
    auto flip = [h](const BottomLeftPoint& p) { return std::make_pair(p.x, h - p.y); };
    for (const ComputerOverlayShape& shape : control->shapes) {
        cairo_new_path(cr);
        cairo_set_line_width(cr, shape.lineWidth);
        const BottomLeftRect& r = shape.rect;
        switch (shape.kind) {
        // Cairo wants the upper edge, which is the mirrored maxY().
        case ComputerOverlayShape::Kind::rectangle: cairo_rectangle(cr, r.x, h - r.maxY(), r.width, r.height); break;
        case ComputerOverlayShape::Kind::arrow:
            // The points are the corners of one polygon in order, closed after the last. Without
            // points the path is empty and nothing is drawn.
            for (std::size_t i = 0; i < shape.points.size(); ++i) {
                auto [px, py] = flip(shape.points[i]);
                if (i == 0) cairo_move_to(cr, px, py);
                else cairo_line_to(cr, px, py);
            }
            cairo_close_path(cr);
            break;
        case ComputerOverlayShape::Kind::ring:
            cairo_new_sub_path(cr);
            // The shorter side sets the radius, so the ring stays a circle inside its rectangle:
            // 40 by 30 gives 15.
            cairo_arc(cr, r.x + r.width / 2, h - (r.y + r.height / 2), std::min(r.width, r.height) / 2, 0, 2 * M_PI);
            break;
        case ComputerOverlayShape::Kind::crosshair:
            // Each pair of points is a separate line, so four points make two lines that are not
            // joined. A single point left over at the end is skipped.
            for (std::size_t i = 0; i + 1 < shape.points.size(); i += 2) {
                auto [ax, ay] = flip(shape.points[i]);
                auto [bx, by] = flip(shape.points[i + 1]);
                cairo_move_to(cr, ax, ay);
                cairo_line_to(cr, bx, by);
            }
            break;
        }
        // Filled first, so the outline lies on top with its full width. Preserving the path lets
        // the stroke use it again; the stroke then clears it.
        if (shape.fill) {
            setColor(*shape.fill);
            cairo_fill_preserve(cr);
        }
        setColor(shape.stroke);
        cairo_stroke(cr);
    }
}

}  // namespace

// --- Screens and windows -----------------------------------------------------------------------

std::vector<ComputerScreen> GtkComputerWindows::screens() {
    std::vector<ComputerScreen> result;
    GdkDisplay* display = gdk_display_get_default();
    // Without X11 the list is empty, so callers must be ready for no screen at all.
    if (!display || !GDK_IS_X11_DISPLAY(display)) return result;
    GdkMonitor* primary = gdk_x11_display_get_primary_monitor(display);
    // The same height mirrors every monitor, which puts them all in one coordinate system with its
    // origin at the primary monitor's lower left corner.
    double height = primaryHeight(display);
    auto screenOf = [height](GdkMonitor* monitor) {
        GdkRectangle g, area;
        gdk_monitor_get_geometry(monitor, &g);
        gdk_x11_monitor_get_workarea(monitor, &area);
        // GDK counts in application pixels; X, and the rest of the desktop code, in its own.
        double s = gdk_monitor_get_scale_factor(monitor);
        // At scale factor 2, a primary monitor of 1920 by 1080 at the origin becomes 3840 by 2160
        // with y 2160 - 2160 = 0. The work area is converted in the same way.
        return ComputerScreen{toBottomLeft({g.x * s, g.y * s, g.width * s, g.height * s}, height),
                              toBottomLeft({area.x * s, area.y * s, area.width * s, area.height * s}, height)};
    };
    // The primary monitor leads the list; the loop below skips it so that it does not appear
    // twice. If there is none, the monitors come in GDK's order.
    if (primary) result.push_back(screenOf(primary));
    GListModel* monitors = gdk_display_get_monitors(display);
    for (guint i = 0, n = g_list_model_get_n_items(monitors); i < n; ++i) {
        auto* monitor = static_cast<GdkMonitor*>(g_list_model_get_item(monitors, i));
        if (monitor != primary) result.push_back(screenOf(monitor));
        // The list model hands out a new reference with each item, unlike the primary monitor
        // above, which is borrowed.
        g_object_unref(monitor);
    }
    return result;
}

std::unique_ptr<ComputerWindow> GtkComputerWindows::makeWindow(const ComputerWindowLayout& layout,
                                                               ComputerWindowEvents events, ComputerWindow* parent) {
    // The cast gives null for no parent and for a window of another implementation; the sheet is
    // then made without a parent.
    return std::make_unique<GtkComputerWindow>(layout, std::move(events), dynamic_cast<GtkComputerWindow*>(parent));
}

}  // namespace quillstar::gtk
