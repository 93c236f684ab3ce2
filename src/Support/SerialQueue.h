#pragma once
// One worker thread that runs operations one at a time, in the order they were dispatched, and
// hands each operation's completion back to the main loop.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "Support/MainLoop.h"

namespace quillstar {

class SerialQueue {
public:
    // `label` names the worker thread (its first 15 bytes).
    explicit SerialQueue(std::string label);
    // Drops what is still queued (their completions never run), waits for the running operation
    // and joins the worker.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Main thread. `operation` runs on the worker and returns the completion to run on the main
    // loop (or an empty function). From dispatch until that completion is posted the operation
    // counts as external work, so a manual loop's virtual time waits for it.
    void dispatch(std::function<std::function<void()>()> operation);
    // Any thread. Drops every operation not yet started; their completions never run.
    void cancelQueued();
    // Whether the calling thread is this queue's worker.
    bool isCurrent() const;

    const std::string& label() const { return label_; }

private:
    struct Entry {
        std::function<std::function<void()>()> operation;
        ExternalWork work;
    };
    void run();

    std::string label_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Entry> queued_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace quillstar
