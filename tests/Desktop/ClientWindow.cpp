/*
 * Opens an X connection of its own, creates a top-level window on it and sets the requested
 * window-manager properties, maps the window last, and on destruction takes down the window and
 * then the connection. The properties come before the map because a window manager reads them when
 * it takes the window over. If no display can be opened the constructor returns early, both
 * members stay zero and id() gives 0.
 */
#include "Desktop/ClientWindow.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quillstar::test {

ClientWindow::ClientWindow(const Options& options) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    display_ = display;
    ::Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), options.x, options.y,
                                          static_cast<unsigned>(options.width), static_cast<unsigned>(options.height),
                                          0, 0, 0x808080);
    window_ = window;
    auto atom = [&](const std::string& name) { return XInternAtom(display, name.c_str(), False); };
    // Xlib takes format 32 data as an array of C longs, 8 bytes each on 64-bit Linux, so the value
    // travels as unsigned long; the address of a 32-bit integer here would be read past its end.
    auto cardinal = [&](const char* name, unsigned long value) {
        XChangeProperty(display, window, atom(name), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&value), 1);
    };
    XStoreName(display, window, options.title.c_str());
    // Placed where asked, as a program that chose its position would be.
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = options.x;
    hints.y = options.y;
    hints.width = options.width;
    hints.height = options.height;
    XSetWMNormalHints(display, window, &hints);
    if (options.pid) cardinal("_NET_WM_PID", static_cast<unsigned long>(*options.pid));
    if (options.opacity) cardinal("_NET_WM_WINDOW_OPACITY", *options.opacity);
    if (!options.type.empty()) {
        Atom type = atom("_NET_WM_WINDOW_TYPE_" + options.type);
        XChangeProperty(display, window, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&type), 1);
    }
    // A client may write _NET_WM_STATE itself while the window is unmapped; once it is mapped, the
    // state is changed by a message to the root window.
    if (options.above) {
        Atom above = atom("_NET_WM_STATE_ABOVE");
        XChangeProperty(display, window, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&above), 1);
    }
    if (!options.applicationId.empty())
        XChangeProperty(display, window, atom("_GTK_APPLICATION_ID"), atom("UTF8_STRING"), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(options.applicationId.data()),
                        static_cast<int>(options.applicationId.size()));
    XMapWindow(display, window);
    // Returns once the server has handled the requests; a window manager may still be framing the
    // window, so a caller that needs it listed has to wait for that.
    XSync(display, False);
}

ClientWindow::~ClientWindow() {
    auto* display = static_cast<Display*>(display_);
    if (!display) return;
    if (window_) XDestroyWindow(display, window_);
    XCloseDisplay(display);
}

}  // namespace quillstar::test
