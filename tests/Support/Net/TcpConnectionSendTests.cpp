// Sends on a real loopback connection: whole, in call order, handlers in the same order, and
// what a cancel, a reset peer or a shut-down queue does to sends still waiting their turn.
// File sends: regions of real files, a file shorter than its region, a peer gone mid-file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Support/Logger.h"
#include "Support/Net/LoopbackPeer.h"
#include "TestSupport/TempDir.h"

using namespace quillstar;
using quillstar::test::LoopbackPeer;

namespace {

constexpr std::size_t kLarge = 8 << 20;  // well beyond what the socket buffers hold

// What each send's handler reported, in the order the handlers ran.
class Outcomes {
public:
    net::TcpConnection::SendHandler handler(char name, std::function<void()> then = {}) {
        return [this, name, then = std::move(then)](std::optional<net::NetError> error) {
            {
                std::lock_guard lock(mutex_);
                order_ += name;
                errors_.push_back(error);
                if (order_.size() == expected_) done_.set_value();
            }
            if (then) then();
        };
    }
    void expect(std::size_t count) { expected_ = count; }
    bool wait() { return done_.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready; }
    std::string order() {
        std::lock_guard lock(mutex_);
        return order_;
    }
    std::optional<net::NetError> error(std::size_t i) {
        std::lock_guard lock(mutex_);
        return errors_.at(i);
    }

private:
    std::mutex mutex_;
    std::string order_;
    std::vector<std::optional<net::NetError>> errors_;
    std::size_t expected_ = 0;
    std::promise<void> done_;
};

// Where the bytes of `received` stop matching `expected`, or nothing when they match whole.
std::optional<std::size_t> firstDifference(const std::string& received, const std::string& expected) {
    auto mismatch = std::mismatch(received.begin(), received.end(), expected.begin(), expected.end());
    if (mismatch.first == received.end() && mismatch.second == expected.end()) return std::nullopt;
    return static_cast<std::size_t>(mismatch.first - received.begin());
}

// Distinct bytes at every offset, so that a region read from the wrong place shows.
std::string patterned(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    return out;
}

// A file to send regions of, open for reading.
std::shared_ptr<const int> openFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::shared_ptr<const int>(new int(fd), [](const int* p) {
        ::close(*p);
        delete p;
    });
}

class TcpConnectionSendTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(peer.port(), 0);
        connection = peer.connect();
        ASSERT_TRUE(connection);
    }
    LoopbackPeer peer;
    std::shared_ptr<net::TcpConnection> connection;
    Outcomes outcomes;
};

}  // namespace

TEST_F(TcpConnectionSendTest, BackToBackLargeSendsArriveWholeAndInCallOrderAtASlowPeer) {
    const std::string a(kLarge, 'a');
    const std::string b(kLarge, 'b');
    const std::string c = "tail sent from a completion handler";
    outcomes.expect(3);
    // A send made by a completion handler goes behind the sends already waiting.
    connection->send(a, outcomes.handler('a', [this, c] { connection->send(c, outcomes.handler('c')); }));
    connection->send(b, outcomes.handler('b'));

    // The slow reader keeps the socket buffer full, so every turn of the writer meets both
    // sends ready to go.
    std::string received = peer.read(a.size() + b.size() + c.size(), 64 * 1024, std::chrono::microseconds(500));
    ASSERT_TRUE(outcomes.wait());
    auto difference = firstDifference(received, a + b + c);
    EXPECT_FALSE(difference) << "received " << received.size() << " bytes, first wrong byte at " << *difference;
    EXPECT_EQ(outcomes.order(), "abc");
    for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(outcomes.error(i)) << i;
}

TEST_F(TcpConnectionSendTest, CancelLetsTheSendUnderWayFinishFailsTheWaitingOnesAndThenEnds) {
    const std::string a(kLarge, 'a');
    outcomes.expect(3);
    connection->send(a, outcomes.handler('a'));
    connection->send("never sent", outcomes.handler('b'));
    connection->cancel();
    connection->send("after the cancel", outcomes.handler('c'));

    bool sawEnd = false;
    std::string received = peer.read(a.size() + 64, 64 * 1024, std::chrono::microseconds(0), &sawEnd);
    ASSERT_TRUE(outcomes.wait());
    EXPECT_EQ(received.size(), a.size());
    EXPECT_FALSE(firstDifference(received, a));
    EXPECT_TRUE(sawEnd) << "the connection ends after the send under way";
    EXPECT_EQ(outcomes.order(), "abc");
    EXPECT_FALSE(outcomes.error(0));
    for (std::size_t i : {1, 2}) {
        ASSERT_TRUE(outcomes.error(i)) << i;
        EXPECT_EQ(outcomes.error(i)->kind, net::NetError::Kind::Cancelled) << i;
    }
}

TEST_F(TcpConnectionSendTest, APeerResetFailsTheSendUnderWayTheWaitingOnesAndLaterOnesInOrder) {
    outcomes.expect(2);
    connection->send(std::string(kLarge, 'a'), outcomes.handler('a'));
    connection->send(std::string(kLarge, 'b'), outcomes.handler('b'));
    // Some bytes arrive, so the first send is surely under way when the peer goes.
    EXPECT_FALSE(peer.read(1024).empty());
    peer.resetClient();
    ASSERT_TRUE(outcomes.wait());
    EXPECT_EQ(outcomes.order(), "ab");
    EXPECT_TRUE(outcomes.error(0));
    EXPECT_TRUE(outcomes.error(1));

    std::promise<std::optional<net::NetError>> later;
    connection->send("x", [&later](std::optional<net::NetError> error) { later.set_value(error); });
    auto future = later.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(future.get());
}

TEST_F(TcpConnectionSendTest, ShuttingTheQueueDownFailsEverySendThatHadNotGoneOutAsCancelled) {
    outcomes.expect(2);
    connection->send(std::string(kLarge, 'a'), outcomes.handler('a'));
    connection->send(std::string(kLarge, 'b'), outcomes.handler('b'));
    peer.queue().shutDown();
    ASSERT_TRUE(outcomes.wait());
    EXPECT_EQ(outcomes.order(), "ab");
    for (std::size_t i : {0, 1}) {
        ASSERT_TRUE(outcomes.error(i)) << i;
        EXPECT_EQ(outcomes.error(i)->kind, net::NetError::Kind::Cancelled) << i;
    }
}

TEST_F(TcpConnectionSendTest, ASendHandlerThatThrowsIsLoggedAndStopsNeitherTheSendsBehindItNorLaterOnes) {
    LogCapture log;
    outcomes.expect(3);
    // "b" waits behind "a", whose handler throws on the queue's thread.
    connection->send("a", outcomes.handler('a', [] { throw std::runtime_error("handler broke"); }));
    connection->send("b", outcomes.handler('b'));
    EXPECT_EQ(peer.read(2), "ab");
    // Sent only after the throw: a send made then must not just queue up for ever.
    connection->send("c", outcomes.handler('c'));
    EXPECT_EQ(peer.read(1), "c");
    ASSERT_TRUE(outcomes.wait());
    EXPECT_EQ(outcomes.order(), "abc");

    auto lines = log.lines();
    auto logged = std::find_if(lines.begin(), lines.end(), [](const LogLine& line) {
        return line.message.find("handler broke") != std::string::npos;
    });
    ASSERT_NE(logged, lines.end());
    EXPECT_EQ(logged->level, LogLevel::Error);
    EXPECT_EQ(logged->subsystem, "cn.ostrovan.app");
    EXPECT_EQ(logged->category, peer.queue().label());

    // The queue's thread lives on.
    std::promise<bool> ran;
    peer.queue().dispatch([&ran, this] { ran.set_value(peer.queue().isCurrent()); });
    auto future = ran.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(future.get());
}

namespace {

// What each file send's handler reported, in the order the handlers ran.
struct FileOutcome {
    std::uint64_t sent = 0;
    std::optional<net::NetError> error;
};

class TcpConnectionSendFileTest : public TcpConnectionSendTest {
protected:
    net::TcpConnection::FileSendHandler fileHandler(std::size_t index) {
        return [this, index](std::uint64_t sent, std::optional<net::NetError> error) {
            std::lock_guard lock(mutex);
            fileOutcomes[index] = {sent, std::move(error)};
            if (++reported == fileOutcomes.size()) done.set_value();
        };
    }
    bool waitForFileSends() { return done.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready; }

    test::TempDir dir;
    std::mutex mutex;
    std::vector<FileOutcome> fileOutcomes;
    std::size_t reported = 0;
    std::promise<void> done;
};

// Ignores nothing while it lives: SIGPIPE has its default action, which ends the process.
class DefaultBrokenPipeAction {
public:
    DefaultBrokenPipeAction() { previous_ = std::signal(SIGPIPE, SIG_DFL); }
    ~DefaultBrokenPipeAction() { std::signal(SIGPIPE, previous_); }

private:
    void (*previous_)(int) = SIG_DFL;
};

}  // namespace

TEST_F(TcpConnectionSendFileTest, RegionsGoOutExactlyAndInTurnWithPlainSends) {
    // Larger than the socket buffers, so the file sends have to wait for the slow reader.
    const std::string content = patterned(3 << 20);
    dir.write("content.bin", content);
    auto file = openFile(dir / "content.bin");
    ASSERT_TRUE(file);
    const std::uint64_t size = content.size();
    struct Region {
        std::uint64_t offset, length;
    };
    const std::vector<Region> regions = {
        {0, size},                      // the whole file
        {size - 1, 1},                  // its last byte
        {4095, 2},                      // across a page boundary
        {size - 1'000'003, 1'000'003},  // a long tail, not page-aligned
        {0, 0},                         // nothing of the file: the head alone
    };
    fileOutcomes.resize(regions.size());
    std::string expected = "first";
    outcomes.expect(2);
    connection->send("first", outcomes.handler('a'));
    for (std::size_t i = 0; i < regions.size(); ++i) {
        const std::string head = "head " + std::to_string(i) + "\n";
        connection->sendFile(head, {file, regions[i].offset, regions[i].length}, fileHandler(i));
        expected += head + content.substr(regions[i].offset, regions[i].length);
    }
    file.reset();  // the sends keep it open
    connection->send("last", outcomes.handler('b'));
    expected += "last";

    std::string received = peer.read(expected.size(), 64 * 1024, std::chrono::microseconds(200));
    ASSERT_TRUE(waitForFileSends());
    ASSERT_TRUE(outcomes.wait());
    auto difference = firstDifference(received, expected);
    EXPECT_FALSE(difference) << "received " << received.size() << " of " << expected.size()
                             << " bytes, first wrong byte at " << *difference;
    for (std::size_t i = 0; i < regions.size(); ++i) {
        EXPECT_EQ(fileOutcomes[i].sent, regions[i].length) << i;
        EXPECT_FALSE(fileOutcomes[i].error) << i;
    }
    EXPECT_EQ(outcomes.order(), "ab");
}

TEST_F(TcpConnectionSendFileTest, AFileShorterThanItsRegionEndsTheSendEarlyWithoutAnError) {
    const std::string content = patterned(200'000);
    dir.write("short.bin", content);
    auto file = openFile(dir / "short.bin");
    ASSERT_TRUE(file);
    fileOutcomes.resize(2);
    // As a file that shrank after its size was taken: the region runs past its end.
    connection->sendFile("head\n", {file, 150'000, 100'000}, fileHandler(0));
    connection->sendFile("", {file, 250'000, 10}, fileHandler(1));  // starts past the end
    outcomes.expect(1);
    connection->send("after", outcomes.handler('a'));

    const std::string expected = "head\n" + content.substr(150'000) + "after";
    std::string received = peer.read(expected.size());
    ASSERT_TRUE(waitForFileSends());
    ASSERT_TRUE(outcomes.wait());
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_FALSE(firstDifference(received, expected));
    EXPECT_EQ(fileOutcomes[0].sent, 50'000u);
    EXPECT_FALSE(fileOutcomes[0].error);
    EXPECT_EQ(fileOutcomes[1].sent, 0u);
    EXPECT_FALSE(fileOutcomes[1].error);
    EXPECT_FALSE(outcomes.error(0)) << "the connection itself is still fine";
}

TEST_F(TcpConnectionSendFileTest, APeerGoneMidFileFailsTheSendAndEndsNoProcess) {
    // With SIGPIPE's default action, a signal raised by the file send would end this test.
    DefaultBrokenPipeAction defaultAction;
    dir.write("large.bin", patterned(16 << 20));
    auto file = openFile(dir / "large.bin");
    ASSERT_TRUE(file);
    fileOutcomes.resize(1);
    connection->sendFile("head\n", {file, 0, 16 << 20}, fileHandler(0));
    EXPECT_FALSE(peer.read(64 * 1024).empty());
    // The peer finishes its side first, then drops the connection with bytes unread: the
    // file send meets a closed pipe, not only a reset.
    ASSERT_TRUE(peer.shutDownClientSending());
    peer.resetClient();
    ASSERT_TRUE(waitForFileSends());
    EXPECT_TRUE(fileOutcomes[0].error);
    EXPECT_LT(fileOutcomes[0].sent, std::uint64_t{16} << 20);

    // The queue's thread lives on.
    std::promise<void> ran;
    peer.queue().dispatch([&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}
