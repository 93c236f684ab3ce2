#include "Support/Net/TcpConnection.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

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
    auto data = std::make_shared<std::string>(std::move(bytes));
    boost::asio::dispatch(impl->queue->io, [impl, data, handler = std::move(handler)]() mutable {
        if (impl->cancelled || !impl->socket.is_open()) {
            if (handler) handler(cancelledNetError());
            return;
        }
        boost::asio::async_write(impl->socket, boost::asio::buffer(*data),
                                 [impl, data, handler = std::move(handler)](const boost::system::error_code& ec, std::size_t) {
                                     if (!handler) return;
                                     if (ec) handler(makeNetError(ec));
                                     else handler(std::nullopt);
                                 });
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
        impl->linger();
    });
}

void TcpConnection::Impl::closeNow() {
    cancelled = true;
    boost::system::error_code ignored;
    lingerTimer.cancel();
    socket.close(ignored);
}

void TcpConnection::Impl::linger() {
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
