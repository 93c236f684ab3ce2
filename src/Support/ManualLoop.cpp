/*
 * Runs queued functions and timers against a clock that moves only on request. The run calls
 * repeat runReadyPosts and fireDueTimers until neither finds work, then wait in real time for
 * other threads before they return or move the clock. mutex_ guards posts_ and external_, which
 * other threads change, and cv_ wakes the waiting loop; timers_ and uptime_ have no lock and must
 * stay on the loop's thread.
 */
#include "Support/ManualLoop.h"

#include <stdexcept>

#include "Support/ThreadCheck.h"

namespace quillstar {

ManualLoop::ManualLoop() { MainLoop::setMain(this); }

ManualLoop::~ManualLoop() {
    shutDown();
    alive_.reset();
    // What is still queued may own resources; run nothing, just drop it (destroying one may
    // queue another).
    for (;;) {
        // Swapped out so the functions are destroyed after mutex_ is let go; one whose destructor
        // posts would otherwise deadlock.
        std::deque<std::function<void()>> posts;
        {
            std::lock_guard lock(mutex_);
            posts.swap(posts_);
        }
        auto timers = std::move(timers_);
        timers_.clear();
        if (posts.empty() && timers.empty()) break;
    }
}

void ManualLoop::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    posts_.push_back(std::move(fn));
    // Under the lock: the loop may die as soon as its thread wakes.
    cv_.notify_all();
}

TimerHandle ManualLoop::schedule(double seconds, std::function<void()> fn) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    auto state = std::make_shared<TimerHandle::State>();
    // The sequence number keeps keys unique and breaks ties: in a new loop, two 5 s timers get
    // (1005, 0) and (1005, 1) and fire in that order. Negative delays count as 0.
    auto key = std::make_pair(uptime_ + (seconds > 0 ? seconds : 0), sequence_++);
    timers_.emplace(key, Timer{std::move(fn), state});
    state->release = [this, key, alive = std::weak_ptr<char>(alive_)] {
        if (alive.lock()) timers_.erase(key);
    };
    return TimerHandle(state);
}

void ManualLoop::beginExternalWork() {
    std::lock_guard lock(mutex_);
    ++external_;
}

void ManualLoop::postFinishingExternalWork(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    posts_.push_back(std::move(fn));
    --external_;
    cv_.notify_all();
}

void ManualLoop::endExternalWork() {
    std::lock_guard lock(mutex_);
    --external_;
    cv_.notify_all();
}

bool ManualLoop::runReadyPosts() {
    bool ran = false;
    for (;;) {
        // Runs outside the lock so that it may post; what it posts is run in this same call.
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

bool ManualLoop::fireDueTimers() {
    if (timers_.empty() || timers_.begin()->first.first > uptime_) return false;
    // Leaves the map before it runs, so its function may schedule or cancel freely. Just one fires
    // per call, which lets the posts it made run before the next timer.
    auto node = timers_.extract(timers_.begin());
    auto& timer = node.mapped();
    timer.state->release = nullptr;
    if (timer.state->cancelled) return true;
    timer.state->fired = true;
    timer.fn();
    return true;
}

bool ManualLoop::pendingElsewhere() {
    std::lock_guard lock(mutex_);
    return external_ > 0 || !posts_.empty();
}

void ManualLoop::waitForExternal() {
    std::unique_lock lock(mutex_);
    // A queued post also ends the wait, even with work still in flight, so the caller can run it.
    if (external_ == 0 || !posts_.empty()) return;
    if (!cv_.wait_for(lock, realTimeLimit, [&] { return external_ == 0 || !posts_.empty(); })) {
        throw std::runtime_error("ManualLoop: work on another thread did not finish in time");
    }
}

void ManualLoop::runUntilIdle() {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    for (;;) {
        bool ran = runReadyPosts();
        // The call stands left of `||` so that it is not skipped when posts ran.
        ran = fireDueTimers() || ran;
        if (ran) continue;
        if (!pendingElsewhere()) return;
        waitForExternal();
    }
}

void ManualLoop::advance(double seconds) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    double target = uptime_ + seconds;
    for (;;) {
        runUntilIdle();
        if (timers_.empty() || timers_.begin()->first.first > target) break;
        uptime_ = std::max(uptime_, timers_.begin()->first.first);
    }
    // A callback may have called block() and passed the target already; max keeps the clock from
    // going back.
    uptime_ = std::max(uptime_, target);
    runUntilIdle();
}

bool ManualLoop::runUntil(const std::function<bool()>& done, double maxVirtual) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    double limit = uptime_ + maxVirtual;
    for (;;) {
        if (done()) return true;
        bool ran = runReadyPosts();
        ran = fireDueTimers() || ran;
        if (ran) continue;
        if (pendingElsewhere()) {
            waitForExternal();
            continue;
        }
        if (done()) return true;
        if (timers_.empty()) return false;
        double next = timers_.begin()->first.first;
        // The clock stays put here: from 1000 with `maxVirtual` 10, a timer due at 1011 remains
        // queued.
        if (next > limit) return false;
        uptime_ = std::max(uptime_, next);
    }
}

void ManualLoop::block(double seconds) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    if (seconds > 0) uptime_ += seconds;
}

std::size_t ManualLoop::pendingTimers() const { return timers_.size(); }

}  // namespace quillstar
