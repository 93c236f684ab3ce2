/*
 * Draws a fixed test picture once into an off-screen pixmap and makes that pixmap the background
 * of a new top-level window, so the constructor does all the drawing and no event loop is needed
 * afterwards. The display connection and the window id are the only state kept. Both stay at their
 * defaults when no display opens, and the destructor goes by them to decide what there is to
 * release.
 */
#include "Desktop/PictureWindow.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quillstar::test {

PictureWindow::PictureWindow(int x, int y, int width, int height) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    display_ = display;
    ::Window root = DefaultRootWindow(display);
    auto w = static_cast<unsigned>(width), h = static_cast<unsigned>(height);

    // Edges and text in both halves, so an image read from the wrong place, or with a part
    // missing, differs from the window by many pixels.
    auto depth = static_cast<unsigned>(DefaultDepth(display, DefaultScreen(display)));
    // A background pixmap must have its window's depth. The window below copies the root's depth,
    // so the picture is made with that depth too.
    Pixmap picture = XCreatePixmap(display, root, w, h, depth);
    GC gc = XCreateGC(display, picture, 0, nullptr);
    XSetForeground(display, gc, 0x4080c0);
    XFillRectangle(display, picture, gc, 0, 0, w, h);
    XSetForeground(display, gc, 0x000000);
    XDrawRectangle(display, picture, gc, 4, 4, w - 9, h - 9);
    const unsigned long colours[] = {0xffffff, 0x20c040, 0xe0a000, 0x000000, 0xc03080};
    // A bar is at most 15 pixels wide, so the + 40 keeps it inside: at width 400 the last is i =
    // 9, covering x 353 to 363.
    for (int i = 0; i * 37 + 40 < width; ++i) {
        XSetForeground(display, gc, colours[i % 5]);
        XFillRectangle(display, picture, gc, 20 + i * 37, 50 + (i % 3) * 9, static_cast<unsigned>(9 + i % 7),
                       static_cast<unsigned>(30 + (i * 13) % 40));
    }
    if (XFontStruct* font = XLoadQueryFont(display, "fixed")) {
        XSetFont(display, gc, font->fid);
        XSetForeground(display, gc, 0x000000);
        for (int line = 0; line * 60 + 30 < height; ++line)
            XDrawString(display, picture, gc, 12 + (line % 2) * width / 2, 24 + line * 60, "Read through the frame",
                        22);
        XFreeFont(display, font);
    }
    XFreeGC(display, gc);

    XSetWindowAttributes attributes{};
    attributes.background_pixmap = picture;
    window_ = XCreateWindow(display, root, x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent, CWBackPixmap,
                            &attributes);
    XFreePixmap(display, picture);  // the window keeps it
    XSizeHints hints{};
    // Marks place and size as the user's own choice, which window managers tend to honour where
    // they would otherwise place the window themselves.
    hints.flags = USPosition | USSize;
    hints.x = x;
    hints.y = y;
    hints.width = width;
    hints.height = height;
    XSetWMNormalHints(display, window_, &hints);
    XStoreName(display, window_, "Picture window");
    XMapWindow(display, window_);
    XSync(display, False);
}

PictureWindow::~PictureWindow() {
    auto* display = static_cast<Display*>(display_);
    if (!display) return;
    if (window_) XDestroyWindow(display, window_);
    XCloseDisplay(display);
}

}  // namespace quillstar::test
