#include "Support/SerialQueue.h"

#include <pthread.h>

#include <utility>

namespace quillstar {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    worker_ = std::thread([this] {
        // Linux thread names hold at most 15 bytes.
        pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
        run();
    });
}

SerialQueue::~SerialQueue() {
    std::deque<Entry> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queued_);
    }
    wake_.notify_all();
    dropped.clear();  // releases their work tokens here, on the owner's thread
    if (worker_.joinable()) worker_.join();
}

void SerialQueue::dispatch(std::function<std::function<void()>()> operation) {
    Entry entry{std::move(operation), ExternalWork(MainLoop::main())};
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        queued_.push_back(std::move(entry));
    }
    wake_.notify_one();
}

void SerialQueue::cancelQueued() {
    std::deque<Entry> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(queued_);
    }
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }

void SerialQueue::run() {
    for (;;) {
        Entry entry;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
            if (queued_.empty()) return;  // stopping, nothing left
            entry = std::move(queued_.front());
            queued_.pop_front();
        }
        std::function<void()> completion = entry.operation();
        entry.operation = nullptr;
        if (completion) {
            entry.work.finish(std::move(completion));
        } else {
            entry.work.release();
        }
    }
}

}  // namespace quillstar
