#pragma once
// Private to the socket layer: the socket behind a TcpConnection.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <optional>

#include "Support/Net/IoQueueImpl.h"
#include "Support/Net/TcpConnection.h"

namespace quillstar::net {

struct TcpConnection::Impl final : QueueMember, std::enable_shared_from_this<TcpConnection::Impl> {
    explicit Impl(std::shared_ptr<IoQueue::Impl> q) : queue(std::move(q)), socket(queue->io), lingerTimer(queue->io) {}

    // One send waiting its turn or under way.
    struct PendingSend {
        std::string bytes;
        SendHandler handler;
    };

    void closeNow() override;
    void pumpSends();
    void finishSend(const boost::system::error_code& ec);
    void report(PendingSend& done, std::optional<NetError> error);
    void linger();
    void drain();

    std::shared_ptr<IoQueue::Impl> queue;  // keeps the event loop alive as long as the socket
    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer lingerTimer;
    bool reading = false;
    bool cancelled = false;
    bool lingering = false;

    // At most one write is in flight; the rest wait in call order behind it.
    std::optional<PendingSend> sending;
    std::deque<PendingSend> waitingSends;
    bool reporting = false;               // a send handler is running: new sends only queue up
    std::optional<NetError> sendFailure;  // the first write error; every later send gets it

    std::size_t drained = 0;
    std::string drainBuffer;
};

}  // namespace quillstar::net
