// Sends on a real loopback connection: whole, in call order, handlers in the same order, and
// what a cancel, a reset peer or a shut-down queue does to sends still waiting their turn.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Support/Logger.h"
#include "Support/Net/LoopbackPeer.h"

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
