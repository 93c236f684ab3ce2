#include "Support/Net/TcpListener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "Support/Net/IoQueueImpl.h"
#include "Support/Net/TcpConnectionImpl.h"

namespace quillstar::net {

using boost::asio::ip::tcp;

namespace {
constexpr int kAcceptBatch = 64;

boost::system::error_code systemError(int number) { return {number, boost::system::system_category()}; }
}  // namespace

struct TcpListener::Impl final : QueueMember, std::enable_shared_from_this<TcpListener::Impl> {
    Impl(std::shared_ptr<IoQueue::Impl> q, std::uint16_t p)
        : queue(std::move(q)), acceptor(queue->io), retryTimer(queue->io), requestedPort(p) {}

    void closeNow() override { cancel(); }
    void start();
    void cancel();
    void acceptNext();
    void hand(int acceptedSocket);
    void retryLater();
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
    // Close-on-exec from the start: a child spawned by another thread meanwhile must not
    // inherit the listening socket (Asio's own open sets no such flag). Non-blocking, because
    // connections are taken with accept4 once the socket is readable.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return makeUnexpected(makeNetError(systemError(errno)));
    boost::system::error_code ec;
    impl->acceptor.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return makeUnexpected(makeNetError(ec));
    }
    // Lets a restarted application rebind its port while the old connections sit in
    // TIME_WAIT. Never SO_REUSEPORT: a port in use by a listener must stay refused.
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return makeUnexpected(makeNetError(ec));
    if (!queue.impl()->adopt(impl)) return makeUnexpected(cancelledNetError());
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
    // Asio's accept cannot make the new socket close-on-exec in the same step, so connections
    // are taken with accept4 once the listener is readable.
    acceptor.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
        if (self->cancelled) return;
        if (ec) {
            self->retryLater();
            return;
        }
        // What is waiting, a bounded number at a time so that the queue's other work gets
        // its turn.
        for (int taken = 0; taken < kAcceptBatch && !self->cancelled; ++taken) {
            int fd = ::accept4(self->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                self->hand(fd);
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED) continue;  // gone before it was taken
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // Out of descriptors and the like: try again shortly rather than spin.
            self->retryLater();
            return;
        }
        self->acceptNext();
    });
}

void TcpListener::Impl::hand(int fd) {
    auto connection = std::make_shared<TcpConnection::Impl>(queue, fd);
    if (!queue->adopt(connection) || !connectionHandler) {
        connection->closeNow();
        return;
    }
    connection->pollId = queue->watch(fd, connection);
    if (connection->pollId == 0) {
        connection->closeNow();
        return;
    }
    connectionHandler(std::make_shared<TcpConnection>(connection));
}

void TcpListener::Impl::retryLater() {
    retryTimer.expires_after(std::chrono::milliseconds(100));
    retryTimer.async_wait([self = shared_from_this()](const boost::system::error_code& timerError) {
        if (!timerError) self->acceptNext();
    });
}

}  // namespace quillstar::net
