#include "Platform/Gtk/X11Desktop.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "Support/MainLoop.h"
#include "Support/Task.h"
#include "Support/ThreadCheck.h"

// Last: Xlib's macros (None, Status, Bool...) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>  // the per-connection error hook
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

namespace quillstar::gtk {

namespace {

// ---- Connections ---------------------------------------------------------------------------------

// The first X error on this thread's connections since the last `takeError`. Each connection is
// used by one thread at a time, and its errors are read back on that thread.
thread_local int tlsError = 0;

int keepError(Display*, xError* error, XExtCodes*, int* returnCode) {
    if (!tlsError) tlsError = error->errorCode;
    // Handled here: Xlib neither calls the process-wide handler (GDK's, which may abort) nor
    // reports the request as a success.
    *returnCode = 0;
    return True;
}

// One connection of our own. Its errors go to the calling thread's record instead of the
// process-wide handler.
class XConnection {
public:
    static std::unique_ptr<XConnection> open() {
        Display* display = XOpenDisplay(nullptr);
        if (!display) return nullptr;
        return std::unique_ptr<XConnection>(new XConnection(display));
    }
    ~XConnection() { XCloseDisplay(display_); }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    Display* display() const { return display_; }
    ::Window root() const { return DefaultRootWindow(display_); }
    Atom atom(const char* name) {
        auto it = atoms_.find(name);
        if (it != atoms_.end()) return it->second;
        Atom a = XInternAtom(display_, name, False);
        atoms_.emplace(name, a);
        return a;
    }
    // Waits for every request so far and answers the first error they caused (0: none).
    int takeError() {
        XSync(display_, False);
        return std::exchange(tlsError, 0);
    }

private:
    explicit XConnection(Display* display) : display_(display) {
        XExtCodes* codes = XAddExtension(display_);
        if (codes) XESetError(display_, codes->extension, keepError);
    }
    Display* display_;
    std::map<std::string, Atom> atoms_;
};

// ---- Properties ----------------------------------------------------------------------------------

// Format-32 items of a property (Xlib hands them over as longs, whatever their width).
std::vector<unsigned long> longs(XConnection& x, ::Window window, Atom property, Atom type) {
    std::vector<unsigned long> items;
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x.display(), window, property, 0, 1 << 16, False, type, &actualType, &format, &count,
                           &after, &data) == Success &&
        data && actualType == type && format == 32) {
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        items.assign(values, values + count);
    }
    if (data) XFree(data);
    return items;
}

std::optional<std::string> text(XConnection& x, ::Window window, Atom property, Atom type) {
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::string> out;
    if (XGetWindowProperty(x.display(), window, property, 0, 1 << 16, False, type, &actualType, &format, &count,
                           &after, &data) == Success &&
        data && actualType == type && format == 8)
        out.emplace(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    return out;
}

bool contains(const std::vector<unsigned long>& items, unsigned long value) {
    return std::find(items.begin(), items.end(), value) != items.end();
}

std::optional<std::int32_t> pidOf(XConnection& x, ::Window window) {
    auto pid = longs(x, window, x.atom("_NET_WM_PID"), XA_CARDINAL);
    if (pid.empty() || pid[0] == 0 || pid[0] > 0x7fffffffUL) return std::nullopt;
    return static_cast<std::int32_t>(pid[0]);
}

std::string titleOf(XConnection& x, ::Window window) {
    if (auto name = text(x, window, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"))) return *name;
    return text(x, window, XA_WM_NAME, XA_STRING).value_or("");
}

// Front to back.
std::vector<::Window> clientsFrontToBack(XConnection& x) {
    auto list = longs(x, x.root(), x.atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
    return {list.rbegin(), list.rend()};
}

struct Margins {
    long left = 0, right = 0, top = 0, bottom = 0;
};

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;  // the X window in root coordinates
    bool viewable = false;
    int depth = 0;
    Visual* visual = nullptr;
};

std::optional<Geometry> geometryOf(XConnection& x, ::Window window) {
    XWindowAttributes attributes;
    Geometry g;
    ::Window child = 0;
    bool ok = XGetWindowAttributes(x.display(), window, &attributes) &&
              XTranslateCoordinates(x.display(), window, x.root(), 0, 0, &g.x, &g.y, &child);
    if (x.takeError() || !ok) return std::nullopt;
    g.width = attributes.width;
    g.height = attributes.height;
    g.viewable = attributes.map_state == IsViewable;
    g.depth = attributes.depth;
    g.visual = attributes.visual;
    return g;
}

}  // namespace

// ---- Shared state --------------------------------------------------------------------------------

struct X11Desktop::Shared {
    // Main thread: the connection of the synchronous reads.
    std::unique_ptr<XConnection> main;
    bool mainTried = false;

    // Any thread: content margins that accessibility geometry measured, by window.
    std::mutex mutex;
    std::map<std::uint32_t, Margins> measured;

    // The margin GTK's shadow leaves around a window's content, or one measured before.
    Margins marginsOf(XConnection& x, ::Window window) {
        {
            std::lock_guard lock(mutex);
            if (auto it = measured.find(static_cast<std::uint32_t>(window)); it != measured.end()) return it->second;
        }
        auto extents = longs(x, window, x.atom("_GTK_FRAME_EXTENTS"), XA_CARDINAL);
        if (extents.size() != 4) return {};
        return {static_cast<long>(extents[0]), static_cast<long>(extents[1]), static_cast<long>(extents[2]),
                static_cast<long>(extents[3])};
    }

    XConnection* mainConnection() {
        QUILLSTAR_ASSERT_MAIN_THREAD();
        if (!main && !mainTried) {
            mainTried = true;
            main = XConnection::open();
        }
        return main.get();
    }
};

namespace {

std::optional<DesktopWindowRow> rowOf(XConnection& x, X11Desktop::Shared& shared, ::Window window) {
    auto types = longs(x, window, x.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM);
    if (contains(types, x.atom("_NET_WM_WINDOW_TYPE_DESKTOP"))) return std::nullopt;
    auto geometry = geometryOf(x, window);
    if (!geometry) return std::nullopt;  // gone meanwhile
    auto states = longs(x, window, x.atom("_NET_WM_STATE"), XA_ATOM);

    DesktopWindowRow row;
    row.windowId = static_cast<std::uint32_t>(window);
    // A window that names no process gets 0: no process's window, yet still a row in its place.
    row.pid = pidOf(x, window).value_or(0);
    if (contains(types, x.atom("_NET_WM_WINDOW_TYPE_DOCK"))) row.layer = 20;
    else if (contains(states, x.atom("_NET_WM_STATE_ABOVE")) || contains(types, x.atom("_NET_WM_WINDOW_TYPE_UTILITY")))
        row.layer = 3;
    else row.layer = 0;
    Margins m = shared.marginsOf(x, window);
    row.bounds = DesktopRect{static_cast<double>(geometry->x + m.left), static_cast<double>(geometry->y + m.top),
                             static_cast<double>(geometry->width - m.left - m.right),
                             static_cast<double>(geometry->height - m.top - m.bottom)};
    auto opacity = longs(x, window, x.atom("_NET_WM_WINDOW_OPACITY"), XA_CARDINAL);
    row.alpha = opacity.empty() ? 1.0 : static_cast<double>(opacity[0] & 0xffffffffUL) / 0xffffffffUL;
    row.onScreen = geometry->viewable && !contains(states, x.atom("_NET_WM_STATE_HIDDEN"));
    return row;
}

std::vector<DesktopWindowRow> readRows(XConnection& x, X11Desktop::Shared& shared, bool onScreenOnly) {
    std::vector<DesktopWindowRow> rows;
    for (::Window window : clientsFrontToBack(x)) {
        auto row = rowOf(x, shared, window);
        if (row && (!onScreenOnly || *row->onScreen)) rows.push_back(std::move(*row));
    }
    x.takeError();
    return rows;
}

// ---- Images --------------------------------------------------------------------------------------

int shiftOf(unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

// An XImage of a TrueColor window as RGBA; 32-bit windows keep their (premultiplied) alpha. An
// image read from a pixmap carries no colour masks: the window's visual has them.
Bitmap bitmapOf(XImage* image, int depth, const Visual* visual) {
    const bool alpha = depth == 32;
    Bitmap out(image->width, image->height, alpha);
    if (out.empty()) return out;
    unsigned long red = image->red_mask, green = image->green_mask, blue = image->blue_mask;
    if (!red || !green || !blue) {
        red = visual ? visual->red_mask : 0xff0000UL;
        green = visual ? visual->green_mask : 0xff00UL;
        blue = visual ? visual->blue_mask : 0xffUL;
    }
    const int rs = shiftOf(red), gs = shiftOf(green), bs = shiftOf(blue);
    const unsigned long alphaMask = alpha ? ~(red | green | blue) & 0xffffffffUL : 0;
    const int as = shiftOf(alphaMask);
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x) {
            unsigned long p = XGetPixel(image, x, y);
            out.setPixel(x, y,
                         {static_cast<std::uint8_t>((p & red) >> rs), static_cast<std::uint8_t>((p & green) >> gs),
                          static_cast<std::uint8_t>((p & blue) >> bs),
                          static_cast<std::uint8_t>(alpha ? (p & alphaMask) >> as : 255)});
        }
    return out;
}

template <typename T = Bitmap>
ScreenAnswer<T> failed(std::int32_t code, std::string message) {
    return {std::nullopt, DesktopScreenError{code, std::move(message)}};
}

// Once per process, while nothing composites: every top-level window keeps its content in a
// pixmap of its own, so a covered window can still be read. The redirect lasts as long as the
// connection that made it, so that connection stays open for the life of the process.
void redirectOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto holder = XConnection::open();
        if (!holder) return;
        int event = 0, error = 0;
        if (!XCompositeQueryExtension(holder->display(), &event, &error)) return;
        std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(holder->display()));
        if (XGetSelectionOwner(holder->display(), holder->atom(selection.c_str())) != 0) return;  // one composites
        XCompositeRedirectSubwindows(holder->display(), holder->root(), CompositeRedirectAutomatic);
        if (holder->takeError()) return;
        holder.release();  // deliberately kept: closing it would end the redirect
    });
}

// The window's content (its bounds, shadow cut off), read from its own composite pixmap when
// `composited`, else straight from the window.
ScreenAnswer<Bitmap> readWindow(XConnection& x, X11Desktop::Shared& shared, ::Window window, bool composited) {
    auto geometry = geometryOf(x, window);
    if (!geometry) return failed(BadWindow, "the window is gone");
    Margins m = shared.marginsOf(x, window);
    int left = static_cast<int>(m.left), top = static_cast<int>(m.top);
    int width = geometry->width - static_cast<int>(m.left + m.right);
    int height = geometry->height - static_cast<int>(m.top + m.bottom);
    if (width <= 0 || height <= 0) return failed(BadMatch, "the window has no content");

    Drawable source = window;
    Pixmap pixmap = 0;
    int depth = geometry->depth;
    const Visual* visual = geometry->visual;
    if (composited) {
        if (!geometry->viewable) return failed(BadMatch, "the window is not on screen");
        pixmap = XCompositeNameWindowPixmap(x.display(), window);
        if (x.takeError()) {
            // Not redirected itself: its top-level ancestor (the manager's frame) is.
            ::Window current = window, rootOut = 0, parent = 0, *children = nullptr;
            unsigned int count = 0;
            while (XQueryTree(x.display(), current, &rootOut, &parent, &children, &count)) {
                if (children) XFree(children);
                if (parent == rootOut || parent == 0) break;
                current = parent;
            }
            ::Window child = 0;
            int dx = 0, dy = 0;
            XTranslateCoordinates(x.display(), window, current, 0, 0, &dx, &dy, &child);
            XWindowAttributes frame;
            XGetWindowAttributes(x.display(), current, &frame);
            pixmap = XCompositeNameWindowPixmap(x.display(), current);
            if (int code = x.takeError()) return failed(code, "the window's pixmap cannot be named");
            left += dx;
            top += dy;
            depth = frame.depth;
            visual = frame.visual;
        }
        source = pixmap;
    }
    XImage* image = XGetImage(x.display(), source, left, top, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    int code = x.takeError();
    if (pixmap) XFreePixmap(x.display(), pixmap);
    if (!image) return failed(code ? code : BadMatch, "the window's image cannot be read");
    Bitmap bitmap = bitmapOf(image, depth, visual);
    XDestroyImage(image);
    return {std::move(bitmap), std::nullopt};
}

// Runs `work` on a worker with a connection of its own and answers `done` on the main thread:
// with the result, or after the time limit with a time-out (a later result is dropped).
template <typename T>
void answerFromWorker(std::shared_ptr<X11Desktop::Shared> shared,
                      std::function<ScreenAnswer<T>(XConnection&, X11Desktop::Shared&)> work,
                      std::function<void(ScreenAnswer<T>)> done) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    // Main thread only: the waiting completion. The time limit's timer holds it; the worker
    // reaches it only through a weak reference, so nothing of it is released off the main thread.
    struct Waiting {
        std::function<void(ScreenAnswer<T>)> done;
        TimerHandle limit;
    };
    auto waiting = std::make_shared<Waiting>();
    waiting->done = std::move(done);
    waiting->limit = MainLoop::main().schedule(X11Desktop::kWorkerTimeLimit, [waiting] {
        if (auto d = std::exchange(waiting->done, nullptr))
            d(failed<T>(DesktopScreenError::kTimedOut, "the window system did not answer in time"));
    });
    std::weak_ptr<Waiting> weak = waiting;
    // A manual loop waits for the worker instead of jumping to the time limit.
    auto external = std::make_shared<ExternalWork>(MainLoop::main());
    runOnWorker([shared = std::move(shared), work = std::move(work), weak, external] {
        ScreenAnswer<T> answer;
        if (auto x = XConnection::open()) answer = work(*x, *shared);
        else answer = failed<T>(DesktopScreenError::kNoDisplay, "no X display");
        external->finish([weak, answer = std::move(answer)]() mutable {
            auto w = weak.lock();
            if (!w) return;
            auto d = std::exchange(w->done, nullptr);
            w->limit.cancel();  // may free `w`'s owner; `w` itself is still held here
            if (d) d(std::move(answer));
        });
    });
}

}  // namespace

// ---- X11Desktop ----------------------------------------------------------------------------------

X11Desktop::X11Desktop() : shared_(std::make_shared<Shared>()) {}

X11Desktop::~X11Desktop() = default;

std::optional<std::vector<DesktopWindowRow>> X11Desktop::windowList(bool onScreenOnly) {
    XConnection* x = shared_->mainConnection();
    if (!x) return std::nullopt;
    return readRows(*x, *shared_, onScreenOnly);
}

std::optional<std::int32_t> X11Desktop::frontmostPid() {
    auto active = activeWindow();
    XConnection* x = shared_->mainConnection();
    if (!active || !x) return std::nullopt;
    auto pid = pidOf(*x, *active);
    x->takeError();
    return pid;
}

std::optional<std::uint32_t> X11Desktop::activeWindow() {
    XConnection* x = shared_->mainConnection();
    if (!x) return std::nullopt;
    auto active = longs(*x, x->root(), x->atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
    x->takeError();
    if (active.empty() || active[0] == 0) return std::nullopt;
    return static_cast<std::uint32_t>(active[0]);
}

std::optional<DesktopPoint> X11Desktop::pointerLocation() {
    XConnection* x = shared_->mainConnection();
    if (!x) return std::nullopt;
    ::Window rootOut = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned int mask = 0;
    bool ok = XQueryPointer(x->display(), x->root(), &rootOut, &child, &rootX, &rootY, &winX, &winY, &mask);
    if (x->takeError() || !ok) return std::nullopt;
    return DesktopPoint{static_cast<double>(rootX), static_cast<double>(rootY)};
}

bool X11Desktop::activateWindow(std::uint32_t windowId) {
    XConnection* x = shared_->mainConnection();
    if (!x || windowId == 0) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = windowId;
    event.xclient.message_type = x->atom("_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // source indication: a pager, which managers always obey
    event.xclient.data.l[1] = CurrentTime;
    event.xclient.data.l[2] = 0;
    XSendEvent(x->display(), x->root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    return x->takeError() == 0;
}

bool X11Desktop::raiseWindow(std::uint32_t windowId) {
    XConnection* x = shared_->mainConnection();
    if (!x || windowId == 0) return false;
    // Read afresh: another window manager may have taken over since.
    if (contains(longs(*x, x->root(), x->atom("_NET_SUPPORTED"), XA_ATOM), x->atom("_NET_RESTACK_WINDOW"))) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = windowId;
        event.xclient.message_type = x->atom("_NET_RESTACK_WINDOW");
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;  // source indication: a pager
        event.xclient.data.l[1] = 0;  // no sibling: above every other window
        event.xclient.data.l[2] = Above;
        XSendEvent(x->display(), x->root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
        XRaiseWindow(x->display(), windowId);
    }
    return x->takeError() == 0;
}

void X11Desktop::shareableWindows(std::function<void(ScreenAnswer<std::vector<DesktopWindowRow>>)> done) {
    answerFromWorker<std::vector<DesktopWindowRow>>(
        shared_,
        [](XConnection& x, Shared& shared) -> ScreenAnswer<std::vector<DesktopWindowRow>> {
            return {readRows(x, shared, false), std::nullopt};
        },
        std::move(done));
}

void X11Desktop::captureWindow(std::uint32_t windowId, int width, int height,
                               std::function<void(ScreenAnswer<Bitmap>)> done) {
    answerFromWorker<Bitmap>(
        shared_,
        [windowId, width, height](XConnection& x, Shared& shared) -> ScreenAnswer<Bitmap> {
            if (width <= 0 || height <= 0 || width > Bitmap::kMaxDimension || height > Bitmap::kMaxDimension)
                return failed(BadValue, "the size asked for is not an image size");
            redirectOnce();
            int event = 0, error = 0;
            bool composite = XCompositeQueryExtension(x.display(), &event, &error);
            auto answer = readWindow(x, shared, windowId, composite);
            if (answer.value) answer.value = answer.value->scaled(width, height);
            return answer;
        },
        std::move(done));
}

void X11Desktop::captureWindowServerImage(std::uint32_t windowId, std::function<void(ScreenAnswer<Bitmap>)> done) {
    answerFromWorker<Bitmap>(
        shared_,
        [windowId](XConnection& x, Shared& shared) -> ScreenAnswer<Bitmap> {
            return readWindow(x, shared, windowId, false);
        },
        std::move(done));
}

// ---- Geometry for accessibility --------------------------------------------------------------------

std::optional<X11WindowPlacement> X11Desktop::matchToplevel(std::int32_t pid, const std::string& title,
                                                            double width, double height) {
    XConnection* x = shared_->mainConnection();
    if (!x || pid <= 0 || !(width > 0) || !(height > 0)) return std::nullopt;
    // A margin wider than this is no decoration.
    constexpr long kMaxMargin = 100;
    const long w = std::lround(width), h = std::lround(height);
    struct Candidate {
        ::Window window;
        Margins margins;
        Geometry geometry;
        long margin;  // all four sides together: the tighter fit wins
    };
    std::optional<Candidate> titled, untitled;
    int untitledCount = 0;
    for (::Window window : clientsFrontToBack(*x)) {
        if (pidOf(*x, window) != pid) continue;
        auto geometry = geometryOf(*x, window);
        if (!geometry) continue;
        Margins m;
        auto extents = longs(*x, window, x->atom("_GTK_FRAME_EXTENTS"), XA_CARDINAL);
        if (extents.size() == 4) {
            m = {static_cast<long>(extents[0]), static_cast<long>(extents[1]), static_cast<long>(extents[2]),
                 static_cast<long>(extents[3])};
            if (std::labs(geometry->width - m.left - m.right - w) > 1 ||
                std::labs(geometry->height - m.top - m.bottom - h) > 1)
                continue;
        } else {
            // GTK's resize border when nothing composites: the same on every side.
            long dx = geometry->width - w, dy = geometry->height - h;
            if (dx < 0 || dy < 0 || dx > 2 * kMaxMargin || dy > 2 * kMaxMargin) continue;
            m = {dx / 2, dx - dx / 2, dy / 2, dy - dy / 2};
        }
        Candidate c{window, m, *geometry, m.left + m.right + m.top + m.bottom};
        // Front to back: the first of equals wins.
        auto& slot = title.empty() || titleOf(*x, window) == title ? titled : untitled;
        if (&slot == &untitled) ++untitledCount;
        if (!slot || c.margin < slot->margin) slot = c;
    }
    x->takeError();
    // A window whose title differs counts only when it is the process's one fitting window.
    std::optional<Candidate> best = titled ? titled : (untitledCount == 1 ? untitled : std::nullopt);
    if (!best) return std::nullopt;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->measured[static_cast<std::uint32_t>(best->window)] = best->margins;
    }
    return X11WindowPlacement{static_cast<std::uint32_t>(best->window),
                              static_cast<double>(best->geometry.x + best->margins.left),
                              static_cast<double>(best->geometry.y + best->margins.top),
                              static_cast<double>(best->margins.left), static_cast<double>(best->margins.top)};
}

std::optional<X11WindowPlacement> X11Desktop::locate(std::uint32_t windowId, double marginLeft, double marginTop) {
    XConnection* x = shared_->mainConnection();
    if (!x) return std::nullopt;
    auto geometry = geometryOf(*x, windowId);
    if (!geometry) return std::nullopt;
    return X11WindowPlacement{windowId, geometry->x + marginLeft, geometry->y + marginTop, marginLeft, marginTop};
}

std::optional<bool> X11Desktop::isMinimized(std::uint32_t windowId) {
    XConnection* x = shared_->mainConnection();
    if (!x || !geometryOf(*x, windowId)) return std::nullopt;
    auto states = longs(*x, windowId, x->atom("_NET_WM_STATE"), XA_ATOM);
    auto wmState = longs(*x, windowId, x->atom("WM_STATE"), x->atom("WM_STATE"));
    x->takeError();
    return contains(states, x->atom("_NET_WM_STATE_HIDDEN")) || (!wmState.empty() && wmState[0] == IconicState);
}

std::vector<std::uint32_t> X11Desktop::stacking() {
    XConnection* x = shared_->mainConnection();
    if (!x) return {};
    std::vector<std::uint32_t> ids;
    for (::Window window : clientsFrontToBack(*x)) ids.push_back(static_cast<std::uint32_t>(window));
    return ids;
}

}  // namespace quillstar::gtk
