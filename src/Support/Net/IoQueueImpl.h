#pragma once
// Private to the socket layer: the event loop behind an IoQueue.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Support/Net/IoQueue.h"
#include "Support/Net/NetError.h"

namespace quillstar::net {

// A socket that the queue closes when it shuts down (called on the queue).
class QueueMember {
public:
    virtual ~QueueMember() = default;
    virtual void closeNow() = 0;
};

// A socket that follows its own readiness through the queue's poller (called on the queue
// with the epoll events that came).
class PollClient {
public:
    virtual ~PollClient() = default;
    virtual void onReady(std::uint32_t events) = 0;
};

struct IoQueue::Impl {
    std::string label;
    boost::asio::io_context io{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;
    std::thread::id threadId;
    std::mutex mutex;
    bool shutDown = false;
    std::vector<std::weak_ptr<QueueMember>> members;
    std::size_t membersAfterSweep = 0;  // the table's size after its last sweep of dead members

    // Where the queue's sockets read bytes that they only drop. Shared: they all run on the
    // one thread and never look at what lands there.
    static constexpr std::size_t kDiscardBufferSize = 64 * 1024;
    std::unique_ptr<char[]> discardBuffer = std::make_unique_for_overwrite<char[]>(kDiscardBufferSize);

    // False when the queue has shut down (the member is then closed at once by the caller).
    bool adopt(const std::shared_ptr<QueueMember>& member);

    // The poller: connections sit in an epoll set of the queue's own, added once for reading
    // and writing, edge-triggered, and the loop watches that set as one descriptor. A
    // connection then costs no re-arming per wait and no removal before its close, and reads
    // only once it is told there is something to read. On the queue, except `unwatch`.
    // `watch` gives the registration's id, 0 when the descriptor cannot be watched.
    std::uint64_t watch(int fd, std::weak_ptr<PollClient> client);
    void unwatch(std::uint64_t id);
    void closePoller();
    void armPoller();
    void poll();

    std::optional<boost::asio::posix::stream_descriptor> pollerWatch;  // owns the epoll set
    bool pollerClosed = false;
    std::mutex pollMutex;  // guards the table: a connection may go on another thread
    std::unordered_map<std::uint64_t, std::weak_ptr<PollClient>> pollClients;
    std::uint64_t nextPollId = 1;
};

NetError makeNetError(const boost::system::error_code& ec);
NetError cancelledNetError();

}  // namespace quillstar::net
