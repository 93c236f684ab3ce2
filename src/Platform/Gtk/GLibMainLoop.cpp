#include "Platform/Gtk/GLibMainLoop.h"

#include <glib.h>

#include <cmath>
#include <mutex>
#include <unordered_set>

#include "Support/Guarded.h"
#include "Support/ThreadCheck.h"

namespace quillstar::gtk {

// The loop's sources still attached. A source is in `live` from its attachment until it is
// dispatched, or claimed (taken out of `live`) by whoever destroys it: a cancel or the loop's
// death. Only the main thread takes sources out; other threads only add.
struct GLibMainLoop::Sources {
    std::mutex mutex;
    bool open = true;
    std::unordered_set<GSource*> live;

    bool claim(GSource* source) {
        std::lock_guard lock(mutex);
        return live.erase(source) > 0;
    }
};

namespace {

struct Posted {
    std::function<void()> fn;
    std::shared_ptr<TimerHandle::State> timer;  // null for plain posts
    std::shared_ptr<GLibMainLoop::Sources> sources;
    GSource* source = nullptr;
};

gboolean dispatch(gpointer data) {
    auto* posted = static_cast<Posted*>(data);
    if (posted->timer) {
        posted->timer->release = nullptr;
        if (posted->timer->cancelled) return G_SOURCE_REMOVE;
        posted->timer->fired = true;
    }
    // An exception must not unwind through GLib's C frames; it is logged and the loop goes on.
    if (posted->fn) runGuarded("MainLoop.dispatch", [&] { posted->fn(); });
    return G_SOURCE_REMOVE;
}

// GLib calls this once the source is gone (dispatched or destroyed), on the main thread.
void destroyPosted(gpointer data) {
    auto* posted = static_cast<Posted*>(data);
    posted->sources->claim(posted->source);
    if (posted->timer) posted->timer->release = nullptr;
    delete posted;
}

}  // namespace

GLibMainLoop::GLibMainLoop(GMainContext* context)
    : context_(g_main_context_ref(context ? context : g_main_context_default())),
      sources_(std::make_shared<Sources>()) {}

GLibMainLoop::~GLibMainLoop() {
    close();
    g_main_context_unref(context_);
}

void GLibMainLoop::close() {
    shutDown();
    {
        std::lock_guard lock(sources_->mutex);
        sources_->open = false;
    }
    // One at a time: destroying a function may cancel a timer and so claim another source.
    for (;;) {
        GSource* source = nullptr;
        {
            std::lock_guard lock(sources_->mutex);
            if (sources_->live.empty()) break;
            source = *sources_->live.begin();
            sources_->live.erase(sources_->live.begin());
        }
        g_source_destroy(source);
    }
}

namespace {

// Attaches `source` carrying `posted` unless the loop has closed; false (and nothing kept)
// when it has.
bool attach(GSource* source, GMainContext* context, Posted* posted, GLibMainLoop::Sources& sources) {
    posted->source = source;
    // Same priority for posts and timers, so posts keep their order among themselves and
    // are not starved by GTK's layout and drawing (which run at lower priorities).
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, dispatch, posted, destroyPosted);
    bool attached = false;
    {
        std::lock_guard lock(sources.mutex);
        if (sources.open) {
            sources.live.insert(source);
            g_source_attach(source, context);
            attached = true;
        }
    }
    // The context holds its own reference once attached; a source never attached is freed
    // here, and `posted` with it (through destroyPosted).
    g_source_unref(source);
    return attached;
}

}  // namespace

void GLibMainLoop::post(std::function<void()> fn) {
    // An idle source rather than g_main_context_invoke: invoke would run `fn` at once when
    // called on the main thread, ahead of what is already queued.
    if (attach(g_idle_source_new(), context_, new Posted{std::move(fn), nullptr, sources_}, *sources_))
        g_main_context_wakeup(context_);
}

TimerHandle GLibMainLoop::schedule(double seconds, std::function<void()> fn) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    auto state = std::make_shared<TimerHandle::State>();
    guint ms = 0;
    if (std::isfinite(seconds) && seconds > 0)
        ms = seconds >= 4.0e6 ? G_MAXUINT : static_cast<guint>(std::llround(seconds * 1000.0));
    else if (std::isinf(seconds) && seconds > 0)
        ms = G_MAXUINT;
    GSource* source = ms == 0 ? g_idle_source_new() : g_timeout_source_new(ms);
    if (attach(source, context_, new Posted{std::move(fn), state, sources_}, *sources_)) {
        // Cleared by destroyPosted when the source goes, so it never reaches a freed one.
        state->release = [weak = std::weak_ptr<Sources>(sources_), source] {
            auto sources = weak.lock();
            if (sources && sources->claim(source)) g_source_destroy(source);
        };
    }
    return TimerHandle(state);
}

std::size_t GLibMainLoop::pendingSources() const {
    std::lock_guard lock(sources_->mutex);
    return sources_->live.size();
}

double GLibMainLoop::uptime() const { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

double GLibMainLoop::now() const { return static_cast<double>(g_get_real_time()) / 1e6; }

}  // namespace quillstar::gtk
