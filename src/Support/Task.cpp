#include "Support/Task.h"

#include <condition_variable>
#include <deque>
#include <thread>

namespace quillstar {

void CancelState::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    auto callbacks = std::move(callbacks_);
    callbacks_.clear();
    for (auto& [id, fn] : callbacks) fn();
}

CancelState::Id CancelState::onCancel(std::function<void()> fn) {
    if (cancelled_) {
        fn();
        return 0;
    }
    Id id = next_++;
    callbacks_.emplace_back(id, std::move(fn));
    return id;
}

void CancelState::remove(Id id) {
    for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
        if (it->first == id) {
            callbacks_.erase(it);
            return;
        }
    }
}

std::shared_ptr<CancelState> CancelState::linkedTo(const std::shared_ptr<CancelState>& parent) {
    auto child = std::make_shared<CancelState>();
    if (!parent) return child;
    std::weak_ptr<CancelState> weakChild = child;
    child->parent_ = parent;
    child->parentLink_ = parent->onCancel([weakChild] {
        if (auto c = weakChild.lock()) c->cancel();
    });
    return child;
}

CancelState::~CancelState() {
    if (auto parent = parent_.lock(); parent && parentLink_) parent->remove(parentLink_);
}

Task<void> sleepFor(double seconds) {
    co_await suspendUntil<std::monostate>([seconds](Resolver<std::monostate> r) {
        auto timer = MainLoop::main().schedule(seconds, [r] { r.resolve(std::monostate{}); });
        r.setOnCancel([timer]() mutable { timer.cancel(); });
    });
}

namespace {

// A small pool for blocking work that must stay off the main thread.
class WorkerPool {
public:
    WorkerPool() {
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
                if (queue_.empty()) return;
                fn = std::move(queue_.front());
                queue_.pop_front();
            }
            fn();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

void runOnWorker(std::function<void()> fn) {
    static WorkerPool pool;
    pool.submit(std::move(fn));
}

}  // namespace quillstar
