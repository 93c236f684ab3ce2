#pragma once
// One accepted TCP connection. Its callbacks run on the queue of the listener that accepted
// it; its methods may be called from any thread and take effect on that queue, calls made on
// one thread in the order they were made.
//
// Sends never mix: each goes out whole, one write at a time, in the order the sends took
// effect, and their handlers run in that same order, one at a time (a send made from a handler
// goes behind those already waiting).
//
//   connection->send(head, [](auto error) { ... });   // first on the wire, first reported
//   connection->send(body, [](auto error) { ... });

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Support/Net/NetError.h"

namespace quillstar::net {

class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
public:
    // `bytes` may be empty; `complete` is true once the peer has finished sending.
    using ReceiveHandler = std::function<void(std::string bytes, bool complete, std::optional<NetError> error)>;
    using SendHandler = std::function<void(std::optional<NetError> error)>;

    ~TcpConnection();

    // One read: completes with at least `minimum` and at most `maximum` bytes, or with fewer
    // when the peer finished or an error came first. One read at a time.
    void receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler);
    // Sends all of `bytes` after every earlier send. The handler gets nothing once all the
    // bytes are written, else the error: after a failed write every later send fails with
    // that write's error, and after `cancel` with a cancelled error.
    void send(std::string bytes, SendHandler handler);
    // Ends the connection after what was sent: a send under way may finish (for a short
    // while), sends still waiting fail as cancelled, then our side says it is done and what
    // the peer still sends is read and dropped for a short while, so that our last bytes are
    // not lost to a reset caused by unread input. With a receive pending the connection is
    // closed at once instead: that receive and every unfinished send end cancelled.
    void cancel();

    struct Impl;
    explicit TcpConnection(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace quillstar::net
