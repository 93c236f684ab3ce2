#pragma once
// A TCP listener bound to a required local endpoint on the IPv4 loopback address
// (127.0.0.1 only: never the wildcard address, never IPv6). Its state and new-connection
// callbacks run on its queue.
//
//   auto created = net::TcpListener::loopback(queue, 49372);
//   if (!created) ...;                                  // created.error()
//   auto listener = created.value();
//   listener->setNewConnectionHandler([](auto connection) { ... });
//   listener->setStateHandler([](net::TcpListener::State s, auto error) { ... });
//   listener->start();                                  // later: Ready with port(), or Failed
//
// The address may be reused while an earlier socket of the port lingers in TIME_WAIT, but a
// port that another socket listens on is never shared: binding it fails with AddressInUse.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Support/Error.h"
#include "Support/Net/NetError.h"
#include "Support/Net/TcpConnection.h"

namespace quillstar::net {

class IoQueue;

class TcpListener : public std::enable_shared_from_this<TcpListener> {
public:
    enum class State { Setup, Ready, Failed, Cancelled };
    using StateHandler = std::function<void(State state, const std::optional<NetError>& error)>;
    using ConnectionHandler = std::function<void(std::shared_ptr<TcpConnection> connection)>;

    // Creates the socket (no binding yet). Fails when no socket can be had.
    static Expected<std::shared_ptr<TcpListener>, NetError> loopback(IoQueue& queue, std::uint16_t port);
    ~TcpListener();

    // Set both before `start`.
    void setStateHandler(StateHandler handler);
    void setNewConnectionHandler(ConnectionHandler handler);
    // Binds and listens on the queue, then reports Ready or Failed; accepts until cancelled.
    void start();
    // Stops listening and reports Cancelled (once, unless already cancelled).
    void cancel();
    // The bound port; 0 before Ready.
    std::uint16_t port() const;

    struct Impl;
    explicit TcpListener(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace quillstar::net
