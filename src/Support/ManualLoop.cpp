#include "Support/ManualLoop.h"

#include <stdexcept>

namespace quillstar {

ManualLoop::ManualLoop() : owner_(std::this_thread::get_id()) { MainLoop::setMain(this); }

ManualLoop::~ManualLoop() {
    // Completions still queued may own resources; run nothing, just drop them.
    std::deque<std::function<void()>> drop;
    {
        std::lock_guard lock(mutex_);
        drop.swap(posts_);
    }
    timers_.clear();
}

void ManualLoop::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        posts_.push_back(std::move(fn));
    }
    cv_.notify_all();
}

TimerHandle ManualLoop::schedule(double seconds, std::function<void()> fn) {
    auto state = std::make_shared<TimerHandle::State>();
    double at = uptime_ + (seconds > 0 ? seconds : 0);
    timers_.emplace(std::make_pair(at, sequence_++), Timer{std::move(fn), state});
    return TimerHandle(state);
}

void ManualLoop::beginExternalWork() {
    std::lock_guard lock(mutex_);
    ++external_;
}

void ManualLoop::postFinishingExternalWork(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        posts_.push_back(std::move(fn));
        --external_;
    }
    cv_.notify_all();
}

void ManualLoop::endExternalWork() {
    {
        std::lock_guard lock(mutex_);
        --external_;
    }
    cv_.notify_all();
}

bool ManualLoop::runReadyPosts() {
    bool ran = false;
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex_);
            if (posts_.empty()) break;
            fn = std::move(posts_.front());
            posts_.pop_front();
        }
        fn();
        ran = true;
    }
    return ran;
}

void ManualLoop::dropCancelledTimers() {
    for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->second.state->cancelled) it = timers_.erase(it);
        else ++it;
    }
}

bool ManualLoop::fireDueTimers() {
    dropCancelledTimers();
    if (timers_.empty() || timers_.begin()->first.first > uptime_) return false;
    auto node = timers_.extract(timers_.begin());
    node.mapped().state->fired = true;
    node.mapped().fn();
    return true;
}

void ManualLoop::waitForExternal() {
    std::unique_lock lock(mutex_);
    if (external_ == 0 || !posts_.empty()) return;
    if (!cv_.wait_for(lock, realTimeLimit, [&] { return external_ == 0 || !posts_.empty(); })) {
        throw std::runtime_error("ManualLoop: work on another thread did not finish in time");
    }
}

void ManualLoop::runUntilIdle() {
    for (;;) {
        bool ran = runReadyPosts();
        ran = fireDueTimers() || ran;
        if (ran) continue;
        bool pending;
        {
            std::lock_guard lock(mutex_);
            pending = external_ > 0 || !posts_.empty();
        }
        if (!pending) return;
        waitForExternal();
    }
}

void ManualLoop::advance(double seconds) {
    double target = uptime_ + seconds;
    for (;;) {
        runUntilIdle();
        dropCancelledTimers();
        if (timers_.empty() || timers_.begin()->first.first > target) break;
        uptime_ = std::max(uptime_, timers_.begin()->first.first);
    }
    uptime_ = std::max(uptime_, target);
    runUntilIdle();
}

bool ManualLoop::runUntil(const std::function<bool()>& done, double maxVirtual) {
    double limit = uptime_ + maxVirtual;
    for (;;) {
        if (done()) return true;
        bool ran = runReadyPosts();
        ran = fireDueTimers() || ran;
        if (ran) continue;
        bool pending;
        {
            std::lock_guard lock(mutex_);
            pending = external_ > 0 || !posts_.empty();
        }
        if (pending) {
            waitForExternal();
            continue;
        }
        if (done()) return true;
        dropCancelledTimers();
        if (timers_.empty()) return false;
        double next = timers_.begin()->first.first;
        if (next > limit) return false;
        uptime_ = std::max(uptime_, next);
    }
}

std::size_t ManualLoop::pendingTimers() const {
    std::size_t n = 0;
    for (auto& [key, timer] : timers_)
        if (!timer.state->cancelled) ++n;
    return n;
}

}  // namespace quillstar
