#pragma once
// An outgoing TCP connection to an IPv4 address and port, plain or TLS, on an IoQueue. Its
// methods may be called from any thread and take effect on the queue, calls made on one thread
// in the order they were made; every handler runs on the queue, never inside the call that
// installed or issued it.
//
//   auto connection = net::TcpClientConnection::create(queue, {"192.168.1.20", 9883, true, checkLeaf});
//   connection->setStateHandler([](auto state, const auto& error) { ... });   // Ready, Failed ...
//   connection->start();
//   connection->send(hello, [](auto error) { ... });      // waits for Ready, then goes in order
//   connection->receive(1, 65536, [](std::string bytes, bool complete, auto error) { ... });
//   connection->cancel();                                 // closed at once, state Cancelled
//
// States: Setup until `start`, Preparing while it connects. A connect that is refused or finds
// no route, or times out in the kernel, reports Waiting with that error and is tried again about
// once a second: only Ready, Failed, Cancelled (or the caller giving up) end the wait. Any other
// connect error, a failed TLS handshake, a refused certificate or an error after Ready is
// Failed, reported once; the socket is then closed and later operations fail with that error.
//
// TLS uses the library's client defaults without any chain or name check: the certificate
// check is `checkLeaf`, given the leaf certificate's DER once per handshake; false fails the
// handshake. A TLS peer that ends the stream without its close_notify is reported as an error
// (nothing tells its end apart from a cut connection), one that sends it as the stream's end.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Support/Net/NetError.h"

namespace quillstar::net {

class IoQueue;

class TcpClientConnection : public std::enable_shared_from_this<TcpClientConnection> {
public:
    enum class State { Setup, Preparing, Waiting, Ready, Failed, Cancelled };
    using StateHandler = std::function<void(State state, const std::optional<NetError>& error)>;
    // `bytes` may be empty; `complete` is true once the peer has finished sending.
    using ReceiveHandler = std::function<void(std::string bytes, bool complete, std::optional<NetError> error)>;
    using SendHandler = std::function<void(std::optional<NetError> error)>;
    // Runs on the queue during the handshake; true accepts the certificate.
    using LeafCheck = std::function<bool(std::string_view leafDer)>;

    struct Options {
        std::string ipv4;  // dotted quad; anything else fails at start
        std::uint16_t port = 0;
        bool tls = false;
        LeafCheck checkLeaf;  // TLS only; none accepts every certificate
    };

    // Nothing happens before `start`. On a queue that has shut down the connection never
    // starts and calls no handler.
    static std::shared_ptr<TcpClientConnection> create(IoQueue& queue, Options options);
    // With the last handle the connection closes at once; no handler is called any more.
    ~TcpClientConnection();

    // Any thread, at once: the handler gets every later change of state. An empty one removes
    // it; the one removed is never called again once this returns (when called on the queue;
    // from elsewhere a call already under way may still finish). Dropped after Failed or
    // Cancelled, since nothing follows those.
    void setStateHandler(StateHandler handler);
    void start();
    // One read: at least `minimum` (at least 1) and at most `maximum` bytes, as soon as they
    // are there; fewer when the peer finished or an error came. One read at a time; a read
    // issued before Ready waits for it.
    void receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler);
    // Sends all of `bytes` after every earlier send; the handler runs once the kernel has
    // taken them all (encrypted, with TLS), or with the error. Sends issued before Ready wait
    // for it.
    void send(std::string bytes, SendHandler handler);
    // Closes the socket at once: nothing more goes on the wire (no lingering for unsent
    // bytes, no TLS close_notify). Operations under way end with a cancelled error and the
    // state handler, if any, is told Cancelled (unless the connection had failed already).
    void cancel();

    struct Impl;
    explicit TcpClientConnection(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace quillstar::net
