#pragma once
// One worker thread that runs operations one at a time, in the order they were dispatched, and
// hands each operation's completion back to the main loop.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Support/MainLoop.h"

namespace quillstar {

class SerialQueue {
public:
    // `label` names the worker thread (as much of it as fits the system's 15 bytes).
    explicit SerialQueue(const std::string& label);
    // Drops what is still queued (their completions never run), waits for the running operation
    // (its completion is still posted) and joins the worker. When the last owner lets go from
    // inside an operation, on the worker itself, the worker is left to end on its own instead.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Main thread. `operation` runs on the worker and returns the completion to run on the main
    // loop (or an empty function); it must not throw. From dispatch until that completion is
    // posted the operation counts as external work, so a manual loop's virtual time waits for it.
    // The operation's captures are released on the worker, before the completion is posted.
    void dispatch(std::function<std::function<void()>()> operation);
    // Any thread. Drops every operation not yet started, on the calling thread; their completions
    // never run. The running one, if any, still completes.
    void cancelQueued();
    // Whether the calling thread is this queue's worker. Any thread.
    bool isCurrent() const;

private:
    struct Entry {
        std::function<std::function<void()>()> operation;
        ExternalWork work;
    };
    // Shared with the worker, which may outlive the queue (see the destructor).
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Entry> queued;
        bool stopping = false;
    };
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::thread worker_;
};

}  // namespace quillstar
