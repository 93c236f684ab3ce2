#pragma once
// One accepted TCP connection. Its callbacks run on the queue of the listener that accepted
// it; its methods may be called from any thread and take effect on that queue in call order.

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
    // Sends all of `bytes`; sends queue up in call order.
    void send(std::string bytes, SendHandler handler);
    // Ends the connection after what was sent: our side says it is done, then what the peer
    // still sends is read and dropped for a short while, so that our last bytes are not lost
    // to a reset caused by unread input. A pending receive ends with a cancelled error.
    void cancel();

    struct Impl;
    explicit TcpConnection(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace quillstar::net
