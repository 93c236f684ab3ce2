#include "Platform/Gtk/X11Applications.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <set>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

#include <gio/gdesktopappinfo.h>

#include "Support/ThreadCheck.h"

// Last: Xlib's macros (None, Status, Bool...) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>  // the per-connection error hook
#include <X11/Xutil.h>

namespace quillstar::gtk {

namespace {

// The first X error on this connection since the last `takeError`: windows come and go while
// they are read, and the process-wide handler (GDK's) must not see that.
int firstError = 0;

int keepError(Display*, xError* error, XExtCodes*, int* returnCode) {
    if (!firstError) firstError = error->errorCode;
    *returnCode = 0;
    return True;
}

// Beyond this an environment is not read further: the variables sought are near its start.
constexpr std::size_t kMaxEnvironment = 1u << 20;

bool isDesktopId(const std::string& id) {
    return !id.empty() && id.find('/') == std::string::npos && id.find('\0') == std::string::npos;
}

// What the desktop entry of `id` says, read afresh: its Name follows the current locale.
struct Entry {
    std::string localizedName;
    std::string startupWmClass;
};

Entry entryOf(const std::string& id) {
    Entry entry;
    if (!isDesktopId(id)) return entry;
    GDesktopAppInfo* info = g_desktop_app_info_new((id + ".desktop").c_str());
    if (!info) return entry;
    if (const char* name = g_app_info_get_name(G_APP_INFO(info))) entry.localizedName = name;
    if (const char* wmClass = g_desktop_app_info_get_startup_wm_class(info)) entry.startupWmClass = wmClass;
    g_object_unref(info);
    return entry;
}

}  // namespace

// ---- The connection ------------------------------------------------------------------------------

struct X11Applications::Connection {
    Display* display = nullptr;
    std::map<std::string, Atom> atoms;

    ~Connection() {
        if (display) XCloseDisplay(display);
    }
    ::Window root() const { return DefaultRootWindow(display); }
    Atom atom(const char* name) {
        auto it = atoms.find(name);
        if (it != atoms.end()) return it->second;
        Atom a = XInternAtom(display, name, False);
        atoms.emplace(name, a);
        return a;
    }
    // Waits for every request so far and answers the first error they caused (0: none).
    int takeError() {
        XSync(display, False);
        return std::exchange(firstError, 0);
    }

    std::vector<unsigned long> longs(::Window window, const char* property, Atom type) {
        std::vector<unsigned long> items;
        Atom actualType = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, atom(property), 0, 1 << 16, False, type, &actualType, &format, &count,
                               &after, &data) == Success &&
            data && actualType == type && format == 32) {
            const auto* values = reinterpret_cast<const unsigned long*>(data);
            items.assign(values, values + count);
        }
        if (data) XFree(data);
        return items;
    }

    std::string utf8(::Window window, const char* property) {
        Atom type = atom("UTF8_STRING"), actualType = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(display, window, atom(property), 0, 1 << 16, False, type, &actualType, &format, &count,
                               &after, &data) == Success &&
            data && actualType == type && format == 8)
            out.assign(reinterpret_cast<const char*>(data), count);
        if (data) XFree(data);
        return out;
    }

    // WM_CLASS: instance and class.
    std::pair<std::string, std::string> wmClass(::Window window) {
        XClassHint hint{};
        std::pair<std::string, std::string> out;
        if (XGetClassHint(display, window, &hint)) {
            if (hint.res_name) out.first = hint.res_name;
            if (hint.res_class) out.second = hint.res_class;
        }
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return out;
    }

    // A normal window as EWMH has it: typed so, or untyped and transient for none.
    bool isNormal(::Window window) {
        auto types = longs(window, "_NET_WM_WINDOW_TYPE", XA_ATOM);
        bool normal;
        if (!types.empty()) {
            normal = std::find(types.begin(), types.end(), atom("_NET_WM_WINDOW_TYPE_NORMAL")) != types.end();
        } else {
            ::Window owner = 0;
            normal = !XGetTransientForHint(display, window, &owner);
        }
        return takeError() == 0 && normal;
    }
};

// ---- X11Applications -----------------------------------------------------------------------------

X11Applications::X11Applications(std::shared_ptr<DesktopWindows> windows) : windows_(std::move(windows)) {}

X11Applications::~X11Applications() = default;

X11Applications::Connection* X11Applications::connection() {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    if (!connection_ && !connectionTried_) {
        connectionTried_ = true;
        if (Display* display = XOpenDisplay(nullptr)) {
            connection_ = std::make_unique<Connection>();
            connection_->display = display;
            if (XExtCodes* codes = XAddExtension(display)) XESetError(display, codes->extension, keepError);
        }
    }
    return connection_.get();
}

std::optional<std::string> X11Applications::desktopIdOfPath(std::string_view path) {
    constexpr std::string_view suffix = ".desktop", folder = "/applications/";
    if (path.size() <= suffix.size() || path.substr(path.size() - suffix.size()) != suffix) return std::nullopt;
    path.remove_suffix(suffix.size());
    if (auto at = path.rfind(folder); at != std::string_view::npos) path.remove_prefix(at + folder.size());
    else if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    if (path.empty() || path.back() == '/') return std::nullopt;
    std::string id(path);
    std::replace(id.begin(), id.end(), '/', '-');
    if (!isDesktopId(id)) return std::nullopt;
    return id;
}

std::optional<std::string> X11Applications::launchedDesktopId(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    std::string file = "/proc/" + std::to_string(pid) + "/environ";
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string environment;
    char buffer[16384];
    while (environment.size() < kMaxEnvironment) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        environment.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);

    constexpr std::string_view fileKey = "GIO_LAUNCHED_DESKTOP_FILE=", pidKey = "GIO_LAUNCHED_DESKTOP_FILE_PID=";
    std::optional<std::string_view> path, launchedPid;
    std::string_view rest = environment;
    while (!rest.empty()) {
        std::string_view entry = rest.substr(0, rest.find('\0'));
        rest.remove_prefix(entry.size() < rest.size() ? entry.size() + 1 : rest.size());
        if (entry.substr(0, fileKey.size()) == fileKey) path = entry.substr(fileKey.size());
        else if (entry.substr(0, pidKey.size()) == pidKey) launchedPid = entry.substr(pidKey.size());
    }
    if (!path) return std::nullopt;
    if (launchedPid) {
        // Inherited from the process the launcher started (a terminal, say): not this one's.
        std::int32_t recorded = 0;
        auto [end, error] = std::from_chars(launchedPid->data(), launchedPid->data() + launchedPid->size(), recorded);
        if (error != std::errc() || end != launchedPid->data() + launchedPid->size() || recorded != pid)
            return std::nullopt;
    }
    return desktopIdOfPath(*path);
}

bool X11Applications::hasEnded(std::int32_t pid) {
    if (pid <= 0) return true;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
    if (fd < 0) {
        if (errno == ESRCH) return true;
        if (errno == ENOSYS) return ::kill(pid, 0) != 0 && errno == ESRCH;
        return false;
    }
    // Readable once the process has exited, reaped or not.
    pollfd ready{fd, POLLIN, 0};
    int n = ::poll(&ready, 1, 0);
    ::close(fd);
    return n > 0 && (ready.revents & POLLIN);
}

bool X11Applications::belongs(Connection& x, std::uint32_t windowId, const std::string& id,
                              const std::optional<std::string>& launchedId, const std::string& startupWmClass) {
    if (launchedId) return *launchedId == id;
    std::string applicationId = x.utf8(windowId, "_GTK_APPLICATION_ID");
    if (x.takeError()) return false;  // gone meanwhile
    if (!applicationId.empty()) return applicationId == id;
    if (startupWmClass.empty()) return false;
    auto [instance, wmClass] = x.wmClass(windowId);
    if (x.takeError()) return false;
    return instance == startupWmClass || wmClass == startupWmClass;
}

std::vector<DesktopRunningApplication> X11Applications::running(const std::string& id) {
    std::vector<DesktopRunningApplication> out;
    if (!isDesktopId(id)) return out;
    Connection* x = connection();
    auto rows = windows_ ? windows_->windowList(false) : std::nullopt;
    if (!x || !rows) return out;

    std::optional<Entry> entry;  // read once, when needed
    std::map<std::int32_t, std::optional<std::string>> launched;
    std::set<std::int32_t> listed;
    for (const DesktopWindowRow& row : *rows) {
        std::int32_t pid = row.pid.value_or(0);
        if (pid <= 0 || listed.count(pid)) continue;
        auto known = launched.find(pid);
        if (known == launched.end()) known = launched.emplace(pid, launchedDesktopId(pid)).first;
        // The StartupWMClass is needed only for a window that names no program of its own.
        if (!entry && !known->second) entry = entryOf(id);
        if (!belongs(*x, row.windowId, id, known->second, entry ? entry->startupWmClass : std::string()))
            continue;
        if (!entry) entry = entryOf(id);
        listed.insert(pid);
        out.push_back({pid, hasEnded(pid), entry->localizedName});
    }
    return out;
}

bool X11Applications::activate(std::int32_t pid) {
    if (pid <= 0) return false;
    Connection* x = connection();
    auto rows = windows_ ? windows_->windowList(false) : std::nullopt;
    if (!x || !rows) return false;
    std::vector<std::uint32_t> own;
    for (const DesktopWindowRow& row : *rows)
        if (row.pid == pid) own.push_back(row.windowId);
    if (own.empty()) return false;
    for (std::uint32_t window : own)
        if (x->isNormal(window)) return windows_->activateWindow(window);
    // None is normal: the newest, by the order the manager first listed them in.
    auto clients = x->longs(x->root(), "_NET_CLIENT_LIST", XA_WINDOW);
    x->takeError();
    std::uint32_t newest = own.front();
    for (auto it = clients.rbegin(); it != clients.rend(); ++it)
        if (std::find(own.begin(), own.end(), static_cast<std::uint32_t>(*it)) != own.end()) {
            newest = static_cast<std::uint32_t>(*it);
            break;
        }
    return windows_->activateWindow(newest);
}

}  // namespace quillstar::gtk
