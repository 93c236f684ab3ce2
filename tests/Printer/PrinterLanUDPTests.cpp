/*
 * Tests a query that sends one UDP datagram to a printer and takes the first one back. The early
 * tests look at opening the socket and at the single read step; the later ones run whole queries
 * against a peer socket in this process. Results arrive on a loop with a virtual clock, while the
 * socket work runs on the printer queue in real time. So waitForReal lets traffic happen with the
 * clock standing still, and runUntil moves the clock on to the time-out. Comparing the open
 * descriptors before and after shows which socket belongs to the query and whether it was closed.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "Quillstar/Printer/PrinterLanUDP.h"
#include "Support/ManualLoop.h"
#include "Support/Net/IoQueue.h"
#include "Support/Net/OpenDescriptors.h"
#include "Support/Task.h"
#include "TestSupport/RealTimeWait.h"

namespace quillstar {
namespace {

using test::newDescriptorsAllCloseOnExec;
using test::openDescriptors;

// Owns one descriptor and closes it at the end of the scope. Copying is deleted because two owners
// would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Takes the port in host byte order. Port 0 in a bind lets the kernel choose a free one.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Runs `fn` on the printer queue and returns once it ran, and with it everything the queue had
// been handed before (a watch's closing step included).
void onPrinterQueue(const std::function<void()>& fn = [] {}) {
    std::promise<void> ran;
    printerLanQueue().dispatch([&] {
        fn();
        ran.set_value();
    });
    // Waiting here keeps `fn` and `ran` alive until the item has run, which is what allows the
    // capture by reference.
    ran.get_future().wait();
}

// The queue's own descriptors, opened on its first use, are not the query's.
std::map<int, std::string> descriptorsBeforeQuery() {
    // Without this first use, the queue's descriptors would count as new and the checks for
    // exactly one new descriptor would fail.
    onPrinterQueue();
    return openDescriptors();
}

// A socket buffer ceiling from /proc/sys/net/core.
int systemLimit(const std::string& name) {
    std::ifstream file("/proc/sys/net/core/" + name);
    int value = 0;
    file >> value;
    return value;
}

// Used in failure messages only; gives the size of a datagram instead of up to 64 KiB of its
// bytes.
std::string describe(const std::variant<std::string, PrinterLanError, PrinterLanUDP::WouldBlock>& result) {
    if (const auto* bytes = std::get_if<std::string>(&result)) return std::to_string(bytes->size()) + " bytes";
    if (const auto* error = std::get_if<PrinterLanError>(&result))
        return "error kind " + std::to_string(static_cast<int>(error->kind()));
    return "would block";
}

TEST(PrinterLanUDP, RefusesBadQueriesWithoutLeavingADescriptor) {
    struct Case {
        const char* label;
        std::string host;
        std::uint16_t port;
        std::size_t bytes;
        double timeout;
    };
    // Every ordered comparison with NaN is false, so a check written only as "below 0 or above 5"
    // would let it pass.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each row differs in one point from a good query: an IPv4 address, port 52700, 4 bytes, 5
    // seconds. In the last row the length of 18 is given outright (12 characters, a NUL and 5
    // more), since a C string would end at the NUL and look like a good address.
    const Case cases[] = {
        {"port 52701", "192.168.77.2", 52701, 4, 5.0},
        {"port 0", "192.168.77.2", 0, 4, 5.0},
        {"empty payload", "192.168.77.2", 52700, 0, 5.0},
        {"16,385 bytes", "192.168.77.2", 52700, 16385, 5.0},
        {"time-out 0", "192.168.77.2", 52700, 4, 0.0},
        {"negative time-out", "192.168.77.2", 52700, 4, -1.0},
        {"time-out 5.5", "192.168.77.2", 52700, 4, 5.5},
        {"time-out NaN", "192.168.77.2", 52700, 4, nan},
        {"host name", "printer.local", 52700, 4, 5.0},
        {"empty host", "", 52700, 4, 5.0},
        {"IPv6 host", "::1", 52700, 4, 5.0},
        {"address with a port", "192.168.77.2:52700", 52700, 4, 5.0},
        {"address then NUL", std::string("192.168.77.2\0.evil", 18), 52700, 4, 5.0},
    };
    for (const auto& c : cases) {
        const auto before = openDescriptors();
        try {
            PrinterLanUDP::make(c.host, c.port, std::string(c.bytes, 'q'), c.timeout);
            ADD_FAILURE() << c.label << ": accepted";
        } catch (const PrinterLanError& error) {
            EXPECT_EQ(error.kind(), PrinterLanError::Kind::invalid) << c.label;
        }
        // Refused queries must leave nothing open, whichever argument was at fault.
        EXPECT_TRUE(newDescriptorsAllCloseOnExec(before).empty()) << c.label;
    }
}

TEST(PrinterLanUDP, OpensOneConnectedNonBlockingSocketAndClosesItOnce) {
    struct Case {
        const char* label;
        std::size_t bytes;
        double timeout;
        bool cancelFirst;
    };
    // The accepted ends of the ranges: 1 and 16,384 bytes, and a time-out of 5 seconds. None of
    // these queries is run, so only opening and closing are seen.
    const Case cases[] = {
        {"one byte", 1, 5.0, false},
        {"16,384 bytes", 16384, 5.0, false},
        {"short time-out", 4, 0.001, false},
        {"cancelled before it ran", 4, 5.0, true},
    };
    for (const auto& c : cases) {
        const auto before = descriptorsBeforeQuery();
        auto query = PrinterLanUDP::make("127.0.0.1", 52700, std::string(c.bytes, 'q'), c.timeout);
        const auto fresh = newDescriptorsAllCloseOnExec(before);
        // Fatal, because the next line reads the first entry.
        ASSERT_EQ(fresh.size(), 1u) << c.label;
        const int fd = fresh.begin()->first;
        EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK) << c.label;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        // getpeername succeeds on a UDP socket only if it is connected. A connected one takes
        // datagrams from that peer alone.
        ASSERT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length), 0) << c.label;
        EXPECT_EQ(ntohs(peer.sin_port), 52700) << c.label;
        EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK) << c.label;
        // 128 KiB each way; Linux reports twice what was set, within the system's ceiling.
        for (const auto& [option, ceiling] : {std::pair{SO_RCVBUF, "rmem_max"}, std::pair{SO_SNDBUF, "wmem_max"}}) {
            int size = 0;
            socklen_t sizeLength = sizeof size;
            ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, option, &size, &sizeLength), 0) << c.label;
            // With a ceiling of 212,992 the expected size is 2 * 131,072 = 262,144; with a ceiling
            // of 65,536 it would be 131,072.
            EXPECT_EQ(size, 2 * std::min(131072, systemLimit(ceiling))) << c.label << " " << ceiling;
        }

        // Closed at once, and not again later.
        if (c.cancelFirst) {
            // The socket is already closed when this returns, with the query object still alive.
            onPrinterQueue([&] { query->cancel(); });
            EXPECT_TRUE(newDescriptorsAllCloseOnExec(before).empty()) << c.label;
            onPrinterQueue([&] { query->cancel(); });
        }
        // Closes the socket in the cases without a cancel; after a cancel there is nothing left to
        // close.
        query.reset();
        EXPECT_TRUE(newDescriptorsAllCloseOnExec(before).empty()) << c.label;
    }
}

TEST(PrinterLanUDP, ReadStepTakesOneDatagramOfOneTo65536Bytes) {
    int pair[2];
    // Unix datagram sockets keep message boundaries as UDP does, but can carry more than UDP's
    // 65,507 bytes over IPv4, which the cases around 65,536 need.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    Descriptor reader(pair[0]);
    Descriptor writer(pair[1]);
    // Asks for room for the 70,000-byte datagram plus the one that follows it, as both are sent
    // before anything is read.
    const int size = 1 << 20;
    ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(reader.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

    EXPECT_TRUE(std::holds_alternative<PrinterLanUDP::WouldBlock>(PrinterLanUDP::readDatagram(reader.get())))
        << "nothing pending";

    struct Case {
        std::size_t bytes;
        bool accepted;
    };
    // Both edges of the range from 1 to 65,536, each with its neighbour outside. The 65,537 case
    // shows that an oversized datagram is refused rather than cut to fit.
    const Case cases[] = {{0, false}, {1, true}, {65536, true}, {65537, false}, {70000, false}};
    for (const auto& c : cases) {
        std::string datagram(c.bytes, '\0');
        // A pattern that repeats only every 256 bytes, so lost or shifted bytes show up. It runs
        // 3, 10, 17 and so on, and wraps at i = 37, where 262 becomes 6.
        for (std::size_t i = 0; i < datagram.size(); ++i) datagram[i] = static_cast<char>(i * 7 + 3);
        ASSERT_EQ(::send(writer.get(), datagram.data(), datagram.size(), 0), static_cast<ssize_t>(c.bytes)) << c.bytes;
        // Followed by another datagram: the step reads exactly one.
        ASSERT_EQ(::send(writer.get(), "next", 4, 0), 4);

        const auto result = PrinterLanUDP::readDatagram(reader.get());
        if (c.accepted) {
            const auto* bytes = std::get_if<std::string>(&result);
            ASSERT_NE(bytes, nullptr) << c.bytes << ": " << describe(result);
            // Compared inside EXPECT_TRUE so that a mismatch does not print both datagrams.
            EXPECT_TRUE(*bytes == datagram) << c.bytes;
        } else {
            const auto* error = std::get_if<PrinterLanError>(&result);
            ASSERT_NE(error, nullptr) << c.bytes << ": " << describe(result);
            EXPECT_EQ(error->kind(), PrinterLanError::Kind::response) << c.bytes;
        }
        // Holds after a refused datagram too: what did not fit is dropped with it and does not
        // turn up as the next read.
        const auto next = PrinterLanUDP::readDatagram(reader.get());
        ASSERT_TRUE(std::holds_alternative<std::string>(next)) << c.bytes << ": " << describe(next);
        EXPECT_EQ(std::get<std::string>(next), "next");
        EXPECT_TRUE(std::holds_alternative<PrinterLanUDP::WouldBlock>(PrinterLanUDP::readDatagram(reader.get())));
    }
}

TEST(PrinterLanUDP, ReadStepReportsAClosedPortAsAResponseFailure) {
    // A loopback port that nothing listens on any more.
    std::uint16_t closedPort = 0;
    {
        // Bound to port 0 to learn a free port, then closed at the end of the block so that
        // nothing listens there.
        Descriptor probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_GE(probe.get(), 0);
        auto address = loopback(0);
        ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ASSERT_EQ(::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
        closedPort = ntohs(address.sin_port);
    }
    Descriptor query(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
    ASSERT_GE(query.get(), 0);
    auto destination = loopback(closedPort);
    // Connecting sends nothing, but it lets the kernel report the port-unreachable answer on this
    // socket; an unconnected UDP socket would normally not hear of it.
    ASSERT_EQ(::connect(query.get(), reinterpret_cast<sockaddr*>(&destination), sizeof destination), 0);
    ASSERT_EQ(::send(query.get(), "query", 5, 0), 5);

    // The port-unreachable answer shows as a pending error; the limit only stops a broken run.
    pollfd watched{query.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&watched, 1, 30000), 1);
    EXPECT_TRUE(watched.revents & POLLERR);

    // The pending error comes out of the read step as a response failure, not as "would block".
    const auto result = PrinterLanUDP::readDatagram(query.get());
    const auto* error = std::get_if<PrinterLanError>(&result);
    ASSERT_NE(error, nullptr) << describe(result);
    EXPECT_EQ(error->kind(), PrinterLanError::Kind::response);
}

// The printer's side of the query port on 127.0.0.1, in this process: the query can only ask
// port 52700, so these cases need it free.
class QueryPeer {
public:
    // Null when something else holds the port.
    static std::unique_ptr<QueryPeer> bind() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (fd < 0) return nullptr;
        auto address = loopback(PrinterLanUDP::kPort);
        // A failed bind gives null, and the tests that need the port skip themselves.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return nullptr;
        }
        // make_unique cannot reach the private constructor.
        return std::unique_ptr<QueryPeer>(new QueryPeer(fd));
    }
    ~QueryPeer() {
        // The thread still uses the socket, so it has to finish before the socket is closed.
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }

    // On a thread of its own: takes the first datagram, answers it with `replies` (one datagram
    // each) and wakes the loop.
    void serve(std::vector<std::string> replies, LoopRef loop) {
        thread_ = std::thread([this, replies = std::move(replies), loop] {
            pollfd watched{fd_, POLLIN, 0};
            if (::poll(&watched, 1, 30000) != 1) return;  // the limit only stops a broken run
            // Larger than any UDP payload over IPv4, so the query is never cut.
            std::string buffer(65536, '\0');
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const auto got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (got < 0) return;
            buffer.resize(static_cast<std::size_t>(got));
            // A plain string without a lock: query() reads it only after joining this thread.
            query_ = std::move(buffer);
            for (const auto& reply : replies)
                ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
            // Atomic because the test's thread polls it while this one may still run. It is set
            // once the query is stored and the replies are sent.
            received_ = true;
            // The empty task does nothing but wake the loop, so that a waiting condition is looked
            // at again.
            loop.post([] {});
        });
    }
    bool received() const { return received_; }
    // What came, once the peer is done.
    std::string query() {
        if (thread_.joinable()) thread_.join();
        return query_;
    }
    // Whether a datagram waits unread.
    bool pending() const {
        char byte;
        // Peeking leaves the datagram in place, and an empty one counts as well because its length
        // of 0 is not an error.
        return ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
    }

private:
    explicit QueryPeer(int fd) : fd_(fd) {}
    const int fd_;
    std::thread thread_;
    std::string query_;
    std::atomic<bool> received_{false};
};

// How one run ended. While `done` is false the other fields say nothing.
struct Ran {
    bool done = false;
    std::optional<std::string> reply;
    std::optional<PrinterLanError::Kind> error;
    bool cancelled = false;
};

TaskHandle startQuery(const std::shared_ptr<PrinterLanUDP>& query, Ran& ran) {
    // The callback writes into `ran`, which therefore has to outlive the loop that runs it.
    return spawn<std::string>(query->run(), [&ran](Outcome<std::string> outcome) {
        ran.done = true;
        ran.cancelled = outcome.cancelled();
        if (outcome.ok()) {
            ran.reply = std::move(*outcome.value);
            return;
        }
        // An error of another type leaves `error` empty, so a test that expects a certain kind
        // still fails.
        try {
            std::rethrow_exception(outcome.error);
        } catch (const PrinterLanError& error) {
            ran.error = error.kind();
        } catch (...) {
        }
    });
}

// The one descriptor `make` opened, as /proc names it (a number may be reused).
std::pair<int, std::string> queryDescriptor(const std::map<int, std::string>& before) {
    const auto fresh = newDescriptorsAllCloseOnExec(before);
    EXPECT_EQ(fresh.size(), 1u);
    // A number that no open descriptor has, so that the test reports its failure instead of
    // reading past the end of the map.
    if (fresh.empty()) return {-1, ""};
    return {fresh.begin()->first, fresh.begin()->second};
}

// Closing may take the queue a few hops after the query is over (a watch cancelled from the
// main thread closes on the queue, in a step of its own).
bool closedOnQueue(const std::pair<int, std::string>& descriptor) {
    // Each round lets the queue finish what it had been handed, which may include a step that
    // hands over another.
    for (int round = 0; round < 4; ++round) {
        onPrinterQueue();
        const auto open = openDescriptors();
        const auto found = open.find(descriptor.first);
        // The same number under another name means that the socket was closed and its number given
        // to something else.
        if (found == open.end() || found->second != descriptor.second) return true;
    }
    return false;
}

// Once the query's descriptor is closed, a sentinel takes its number: any second close would
// take the sentinel down with it. Its source is opened early, so it cannot take the number itself.
class Sentinel {
public:
    Sentinel() : source_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}
    ~Sentinel() {
        if (fd_ >= 0) ::close(fd_);
        ::close(source_);
    }
    void take(int number) {
        // The kernel gives the lowest free number from `number` upwards, so the result equals
        // `number` only if the query really let go of it.
        fd_ = ::fcntl(source_, F_DUPFD_CLOEXEC, number);
        EXPECT_EQ(fd_, number) << "the number was taken meanwhile";
    }
    // F_GETFD fails on a closed number, so this tells whether somebody else closed the sentinel.
    bool open() const { return ::fcntl(fd_, F_GETFD) != -1; }

private:
    const int source_;
    int fd_ = -1;
};

TEST(PrinterLanUDP, RunReturnsTheFirstDatagramBackAndClosesTheSocketOnce) {
    struct Case {
        const char* label;
        bool listening;
        std::vector<std::string> replies;
        std::optional<std::string> reply;
        std::optional<PrinterLanError::Kind> error;
    };
    // An IPv4 packet holds 65,535 bytes, less 20 for the IP header and 8 for the UDP header.
    const std::string largest(65507, 'r');  // the most one IPv4 datagram carries
    // The first datagram decides. "second" is ignored, and an empty first one fails the query even
    // though "late" follows it.
    const Case cases[] = {
        {"two replies", true, {"first", "second"}, "first", std::nullopt},
        {"one byte", true, {"1"}, "1", std::nullopt},
        {"largest IPv4 reply", true, {largest}, largest, std::nullopt},
        {"empty datagram", true, {"", "late"}, std::nullopt, PrinterLanError::Kind::response},
        {"nobody listening", false, {}, std::nullopt, PrinterLanError::Kind::response},
    };
    for (const auto& c : cases) {
        ManualLoop loop;
        auto peer = QueryPeer::bind();
        if (!peer) GTEST_SKIP() << "127.0.0.1:52700 is in use";
        // Gives the port back, so that the query is answered with port unreachable.
        if (!c.listening) peer.reset();
        // Made before the descriptors are listed, so that its own source does not count as the
        // query's.
        Sentinel sentinel;
        const auto before = descriptorsBeforeQuery();
        auto query = PrinterLanUDP::make("127.0.0.1", 52700, "query", 5.0);
        const auto descriptor = queryDescriptor(before);
        if (peer) peer->serve(c.replies, loop.ref());

        Ran ran;
        const double started = loop.uptime();
        startQuery(query, ran);
        ASSERT_TRUE(test::waitForReal(loop, [&] { return ran.done; })) << c.label;
        // The virtual clock has not moved, so the datagram or the error ended the query, not the
        // time-out.
        EXPECT_EQ(loop.uptime(), started) << c.label;
        EXPECT_EQ(ran.reply, c.reply) << c.label;
        EXPECT_EQ(ran.error, c.error) << c.label;
        if (peer) {
            EXPECT_EQ(peer->query(), "query") << c.label;
        }

        ASSERT_TRUE(closedOnQueue(descriptor)) << c.label;
        // From here on the sentinel holds the socket's old number. The cancel, the passing
        // time-out and the destruction below are the moments at which a second close could happen.
        sentinel.take(descriptor.first);
        onPrinterQueue([&] { query->cancel(); });
        loop.advance(10.0);  // past the time-out, which finds the query over
        query.reset();
        onPrinterQueue();
        // A second round, for a step that the first one may have handed to the queue.
        onPrinterQueue();
        EXPECT_TRUE(sentinel.open()) << c.label;
        EXPECT_EQ(ran.reply, c.reply) << c.label;
    }
}

TEST(PrinterLanUDP, SilenceFailsWithNetworkWhenTheTimeOutPasses) {
    for (const double timeout : {5.0, 0.25}) {
        ManualLoop loop;
        auto peer = QueryPeer::bind();
        if (!peer) GTEST_SKIP() << "127.0.0.1:52700 is in use";
        const auto before = descriptorsBeforeQuery();
        auto query = PrinterLanUDP::make("127.0.0.1", 52700, "query", timeout);
        const auto descriptor = queryDescriptor(before);
        // With no replies the peer takes the query and stays silent.
        peer->serve({}, loop.ref());

        Ran ran;
        startQuery(query, ran);
        const double started = loop.uptime();
        // Moves the virtual clock on to the time-out, so five seconds pass without a real wait.
        ASSERT_TRUE(loop.runUntil([&] { return ran.done; })) << timeout;
        // Compared exactly, because the virtual clock stops on the deadline itself.
        EXPECT_EQ(loop.uptime() - started, timeout);
        EXPECT_EQ(ran.error, PrinterLanError::Kind::network) << timeout;
        EXPECT_EQ(peer->query(), "query") << timeout;
        EXPECT_TRUE(closedOnQueue(descriptor)) << timeout;
    }
}

TEST(PrinterLanUDP, CancelEndsTheQueryWithStoppedAndClosesTheSocket) {
    // The cancel comes before the run starts, while the query waits for its answer, or through the
    // handle of the task that runs it.
    enum class When { beforeRun, whileWaiting, taskCancelled };
    for (const When when : {When::beforeRun, When::whileWaiting, When::taskCancelled}) {
        const int label = static_cast<int>(when);
        ManualLoop loop;
        auto peer = QueryPeer::bind();
        if (!peer) GTEST_SKIP() << "127.0.0.1:52700 is in use";
        const auto before = descriptorsBeforeQuery();
        auto query = PrinterLanUDP::make("127.0.0.1", 52700, "query", 5.0);
        const auto descriptor = queryDescriptor(before);

        Ran ran;
        const double started = loop.uptime();
        // No peer thread is started in this case: the socket is left unread so that pending() can
        // tell at the end whether anything was sent.
        if (when == When::beforeRun) query->cancel();
        else peer->serve({}, loop.ref());
        auto handle = startQuery(query, ran);
        if (when != When::beforeRun) {
            // Once the peer has the datagram, the query is past its send and waiting for an
            // answer.
            ASSERT_TRUE(test::waitForReal(loop, [&] { return peer->received(); })) << label;
            if (when == When::whileWaiting) query->cancel();
            else handle.cancel();
        }
        ASSERT_TRUE(test::waitForReal(loop, [&] { return ran.done; })) << label;
        EXPECT_EQ(loop.uptime(), started) << label;
        // Cancelling the task shows as a cancelled outcome, whereas cancelling the query itself
        // ends the run with an error of kind stopped.
        if (when == When::taskCancelled) {
            EXPECT_TRUE(ran.cancelled) << label;
        } else {
            EXPECT_EQ(ran.error, PrinterLanError::Kind::stopped) << label;
        }
        EXPECT_TRUE(closedOnQueue(descriptor)) << label;
        if (when == When::beforeRun) {
            EXPECT_FALSE(peer->pending()) << "a query went out";
        }
    }
}

TEST(PrinterLanUDP, AQueryDroppedWhileWaitingClosesItsSocket) {
    auto peer = QueryPeer::bind();
    if (!peer) GTEST_SKIP() << "127.0.0.1:52700 is in use";
    const auto before = descriptorsBeforeQuery();
    // Declared outside the block because the callback refers to it and the loop dies first.
    Ran ran;
    std::pair<int, std::string> descriptor;
    {
        ManualLoop loop;
        auto query = PrinterLanUDP::make("127.0.0.1", 52700, "query", 5.0);
        descriptor = queryDescriptor(before);
        peer->serve({}, loop.ref());
        startQuery(query, ran);
        // From here on only the started run keeps the query alive.
        query.reset();
        ASSERT_TRUE(test::waitForReal(loop, [&] { return peer->received(); }));
        // The loop takes the waiting run, and with it the last hold on the query.
    }
    // The run was dropped, not finished, so its callback never ran; the socket must be closed all
    // the same.
    EXPECT_FALSE(ran.done);
    EXPECT_TRUE(closedOnQueue(descriptor));
}

}  // namespace
}  // namespace quillstar
