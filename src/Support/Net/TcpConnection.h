#pragma once
// One accepted TCP connection. Its callbacks run on the queue of the listener that accepted
// it; its methods may be called from any thread and take effect on that queue, calls made on
// one thread in the order they were made.
//
// Sends never mix: each goes out whole, one write at a time, in the order the sends took
// effect, and their handlers run in that same order, one at a time (a send made from a handler
// goes behind those already waiting). A handler never runs inside the call that made its send.
//
//   connection->send(head, [](auto error) { ... });   // first on the wire, first reported
//   connection->send(body, [](auto error) { ... });
//   connection->sendFile(head, {descriptor, 0, size}, [](std::uint64_t sent, auto error) { ... });

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Support/Net/NetError.h"

namespace quillstar::net {

// `length` bytes of an open file from `offset`. The descriptor stays open while a send
// holds it.
struct FileRegion {
    std::shared_ptr<const int> descriptor;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
public:
    // `bytes` may be empty; `complete` is true once the peer has finished sending.
    using ReceiveHandler = std::function<void(std::string bytes, bool complete, std::optional<NetError> error)>;
    using SendHandler = std::function<void(std::optional<NetError> error)>;
    // How many of the file's bytes went out, and the error if one stopped the send.
    using FileSendHandler = std::function<void(std::uint64_t fileBytesSent, std::optional<NetError> error)>;

    ~TcpConnection();

    // One read: completes with at least `minimum` and at most `maximum` bytes, or with fewer
    // when the peer finished or an error came first. One read at a time.
    void receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler);
    // Sends all of `bytes` after every earlier send. The handler gets nothing once all the
    // bytes are written, else the error: after a failed write every later send fails with
    // that write's error, and after `cancel` with a cancelled error.
    void send(std::string bytes, SendHandler handler);
    // Like `send` with `head`, then `file`'s bytes, which the kernel copies from the file to
    // the socket (sendfile) without passing through this process. A file that ends before
    // `file.length` bytes (it shrank meanwhile) ends the send early without an error: the
    // handler's count tells, and what follows on the connection is the caller's choice.
    // A file that cannot be read mid-send fails the send with the read's error.
    void sendFile(std::string head, FileRegion file, FileSendHandler handler);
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
