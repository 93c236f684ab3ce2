#pragma once
// Tells, on an IoQueue, when a descriptor the caller owns has something to read or a pending
// error (a datagram socket's ICMP refusal shows as one). The watch never closes the
// descriptor: `onCancelled` is where its owner does, once nothing watches it any more.
//
//   auto watch = net::ReadableWatch::create(queue, fd, [fd] { recv(fd, ...); }, [fd] { ::close(fd); });
//   watch->resume();
//   ...
//   watch->cancel();   // any thread; onCancelled follows on the queue, exactly once
//
// `onReadable` runs again for as long as the descriptor stays readable, so a handler that
// leaves data unread is called again; it never runs once `cancel` has returned (bar a call
// that had already begun on the queue). Dropping the last handle cancels. When the queue
// shuts down the watch is cancelled with it; on a queue that had shut down already, nothing is
// watched and `onCancelled` runs when the last handle goes, on the thread that drops it.
// Watching leaves the descriptor non-blocking.

#include <functional>
#include <memory>

namespace quillstar::net {

class IoQueue;

class ReadableWatch {
public:
    static std::shared_ptr<ReadableWatch> create(IoQueue& queue, int fd, std::function<void()> onReadable,
                                                 std::function<void()> onCancelled);
    ~ReadableWatch();
    ReadableWatch(const ReadableWatch&) = delete;
    ReadableWatch& operator=(const ReadableWatch&) = delete;

    // Any thread; starts watching (again resuming does nothing).
    void resume();
    // Any thread, idempotent.
    void cancel();

    struct Impl;
    explicit ReadableWatch(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace quillstar::net
