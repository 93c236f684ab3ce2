// A readable-watch on descriptors the test owns: datagram pairs and a UDP socket whose peer is
// not there (the refusal arrives as a pending error, not as data).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Support/Net/IoQueue.h"
#include "Support/Net/OpenDescriptors.h"
#include "Support/Net/ReadableWatch.h"

using namespace quillstar;
using namespace std::chrono_literals;

namespace {

// What the watch's callbacks saw, from the queue.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    int readable = 0;
    int cancelled = 0;
    int readableWhenCancelled = -1;
    bool stillOpenWhenCancelled = false;  // the watch had not closed the descriptor
    bool offQueue = false;
    std::vector<std::string> reads;  // what each read step found

    template <typename F>
    void change(F f) {
        {
            std::lock_guard lock(mutex);
            f();
        }
        changed.notify_all();
    }
    template <typename P>
    bool waitFor(P done, std::chrono::seconds limit = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, done);
    }
};

// One datagram from `fd`, or what stopped the read.
std::string readOne(int fd) {
    char buffer[256];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n >= 0) return std::string(buffer, static_cast<std::size_t>(n));
    return errno == EAGAIN || errno == EWOULDBLOCK ? "nothing" : "error " + std::to_string(errno);
}

class ReadableWatchTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair_), 0); }
    void TearDown() override {
        if (pair_[1] >= 0) ::close(pair_[1]);
    }

    int watched() const { return pair_[0]; }
    bool sendDatagram(const std::string& bytes) {
        return ::send(pair_[1], bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
    }

    // A watch on `fd` whose read step is `step`, closing `fd` when cancelled.
    std::shared_ptr<net::ReadableWatch> watch(int fd, std::function<void(int call)> step = {}) {
        net::IoQueue* q = &queue;  // outlives every watch of the test
        return net::ReadableWatch::create(
            queue, fd,
            [seen = seen, q, step] {
                int call = 0;
                seen->change([&] {
                    seen->offQueue |= !q->isCurrent();
                    call = ++seen->readable;
                });
                if (step) step(call);
            },
            [seen = seen, q, fd] {
                seen->change([&] {
                    seen->offQueue |= !q->isCurrent();
                    ++seen->cancelled;
                    seen->readableWhenCancelled = seen->readable;
                    seen->stillOpenWhenCancelled = ::fcntl(fd, F_GETFD) != -1;
                    ::close(fd);  // before the test hears of it
                });
            });
    }

    // Lets the queue run what it has, and what that posts in turn.
    void drainQueue() {
        for (int round = 0; round < 3; ++round) {
            std::promise<void> ran;
            queue.dispatch([&ran] { ran.set_value(); });
            ran.get_future().wait();
        }
    }

    bool isOpen(int fd) const { return ::fcntl(fd, F_GETFD) != -1; }

    net::IoQueue queue{"test.readablewatch"};
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    int pair_[2] = {-1, -1};
};

TEST_F(ReadableWatchTest, CallsAgainWhileDataIsLeftAndAgainWhenMoreComes) {
    const int fd = watched();
    // The first two calls leave the datagram where it is: the third must come all the same.
    auto readableWatch = watch(fd, [this, fd](int call) {
        if (call < 3) return;
        std::string got = readOne(fd);
        seen->change([&] { seen->reads.push_back(got); });
    });
    ASSERT_TRUE(sendDatagram("first"));
    readableWatch->resume();
    readableWatch->resume();  // again: no second watch
    ASSERT_TRUE(seen->waitFor([&] { return seen->reads.size() == 1; }));
    ASSERT_TRUE(sendDatagram("second"));
    ASSERT_TRUE(seen->waitFor([&] { return seen->reads.size() == 2; }));
    readableWatch->cancel();
    ASSERT_TRUE(seen->waitFor([&] { return seen->cancelled == 1; }));

    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->reads, (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(seen->stillOpenWhenCancelled);
    EXPECT_FALSE(seen->offQueue);
    EXPECT_FALSE(isOpen(fd));
}

TEST_F(ReadableWatchTest, APendingErrorCountsAsReadable) {
    // A UDP port nobody listens on: bound for its number, then let go.
    int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(probe, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(probe);

    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto readableWatch = watch(fd, [this, fd](int) {
        std::string got = readOne(fd);
        seen->change([&] { seen->reads.push_back(got); });
    });
    readableWatch->resume();
    // The refusal (ICMP port unreachable) comes back as the socket's error, with nothing to read.
    ASSERT_EQ(::send(fd, "?", 1, 0), 1);
    ASSERT_TRUE(seen->waitFor([&] { return !seen->reads.empty(); }));
    readableWatch.reset();  // the last handle: cancels
    ASSERT_TRUE(seen->waitFor([&] { return seen->cancelled == 1; }));

    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->reads.front(), "error " + std::to_string(ECONNREFUSED));
    EXPECT_FALSE(isOpen(fd));
}

TEST_F(ReadableWatchTest, NothingIsReportedOnceCancelledEvenWithDataLeft) {
    const int fd = watched();
    std::weak_ptr<net::ReadableWatch> weak;
    // Cancels from inside its first call and reads nothing: the datagram stays.
    auto readableWatch = watch(fd, [&weak](int) {
        if (auto self = weak.lock()) self->cancel();
    });
    weak = readableWatch;
    ASSERT_TRUE(sendDatagram("stays"));
    readableWatch->resume();
    ASSERT_TRUE(seen->waitFor([&] { return seen->cancelled == 1; }));
    drainQueue();
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->readable, 1);
    EXPECT_EQ(seen->readableWhenCancelled, 1);
    EXPECT_TRUE(seen->stillOpenWhenCancelled);
}

TEST_F(ReadableWatchTest, CancelFromAnotherThreadStopsTheCalls) {
    const int fd = watched();
    auto readableWatch = watch(fd);  // never reads: readable all along
    ASSERT_TRUE(sendDatagram("stays"));
    readableWatch->resume();
    ASSERT_TRUE(seen->waitFor([&] { return seen->readable >= 2; }));
    readableWatch->cancel();
    ASSERT_TRUE(seen->waitFor([&] { return seen->cancelled == 1; }));
    drainQueue();
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->readable, seen->readableWhenCancelled);
    EXPECT_TRUE(seen->stillOpenWhenCancelled);
}

// However the watch ends, onCancelled runs exactly once and the descriptor is the owner's to close.
enum class Ending { CancelledTwiceNeverResumed, LastHandleDropped, QueueShutDown, MadeOnAShutDownQueue };

class ReadableWatchEndingTest : public ReadableWatchTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(ReadableWatchEndingTest, OnCancelledRunsExactlyOnce) {
    const int fd = watched();
    const auto before = test::openDescriptors();
    if (GetParam() == Ending::MadeOnAShutDownQueue) queue.shutDown();
    auto readableWatch = watch(fd);
    switch (GetParam()) {
        case Ending::CancelledTwiceNeverResumed:
            readableWatch->cancel();
            readableWatch->cancel();
            break;
        case Ending::LastHandleDropped:
            readableWatch->resume();
            break;
        case Ending::QueueShutDown:
            readableWatch->resume();
            queue.shutDown();
            {
                std::lock_guard lock(seen->mutex);
                EXPECT_EQ(seen->cancelled, 1) << "not cancelled by the time the queue had shut down";
            }
            readableWatch->cancel();
            break;
        case Ending::MadeOnAShutDownQueue:
            readableWatch->resume();
            readableWatch->cancel();
            break;
    }
    readableWatch.reset();
    ASSERT_TRUE(seen->waitFor([&] { return seen->cancelled >= 1; }));
    if (GetParam() != Ending::QueueShutDown && GetParam() != Ending::MadeOnAShutDownQueue) drainQueue();
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->cancelled, 1);
    EXPECT_EQ(seen->readable, 0);
    EXPECT_TRUE(seen->stillOpenWhenCancelled);
    EXPECT_FALSE(isOpen(fd));
    // The watched descriptor is gone, and the watch opened none of its own.
    for (const auto& [number, link] : test::newDescriptorsAllCloseOnExec(before))
        EXPECT_EQ(link.rfind("socket:", 0), std::string::npos) << "descriptor " << number << " still open: " << link;
}

INSTANTIATE_TEST_SUITE_P(Endings, ReadableWatchEndingTest,
                         ::testing::Values(Ending::CancelledTwiceNeverResumed, Ending::LastHandleDropped,
                                           Ending::QueueShutDown, Ending::MadeOnAShutDownQueue),
                         [](const auto& param) {
                             switch (param.param) {
                                 case Ending::CancelledTwiceNeverResumed: return "CancelledTwiceNeverResumed";
                                 case Ending::LastHandleDropped: return "LastHandleDropped";
                                 case Ending::QueueShutDown: return "QueueShutDown";
                                 case Ending::MadeOnAShutDownQueue: return "MadeOnAShutDownQueue";
                             }
                             return "";
                         });

}  // namespace
