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

#include "Support/MainLoop.h"
#include "Support/Task.h"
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

// What a desktop entry says, read afresh: its Name follows the current locale.
struct Entry {
    std::string location;  // its file
    std::string localizedName;
    std::string startupWmClass;
};

Entry entryFrom(GDesktopAppInfo* info) {
    Entry entry;
    if (const char* file = g_desktop_app_info_get_filename(info)) entry.location = file;
    if (const char* name = g_app_info_get_name(G_APP_INFO(info))) entry.localizedName = name;
    if (const char* wmClass = g_desktop_app_info_get_startup_wm_class(info)) entry.startupWmClass = wmClass;
    return entry;
}

// The installed entry of `id`, as the desktop's own lookup finds it; empty when there is none.
Entry entryOf(const std::string& id) {
    if (!isDesktopId(id)) return {};
    GDesktopAppInfo* info = g_desktop_app_info_new((id + ".desktop").c_str());
    if (!info) return {};
    Entry entry = entryFrom(info);
    g_object_unref(info);
    return entry;
}

// The entry in the file; nothing when none of an application can be read there.
std::optional<Entry> entryAt(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
    if (!info) return std::nullopt;
    Entry entry = entryFrom(info);
    entry.location = path;
    g_object_unref(info);
    return entry;
}

// The program a window belongs to: its id and the desktop file it runs from (empty when none is
// installed).
struct Program {
    std::string id;
    std::string location;
};

// The installed entries by their StartupWMClass, read once per listing: the last resort for a
// window that names no program of its own. A class that several entries claim goes to the
// first id in byte order, so the answer does not depend on the order folders are read in.
class WmClassIndex {
public:
    std::optional<Program> find(const std::string& instance, const std::string& wmClass) {
        if (!loaded_) load();
        for (const std::string* name : {&instance, &wmClass}) {
            if (name->empty()) continue;
            if (auto it = programs_.find(*name); it != programs_.end()) return it->second;
        }
        return std::nullopt;
    }

private:
    void load() {
        loaded_ = true;
        GList* all = g_app_info_get_all();
        for (GList* item = all; item; item = item->next) {
            if (!G_IS_DESKTOP_APP_INFO(item->data)) continue;
            auto* info = G_DESKTOP_APP_INFO(item->data);
            const char* wmClass = g_desktop_app_info_get_startup_wm_class(info);
            const char* id = g_app_info_get_id(G_APP_INFO(info));
            if (!wmClass || !*wmClass || !id) continue;
            std::string desktopId = id;
            if (desktopId.size() > 8 && desktopId.compare(desktopId.size() - 8, 8, ".desktop") == 0)
                desktopId.resize(desktopId.size() - 8);
            const char* file = g_desktop_app_info_get_filename(info);
            Program program{desktopId, file ? file : ""};
            auto [it, added] = programs_.emplace(wmClass, program);
            if (!added && desktopId < it->second.id) it->second = std::move(program);
        }
        g_list_free_full(all, g_object_unref);
    }

    bool loaded_ = false;
    std::map<std::string, Program> programs_;
};

// The session bus of this process; nothing when it has none (none is started on our behalf).
GDBusConnection* sessionBus() {
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) {
        const char* runtime = g_getenv("XDG_RUNTIME_DIR");
        if (!runtime || !g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS)) return nullptr;
    }
    return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

// The bus daemon answers these itself; a stuck one must not stall the main thread for long.
constexpr int kBusTimeoutMs = 500;

GVariant* askBus(GDBusConnection* bus, const char* method, GVariant* arguments, const char* replyType) {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       method, arguments, G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE,
                                       kBusTimeoutMs, nullptr, nullptr);
}

// The process that holds the well-known name `id` on the session bus: a single-instance
// application (a unique GApplication, a D-Bus-activatable program) owns the name of its
// desktop-file id, also while it has no window.
std::optional<std::int32_t> nameOwner(GDBusConnection* bus, const std::string& id) {
    if (!g_dbus_is_name(id.c_str()) || g_dbus_is_unique_name(id.c_str())) return std::nullopt;
    GVariant* reply = askBus(bus, "GetConnectionUnixProcessID", g_variant_new("(s)", id.c_str()), "(u)");
    if (!reply) return std::nullopt;  // no owner
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    if (pid == 0 || pid > static_cast<guint32>(INT32_MAX)) return std::nullopt;
    return static_cast<std::int32_t>(pid);
}

// The well-known names on the session bus that are ids of installed desktop entries.
std::vector<std::string> namedApplications(GDBusConnection* bus) {
    std::vector<std::string> out;
    GVariant* reply = askBus(bus, "ListNames", nullptr, "(as)");
    if (!reply) return out;
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    const char* name = nullptr;
    while (g_variant_iter_next(names, "&s", &name))
        if (!g_dbus_is_unique_name(name) && isDesktopId(name) && !entryOf(name).location.empty()) out.push_back(name);
    g_variant_iter_free(names);
    g_variant_unref(reply);
    std::sort(out.begin(), out.end());
    return out;
}

// The windows of each process of the list, processes in the order of their first window.
std::vector<std::pair<std::int32_t, std::vector<std::uint32_t>>> windowsByProcess(
    const std::vector<DesktopWindowRow>& rows) {
    std::vector<std::pair<std::int32_t, std::vector<std::uint32_t>>> out;
    std::map<std::int32_t, std::size_t> at;
    for (const DesktopWindowRow& row : rows) {
        std::int32_t pid = row.pid.value_or(0);
        if (pid <= 0) continue;
        auto [it, added] = at.emplace(pid, out.size());
        if (added) out.push_back({pid, {}});
        out[it->second].second.push_back(row.windowId);
    }
    return out;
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

    // A window a user works in: a normal or a dialog window (untyped ones are one of the two).
    bool isRegular(::Window window) {
        auto types = longs(window, "_NET_WM_WINDOW_TYPE", XA_ATOM);
        bool regular = types.empty() ||
                       std::find_if(types.begin(), types.end(), [&](unsigned long type) {
                           return type == atom("_NET_WM_WINDOW_TYPE_NORMAL") ||
                                  type == atom("_NET_WM_WINDOW_TYPE_DIALOG");
                       }) != types.end();
        return takeError() == 0 && regular;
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
    auto file = launchedDesktopFile(pid);
    return file ? desktopIdOfPath(*file) : std::nullopt;
}

std::optional<std::string> X11Applications::launchedDesktopFile(std::int32_t pid) {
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
    if (!desktopIdOfPath(*path)) return std::nullopt;
    return std::string(*path);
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
                              const std::string& startupWmClass) {
    std::string applicationId = x.utf8(windowId, "_GTK_APPLICATION_ID");
    if (x.takeError()) return false;  // gone meanwhile
    if (!applicationId.empty()) return applicationId == id;
    if (startupWmClass.empty()) return false;
    auto [instance, wmClass] = x.wmClass(windowId);
    if (x.takeError()) return false;
    return instance == startupWmClass || wmClass == startupWmClass;
}

DesktopRunningApplication X11Applications::describe(Connection& x, std::int32_t pid,
                                                    const std::vector<std::uint32_t>& windows, std::string id,
                                                    std::string location) {
    DesktopRunningApplication app;
    app.pid = pid;
    app.terminated = hasEnded(pid);
    // Without any window it can only be a single-instance application between windows, which a
    // reopen brings one back to.
    app.regular =
        windows.empty() || std::any_of(windows.begin(), windows.end(), [&](std::uint32_t w) { return x.isRegular(w); });
    if (auto entry = entryAt(location)) app.localizedName = entry->localizedName;
    app.location = std::move(location);
    app.id = std::move(id);
    return app;
}

std::vector<DesktopRunningApplication> X11Applications::running(const std::string& id) {
    std::vector<DesktopRunningApplication> out;
    if (!isDesktopId(id)) return out;
    Connection* x = connection();
    auto rows = windows_ ? windows_->windowList(false) : std::nullopt;
    if (!x || !rows) return out;

    std::optional<Entry> entry;  // read once, when needed
    for (const auto& [pid, windows] : windowsByProcess(*rows)) {
        std::optional<std::string> location = launchedDesktopFile(pid);
        if (location) {
            if (desktopIdOfPath(*location) != id) continue;
        } else {
            // The StartupWMClass is needed only for a window that names no program of its own.
            if (!entry) entry = entryOf(id);
            if (std::none_of(windows.begin(), windows.end(),
                             [&](std::uint32_t w) { return belongs(*x, w, id, entry->startupWmClass); }))
                continue;
            location = entry->location;
        }
        out.push_back(describe(*x, pid, windows, id, std::move(*location)));
    }
    if (GDBusConnection* bus = sessionBus()) {
        if (auto owner = nameOwner(bus, id)) addNameOwner(*x, *rows, id, *owner, out);
        g_object_unref(bus);
    }
    return out;
}

void X11Applications::addNameOwner(Connection& x, const std::vector<DesktopWindowRow>& rows, const std::string& id,
                                   std::int32_t pid, std::vector<DesktopRunningApplication>& out) {
    if (std::any_of(out.begin(), out.end(), [&](const DesktopRunningApplication& app) { return app.pid == pid; }))
        return;
    std::string location;
    if (auto file = launchedDesktopFile(pid)) {
        if (desktopIdOfPath(*file) != id) return;  // launched as another program
        location = *file;
    } else {
        location = entryOf(id).location;
    }
    std::vector<std::uint32_t> windows;
    for (const DesktopWindowRow& row : rows)
        if (row.pid == pid) windows.push_back(row.windowId);
    out.push_back(describe(x, pid, windows, id, std::move(location)));
}

std::vector<DesktopRunningApplication> X11Applications::runningApplications() {
    std::vector<DesktopRunningApplication> out;
    Connection* x = connection();
    auto rows = windows_ ? windows_->windowList(false) : std::nullopt;
    if (!x || !rows) return out;

    WmClassIndex byClass;
    for (const auto& [pid, windows] : windowsByProcess(*rows)) {
        std::optional<Program> program;
        if (auto file = launchedDesktopFile(pid)) program = Program{*desktopIdOfPath(*file), *file};
        // Else what its windows say, the first that says anything.
        for (std::size_t i = 0; !program && i < windows.size(); ++i) {
            std::string applicationId = x->utf8(windows[i], "_GTK_APPLICATION_ID");
            if (x->takeError()) continue;
            if (!applicationId.empty()) {
                if (isDesktopId(applicationId)) program = Program{applicationId, entryOf(applicationId).location};
                continue;
            }
            auto [instance, wmClass] = x->wmClass(windows[i]);
            if (x->takeError()) continue;
            program = byClass.find(instance, wmClass);
        }
        if (!program) continue;
        out.push_back(describe(*x, pid, windows, std::move(program->id), std::move(program->location)));
    }
    if (GDBusConnection* bus = sessionBus()) {
        for (const std::string& id : namedApplications(bus))
            if (auto owner = nameOwner(bus, id)) addNameOwner(*x, *rows, id, *owner, out);
        g_object_unref(bus);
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

std::int32_t X11Applications::ownPid() { return static_cast<std::int32_t>(::getpid()); }

std::optional<std::string> X11Applications::installedLocation(const std::string& id) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    std::string location = entryOf(id).location;
    if (location.empty()) return std::nullopt;
    return location;
}

std::optional<std::string> X11Applications::identifierAt(const std::string& location) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    if (!entryAt(location)) return std::nullopt;
    return desktopIdOfPath(location);
}

// ---- Opening -------------------------------------------------------------------------------------

namespace {

void keepPid(GDesktopAppInfo*, GPid pid, gpointer data) { *static_cast<std::optional<std::int32_t>*>(data) = pid; }

// Starts the entry's program (no files, no startup notification: nothing is brought forward
// on our behalf). Any thread.
DesktopOpenResult launch(GDesktopAppInfo* info, const std::string& id) {
    GAppLaunchContext* context = g_app_launch_context_new();
    std::optional<std::int32_t> pid;
    GError* error = nullptr;
    gboolean launched = g_desktop_app_info_launch_uris_as_manager(info, nullptr, context, G_SPAWN_SEARCH_PATH,
                                                                  nullptr, nullptr, keepPid, &pid, &error);
    g_object_unref(context);
    if (!launched) {
        std::string why = error && error->message ? error->message : "the program could not be started";
        if (error) g_error_free(error);
        return {.error = why};
    }
    // A program started through D-Bus activation has no process of ours to report.
    return {.id = id, .pid = pid};
}

}  // namespace

struct X11Applications::PendingOpens {
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::function<void(DesktopOpenResult)>> waiting;
};

void X11Applications::open(const DesktopOpenRequest& request, std::function<void(DesktopOpenResult)> done) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    MainLoop& loop = MainLoop::main();
    auto answerLater = [&loop, &done](DesktopOpenResult result) {
        loop.post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
    };
    std::optional<std::string> id = identifierAt(request.location);
    if (!id) return answerLater({.error = "no application entry can be read at " + request.location});

    if (request.mode == DesktopOpenMode::activate && request.instance) {
        if (!activate(*request.instance))
            return answerLater({.error = "the running instance has no window to bring forward"});
        return answerLater({.id = id, .pid = request.instance});
    }

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(request.location.c_str());
    if (!info) return answerLater({.error = "no application entry can be read at " + request.location});
    // Starting a program forks this process: kept off the main thread. Only the worker's answer
    // comes back; the completion stays here, so nothing of the caller's is released elsewhere.
    if (!pendingOpens_) pendingOpens_ = std::make_shared<PendingOpens>();
    const std::uint64_t token = ++pendingOpens_->next;
    pendingOpens_->waiting.emplace(token, std::move(done));
    std::weak_ptr<PendingOpens> pending = pendingOpens_;
    auto external = std::make_shared<ExternalWork>(loop);
    runOnWorker([info, id = *id, token, pending, external] {
        DesktopOpenResult result = launch(info, id);
        g_object_unref(info);
        external->finish([pending, token, result = std::move(result)]() mutable {
            auto opens = pending.lock();
            if (!opens) return;
            auto it = opens->waiting.find(token);
            if (it == opens->waiting.end()) return;
            auto answer = std::move(it->second);
            opens->waiting.erase(it);
            answer(std::move(result));
        });
    });
}

}  // namespace quillstar::gtk
