#include "Support/Net/TcpListener.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>

#include "Support/Net/IoQueueImpl.h"
#include "Support/Net/TcpConnectionImpl.h"

namespace quillstar::net {

using boost::asio::ip::tcp;

struct TcpListener::Impl final : QueueMember, std::enable_shared_from_this<TcpListener::Impl> {
    Impl(std::shared_ptr<IoQueue::Impl> q, std::uint16_t p)
        : queue(std::move(q)), acceptor(queue->io), retryTimer(queue->io), requestedPort(p) {}

    void closeNow() override { cancel(); }
    void start();
    void cancel();
    void acceptNext();
    void report(State state, const std::optional<NetError>& error) {
        if (stateHandler) stateHandler(state, error);
    }

    std::shared_ptr<IoQueue::Impl> queue;
    tcp::acceptor acceptor;
    boost::asio::steady_timer retryTimer;
    std::uint16_t requestedPort;
    std::atomic<std::uint16_t> boundPort{0};
    StateHandler stateHandler;
    ConnectionHandler connectionHandler;
    bool started = false;
    bool cancelled = false;
};

Expected<std::shared_ptr<TcpListener>, NetError> TcpListener::loopback(IoQueue& queue, std::uint16_t port) {
    auto impl = std::make_shared<Impl>(queue.impl(), port);
    boost::system::error_code ec;
    impl->acceptor.open(tcp::v4(), ec);
    // Lets a restarted application rebind its port while the old connections sit in
    // TIME_WAIT. Never SO_REUSEPORT: a port in use by a listener must stay refused.
    if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return makeNetError(ec);
    if (!queue.impl()->adopt(impl)) return cancelledNetError();
    return std::make_shared<TcpListener>(impl);
}

TcpListener::TcpListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpListener::~TcpListener() = default;

void TcpListener::setStateHandler(StateHandler handler) {
    auto impl = impl_;
    boost::asio::dispatch(impl->queue->io, [impl, handler = std::move(handler)]() mutable {
        impl->stateHandler = std::move(handler);
    });
}

void TcpListener::setNewConnectionHandler(ConnectionHandler handler) {
    auto impl = impl_;
    boost::asio::dispatch(impl->queue->io, [impl, handler = std::move(handler)]() mutable {
        impl->connectionHandler = std::move(handler);
    });
}

void TcpListener::start() {
    auto impl = impl_;
    boost::asio::dispatch(impl->queue->io, [impl] { impl->start(); });
}

void TcpListener::cancel() {
    auto impl = impl_;
    boost::asio::dispatch(impl->queue->io, [impl] { impl->cancel(); });
}

std::uint16_t TcpListener::port() const { return impl_->boundPort.load(); }

void TcpListener::Impl::start() {
    if (started || cancelled) return;
    started = true;
    report(State::Setup, std::nullopt);
    boost::system::error_code ec;
    acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), requestedPort), ec);
    if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        report(State::Failed, makeNetError(ec));
        return;
    }
    auto local = acceptor.local_endpoint(ec);
    boundPort.store(ec ? 0 : local.port());
    report(State::Ready, std::nullopt);
    acceptNext();
}

void TcpListener::Impl::cancel() {
    if (cancelled) return;
    cancelled = true;
    boost::system::error_code ignored;
    retryTimer.cancel();
    acceptor.close(ignored);
    report(State::Cancelled, std::nullopt);
    // Nothing more is reported; let the callbacks (and what they hold) go.
    stateHandler = nullptr;
    connectionHandler = nullptr;
}

void TcpListener::Impl::acceptNext() {
    if (cancelled || !acceptor.is_open()) return;
    auto connection = std::make_shared<TcpConnection::Impl>(queue);
    acceptor.async_accept(connection->socket, [self = shared_from_this(), connection](const boost::system::error_code& ec) {
        if (self->cancelled) {
            connection->closeNow();
            return;
        }
        if (ec) {
            // Out of descriptors and the like: try again shortly rather than spin.
            self->retryTimer.expires_after(std::chrono::milliseconds(100));
            self->retryTimer.async_wait([self](const boost::system::error_code& timerError) {
                if (!timerError) self->acceptNext();
            });
            return;
        }
        if (!self->queue->adopt(connection) || !self->connectionHandler) connection->closeNow();
        else self->connectionHandler(std::make_shared<TcpConnection>(connection));
        self->acceptNext();
    });
}

}  // namespace quillstar::net
