/*
 * Does two separate jobs on GTK windows through Xlib: centres a window on its monitor after its
 * first map, and tells the window manager not to offer minimizing. For the first, the map handler
 * starts a timer that polls for the manager's frame size, then moves the window once and ends. For
 * the second, the realize handler rewrites the functions field of the Motif hints. Both need the X
 * window behind the GdkSurface, and do nothing on a surface of another backend.
 */
#include "Platform/Gtk/X11WindowPlacement.h"

#include <gtk/gtk.h>

#include <gdk/x11/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quillstar::gtk {

namespace {

// The window manager frames a window shortly after its map and then publishes the frame's
// size; without a window manager it never does, so the wait is bounded (about 1 s).
constexpr guint kPollMilliseconds = 10;
constexpr int kMaxPolls = 100;

// The fields stand in the order of the property's four values, which readExtents relies on when it
// fills them by position. Left unknown, the zeros drop out of the position arithmetic.
struct Extents {
    long left = 0, right = 0, top = 0, bottom = 0;
    bool known = false;
};

Extents readExtents(Display* display, ::Window window, const char* name) {
    Extents extents;
    // True asks for an existing atom only: a name that no client has interned cannot be a property
    // of the window.
    Atom property = XInternAtom(display, name, True);
    if (property == None) return extents;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Success is also returned for a missing property or one of another type, so type, format and
    // count are checked before the values are read.
    if (XGetWindowProperty(display, window, property, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        type == XA_CARDINAL && format == 32 && count == 4) {
        // Format 32 comes as longs, whatever their width.
        const long* v = reinterpret_cast<const long*>(data);
        extents = {v[0], v[1], v[2], v[3], true};
    }
    // Xlib may allocate a buffer even when the checks above fail, so it is freed outside them.
    if (data) XFree(data);
    return extents;
}

// Belongs to the timer: onFirstMap allocates it, and pollForFrame frees it on the call that ends
// the timer.
struct PendingPlacement {
    GtkWindow* window;  // referenced until the placement ends
    int polls = 0;
};

void moveToMonitorCentre(GtkWindow* window) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (!surface || !GDK_IS_X11_SURFACE(surface)) return;
    GdkDisplay* gdkDisplay = gdk_surface_get_display(surface);
    GdkMonitor* monitor = gdk_display_get_monitor_at_surface(gdkDisplay, surface);
    if (!monitor) return;
    Display* display = gdk_x11_display_get_xdisplay(gdkDisplay);
    ::Window xid = gdk_x11_surface_get_xid(surface);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, xid, &attributes)) return;

    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    // GDK gives the monitor in application pixels, Xlib the window in device pixels: at scale 2 an
    // area 1920 wide counts as 3840.
    const long scale = gdk_surface_get_scale_factor(surface);
    // What the user sees: the window plus the manager's frame, less GTK's own drawn shadow.
    Extents frame = readExtents(display, xid, "_NET_FRAME_EXTENTS");
    Extents shadow = readExtents(display, xid, "_GTK_FRAME_EXTENTS");
    long outerWidth = attributes.width + frame.left + frame.right;
    long outerHeight = attributes.height + frame.top + frame.bottom;
    long visibleWidth = outerWidth - shadow.left - shadow.right;
    long visibleHeight = outerHeight - shadow.top - shadow.bottom;
    // The visible part is centred, then the shadow's offset is taken off to get the outer corner.
    // A window of 800 with frame sides of 1 and no shadow on a 1920 monitor at 0 gives (1920 -
    // 802) / 2 = 559. A window of 852 with a shadow of 26 on both sides and no frame shows 800, so
    // 560 - 26 = 534.
    long outerX = area.x * scale + (area.width * scale - visibleWidth) / 2 - shadow.left;
    long outerY = area.y * scale + (area.height * scale - visibleHeight) / 2 - shadow.top;

    // The manager reads a requested position by the window's gravity: the frame's corner,
    // or with static gravity the window's own corner.
    XSizeHints hints{};
    long supplied = 0;
    bool staticGravity = XGetWMNormalHints(display, xid, &hints, &supplied) && (hints.flags & PWinGravity) &&
                         hints.win_gravity == StaticGravity;
    // With the 1 pixel frame above, static gravity asks for 560 and other gravities for 559; both
    // put the window in the same place.
    long x = staticGravity ? outerX + frame.left : outerX;
    long y = staticGravity ? outerY + frame.top : outerY;
    XMoveWindow(display, xid, static_cast<int>(x), static_cast<int>(y));
    XFlush(display);
}

gboolean pollForFrame(gpointer data) {
    auto* pending = static_cast<PendingPlacement*>(data);
    GtkWidget* widget = GTK_WIDGET(pending->window);
    // Stays true if the window was unmapped during the wait: the timer then ends without a move,
    // and a later map does not start another, since the handler is gone.
    bool done = true;
    if (gtk_widget_get_mapped(widget)) {
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
        bool framed = surface && GDK_IS_X11_SURFACE(surface) &&
                      readExtents(gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface)),
                                  gdk_x11_surface_get_xid(surface), "_NET_FRAME_EXTENTS")
                          .known;
        // On the 100th poll without a frame the window is moved anyway, with frame extents of
        // zero.
        if (framed || ++pending->polls >= kMaxPolls) moveToMonitorCentre(pending->window);
        else done = false;
    }
    if (!done) return G_SOURCE_CONTINUE;
    // Last use of the window, as this may drop its final reference.
    g_object_unref(pending->window);
    delete pending;
    return G_SOURCE_REMOVE;
}

void onFirstMap(GtkWidget* widget, gpointer) {
    // Comes before the checks, so a transient or non-X11 window also uses up its one chance. It
    // removes every matching handler, so connecting twice still starts a single timer.
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(onFirstMap), nullptr);
    if (gtk_window_get_transient_for(GTK_WINDOW(widget))) return;
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
    if (!surface || !GDK_IS_X11_SURFACE(surface)) return;
    // The reference keeps the pointer valid for the timer even if the window is destroyed while it
    // waits.
    auto* pending = new PendingPlacement{GTK_WINDOW(g_object_ref(widget))};
    g_timeout_add(kPollMilliseconds, pollForFrame, pending);
}

// The Motif window manager hints (_MOTIF_WM_HINTS), five longs.
struct MotifHints {
    // Says which of the other fields count; a field whose bit is not set is ignored by the
    // manager.
    unsigned long flags = 0;
    unsigned long functions = 0;
    unsigned long decorations = 0;
    long inputMode = 0;
    unsigned long status = 0;
};
constexpr unsigned long kMotifHintsFunctions = 1UL << 0;
// Bit 3, left out of this list, is minimize. Bit 0 would mean all functions except those listed,
// so it must stay clear.
constexpr unsigned long kMotifFunctionResize = 1UL << 1;
constexpr unsigned long kMotifFunctionMove = 1UL << 2;
constexpr unsigned long kMotifFunctionMaximize = 1UL << 4;
constexpr unsigned long kMotifFunctionClose = 1UL << 5;

void setFunctionsWithoutMinimize(GtkWidget* widget, gpointer) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
    if (!surface || !GDK_IS_X11_SURFACE(surface)) return;
    Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
    ::Window xid = gdk_x11_surface_get_xid(surface);
    // False creates the atom if needed, as the property is written below in either case.
    Atom property = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    // GDK keeps its decoration hints in the same property and merges what it finds there:
    // keep its fields, replace only the functions.
    MotifHints hints;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The property's type is its own atom. If nothing usable is found the hints stay zero, and as
    // the decorations bit is then clear, the zero decorations do not ask for a bare window.
    if (XGetWindowProperty(display, xid, property, 0, 5, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) == Success &&
        type == property && format == 32 && count == 5) {
        const long* v = reinterpret_cast<const long*>(data);
        hints = {static_cast<unsigned long>(v[0]), static_cast<unsigned long>(v[1]),
                 static_cast<unsigned long>(v[2]), v[3], static_cast<unsigned long>(v[4])};
    }
    if (data) XFree(data);
    hints.flags |= kMotifHintsFunctions;
    // Assigned, not merged, so that a minimize bit already there is lost: 2 + 4 + 16 + 32 = 54.
    hints.functions = kMotifFunctionResize | kMotifFunctionMove | kMotifFunctionMaximize | kMotifFunctionClose;
    // Xlib takes format 32 data as an array of long, even where long has 64 bits.
    long values[5] = {static_cast<long>(hints.flags), static_cast<long>(hints.functions),
                      static_cast<long>(hints.decorations), hints.inputMode, static_cast<long>(hints.status)};
    XChangeProperty(display, xid, property, property, 32, PropModeReplace, reinterpret_cast<unsigned char*>(values), 5);
    XFlush(display);
}

}  // namespace

void disallowMinimizing(GtkWindow* window) {
    // A window already realized has had its signal, so the hints are written at once.
    if (gtk_widget_get_realized(GTK_WIDGET(window))) setFunctionsWithoutMinimize(GTK_WIDGET(window), nullptr);
    // Stays connected, unlike the map handler: realizing again makes a new X window without the
    // property. Running after the other handlers, it finds the surface in place.
    g_signal_connect_after(window, "realize", G_CALLBACK(setFunctionsWithoutMinimize), nullptr);
}

// To be called before the window is shown; on one already mapped it takes effect at the next map.
void centerOnMonitorAfterFirstMap(GtkWindow* window) {
    g_signal_connect(window, "map", G_CALLBACK(onFirstMap), nullptr);
}

}  // namespace quillstar::gtk
