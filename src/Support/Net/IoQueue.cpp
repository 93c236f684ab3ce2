#include "Support/Net/IoQueue.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <exception>

#include "Support/Logger.h"
#include "Support/Net/BrokenPipe.h"
#include "Support/Net/IoQueueImpl.h"

namespace quillstar::net {

bool IoQueue::Impl::adopt(const std::shared_ptr<QueueMember>& member) {
    std::lock_guard lock(mutex);
    if (shutDown) return false;
    // Dead entries are swept once the table has doubled, so adopting stays cheap per socket.
    if (members.size() >= 2 * membersAfterSweep + 16) {
        std::erase_if(members, [](const std::weak_ptr<QueueMember>& m) { return m.expired(); });
        membersAfterSweep = members.size();
    }
    members.push_back(member);
    return true;
}

std::uint64_t IoQueue::Impl::watch(int fd, std::weak_ptr<PollClient> client) {
    if (pollerClosed) return 0;
    if (!pollerWatch) {
        int set = ::epoll_create1(EPOLL_CLOEXEC);
        if (set < 0) return 0;
        boost::system::error_code ec;
        pollerWatch.emplace(io);
        pollerWatch->assign(set, ec);
        if (ec) {
            ::close(set);
            pollerWatch.reset();
            return 0;
        }
        armPoller();
    }
    std::uint64_t id = 0;
    {
        std::lock_guard lock(pollMutex);
        id = nextPollId++;
        pollClients.emplace(id, std::move(client));
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u64 = id;
    if (::epoll_ctl(pollerWatch->native_handle(), EPOLL_CTL_ADD, fd, &event) != 0) {
        unwatch(id);
        return 0;
    }
    return id;
}

void IoQueue::Impl::unwatch(std::uint64_t id) {
    std::lock_guard lock(pollMutex);
    pollClients.erase(id);
}

void IoQueue::Impl::closePoller() {
    pollerClosed = true;
    boost::system::error_code ignored;
    if (pollerWatch) pollerWatch->close(ignored);
    std::lock_guard lock(pollMutex);
    pollClients.clear();
}

void IoQueue::Impl::armPoller() {
    // The loop runs only while this object lives, so the handler may hold it plainly.
    pollerWatch->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                            [this](const boost::system::error_code& ec) {
                                if (!ec && !pollerClosed) poll();
                            });
}

void IoQueue::Impl::poll() {
    // Watched again even when a client throws; a batch at a time, so the loop's other work
    // gets its turn (the watch fires again at once while events wait).
    struct Rearm {
        Impl& impl;
        ~Rearm() {
            if (!impl.pollerClosed) impl.armPoller();
        }
    } rearm{*this};
    epoll_event events[64];
    int count = ::epoll_wait(pollerWatch->native_handle(), events, 64, 0);
    for (int i = 0; i < count; ++i) {
        std::shared_ptr<PollClient> client;
        {
            std::lock_guard lock(pollMutex);
            auto it = pollClients.find(events[i].data.u64);
            if (it != pollClients.end()) client = it->second.lock();
        }
        if (client) client->onReady(events[i].events);
    }
}

NetError makeNetError(const boost::system::error_code& ec) {
    NetError error;
    error.code = ec.value();
    error.description = ec.message();
    if (ec == boost::asio::error::address_in_use) error.kind = NetError::Kind::AddressInUse;
    else if (ec == boost::asio::error::operation_aborted) error.kind = NetError::Kind::Cancelled;
    return error;
}

namespace {

// A handler that throws must not end the process nor the queue: the exception is logged and
// the loop goes on with the next handler (Asio allows running again after one escaped).
void runLoop(IoQueue::Impl& impl) {
    for (;;) {
        try {
            impl.io.run();
            return;
        } catch (const std::exception& e) {
            Logger("cn.ostrovan.app", impl.label).error("网络队列的回调抛出异常: %{public}s", {e.what()});
        } catch (...) {
            Logger("cn.ostrovan.app", impl.label).error("网络队列的回调抛出异常");
        }
    }
}

}  // namespace

NetError cancelledNetError() {
    return makeNetError(boost::system::error_code(ECANCELED, boost::system::system_category()));
}

IoQueue::IoQueue(std::string label) : impl_(std::make_shared<Impl>()) {
    impl_->label = std::move(label);
    impl_->work.emplace(impl_->io.get_executor());
    // The thread keeps the loop alive until its last callback has run, even when the queue
    // is shut down from one of its own callbacks.
    impl_->thread = std::thread([impl = impl_] {
        // sendfile(2) has no MSG_NOSIGNAL: a peer gone mid-file would raise SIGPIPE here.
        blockBrokenPipe();
        runLoop(*impl);
    });
    impl_->threadId = impl_->thread.get_id();
    std::string name = impl_->label.size() > 15 ? impl_->label.substr(impl_->label.size() - 15) : impl_->label;
    pthread_setname_np(impl_->thread.native_handle(), name.c_str());
}

IoQueue::~IoQueue() { shutDown(); }

void IoQueue::dispatch(std::function<void()> fn) { boost::asio::dispatch(impl_->io, std::move(fn)); }

bool IoQueue::isCurrent() const { return std::this_thread::get_id() == impl_->threadId; }

const std::string& IoQueue::label() const { return impl_->label; }

void IoQueue::shutDown() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->shutDown) return;
        impl_->shutDown = true;
    }
    auto closeAll = [impl = impl_] {
        std::vector<std::weak_ptr<QueueMember>> members;
        {
            std::lock_guard lock(impl->mutex);
            members.swap(impl->members);
        }
        for (auto& weak : members)
            if (auto member = weak.lock()) member->closeNow();
        impl->closePoller();
        impl->work.reset();
    };
    if (isCurrent()) {
        closeAll();
        impl_->thread.detach();
    } else {
        boost::asio::post(impl_->io, closeAll);
        if (impl_->thread.joinable()) impl_->thread.join();
    }
}

}  // namespace quillstar::net
