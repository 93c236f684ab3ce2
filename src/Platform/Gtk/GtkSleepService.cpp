/*
 * Follows logind on the system bus, tells listeners before sleep and after wake, and keeps a delay
 * lock open while a hold exists. start() opens a private connection, and connected() then
 * subscribes to the sleep signal and watches logind's name. Owner, sleep state and holds all feed
 * update(), the one place that decides whether a lock is requested or dropped. Callbacks from GIO
 * carry weak references to Core, so the service may go while calls are pending, and a generation
 * number tells a current Inhibit reply from one given up.
 */
#include "Platform/Gtk/GtkSleepService.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "Support/Guarded.h"
#include "Support/Logger.h"
#include "Support/ThreadCheck.h"

namespace quillstar::gtk {

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";

const Logger& log() {
    static const Logger l("cn.ostrovan.app", "Sleep");
    return l;
}

std::string messageOf(const GError* error) { return error && error->message ? error->message : ""; }

}  // namespace

struct GtkSleepService::Core : std::enable_shared_from_this<Core> {
    using Weak = std::weak_ptr<Core>;

    explicit Core(std::string who) : who(std::move(who)), cancellable(g_cancellable_new()) {}

    // Cancelling does not silence pending calls: their callbacks still run later, find the weak
    // reference expired and free what they carried. Closing the connection is fine because it is
    // private to this object, not the process-wide shared one.
    ~Core() {
        g_cancellable_cancel(cancellable);
        if (nameWatch) g_bus_unwatch_name(nameWatch);
        if (bus) {
            if (signalSubscription) g_dbus_connection_signal_unsubscribe(bus, signalSubscription);
            g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
            g_object_unref(bus);
        }
        closeLock();
        g_object_unref(cancellable);
    }

    // The weak reference C callbacks carry: they may run after the service went.
    static gpointer carry(const std::shared_ptr<Core>& core) { return new Weak(core); }
    static void dropCarried(gpointer data) { delete static_cast<Weak*>(data); }
    static std::shared_ptr<Core> lock(gpointer data) { return static_cast<Weak*>(data)->lock(); }

    // Needs an owning shared_ptr for shared_from_this(), so it is called after construction and
    // not from the constructor.
    void start() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (!address) {
            unavailable(messageOf(error));
            g_clear_error(&error);
            return;
        }
        // A connection made from a bare address does not act as a bus client by itself; the flags
        // ask for authentication and the bus greeting, without which names and signals would not
        // work.
        g_dbus_connection_new_for_address(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable, &Core::connected, carry(shared_from_this()));
        g_free(address);
    }

    static void connected(GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
        auto core = lock(data);
        // A one-shot callback has no destroy notify, so it frees its weak reference itself, also
        // when the service is gone.
        dropCarried(data);
        if (!core) {
            if (connection) g_object_unref(connection);
            g_clear_error(&error);
            return;
        }
        runGuarded("Sleep.connected", [&] {
            if (!connection) {
                core->unavailable(messageOf(error));
                return;
            }
            // Takes over the reference returned by the finish call; the destructor releases it.
            core->bus = connection;
            core->signalSubscription = g_dbus_connection_signal_subscribe(
                connection, kLogindName, kManagerInterface, "PrepareForSleep", kLogindPath, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, &Core::prepareForSleep, carry(core), &Core::dropCarried);
            // The watch reports the present state as well as later changes, so a logind already
            // running is noticed without a separate query. It carries its own weak reference, as
            // each one is freed with its registration.
            core->nameWatch = g_bus_watch_name_on_connection(connection, kLogindName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                             &Core::appeared, &Core::vanished, carry(core),
                                                             &Core::dropCarried);
        });
        g_clear_error(&error);
    }

    static void appeared(GDBusConnection*, const gchar*, const gchar* nameOwner, gpointer data) {
        auto core = lock(data);
        if (!core) return;
        runGuarded("Sleep.appeared", [&] {
            core->owner = nameOwner ? nameOwner : "";
            core->update();
        });
    }

    static void vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto core = lock(data);
        if (!core) return;
        runGuarded("Sleep.vanished", [&] {
            // With no owner, update() drops the lock and abandons a request still under way.
            core->owner.clear();
            // A sleep that began under the old owner will not be followed by its wake.
            core->asleep = false;
            core->update();
            core->unavailable("org.freedesktop.login1 不在系统总线上");
        });
    }

    static void prepareForSleep(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                                GVariant* parameters, gpointer data) {
        auto core = lock(data);
        if (!core) return;
        runGuarded("Sleep.PrepareForSleep", [&] {
            // A unicast signal reaches us whatever the match rule says: only logind's own count.
            if (core->owner.empty() || !sender || core->owner != sender) return;
            // Tested before unpacking, since reading a variant with a format that does not match
            // its type is a programming error in GLib.
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
            gboolean starting = FALSE;
            g_variant_get(parameters, "(b)", &starting);
            // logind sends true before going to sleep and false after waking.
            if (starting) core->willSleepNow();
            else core->didWakeNow();
        });
    }

    void willSleepNow() {
        auto self = shared_from_this();  // a listener may destroy the service
        // Set before the listeners run, so the update() after them finds no lock wanted and closes
        // it, which lets the sleep proceed.
        asleep = true;
        // The lock goes even when a listener throws: sleep must not wait for logind's limit.
        runGuarded("Sleep.willSleep", [&] { willSleep.notify(); });
        update();
    }

    void didWakeNow() {
        auto self = shared_from_this();
        asleep = false;
        // Comes before the listeners, so the request for the next sleep's lock is already sent
        // when they run.
        update();
        didWake.notify();
    }

    // Brings the lock in line with the current state and may be called repeatedly; call it after
    // changing owner, asleep or holds. One lock serves all holds: with two holds and an open lock,
    // dropping the first changes nothing and dropping the second closes it.
    void update() {
        bool want = !owner.empty() && !asleep && !holds.empty() && bus;
        if (!want) {
            if (taking) {
                taking = false;
                // If the call went out as generation 1, giving it up makes this 2, and the reply
                // carrying 1 is discarded. A new hold then starts generation 3, even if the first
                // reply has not arrived yet.
                ++generation;  // its answer is closed on arrival
            }
            closeLock();
            return;
        }
        if (lockFd >= 0 || taking) return;
        taking = true;
        std::uint64_t expected = ++generation;
        auto* carried = new std::pair<Weak, std::uint64_t>(weak_from_this(), expected);
        // The reason passed on is that of the oldest hold, which exists because want requires
        // holds not to be empty. Later holds share the lock without their reasons being sent.
        g_dbus_connection_call_with_unix_fd_list(
            bus, kLogindName, kLogindPath, kManagerInterface, "Inhibit",
            g_variant_new("(ssss)", "sleep", who.c_str(), holds.front().second.c_str(), "delay"), G_VARIANT_TYPE("(h)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, cancellable, &Core::inhibited, carried);
    }

    static void inhibited(GObject* source, GAsyncResult* result, gpointer data) {
        auto* carried = static_cast<std::pair<Weak, std::uint64_t>*>(data);
        auto core = carried->first.lock();
        std::uint64_t expected = carried->second;
        delete carried;

        GError* error = nullptr;
        GUnixFDList* fds = nullptr;
        // The reply is unpacked before checking whether anyone still wants it, because a
        // descriptor that arrived has to be closed in either case.
        GVariant* reply =
            g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds, result, &error);
        int fd = -1;
        if (reply) {
            // The reply holds an index into the descriptor list, not a descriptor. Without a list
            // fd stays -1 and counts as a failure below.
            gint32 index = -1;
            g_variant_get(reply, "(h)", &index);
            // A duplicate of the list's descriptor, close-on-exec; the list closes its own.
            if (fds) fd = g_unix_fd_list_get(fds, index, &error);
            g_variant_unref(reply);
        }
        if (fds) g_object_unref(fds);
        // A child process inheriting a copy would keep the lock in force after closeLock().
        if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);

        // A stale reply leaves taking alone, as the flag may by now belong to a newer call.
        if (!core || expected != core->generation) {
            if (fd >= 0) ::close(fd);
            g_clear_error(&error);
            return;
        }
        runGuarded("Sleep.inhibited", [&] {
            // Cleared on failure too, so the next update() can ask again; nothing retries before
            // then.
            core->taking = false;
            if (fd < 0) {
                log().error("无法取得休眠延迟锁: %{public}s", {messageOf(error)});
                return;
            }
            core->lockFd = fd;
        });
        g_clear_error(&error);
    }

    // Closing the descriptor is what releases the lock at logind. The exchange to -1 makes
    // repeated calls harmless.
    void closeLock() {
        if (lockFd >= 0) ::close(std::exchange(lockFd, -1));
    }

    void unavailable(const std::string& why) {
        // Logged once per service, however often logind leaves the bus.
        if (std::exchange(reportedUnavailable, true)) return;
        log().info("系统休眠通知不可用: %{public}s", {why});
    }

    std::string who;
    GCancellable* cancellable;
    GDBusConnection* bus = nullptr;
    guint signalSubscription = 0;
    guint nameWatch = 0;
    std::string owner;  // logind's unique name while it is on the bus
    bool asleep = false;
    // In the order taken; the number identifies a hold, as two may give the same reason.
    std::vector<std::pair<std::uint64_t, std::string>> holds;
    std::uint64_t nextHold = 1;
    int lockFd = -1;
    bool taking = false;          // an Inhibit call is under way
    std::uint64_t generation = 0;  // bumped whenever an Inhibit call is started or given up
    bool reportedUnavailable = false;
    CallbackList<> willSleep;
    CallbackList<> didWake;
};

GtkSleepService::GtkSleepService(std::string who) : core_(std::make_shared<Core>(std::move(who))) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    core_->start();
}

GtkSleepService::~GtkSleepService() = default;

Connection GtkSleepService::onWillSleep(std::function<void()> listener) {
    return core_->willSleep.subscribe(std::move(listener));
}

Connection GtkSleepService::onDidWake(std::function<void()> listener) {
    return core_->didWake.subscribe(std::move(listener));
}

// The returned pointer is the hold itself: releasing its last copy removes the entry and may close
// the lock. It must be released on the main thread. It refers to Core weakly, so it may outlive
// the service and then does nothing.
std::shared_ptr<void> GtkSleepService::holdSleepDelay(std::string why) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    std::uint64_t id = core_->nextHold++;
    core_->holds.emplace_back(id, std::move(why));
    core_->update();
    struct Hold {
        Hold(std::weak_ptr<Core> c, std::uint64_t i) : core(std::move(c)), id(i) {}
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() {
            QUILLSTAR_ASSERT_MAIN_THREAD();
            auto c = core.lock();
            if (!c) return;
            std::erase_if(c->holds, [this](auto& h) { return h.first == id; });
            c->update();
        }
        std::weak_ptr<Core> core;
        std::uint64_t id;
    };
    return std::make_shared<Hold>(core_, id);
}

// False while an Inhibit call is still under way, so a fresh hold does not mean the lock is
// already in force.
bool GtkSleepService::delayLockHeld() const { return core_->lockFd >= 0; }
bool GtkSleepService::logindPresent() const { return !core_->owner.empty(); }

}  // namespace quillstar::gtk
