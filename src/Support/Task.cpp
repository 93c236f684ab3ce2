/*
 * Carries cancellation from parent to child states, and supplies a cancellable sleep and a pool of
 * threads for blocking work. Cancel states belong to the main thread and hold no lock, while the
 * pool's queue and stop flag are shared between threads under its mutex.
 */
#include "Support/Task.h"

#include <condition_variable>
#include <deque>
#include <thread>

#include "Support/Logger.h"

namespace quillstar {

void CancelState::cancel() {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    if (cancelled_) return;
    // Set before the callbacks run, so one that registers another callback sees it run at once,
    // and a repeated cancel returns early.
    cancelled_ = true;
    // May destroy this state; touches nothing of it afterwards.
    callbacks_.notifyOnce();
}

// On a state already cancelled, fn runs inside this call and the id is 0, meaning nothing was
// registered.
CancelState::Id CancelState::onCancel(std::function<void()> fn) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    if (cancelled_) {
        fn();
        return 0;
    }
    return callbacks_.add(std::move(fn));
}

void CancelState::remove(Id id) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    callbacks_.remove(id);
}

std::shared_ptr<CancelState> CancelState::linkedTo(const std::shared_ptr<CancelState>& parent) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    auto child = std::make_shared<CancelState>();
    if (!parent) return child;
    std::weak_ptr<CancelState> weakChild = child;
    child->parent_ = parent;
    // The parent's callback holds the child weakly, so linking does not keep it alive. If the
    // parent is already cancelled, the child is cancelled before this call returns and parentLink_
    // stays 0.
    child->parentLink_ = parent->onCancel([weakChild] {
        if (auto c = weakChild.lock()) c->cancel();
    });
    return child;
}

CancelState::~CancelState() {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    // Takes the callback off a parent that is still alive, so a long-lived one does not collect
    // entries for children that are gone.
    if (auto parent = parent_.lock(); parent && parentLink_) parent->remove(parentLink_);
}

namespace detail {

// Being noexcept, it would end the process if describing or logging threw, so such an exception is
// dropped.
void logUnobservedFailure(const std::exception_ptr& error) noexcept {
    try {
        Logger("cn.ostrovan.app", "Task").error("后台任务失败: %{public}s", {describe(error)});
    } catch (...) {
    }
}

}  // namespace detail

Task<void> sleepFor(double seconds) {
    auto wait = suspendUntil<std::monostate>([seconds](Resolver<std::monostate> r) {
        auto timer = MainLoop::main().schedule(seconds, [r] { r.resolve(std::monostate{}); });
        // Cancelling the wait also cancels its timer, so the timer does not linger for the rest of
        // the delay.
        r.setOnCancel([timer]() mutable { timer.cancel(); });
    });
    co_await std::move(wait);
}

namespace {

// A small pool for blocking work that must stay off the main thread.
class WorkerPool {
public:
    WorkerPool() {
        // Between 2 and 8 threads: 4 cores give 4, 16 give 8, and an unknown count, reported as 0,
        // gives 2.
        unsigned n = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
        for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
    }
    ~WorkerPool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }
    void submit(std::function<void()> fn) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(fn));
        }
        cv_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                // Stopping alone does not end a worker: jobs already queued are still run, and the
                // destructor's join waits for them.
                if (queue_.empty()) return;
                fn = std::move(queue_.front());
                queue_.pop_front();
            }
            runGuarded("runOnWorker", fn);
            // Whatever the job captured goes now, on this thread, before the next one starts.
            fn = nullptr;
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    // Declared last, so the mutex, condition and queue exist before the first thread starts using
    // them.
    std::vector<std::thread> threads_;
};

}  // namespace

void runOnWorker(std::function<void()> fn) {
    // Created on first use and destroyed at normal process exit, which then waits for outstanding
    // jobs.
    static WorkerPool pool;
    pool.submit(std::move(fn));
}

}  // namespace quillstar
