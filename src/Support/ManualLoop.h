#pragma once
// A main loop with virtual time for tests and headless runs.
//
// Posted functions run in order; timers fire in time order (ties in scheduling order) and
// the clock jumps to each timer's time as it fires. Work on other threads (real sockets,
// child processes) is waited for in real time, bounded by `realTimeLimit`, and virtual time
// stands still while any is pending, so a real peer is never "too slow" for a virtual timer.
// The loop belongs to the thread that built it. Other threads only post, as MainLoop.h says:
// through a `LoopRef` (taken with `ref()`), or with `post` itself when the main thread joins
// them before the loop dies.
// A posted function or timer that throws ends the run call with that exception, so a test
// sees it (the GLib loop logs it and goes on).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "Support/MainLoop.h"

namespace quillstar {

class ManualLoop final : public MainLoop {
public:
    // Becomes MainLoop::main() for its lifetime.
    ManualLoop();
    ~ManualLoop() override;

    void post(std::function<void()> fn) override;
    TimerHandle schedule(double seconds, std::function<void()> fn) override;
    double uptime() const override { return uptime_; }
    double now() const override { return wallBase_ + uptime_; }

    // Runs posts and due timers, then moves virtual time forward by `seconds`, firing what
    // falls due on the way. Waits for pending external work before each step.
    void advance(double seconds);
    // Runs until nothing is posted, due, or in flight on other threads; time stands still.
    void runUntilIdle();
    // Runs, advancing virtual time from timer to timer, until `done` is true. Returns false
    // when nothing is left that could make it true, or virtual time passed `maxVirtual`.
    bool runUntil(const std::function<bool()>& done, double maxVirtual = 1e9);
    // A synchronous call that keeps the main thread busy for `seconds`: the clock moves on and
    // nothing runs meanwhile; timers that fell due fire on the next run. For simulated blocking
    // calls (a slow accessibility read), main thread only.
    void block(double seconds);

    std::size_t pendingTimers() const;
    // Real-time bound for waiting on other threads; exceeding it throws.
    std::chrono::milliseconds realTimeLimit{30000};

protected:
    void beginExternalWork() override;
    void postFinishingExternalWork(std::function<void()> fn) override;
    void endExternalWork() override;

private:
    struct Timer {
        std::function<void()> fn;
        std::shared_ptr<TimerHandle::State> state;
    };
    bool runReadyPosts();
    bool fireDueTimers();
    void waitForExternal();
    bool pendingElsewhere();

    double uptime_ = 1000.0;
    double wallBase_ = 1'800'000'000.0 - 1000.0;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> posts_;
    int external_ = 0;
    std::multimap<std::pair<double, std::uint64_t>, Timer> timers_;
    std::uint64_t sequence_ = 0;
    // Lets a TimerHandle that outlives the loop see that it is gone.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace quillstar
