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

    // One send waiting its turn or under way: `bytes`, then `file` when it names one.
    struct PendingSend {
        std::string bytes;
        FileRegion file;
        SendHandler handler;
        FileSendHandler fileHandler;
        std::size_t bytesSent = 0;
        std::uint64_t fileSent = 0;
        // Only where the file cannot be spliced to a socket: its bytes go through here.
        std::unique_ptr<char[]> copyBuffer;
        std::size_t copyStart = 0;
        std::size_t copyEnd = 0;
    };

    void closeNow() override;
    void pumpSends();
    void transfer();
    bool transferFileByCopy(PendingSend& send, std::uint64_t& budget);
    void waitWritable();
    void completeSoon(const boost::system::error_code& ec);
    void finishSend(const boost::system::error_code& ec);
    void report(PendingSend& done, std::optional<NetError> error);
    void linger();
    void drain();

    std::shared_ptr<IoQueue::Impl> queue;  // keeps the event loop alive as long as the socket
    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer lingerTimer;
    bool nonBlocking = false;  // the descriptor itself is (sendfile has no per-call flag)
    bool reading = false;
    bool cancelled = false;
    bool lingering = false;

    // At most one write is in flight; the rest wait in call order behind it.
    std::optional<PendingSend> sending;
    std::deque<PendingSend> waitingSends;
    bool reporting = false;               // a send handler is running: new sends only queue up
    std::optional<NetError> sendFailure;  // the first write error; every later send gets it

    std::size_t drained = 0;
};

}  // namespace quillstar::net
