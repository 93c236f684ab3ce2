#include "Platform/Gtk/GLibMainLoop.h"

#include <glib.h>

#include <cmath>
#include <exception>

#include "Support/Logger.h"

namespace quillstar::gtk {

namespace {

struct Posted {
    std::function<void()> fn;
    std::shared_ptr<TimerHandle::State> timer;  // null for plain posts
};

// An exception must not unwind through GLib's C frames; it is logged and the loop goes on.
void runGuarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        Logger("cn.ostrovan.app", "MainLoop").error("主线程任务抛出未处理的异常: %{public}s", {e.what()});
    } catch (...) {
        Logger("cn.ostrovan.app", "MainLoop").error("主线程任务抛出未处理的异常");
    }
}

gboolean dispatch(gpointer data) {
    auto* posted = static_cast<Posted*>(data);
    if (posted->timer) {
        if (posted->timer->cancelled) return G_SOURCE_REMOVE;
        posted->timer->fired = true;
    }
    if (posted->fn) runGuarded(posted->fn);
    return G_SOURCE_REMOVE;
}

void destroyPosted(gpointer data) { delete static_cast<Posted*>(data); }

void attach(GSource* source, GMainContext* context, Posted* posted) {
    // Same priority for posts and timers, so posts keep their order among themselves and
    // are not starved by GTK's layout and drawing (which run at lower priorities).
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, dispatch, posted, destroyPosted);
    g_source_attach(source, context);
    g_source_unref(source);
}

}  // namespace

GLibMainLoop::GLibMainLoop(GMainContext* context)
    : context_(g_main_context_ref(context ? context : g_main_context_default())),
      mainThread_(std::this_thread::get_id()) {}

GLibMainLoop::~GLibMainLoop() { g_main_context_unref(context_); }

void GLibMainLoop::post(std::function<void()> fn) {
    // An idle source rather than g_main_context_invoke: invoke would run `fn` at once when
    // called on the main thread, ahead of what is already queued.
    attach(g_idle_source_new(), context_, new Posted{std::move(fn), nullptr});
    g_main_context_wakeup(context_);
}

TimerHandle GLibMainLoop::schedule(double seconds, std::function<void()> fn) {
    auto state = std::make_shared<TimerHandle::State>();
    guint ms = 0;
    if (std::isfinite(seconds) && seconds > 0)
        ms = seconds >= 4.0e6 ? G_MAXUINT : static_cast<guint>(std::llround(seconds * 1000.0));
    else if (std::isinf(seconds) && seconds > 0)
        ms = G_MAXUINT;
    GSource* source = ms == 0 ? g_idle_source_new() : g_timeout_source_new(ms);
    attach(source, context_, new Posted{std::move(fn), state});
    return TimerHandle(state);
}

double GLibMainLoop::uptime() const { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

double GLibMainLoop::now() const { return static_cast<double>(g_get_real_time()) / 1e6; }

bool GLibMainLoop::isMainThread() const { return std::this_thread::get_id() == mainThread_; }

}  // namespace quillstar::gtk
