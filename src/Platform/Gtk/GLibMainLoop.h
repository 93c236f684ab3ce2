#pragma once
// The application's main loop: GLib's default main context, the one GTK and WebKitGTK
// dispatch on. Posted functions and timers are GLib sources attached to that context, so
// `post` is safe from any thread and everything runs on the thread that iterates it (the
// thread that created this object).

#include <thread>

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
    double uptime() const override;
    double now() const override;
    bool isMainThread() const override;

    GMainContext* context() const { return context_; }

private:
    GMainContext* context_;
    std::thread::id mainThread_;
};

}  // namespace quillstar::gtk
