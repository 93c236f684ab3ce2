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
#include <vector>

#include "Support/Error.h"
#include "Support/MainLoop.h"

namespace quillstar {

// Main thread only. Cancelling runs the registered callbacks once, in registration order.
class CancelState {
public:
    using Id = std::uint64_t;
    bool isCancelled() const { return cancelled_; }
    void cancel();
    // Called at once when already cancelled (and 0 returned).
    Id onCancel(std::function<void()> fn);
    void remove(Id id);
    // A state cancelled whenever `parent` is (it may also be cancelled on its own).
    static std::shared_ptr<CancelState> linkedTo(const std::shared_ptr<CancelState>& parent);
    ~CancelState();

private:
    bool cancelled_ = false;
    Id next_ = 1;
    std::vector<std::pair<Id, std::function<void()>>> callbacks_;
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

// Cancels a spawned task; dropping the handle does not.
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

struct Detached {
    struct promise_type : PromiseBase {
        Detached get_return_object() { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }
    };
};

struct AdoptCancel {
    std::shared_ptr<CancelState> state;
    bool await_ready() { return true; }
    void await_suspend(std::coroutine_handle<>) {}
    void await_resume() {}
};

template <typename T>
Detached runDetached(Task<T> task, std::shared_ptr<CancelState> state, std::function<void(Outcome<T>)> done);

}  // namespace detail

// Starts `task` now on the calling (main) thread; `done`, if given, receives its outcome.
template <typename T>
TaskHandle spawn(Task<T> task, std::function<void(Outcome<T>)> done = {},
                 std::shared_ptr<CancelState> state = nullptr) {
    if (!state) state = std::make_shared<CancelState>();
    task.handle().promise().cancel = state;
    detail::runDetached<T>(std::move(task), state, std::move(done));
    return TaskHandle(state);
}

namespace detail {
template <typename T>
Detached runDetached(Task<T> task, std::shared_ptr<CancelState> /*state*/, std::function<void(Outcome<T>)> done) {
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
    if (done) done(std::move(outcome));
}
}  // namespace detail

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

// One-shot completion of a suspended coroutine; callable from any thread, first call wins.
template <typename T>
class Resolver {
public:
    struct State {
        std::mutex mutex;
        bool done = false;
        std::optional<T> value;
        std::exception_ptr error;
        std::coroutine_handle<> handle;
        std::shared_ptr<CancelState> cancel;
        CancelState::Id cancelId = 0;
        MainLoop* loop = nullptr;
        ExternalWork work;
        std::function<void()> onCancel;  // main thread, when cancellation wins
    };

    Resolver() = default;
    explicit Resolver(std::shared_ptr<State> s) : s_(std::move(s)) {}

    void resolve(T value) const { finish(std::move(value), nullptr); }
    void reject(std::exception_ptr error) const { finish(std::nullopt, std::move(error)); }
    template <typename E>
    void fail(E error) const { reject(std::make_exception_ptr(std::move(error))); }
    // Runs on the main thread if the waiting task is cancelled before a result arrives.
    void setOnCancel(std::function<void()> fn) const { s_->onCancel = std::move(fn); }
    bool isDone() const {
        std::lock_guard lock(s_->mutex);
        return s_->done;
    }

    static void resumeOnLoop(const std::shared_ptr<State>& s) {
        auto resume = [s] {
            if (s->cancel && s->cancelId) s->cancel->remove(s->cancelId);
            s->cancelId = 0;
            auto h = std::exchange(s->handle, {});
            if (h) h.resume();
        };
        if (s->work.finishable()) s->work.finish(std::move(resume));
        else s->loop->post(std::move(resume));
    }

private:
    void finish(std::optional<T> value, std::exception_ptr error) const {
        {
            std::lock_guard lock(s_->mutex);
            if (s_->done) return;
            s_->done = true;
            s_->value = std::move(value);
            s_->error = std::move(error);
        }
        resumeOnLoop(s_);
    }
    std::shared_ptr<State> s_;
};

namespace detail {
template <typename T, typename Start>
struct SuspendAwaiter {
    Start start;
    bool external;
    std::shared_ptr<typename Resolver<T>::State> s = std::make_shared<typename Resolver<T>::State>();
    bool await_ready() { return false; }
    template <typename P>
    void await_suspend(std::coroutine_handle<P> h) {
        s->handle = h;
        s->loop = &MainLoop::main();
        s->cancel = cancelStateOf(h);
        if (external) s->work = ExternalWork(*s->loop);
        if (s->cancel->isCancelled()) {
            {
                std::lock_guard lock(s->mutex);
                s->done = true;
                s->error = std::make_exception_ptr(CancelledError());
            }
            Resolver<T>::resumeOnLoop(s);
            return;
        }
        auto weak = std::weak_ptr<typename Resolver<T>::State>(s);
        s->cancelId = s->cancel->onCancel([weak] {
            auto st = weak.lock();
            if (!st) return;
            {
                std::lock_guard lock(st->mutex);
                if (st->done) return;
                st->done = true;
                st->error = std::make_exception_ptr(CancelledError());
            }
            if (st->onCancel) st->onCancel();
            Resolver<T>::resumeOnLoop(st);
        });
        start(Resolver<T>(s));
    }
    T await_resume() {
        if (s->error) std::rethrow_exception(s->error);
        return std::move(*s->value);
    }
};
}  // namespace detail

// Suspends the running task until `start`'s resolver is called. With `external` true the
// wait counts as work on another thread (see ManualLoop).
template <typename T, typename Start>
detail::SuspendAwaiter<T, Start> suspendUntil(Start start, bool external = false) {
    return detail::SuspendAwaiter<T, Start>{std::move(start), external};
}

// Suspends for `seconds` on the main loop's clock.
Task<void> sleepFor(double seconds);

// Runs `fn` on a worker thread and resumes with its result (or its exception) on the main loop.
void runOnWorker(std::function<void()> fn);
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
    Outcome<T> outcome = co_await suspendUntil<Outcome<T>>([&](Resolver<Outcome<T>> r) {
        *timer = MainLoop::main().schedule(seconds, [child, timedOut] {
            *timedOut = true;
            child->cancel();
        });
        spawn<T>(std::move(task), [r, timer](Outcome<T> o) {
            timer->cancel();
            r.resolve(std::move(o));
        }, child);
    });
    timer->cancel();
    if (outcome.error) {
        if (*timedOut && outcome.cancelled()) throw TimeoutError();
        std::rethrow_exception(outcome.error);
    }
    if constexpr (!std::is_void_v<T>) co_return std::move(*outcome.value);
}

}  // namespace quillstar
