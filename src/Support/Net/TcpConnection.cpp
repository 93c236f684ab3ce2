#include "Support/Net/TcpConnection.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <exception>

#include "Support/Net/TcpConnectionImpl.h"

namespace quillstar::net {

namespace {
// How long and how much a finished connection keeps reading what the peer still sends.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1 << 20;
}  // namespace

TcpConnection::TcpConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpConnection::~TcpConnection() = default;

void TcpConnection::receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler) {
    auto impl = impl_;
    boost::asio::dispatch(impl->queue->io, [impl, minimum, maximum, handler = std::move(handler)]() mutable {
        if (impl->cancelled || !impl->socket.is_open() || impl->reading) {
            handler({}, false, cancelledNetError());
            return;
        }
        impl->reading = true;
        auto buffer = std::make_shared<std::string>(std::max<std::size_t>(maximum, 1), '\0');
        boost::asio::async_read(
            impl->socket, boost::asio::buffer(*buffer), boost::asio::transfer_at_least(std::max<std::size_t>(minimum, 1)),
            [impl, buffer, handler = std::move(handler)](const boost::system::error_code& ec, std::size_t n) {
                impl->reading = false;
                buffer->resize(n);
                if (!ec) handler(std::move(*buffer), false, std::nullopt);
                else if (ec == boost::asio::error::eof) handler(std::move(*buffer), true, std::nullopt);
                else handler(std::move(*buffer), false, makeNetError(ec));
            });
    });
}

void TcpConnection::send(std::string bytes, SendHandler handler) {
    auto impl = impl_;
    boost::asio::dispatch(impl->queue->io, [impl, bytes = std::move(bytes), handler = std::move(handler)]() mutable {
        impl->waitingSends.push_back({std::move(bytes), std::move(handler)});
        impl->pumpSends();
    });
}

void TcpConnection::cancel() {
    auto impl = impl_;
    boost::asio::dispatch(impl->queue->io, [impl] {
        if (impl->cancelled) return;
        impl->cancelled = true;
        if (impl->reading) {
            impl->closeNow();
            return;
        }
        if (impl->sending) {
            // The write under way may finish (the peer never sees half a send), but not
            // for longer than the linger itself would take.
            impl->lingerTimer.expires_after(kLingerTime);
            impl->lingerTimer.async_wait([self = impl](const boost::system::error_code& timerError) {
                if (!timerError) self->closeNow();
            });
            return;
        }
        impl->pumpSends();
    });
}

void TcpConnection::Impl::pumpSends() {
    // Handlers run one at a time: a send or cancel made from a handler only queues up here
    // and is taken in turn once the handler has returned.
    if (sending || reporting) return;
    while (!sending && !waitingSends.empty()) {
        PendingSend next = std::move(waitingSends.front());
        waitingSends.pop_front();
        if (sendFailure) {
            report(next, sendFailure);
            continue;
        }
        if (cancelled || !socket.is_open()) {
            report(next, cancelledNetError());
            continue;
        }
        sending = std::move(next);
        boost::asio::async_write(socket, boost::asio::buffer(sending->bytes),
                                 [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                                     self->finishSend(ec);
                                 });
    }
    if (!sending && cancelled && !lingering && socket.is_open()) linger();
}

void TcpConnection::Impl::finishSend(const boost::system::error_code& ec) {
    PendingSend done = std::move(*sending);
    sending.reset();
    std::optional<NetError> error;
    if (ec) {
        // Once we closed the socket ourselves, whatever the write met is that close.
        error = socket.is_open() ? makeNetError(ec) : cancelledNetError();
        if (!sendFailure) sendFailure = error;
    }
    report(done, error);
    pumpSends();
}

void TcpConnection::Impl::report(PendingSend& done, std::optional<NetError> error) {
    if (!done.handler) return;
    reporting = true;
    // A handler that throws leaves the exception to the queue's loop, but must not stop the
    // sends behind it: they are taken up on the loop's next turn.
    struct EndReport {
        Impl& impl;
        int exceptions = std::uncaught_exceptions();
        ~EndReport() {
            impl.reporting = false;
            if (std::uncaught_exceptions() > exceptions)
                boost::asio::post(impl.queue->io, [self = impl.shared_from_this()] { self->pumpSends(); });
        }
    } endReport{*this};
    done.handler(std::move(error));
}

void TcpConnection::Impl::closeNow() {
    cancelled = true;
    boost::system::error_code ignored;
    lingerTimer.cancel();
    socket.close(ignored);
}

void TcpConnection::Impl::linger() {
    lingering = true;
    boost::system::error_code ec;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) {
        closeNow();
        return;
    }
    lingerTimer.expires_after(kLingerTime);
    lingerTimer.async_wait([self = shared_from_this()](const boost::system::error_code& timerError) {
        if (!timerError) self->closeNow();
    });
    drainBuffer.resize(64 * 1024);
    drain();
}

void TcpConnection::Impl::drain() {
    socket.async_read_some(boost::asio::buffer(drainBuffer),
                           [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                               self->drained += n;
                               if (ec || self->drained > kLingerBytes) {
                                   self->closeNow();
                                   return;
                               }
                               self->drain();
                           });
}

}  // namespace quillstar::net
