#include "Support/SerialQueue.h"

#include <pthread.h>

#include <utility>

#include "Support/ThreadCheck.h"

namespace quillstar {

namespace {
// The state of the queue whose worker this thread is; compared, never followed.
thread_local const void* t_currentQueue = nullptr;

// The part of `label` the system keeps as a thread name, never cutting a UTF-8 sequence.
std::string threadName(const std::string& label) {
    constexpr std::size_t kMax = 15;  // Linux keeps 16 bytes with the terminator
    if (label.size() <= kMax) return label;
    std::size_t end = kMax;
    // Back off a continuation byte so the name stays valid UTF-8.
    while (end > 0 && (static_cast<unsigned char>(label[end]) & 0xC0) == 0x80) --end;
    return label.substr(0, end);
}

}  // namespace

SerialQueue::SerialQueue(const std::string& label) : state_(std::make_shared<State>()) {
    // The worker holds the state, not the queue: it may finish after the queue is gone.
    worker_ = std::thread([state = state_, name = threadName(label)] {
        pthread_setname_np(pthread_self(), name.c_str());
        t_currentQueue = state.get();
        run(state);
    });
}

SerialQueue::~SerialQueue() {
    std::deque<Entry> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        dropped.swap(state_->queued);
    }
    state_->wake.notify_all();
    // Released here, outside the lock: an operation's captures may dispatch or cancel.
    dropped.clear();
    if (!worker_.joinable()) return;
    // A thread cannot join itself; the worker stops after the operation it is in.
    if (isCurrent()) {
        worker_.detach();
    } else {
        worker_.join();
    }
}

void SerialQueue::dispatch(std::function<std::function<void()>()> operation) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    // Declared before the lock, so a refused entry (and its token) goes after the lock is let go.
    Entry entry{std::move(operation), ExternalWork(MainLoop::main())};
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return;
        state_->queued.push_back(std::move(entry));
    }
    state_->wake.notify_one();
}

void SerialQueue::cancelQueued() {
    std::deque<Entry> dropped;
    {
        std::lock_guard lock(state_->mutex);
        dropped.swap(state_->queued);
    }
}

bool SerialQueue::isCurrent() const { return t_currentQueue == state_.get(); }

void SerialQueue::run(const std::shared_ptr<State>& state) {
    for (;;) {
        Entry entry;
        {
            std::unique_lock lock(state->mutex);
            state->wake.wait(lock, [&] { return state->stopping || !state->queued.empty(); });
            if (state->queued.empty()) return;  // stopping, nothing left
            entry = std::move(state->queued.front());
            state->queued.pop_front();
        }
        std::function<void()> completion = entry.operation();
        // Its captures go on this thread, before the main loop can hear of the outcome (this may
        // be what destroys the queue).
        entry.operation = nullptr;
        if (completion) {
            entry.work.finish(std::move(completion));
        } else {
            entry.work.release();
        }
    }
}

}  // namespace quillstar
