/*
 * Creates a single-colour window on its own X connection, raises it as it is mapped and holds it
 * until destruction, leaving window_ at 0 when no display opens.
 */
#include "Desktop/CoverWindow.h"

#include <X11/Xlib.h>

namespace quillstar::test {

CoverWindow::CoverWindow(int x, int y, int width, int height, std::uint32_t rgb) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    display_ = display;
    XSetWindowAttributes attributes{};
    // Has to be set before mapping: the server then maps the window directly instead of passing
    // the request to the window manager.
    attributes.override_redirect = True;
    attributes.background_pixel = rgb;
    window_ = XCreateWindow(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display, window_);
    XSync(display, False);
}

CoverWindow::~CoverWindow() {
    auto* display = static_cast<Display*>(display_);
    if (!display) return;
    if (window_) XDestroyWindow(display, window_);
    XCloseDisplay(display);
}

}  // namespace quillstar::test
