#pragma once
// Private to the socket layer: the socket behind a TcpConnection.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Support/Net/IoQueueImpl.h"
#include "Support/Net/TcpConnection.h"

namespace quillstar::net {

struct TcpConnection::Impl final : QueueMember, std::enable_shared_from_this<TcpConnection::Impl> {
    explicit Impl(std::shared_ptr<IoQueue::Impl> q) : queue(std::move(q)), socket(queue->io), lingerTimer(queue->io) {}

    void closeNow() override;
    void linger();
    void drain();

    std::shared_ptr<IoQueue::Impl> queue;  // keeps the event loop alive as long as the socket
    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer lingerTimer;
    bool reading = false;
    bool cancelled = false;
    std::size_t drained = 0;
    std::string drainBuffer;
};

}  // namespace quillstar::net
