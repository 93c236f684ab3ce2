#pragma once
// The application's main loop: GLib's default main context, the one GTK and WebKitGTK
// dispatch on. Posted functions and timers are GLib sources attached to that context, so
// everything runs on the thread that iterates it (the thread that created this object).
// The loop keeps count of its sources: a cancelled timer's source leaves the context at once,
// and the sources still queued when the loop dies are destroyed with it, unrun.

#include <memory>

#include "Support/MainLoop.h"

typedef struct _GMainContext GMainContext;

namespace quillstar::gtk {

class GLibMainLoop final : public MainLoop {
public:
    // `context` null: the default main context.
    explicit GLibMainLoop(GMainContext* context = nullptr);
    ~GLibMainLoop() override;
    GLibMainLoop(const GLibMainLoop&) = delete;
    GLibMainLoop& operator=(const GLibMainLoop&) = delete;

    void post(std::function<void()> fn) override;
    TimerHandle schedule(double seconds, std::function<void()> fn) override;
    // Both read GLib's clocks, so unlike the manual loop's they work from any thread.
    double uptime() const override;
    double now() const override;

    // Main thread: what the destructor does, early. Suspended task frames, posts and timers
    // are destroyed now, while what they reach still stands; the loop object stays usable,
    // dropping whatever is posted to it later. Idempotent.
    void close();

    GMainContext* context() const { return context_; }
    // Posts and timers attached and not yet run or cancelled. Any thread.
    std::size_t pendingSources() const;

    struct Sources;

private:
    GMainContext* context_;
    std::shared_ptr<Sources> sources_;
};

}  // namespace quillstar::gtk
