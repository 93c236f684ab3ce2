#pragma once
// Private to the socket layer: handing work to a queue that may have shut down.

#include <boost/asio/post.hpp>
#include <mutex>
#include <thread>
#include <utility>

#include "Support/Net/IoQueueImpl.h"

namespace quillstar::net {

// Posts `fn` to the queue's loop; false (and `fn` is dropped here) once the queue has shut down
// and its loop may have ended. A post that nothing would ever run would hold what it captured,
// and with it the loop itself, for good. From the queue's own thread the loop is still running
// by definition, so there the post always goes.
template <typename F>
bool postToLiveQueue(IoQueue::Impl& queue, F&& fn) {
    if (std::this_thread::get_id() == queue.threadId) {
        boost::asio::post(queue.io, std::forward<F>(fn));
        return true;
    }
    // Under the queue's lock: the shut-down posts its last sweep after setting the flag under
    // the same lock, so whatever gets in before the flag runs before that sweep.
    std::lock_guard lock(queue.mutex);
    if (queue.shutDown) return false;
    boost::asio::post(queue.io, std::forward<F>(fn));
    return true;
}

}  // namespace quillstar::net
