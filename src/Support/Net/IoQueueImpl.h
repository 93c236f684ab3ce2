#pragma once
// Private to the socket layer: the event loop behind an IoQueue.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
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
};

NetError makeNetError(const boost::system::error_code& ec);
NetError cancelledNetError();

}  // namespace quillstar::net
