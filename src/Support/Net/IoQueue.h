#pragma once
// A serial queue for socket work: one I/O thread with its own event loop. Every callback of
// the listeners and connections made on a queue runs on that thread, one at a time, so what
// they share needs no lock of its own.
//
//   net::IoQueue queue("localwebserver");
//   auto listener = net::TcpListener::loopback(queue, 49372);
//   ...
//   // ~IoQueue closes every socket of the queue, lets their callbacks finish, ends the thread.

#include <functional>
#include <memory>
#include <string>

namespace quillstar::net {

class IoQueue {
public:
    explicit IoQueue(std::string label);
    ~IoQueue();
    IoQueue(const IoQueue&) = delete;
    IoQueue& operator=(const IoQueue&) = delete;

    // Any thread: runs `fn` on the queue (at once when already on it).
    void dispatch(std::function<void()> fn);
    bool isCurrent() const;
    const std::string& label() const;
    // Closes every socket of the queue and ends its thread once their callbacks have run.
    // Idempotent; also done by the destructor. Safe to call from the queue itself.
    void shutDown();

    struct Impl;
    const std::shared_ptr<Impl>& impl() const { return impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace quillstar::net
