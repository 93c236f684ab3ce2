#include "Support/Net/ReadableWatch.h"

#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <thread>
#include <utility>

#include "Support/Net/IoQueueImpl.h"
#include "Support/Net/IoQueuePost.h"

namespace quillstar::net {

namespace asio = boost::asio;

// The descriptor sits in Asio's reactor while watched and is released from it (never closed)
// before the owner hears `onCancelled`. Everything runs on the queue, except `cancelRequested`
// and, once nothing else holds the watch, the destructor.
struct ReadableWatch::Impl final : QueueMember, std::enable_shared_from_this<ReadableWatch::Impl> {
    Impl(std::shared_ptr<IoQueue::Impl> q, int descriptor, std::function<void()> readable, std::function<void()> cancelled)
        : queue(std::move(q)),
          fd(descriptor),
          watched(queue->io),
          onReadable(std::move(readable)),
          onCancelled(std::move(cancelled)) {}

    // Nothing else holds the watch any more, so nothing runs on it elsewhere: a watch that
    // was never cancelled on its queue (the queue had shut down) ends here.
    ~Impl() override {
        release();
        if (auto last = std::exchange(onCancelled, nullptr)) last();
    }

    bool onQueue() const { return std::this_thread::get_id() == queue->threadId; }

    void closeNow() override { cancelNow(); }

    void resume() {
        if (resumed || cancelled) return;
        resumed = true;
        boost::system::error_code ec;
        watched.assign(fd, ec);
        // A descriptor the reactor cannot take never reports; cancelling still ends it.
        if (!ec) arm();
    }

    void arm() {
        watched.async_wait(asio::posix::stream_descriptor::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || self->cancelled || self->cancelRequested.load()) return;
            // Watched again after the handler, also when it throws: it is called again while
            // the descriptor stays readable.
            struct Rearm {
                Impl& impl;
                ~Rearm() {
                    if (!impl.cancelled && !impl.cancelRequested.load()) impl.arm();
                }
            } rearm{*self};
            if (self->onReadable) self->onReadable();
        });
    }

    void cancelNow() {
        if (cancelled) return;
        cancelled = true;
        cancelRequested = true;
        release();
        // From the loop, never inside the call that cancelled (nor inside `onReadable`).
        asio::post(queue->io, [self = shared_from_this()] {
            self->onReadable = nullptr;
            if (auto last = std::exchange(self->onCancelled, nullptr)) last();
        });
    }

    // Out of the reactor, the descriptor left open; the wait under way ends as aborted.
    void release() {
        if (watched.is_open()) watched.release();
    }

    const std::shared_ptr<IoQueue::Impl> queue;
    const int fd;
    asio::posix::stream_descriptor watched;
    std::function<void()> onReadable;
    std::function<void()> onCancelled;
    bool resumed = false;
    bool cancelled = false;
    std::atomic<bool> cancelRequested{false};  // set at once by `cancel` on any thread
};

std::shared_ptr<ReadableWatch> ReadableWatch::create(IoQueue& queue, int fd, std::function<void()> onReadable,
                                                     std::function<void()> onCancelled) {
    auto impl = std::make_shared<Impl>(queue.impl(), fd, std::move(onReadable), std::move(onCancelled));
    queue.impl()->adopt(impl);  // a queue that has shut down never watches it
    return std::make_shared<ReadableWatch>(std::move(impl));
}

ReadableWatch::ReadableWatch(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ReadableWatch::~ReadableWatch() { cancel(); }

void ReadableWatch::resume() {
    if (impl_->onQueue()) {
        impl_->resume();
        return;
    }
    postToLiveQueue(*impl_->queue, [impl = impl_] { impl->resume(); });
}

void ReadableWatch::cancel() {
    impl_->cancelRequested = true;
    if (impl_->onQueue()) {
        impl_->cancelNow();
        return;
    }
    // When the queue has shut down, its last sweep cancels the watch, or the last handle does.
    postToLiveQueue(*impl_->queue, [impl = impl_] { impl->cancelNow(); });
}

}  // namespace quillstar::net
