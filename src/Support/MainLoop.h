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
// Threads. The main thread is the one that built the loop and runs it. `schedule`, the
// timers, the clocks of a manual loop and everything the loop runs belong to it. Another
// thread never keeps a `MainLoop*` or `MainLoop&`: it keeps a `LoopRef` (taken on the main
// thread with `ref()`) and posts through that. `MainLoop::post` itself is for the main thread
// and for threads the main thread joins before the loop can die.
//
// Order. Posted functions run one at a time, in the order the posts happened: posts from one
// thread run in that thread's order, and a post that happens-before another (through a lock,
// a join, an atomic) runs before it. Timers run by due time, ties in scheduling order.
//
// Lifetimes. The loop outlives everything that runs on it and every task it resumes. What
// will be posted to later holds a `LoopRef`, never the loop; what a posted function reaches
// may be gone by the time it runs (guard it with WeakPtr or weak_ptr). A posted function may
// be destroyed on the thread that posted it (when the loop is gone), so it captures only what
// that thread may release.
//
// Death. The loop is destroyed on the main thread, outside anything it runs. First it stops
// taking posts: every LoopRef goes dead, and a post through one from then on does nothing
// and returns false. Then it destroys the frames of tasks still suspended, without resuming
// them (their `done` is not called). Last it destroys, unrun, the posted functions and timers
// still queued. `ExternalWork` that finishes afterwards does nothing.
//
// Work that runs on another thread and will post back holds an `ExternalWork` token while
// it is in flight; the manual loop never moves virtual time while such work is pending.

#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

namespace quillstar {

class MainLoop;

// A scheduled timer. Main thread only. Cancelling is idempotent and safe after it fired or
// after the loop is gone; it drops the timer's function at once.
class TimerHandle {
public:
    struct State {
        bool cancelled = false;
        bool fired = false;
        // Set by the loop while the timer is queued: takes it out and frees its function.
        std::function<void()> release;
    };
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void cancel();
    bool isActive() const { return state_ && !state_->cancelled && !state_->fired; }

private:
    std::shared_ptr<State> state_;
};

// A revocable reference to a loop, for other threads. Copies may be kept and used on any
// thread; once the loop has died every post through it does nothing.
class LoopRef {
public:
    LoopRef() = default;
    // Any thread: queues `fn` on the loop, or returns false and drops `fn` (on this thread)
    // when the loop is gone.
    bool post(std::function<void()> fn) const;
    // Any thread; may turn false at any moment, never back to true.
    bool alive() const;

private:
    friend class MainLoop;
    friend class ExternalWork;
    struct Link {
        std::mutex mutex;
        MainLoop* loop = nullptr;  // null once the loop has begun to die
    };
    explicit LoopRef(std::shared_ptr<Link> link) : link_(std::move(link)) {}
    // Runs `fn(loop)` while the loop cannot die; false when it is gone.
    template <typename F>
    bool withLoop(F&& fn) const {
        if (!link_) return false;
        std::lock_guard lock(link_->mutex);
        if (!link_->loop) return false;
        fn(*link_->loop);
        return true;
    }
    std::shared_ptr<Link> link_;
};

// Keeps a manual loop from advancing virtual time while work on another thread is under way.
// `finish` posts the completion and ends the work in one step, so no moment exists in which
// neither is visible to the loop. One owner at a time; that owner may be any thread.
class ExternalWork {
public:
    ExternalWork() = default;
    explicit ExternalWork(MainLoop& loop);     // main thread
    explicit ExternalWork(const LoopRef& loop);  // any thread
    ExternalWork(ExternalWork&&) noexcept;
    ExternalWork& operator=(ExternalWork&&) noexcept;
    ExternalWork(const ExternalWork&) = delete;
    ExternalWork& operator=(const ExternalWork&) = delete;
    ~ExternalWork();

    // Once: posts `completion` and ends the work. Does nothing when the loop is gone.
    void finish(std::function<void()> completion);
    // Ends the work without a completion.
    void release();
    // Until `finish` or `release`.
    bool pending() const { return static_cast<bool>(loop_.link_); }

private:
    LoopRef loop_;
};

class MainLoop {
public:
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;
    virtual ~MainLoop();

    // Runs `fn` on the main thread after what is already queued. The main thread, or a thread
    // that the main thread joins before the loop dies; any other thread posts through `ref()`.
    virtual void post(std::function<void()> fn) = 0;
    // Main thread: runs `fn` after `seconds` (0 or less: on the next turn).
    virtual TimerHandle schedule(double seconds, std::function<void()> fn) = 0;
    // Seconds, monotonic (the system's uptime). Main thread.
    virtual double uptime() const = 0;
    // Seconds since 1970 (wall clock). Main thread.
    virtual double now() const = 0;
    // Any thread that may call `post`.
    bool isMainThread() const { return std::this_thread::get_id() == mainThread_; }
    // A reference other threads may keep. Any thread that may call `post`.
    LoopRef ref() const { return LoopRef(link_); }

    // The loop of this process's main thread; main thread (or as for `post`).
    static MainLoop& main();
    static bool hasMain();
    // Main thread. Also names the thread that main-thread checks compare against.
    static void setMain(MainLoop* loop);

    // Main thread: the root frames of spawned tasks, destroyed with the loop if they have not
    // finished by then (see Task.h).
    void adoptFrame(std::coroutine_handle<> frame);
    void releaseFrame(std::coroutine_handle<> frame);

protected:
    MainLoop();  // the constructing thread is the main thread
    // First thing in every derived destructor: revokes every LoopRef and destroys suspended
    // task frames while the derived loop can still take posts and timers. Idempotent.
    void shutDown();

    friend class ExternalWork;
    virtual void beginExternalWork() {}
    virtual void postFinishingExternalWork(std::function<void()> fn) { post(std::move(fn)); }
    virtual void endExternalWork() {}

private:
    std::thread::id mainThread_;
    std::shared_ptr<LoopRef::Link> link_;
    std::unordered_set<void*> frames_;
};

}  // namespace quillstar
