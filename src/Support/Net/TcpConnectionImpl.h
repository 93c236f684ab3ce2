#pragma once
// Private to the socket layer: the socket behind a TcpConnection.

#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <optional>

#include "Support/Net/IoQueueImpl.h"
#include "Support/Net/TcpConnection.h"

namespace quillstar::net {

// Reads and writes go straight to the descriptor, which the queue's poller watches: the
// connection remembers what the last event and the last call said (readable, writable) and
// asks the socket only when it may have something, as event-driven servers do.
struct TcpConnection::Impl final : QueueMember, PollClient, std::enable_shared_from_this<TcpConnection::Impl> {
    // Takes `descriptor`, a connected, non-blocking, close-on-exec socket.
    Impl(std::shared_ptr<IoQueue::Impl> q, int descriptor);
    ~Impl() override;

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

    // The read under way: what has come so far and how much it wants.
    struct PendingRead {
        std::string got;
        std::size_t least = 1;
        std::size_t maximum = 1;
        ReceiveHandler handler;
    };

    bool isOpen() const { return fd >= 0; }
    void closeNow() override;
    void onReady(std::uint32_t events) override;
    void readNow();
    void completeRead(bool complete, std::optional<NetError> error);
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
    int fd = -1;
    std::uint64_t pollId = 0;  // the poller's registration, 0 when there is none
    boost::asio::steady_timer lingerTimer;
    bool readable = false;  // an event said so and no read has found the socket empty since
    bool writable = true;   // no write has found the socket full since the last event said so
    bool waitingWritable = false;  // the send under way waits for room
    bool peerFinished = false;     // the peer's end (or an error) is waiting to be read
    bool reading = false;
    bool cancelled = false;
    bool lingering = false;

    std::optional<PendingRead> pendingRead;

    // At most one write is in flight; the rest wait in call order behind it.
    std::optional<PendingSend> sending;
    std::deque<PendingSend> waitingSends;
    bool reporting = false;               // a send handler is running: new sends only queue up
    std::optional<NetError> sendFailure;  // the first write error; every later send gets it

    std::size_t drained = 0;
};

}  // namespace quillstar::net
