#pragma once
// Asynchronous operations as C++20 coroutines.
//
// A `Task<T>` is lazy: it starts when awaited or spawned, runs on the main loop, resumes
// on the main loop, and propagates errors as exceptions deriving from `Error`. Cancellation
// flows from the spawned root to every task it awaits; a cancelled task ends with
// `CancelledError` at its next suspension.
//
//   Task<int> answer() {
//       co_await sleepFor(0.5);
//       co_return 42;
//   }
//   TaskHandle h = spawn(answer(), [](Outcome<int> o) { ... });
//   h.cancel();
//
// Callback-style operations become awaitable through `suspendUntil<T>`, whose resolver may
// be called from any thread (at most once counts) and always resumes on the main loop.
//
// Threads: tasks, their frames, CancelState, TaskHandle and spawn belong to the main thread.
// The one thing another thread may hold is a Resolver, and all it can do there is resolve,
// reject or fail; whatever belongs to the waiting task (its frame, its cancellation state,
// the cancel closure) is released on the main thread, never by a resolver's last copy.
// A task still suspended when the main loop dies is destroyed with it (see MainLoop.h).

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "Support/CallbackList.h"
#include "Support/Error.h"
#include "Support/Guarded.h"
#include "Support/MainLoop.h"
#include "Support/ThreadCheck.h"

namespace quillstar {

// Whether a task has been cancelled, and who to tell. Main thread only (checked).
// Cancelling runs the registered callbacks once, in registration order, under CallbackList's
// rule: a callback removed meanwhile (say, by a child state destroyed by an earlier callback)
// is not called, and a callback may drop the last reference to this state.
class CancelState {
public:
    using Id = CallbackList<>::Id;
    CancelState() = default;
    CancelState(const CancelState&) = delete;
    CancelState& operator=(const CancelState&) = delete;
    ~CancelState();

    bool isCancelled() const {
        QUILLSTAR_ASSERT_MAIN_THREAD();
        return cancelled_;
    }
    void cancel();
    // Called at once when already cancelled (and 0 returned).
    Id onCancel(std::function<void()> fn);
    void remove(Id id);
    // A state cancelled whenever `parent` is (it may also be cancelled on its own).
    static std::shared_ptr<CancelState> linkedTo(const std::shared_ptr<CancelState>& parent);

private:
    bool cancelled_ = false;
    CallbackList<> callbacks_;
    std::weak_ptr<CancelState> parent_;
    Id parentLink_ = 0;
};

namespace detail {

struct PromiseBase {
    std::coroutine_handle<> continuation;
    std::shared_ptr<CancelState> cancel;
    std::exception_ptr error;

    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <typename P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            auto next = h.promise().continuation;
            return next ? next : std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() { error = std::current_exception(); }
};

template <typename P>
std::shared_ptr<CancelState> cancelStateOf(std::coroutine_handle<P> h) {
    if constexpr (std::is_base_of_v<PromiseBase, P>) {
        if (!h.promise().cancel) h.promise().cancel = std::make_shared<CancelState>();
        return h.promise().cancel;
    } else {
        return std::make_shared<CancelState>();
    }
}

// How a task hands back its result: a value, or nothing for Task<void>.
template <typename T>
struct ReturnSlot {
    std::optional<T> value;
    template <typename U>
    void return_value(U&& v) { value.emplace(std::forward<U>(v)); }
};
template <>
struct ReturnSlot<void> {
    void return_void() {}
};

}  // namespace detail

// Main thread only, like the frame it owns.
template <typename T = void>
class [[nodiscard]] Task {
public:
    struct promise_type : detail::PromiseBase, detail::ReturnSlot<T> {
        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    };

    Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (h_) h_.destroy();
            h_ = std::exchange(other.h_, {});
        }
        return *this;
    }
    ~Task() {
        if (h_) std::exchange(h_, {}).destroy();
    }

    struct Awaiter {
        std::coroutine_handle<promise_type> h;
        bool await_ready() { return false; }
        template <typename P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) {
            h.promise().continuation = parent;
            if (!h.promise().cancel) h.promise().cancel = detail::cancelStateOf(parent);
            return h;
        }
        T await_resume() {
            if (h.promise().error) std::rethrow_exception(h.promise().error);
            if constexpr (!std::is_void_v<T>) return std::move(*h.promise().value);
        }
    };
    Awaiter operator co_await() && { return Awaiter{h_}; }

    std::coroutine_handle<promise_type> handle() const { return h_; }

private:
    explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
    std::coroutine_handle<promise_type> h_;
};

// How a spawned task ended.
template <typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool ok() const { return !error; }
    bool cancelled() const { return isCancellation(error); }
    std::string errorDescription() const { return describe(error); }
};
template <>
struct Outcome<void> {
    std::exception_ptr error;
    bool ok() const { return !error; }
    bool cancelled() const { return isCancellation(error); }
    std::string errorDescription() const { return describe(error); }
};

// Cancels a spawned task; dropping the handle does not. Main thread only.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<CancelState> state) : state_(std::move(state)) {}
    void cancel() {
        if (state_) state_->cancel();
    }
    bool isCancelled() const { return state_ && state_->isCancelled(); }

private:
    std::shared_ptr<CancelState> state_;
};

// A TaskHandle that cancels its task when it goes away (members of objects that own work).
// Main thread only.
class ScopedTask {
public:
    ScopedTask() = default;
    ScopedTask(TaskHandle h) : h_(std::move(h)) {}
    ScopedTask(ScopedTask&&) = default;
    ScopedTask& operator=(ScopedTask&& other) noexcept {
        if (this != &other) {
            h_.cancel();
            h_ = std::move(other.h_);
            other.h_ = TaskHandle();
        }
        return *this;
    }
    ~ScopedTask() { h_.cancel(); }
    void cancel() { h_.cancel(); }

private:
    TaskHandle h_;
};

namespace detail {

// The root of a spawned task. Its frame is adopted by the main loop while it lives, so a loop
// that dies first destroys it (and with it every frame it awaits) instead of leaking it.
struct Detached {
    struct promise_type : PromiseBase {
        MainLoop* loop = nullptr;
        std::coroutine_handle<> frame;
        Detached get_return_object() {
            frame = std::coroutine_handle<promise_type>::from_promise(*this);
            if (MainLoop::hasMain()) {
                loop = &MainLoop::main();
                loop->adoptFrame(frame);
            }
            return {};
        }
        ~promise_type() {
            if (loop) loop->releaseFrame(frame);
        }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }
    };
};

// A failure nobody asked to hear about (a task spawned without `done`) goes to the log.
void logUnobservedFailure(const std::exception_ptr& error) noexcept;

template <typename T>
Detached runDetached(Task<T> task, std::function<void(Outcome<T>)> done) {
    Outcome<T> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            outcome.value.emplace(co_await std::move(task));
        }
    } catch (...) {
        outcome.error = std::current_exception();
    }
    if (done) runGuarded("spawn.done", [&] { done(std::move(outcome)); });
    else if (outcome.error && !outcome.cancelled()) logUnobservedFailure(outcome.error);
}

}  // namespace detail

// Main thread: starts `task` now; `done`, if given, receives its outcome (an exception thrown
// by `done` is logged). Without `done`, a failure other than cancellation is logged.
template <typename T>
TaskHandle spawn(Task<T> task, std::function<void(Outcome<T>)> done = {},
                 std::shared_ptr<CancelState> state = nullptr) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    if (!state) state = std::make_shared<CancelState>();
    task.handle().promise().cancel = state;
    detail::runDetached<T>(std::move(task), std::move(done));
    return TaskHandle(state);
}

// The cancellation state of the running task.
struct CurrentCancelState {
    std::shared_ptr<CancelState> state;
    bool await_ready() { return false; }
    template <typename P>
    bool await_suspend(std::coroutine_handle<P> h) {
        state = detail::cancelStateOf(h);
        return false;
    }
    std::shared_ptr<CancelState> await_resume() { return state; }
};
inline CurrentCancelState currentCancelState() { return {}; }

// Throws CancelledError when the running task has been cancelled.
struct CancellationCheck {
    std::shared_ptr<CancelState> state;
    bool await_ready() { return false; }
    template <typename P>
    bool await_suspend(std::coroutine_handle<P> h) {
        state = detail::cancelStateOf(h);
        return false;
    }
    void await_resume() {
        if (state && state->isCancelled()) throw CancelledError();
    }
};
inline CancellationCheck checkCancellation() { return {}; }

// One-shot completion of a task suspended in `suspendUntil`. Copies may go to any thread;
// there, resolve/reject/fail are the whole interface (the first call wins, later ones do
// nothing, also after the task or the loop is gone). setOnCancel is for the main thread.
template <typename T>
class Resolver {
public:
    struct State {
        // Any thread, under `mutex`.
        std::mutex mutex;
        bool done = false;
        std::optional<T> value;
        std::exception_ptr error;
        ExternalWork work;
        LoopRef loop;

        // Main thread only: what belongs to the waiting task. Released on the main thread,
        // by the resume or (when the frame dies first) by the awaiter, so a resolver's last
        // copy never takes it down on another thread.
        std::coroutine_handle<> handle;
        std::shared_ptr<CancelState> cancel;
        CancelState::Id cancelId = 0;
        std::function<void()> onCancel;  // runs when cancellation wins

        void releaseTaskState() {
            QUILLSTAR_ASSERT_MAIN_THREAD();
            handle = {};
            auto state = std::move(cancel);
            auto id = std::exchange(cancelId, 0);
            auto closure = std::move(onCancel);
            onCancel = nullptr;
            if (state && id) state->remove(id);
        }
    };

    Resolver() = default;
    explicit Resolver(std::shared_ptr<State> s) : s_(std::move(s)) {}

    // Any thread.
    void resolve(T value) const { finish(&value, nullptr); }
    void reject(std::exception_ptr error) const { finish(nullptr, std::move(error)); }
    template <typename E>
    void fail(E error) const { reject(std::make_exception_ptr(std::move(error))); }

    // Main thread, while the task waits: runs if the task is cancelled before a result arrives.
    void setOnCancel(std::function<void()> fn) const {
        QUILLSTAR_ASSERT_MAIN_THREAD();
        if (s_->handle) s_->onCancel = std::move(fn);
    }

    // Any thread: queues the resume on the loop (nothing when the loop is gone).
    static void resumeOnLoop(const std::shared_ptr<State>& s, ExternalWork work, const LoopRef& loop) {
        auto resume = [s] {
            QUILLSTAR_ASSERT_MAIN_THREAD();
            auto h = s->handle;
            s->releaseTaskState();
            if (h) h.resume();
        };
        if (work.pending()) work.finish(std::move(resume));
        else loop.post(std::move(resume));
    }

    // Any thread: records the result unless one is recorded already; true when this call did,
    // and then `work` and `loop` say where to resume.
    // `value` (moved from when claimed) is null for a failure: no empty optional is ever moved,
    // which g++ 12 mistakes for a read of uninitialised memory in types such as nlohmann::json.
    static bool claim(State& s, T* value, std::exception_ptr error, ExternalWork& work, LoopRef& loop) {
        std::lock_guard lock(s.mutex);
        if (s.done) return false;
        s.done = true;
        if (value) s.value.emplace(std::move(*value));
        s.error = std::move(error);
        work = std::move(s.work);
        loop = s.loop;
        return true;
    }

    // Any thread: claims and queues the resume; false when a result was recorded already.
    static bool complete(const std::shared_ptr<State>& s, T* value, std::exception_ptr error) {
        ExternalWork work;
        LoopRef loop;
        if (!claim(*s, value, std::move(error), work, loop)) return false;
        resumeOnLoop(s, std::move(work), loop);
        return true;
    }

private:
    void finish(T* value, std::exception_ptr error) const {
        if (s_) complete(s_, value, std::move(error));
    }
    std::shared_ptr<State> s_;
};

namespace detail {

template <typename T, typename Start>
struct SuspendAwaiter {
    using State = typename Resolver<T>::State;
    Start start;
    bool external;
    std::shared_ptr<State> s = std::make_shared<State>();

    SuspendAwaiter(Start st, bool ext) : start(std::move(st)), external(ext) {}
    // g++ moves a named awaiter into the frame before suspending; the moved-from one holds nothing.
    SuspendAwaiter(SuspendAwaiter&& o) noexcept : start(std::move(o.start)), external(o.external), s(std::move(o.s)) {}
    SuspendAwaiter(const SuspendAwaiter&) = delete;
    SuspendAwaiter& operator=(const SuspendAwaiter&) = delete;
    // The frame may die while suspended (the loop died): the late result is then ignored and
    // the task's state is let go here, on the main thread.
    ~SuspendAwaiter() { abandon(); }

    bool await_ready() { return false; }
    template <typename P>
    void await_suspend(std::coroutine_handle<P> h) {
        QUILLSTAR_ASSERT_MAIN_THREAD();
        s->handle = h;
        s->loop = MainLoop::main().ref();
        s->cancel = cancelStateOf(h);
        if (external) s->work = ExternalWork(s->loop);
        if (s->cancel->isCancelled()) {
            Resolver<T>::complete(s, nullptr, std::make_exception_ptr(CancelledError()));
            return;
        }
        std::weak_ptr<State> weak = s;
        s->cancelId = s->cancel->onCancel([weak] {
            auto st = weak.lock();
            if (!st) return;
            // Cancellation is recorded first, so whatever onCancel sets off cannot win.
            ExternalWork work;
            LoopRef loop;
            if (!Resolver<T>::claim(*st, nullptr, std::make_exception_ptr(CancelledError()), work, loop)) return;
            if (auto onCancel = std::exchange(st->onCancel, nullptr))
                runGuarded("Resolver.onCancel", [&] { onCancel(); });
            Resolver<T>::resumeOnLoop(st, std::move(work), loop);
        });
        try {
            start(Resolver<T>(s));
        } catch (...) {
            // The exception resumes the task at once; nothing may resume it a second time.
            abandon();
            throw;
        }
    }
    T await_resume() {
        std::exception_ptr error;
        std::optional<T> value;
        {
            std::lock_guard lock(s->mutex);
            error = std::exchange(s->error, nullptr);
            value = std::move(s->value);
            s->value.reset();
        }
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }

private:
    // Main thread: no result counts from now on, and nothing of the task is held any more.
    void abandon() {
        if (!s) return;
        ExternalWork work;
        {
            std::lock_guard lock(s->mutex);
            s->done = true;
            s->value.reset();
            s->error = nullptr;
            work = std::move(s->work);
        }
        s->releaseTaskState();
        work.release();
    }
};

}  // namespace detail

// Suspends the running task until `start`'s resolver is called. `start` runs at once on the
// main thread; if it throws, the task resumes with that exception and later calls of the
// resolver do nothing. With `external` true the wait counts as work on another thread (see
// ManualLoop).
template <typename T, typename Start>
detail::SuspendAwaiter<T, Start> suspendUntil(Start start, bool external = false) {
    return detail::SuspendAwaiter<T, Start>(std::move(start), external);
}

// Suspends for `seconds` on the main loop's clock.
Task<void> sleepFor(double seconds);

// Lets the work already queued on the main loop run, then resumes (a long loop of synchronous
// steps stays responsive). Never throws, cancelled or not: a caller that must stop checks its
// own state after the yield.
struct YieldAwaiter {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const {
        QUILLSTAR_ASSERT_MAIN_THREAD();
        // A loop that dies first destroys the frame and drops this post unrun.
        MainLoop::main().post([h] { h.resume(); });
    }
    void await_resume() const noexcept {}
};
inline YieldAwaiter yieldNow() { return {}; }

// Any thread: runs `fn` on a worker thread of a small shared pool.
void runOnWorker(std::function<void()> fn);

// Runs `fn` on a worker thread and resumes with its result (or its exception) on the main
// loop. `fn` and what it captures are destroyed on the worker.
template <typename F>
auto onWorker(F fn) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    using V = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    // A named awaiter: g++ 12 destroys a non-trivial lambda twice when it is built inside a
    // co_await expression whose await throws.
    auto awaiter = suspendUntil<V>(
        [fn = std::move(fn)](Resolver<V> r) mutable {
            runOnWorker([fn = std::move(fn), r]() mutable {
                try {
                    if constexpr (std::is_void_v<R>) {
                        fn();
                        r.resolve(std::monostate{});
                    } else {
                        r.resolve(fn());
                    }
                } catch (...) {
                    r.reject(std::current_exception());
                }
            });
        },
        true);
    V result = co_await std::move(awaiter);
    if constexpr (!std::is_void_v<R>) co_return result;
}

// Runs `task`, cancelling it after `seconds`; a task cut off by the time limit ends with
// `TimeoutError`. Cancelling the caller cancels the task too.
template <typename T>
Task<T> withTimeout(double seconds, Task<T> task) {
    auto parent = co_await currentCancelState();
    auto child = CancelState::linkedTo(parent);
    auto timedOut = std::make_shared<bool>(false);
    auto timer = std::make_shared<TimerHandle>();
    auto wait = suspendUntil<Outcome<T>>([&](Resolver<Outcome<T>> r) {
        *timer = MainLoop::main().schedule(seconds, [child, timedOut] {
            *timedOut = true;
            child->cancel();
        });
        spawn<T>(std::move(task), [r, timer](Outcome<T> o) {
            timer->cancel();
            r.resolve(std::move(o));
        }, child);
    });
    Outcome<T> outcome = co_await std::move(wait);
    timer->cancel();
    if (outcome.error) {
        if (*timedOut && outcome.cancelled()) throw TimeoutError();
        std::rethrow_exception(outcome.error);
    }
    if constexpr (!std::is_void_v<T>) co_return std::move(*outcome.value);
}

}  // namespace quillstar
