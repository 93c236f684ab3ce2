/*
 * Turns raw XInput button presses into GlobalMouseEvent callbacks. The first install opens an X
 * connection and hangs its file descriptor on the GLib context; when that becomes readable, read
 * drains the queue, builds an event per press and then notifies the callbacks. One Shared object
 * carries the connection, the source and the callback list. The monitor owns it, while the source
 * and the returned Connections hold it weakly, so a Connection may outlive the monitor. Removing
 * the last callback closes the connection, and a later install opens a new one.
 */
#include "Platform/Gtk/X11GlobalMouseMonitor.h"

#include <glib-unix.h>
#include <glib.h>

#include <cstring>
#include <string>
#include <vector>

#include "Platform/OwnInputLedger.h"
#include "Support/Logger.h"
#include "Support/MainLoop.h"
#include "Support/ThreadCheck.h"

// Last: Xlib's macros (None, Status, Bool...) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xlibint.h>  // the per-connection error hook
#include <X11/extensions/XInput2.h>

namespace quillstar::gtk {

namespace {

constexpr const char* kXTestPointerName = "Virtual core XTEST pointer";

const Logger& log() {
    static const Logger l("cn.ostrovan.app", "MouseMonitor");
    return l;
}

// Errors of our requests are ours to judge; they never reach the process-wide handler (GDK's).
int ignoreError(Display*, xError*, XExtCodes*, int* returnCode) {
    *returnCode = 0;
    // True stops Xlib from passing the error on; the zero return code is what the failed call sees
    // as the result of waiting for its reply.
    return True;
}

// 4 to 7 are the wheel's steps (up, down, left, right), not presses.
bool isPress(int button) { return (button >= 1 && button <= 3) || button >= 8; }

}  // namespace

struct X11GlobalMouseMonitor::Shared {
    // No reference is taken, so the caller's context has to live as long as the monitor uses it.
    GMainContext* context = nullptr;
    CallbackList<const GlobalMouseEvent&> callbacks;
    // Null while closed: install and isListening read the open or closed state from it.
    Display* display = nullptr;
    GSource* source = nullptr;
    int xinputOpcode = 0;
    int xtestPointer = -1;  // device id; -1 when the server has none

    ~Shared() { close(); }

    bool open() {
        display = XOpenDisplay(nullptr);
        if (!display) {
            log().info("没有可用的 X 显示，无法监视桌面点击");
            return false;
        }
        // The hook sits in an extension slot private to this connection, and is set before the
        // first XInput request so that a failure there already reaches it.
        if (XExtCodes* codes = XAddExtension(display)) XESetError(display, codes->extension, ignoreError);
        int event = 0, error = 0;
        // In goes the version this client speaks, out comes the server's: 2.1 is refused, 2.2
        // passes.
        int major = 2, minor = 2;
        if (!XQueryExtension(display, "XInputExtension", &xinputOpcode, &event, &error) ||
            XIQueryVersion(display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2)) {
            log().info("X 服务器不支持 XInput 2.2，无法监视桌面点击");
            // Leaves display null, so the next install tries again.
            close();
            return false;
        }
        xtestPointer = findXTestPointer();

        // One bit per event type: XI_RawButtonPress is 15, so XISetMask sets bit 7 of byte 1.
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawButtonPress);
        // Selecting on the master devices gives one event per press; selecting on the slaves as
        // well would report it twice. The slave behind it is still known from sourceid.
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
        // Nothing after this waits for a reply, so without the flush the selection could stay in
        // Xlib's buffer while the loop sleeps on the descriptor.
        XFlush(display);

        source = g_unix_fd_source_new(ConnectionNumber(display), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
        return true;
    }

    // The source holds the state weakly: a read in flight never keeps a closed monitor alive.
    void attach(const std::shared_ptr<Shared>& self) {
        GUnixFDSourceFunc readable = [](gint, GIOCondition, gpointer data) -> gboolean {
            auto* weak = static_cast<std::weak_ptr<Shared>*>(data);
            // The locked pointer keeps the state alive for the whole read, even if a callback
            // destroys the monitor.
            if (auto state = weak->lock()) state->read();
            return G_SOURCE_CONTINUE;
        };
        g_source_set_callback(source, G_SOURCE_FUNC(readable), new std::weak_ptr<Shared>(self),
                              [](gpointer data) { delete static_cast<std::weak_ptr<Shared>*>(data); });
        g_source_attach(source, context);
    }

    // May run repeatedly, as each part is skipped once it is gone. The source goes first because
    // it watches the descriptor that XCloseDisplay closes.
    void close() {
        if (source) {
            g_source_destroy(source);
            g_source_unref(source);
            source = nullptr;
        }
        if (display) {
            XCloseDisplay(display);
            display = nullptr;
        }
        xtestPointer = -1;
    }

    int findXTestPointer() {
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
        int id = -1;
        for (int i = 0; devices && i < count; ++i) {
            if (devices[i].use == XISlavePointer && devices[i].name &&
                std::strcmp(devices[i].name, kXTestPointerName) == 0) {
                id = devices[i].deviceid;
                break;
            }
        }
        if (devices) XIFreeDeviceInfo(devices);
        return id;
    }

    std::optional<DesktopPoint> pointer() {
        ::Window root = 0, child = 0;
        int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
        unsigned int buttons = 0;
        if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &windowX, &windowY,
                           &buttons))
            return std::nullopt;  // on another screen
        return DesktopPoint{static_cast<double>(rootX), static_cast<double>(rootY)};
    }

    // Everything the connection has, then the presses to the callbacks: a callback may remove
    // the last of them, which closes the connection.
    void read() {
        std::vector<GlobalMouseEvent> presses;
        // The round trip in pointer can move further events from the socket into Xlib's queue,
        // where the descriptor no longer announces them; asking again on each turn picks them up.
        while (display && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            XGenericEventCookie* cookie = &event.xcookie;
            if (cookie->type != GenericEvent || cookie->extension != xinputOpcode) continue;
            if (!XGetEventData(display, cookie)) continue;
            if (cookie->evtype == XI_RawButtonPress) {
                const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
                const int button = raw->detail;
                if (isPress(button)) {
                    GlobalMouseEvent press;
                    press.button = button;
                    press.location = pointer();
                    // The ledger is asked only about presses from the XTEST device, so a click of
                    // a physical mouse cannot match a note meant for a posted one.
                    press.ownInput = xtestPointer >= 0 && raw->sourceid == xtestPointer &&
                                     OwnInputLedger::shared().consume(button, MainLoop::main().uptime());
                    presses.push_back(press);
                }
            }
            // raw points into this data, so it is freed after the press is built; the skips above
            // leave before there is anything to free.
            XFreeEventData(display, cookie);
        }
        for (const auto& press : presses) callbacks.notify(press);
    }
};

X11GlobalMouseMonitor::X11GlobalMouseMonitor(GMainContext* context) : shared_(std::make_shared<Shared>()) {
    shared_->context = context ? context : g_main_context_default();
}

// A read in progress may hold the state beyond this point, so the connection is closed here and
// not left to ~Shared.
X11GlobalMouseMonitor::~X11GlobalMouseMonitor() { shared_->close(); }

bool X11GlobalMouseMonitor::isListening() const { return shared_->display != nullptr; }

Connection X11GlobalMouseMonitor::install(std::function<void(const GlobalMouseEvent&)> onMouseDown) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    // A failed open does not stop the install: the callback is kept, and hears presses if a later
    // install gets a connection.
    if (!shared_->display && shared_->open()) shared_->attach(shared_);
    auto id = shared_->callbacks.add(std::move(onMouseDown));
    return Connection([weak = std::weak_ptr<Shared>(shared_), id] {
        auto shared = weak.lock();
        if (!shared) return;
        shared->callbacks.remove(id);
        // Nobody listens: the server stops sending every press on the desktop to us.
        if (shared->callbacks.empty()) shared->close();
    });
}

}  // namespace quillstar::gtk
