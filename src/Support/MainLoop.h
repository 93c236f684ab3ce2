#pragma once
// The main thread's executor.
//
// The application has one actor, the main thread. Everything that touches application
// state runs here; I/O threads hand their results back with `post`. In the application the
// loop is GLib's main context; in tests it is `ManualLoop`, whose clock is virtual, so a
// 15 s time-out or a 24 h age is tested in microseconds:
//
//   ManualLoop loop;                 // becomes MainLoop::main()
//   auto t = loop.schedule(15, [&] { fired = true; });
//   loop.advance(15);                // fired == true, no real time passed
//
// Work that runs on another thread and will post back holds an `ExternalWork` token while
// it is in flight; the manual loop never moves virtual time while such work is pending.

#include <cstdint>
#include <functional>
#include <memory>

namespace quillstar {

class MainLoop;

// A scheduled timer; cancelling is idempotent and safe after it fired.
class TimerHandle {
public:
    struct State {
        bool cancelled = false;
        bool fired = false;
    };
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void cancel();
    bool isActive() const { return state_ && !state_->cancelled && !state_->fired; }

private:
    std::shared_ptr<State> state_;
};

// Keeps a manual loop from advancing virtual time while work on another thread is under way.
// `finish` posts the completion and ends the work in one step, so no moment exists in which
// neither is visible to the loop.
class ExternalWork {
public:
    ExternalWork() = default;
    explicit ExternalWork(MainLoop& loop);
    ExternalWork(ExternalWork&&) noexcept;
    ExternalWork& operator=(ExternalWork&&) noexcept;
    ExternalWork(const ExternalWork&) = delete;
    ExternalWork& operator=(const ExternalWork&) = delete;
    ~ExternalWork();

    void finish(std::function<void()> completion);  // any thread, once
    void release();                                  // ends the work without a completion
    bool finishable() const { return loop_ != nullptr; }

private:
    MainLoop* loop_ = nullptr;
};

class MainLoop {
public:
    virtual ~MainLoop();

    // Thread-safe: runs `fn` on the main thread, after what is already queued.
    virtual void post(std::function<void()> fn) = 0;
    // Main thread only: runs `fn` after `seconds` (0 or less: on the next turn).
    virtual TimerHandle schedule(double seconds, std::function<void()> fn) = 0;
    // Seconds, monotonic (the system's uptime).
    virtual double uptime() const = 0;
    // Seconds since 1970 (wall clock).
    virtual double now() const = 0;
    virtual bool isMainThread() const = 0;

    // The loop of this process's main thread.
    static MainLoop& main();
    static bool hasMain();
    static void setMain(MainLoop* loop);

protected:
    friend class ExternalWork;
    virtual void beginExternalWork() {}
    virtual void postFinishingExternalWork(std::function<void()> fn) { post(std::move(fn)); }
    virtual void endExternalWork() {}
};

}  // namespace quillstar
