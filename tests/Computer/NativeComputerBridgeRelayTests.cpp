// The relay link on the simulated platform, virtual time and scripted sockets: the hello, its
// acknowledgement and 15 s wait, what ends a link and what does not, sending, and events of
// sockets the bridge has let go.
#include <gtest/gtest.h>

#include <cmath>

#include "Computer/Support/ComputerBridgeFixture.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

constexpr const char* kLinkLost = "与盒子的电脑控制连接已断开，请重新连接";
constexpr const char* kUnacknowledged = "盒子未确认电脑控制连接，请重新连接";
constexpr const char* kMismatch = "盒子确认的账号或设备与本次连接不一致，请重新连接";

class RelayLinkTest : public ComputerBridgeFixture {
protected:
    // Control on, "connect" answered, the socket opened (the hello sent): the link waits for its
    // acknowledgement.
    ScriptedRelaySocket& linking(std::vector<std::string> apps = {kEditor}) {
        enable(std::move(apps));
        connect();
        sockets.last().open();
        loop.runUntilIdle();
        return sockets.last();
    }
    ScriptedRelaySocket& linked() {
        enable();
        connect();
        acknowledgeLink();
        return sockets.last();
    }
    Json ack(const std::string& account = "account-1", const std::string& device = "device-1") const {
        return {{"v", 1},
                {"kind", "hello_ack"},
                {"computerId", bridge->computerId()},
                {"accountId", account},
                {"deviceId", device}};
    }
    // The link has ended with `text`: no socket, the page told, the socket closed with 1001 and
    // the loss recorded.
    void expectEnded(ScriptedRelaySocket& socket, const std::string& text) {
        EXPECT_FALSE(bridge->holdsSocket());
        EXPECT_FALSE(bridge->isConnected());
        EXPECT_TRUE(bridge->isEnabled());
        EXPECT_EQ(bridge->errorMessage(), text);
        ASSERT_FALSE(stateEvents().empty());
        EXPECT_EQ(stateEvents().back().value("error", ""), text);
        EXPECT_EQ(socket.closeCode(), 1001);
        EXPECT_EQ(recordsWithStatus("disconnected").size(), 1u);
    }
};

}  // namespace

TEST_F(RelayLinkTest, HelloIsTheFirstMessageAndCarriesTheTokenOnce) {
    enable({kEditor, kCalculator});
    connect();
    auto& socket = sockets.last();
    EXPECT_EQ(socket.url(), kRelayURL);
    EXPECT_TRUE(socket.sent().empty());  // nothing before the socket opened

    socket.open();
    loop.runUntilIdle();
    ASSERT_EQ(socket.sentJson().size(), 1u);
    const Json hello = socket.sentJson()[0];
    EXPECT_EQ(hello, (Json{{"v", 1},
                           {"kind", "hello"},
                           {"computerId", bridge->computerId()},
                           {"platform", "macos"},
                           {"enabled", true},
                           {"allowedApps", {kCalculator, kEditor}},
                           {"connectToken", "token-1"}}));

    // The token went with the hello: a second "opened" sends nothing.
    socket.open();
    loop.runUntilIdle();
    EXPECT_EQ(socket.sent().size(), 1u);
    EXPECT_TRUE(socket.isWaitingToReceive());
}

TEST_F(RelayLinkTest, MatchingAcknowledgementLinksAndSendsStateThenWaitingRecords) {
    // A first link that the page ends leaves a "disconnected" record waiting in the outbox.
    enable();
    connect();
    sockets.last().open();
    loop.runUntilIdle();
    command("disconnect");
    ASSERT_EQ(recordsWithStatus("disconnected").size(), 1u);
    // An error text from before is cleared by the acknowledgement.
    connect();
    auto& socket = sockets.last();
    socket.open();
    loop.runUntilIdle();
    socket.failReceive();  // a lost link sets the error text...
    loop.runUntilIdle();
    ASSERT_EQ(bridge->errorMessage(), kLinkLost);
    connect();  // ...which "connect" leaves alone
    EXPECT_EQ(bridge->errorMessage(), kLinkLost);
    auto& fresh = sockets.last();
    fresh.open();
    fresh.deliver(ack());
    loop.runUntilIdle();

    EXPECT_TRUE(bridge->isConnected());
    EXPECT_EQ(bridge->errorMessage(), std::nullopt);
    EXPECT_FALSE(stateEvents().back().contains("error"));
    EXPECT_EQ(panels.back()->labels.back(), "电脑控制已开启 · 已连接盒子，等待任务");
    auto kinds = fresh.sentKinds();
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_EQ(kinds[0], "hello");
    EXPECT_EQ(kinds[1], "state");
    EXPECT_EQ(fresh.sentJson()[1], (Json{{"v", 1}, {"kind", "state"}, {"enabled", true}, {"allowedApps", {kEditor}}}));
    for (std::size_t i = 2; i < kinds.size(); ++i) EXPECT_EQ(kinds[i], "log") << i;
    EXPECT_EQ(kinds.size() - 2, records().size());  // every waiting record went out

    // A second matching acknowledgement on the same link is ignored.
    auto sentBefore = fresh.sent().size();
    auto eventsBefore = stateEvents().size();
    fresh.deliver(ack());
    loop.runUntilIdle();
    EXPECT_EQ(fresh.sent().size(), sentBefore);
    EXPECT_EQ(stateEvents().size(), eventsBefore);
}

TEST_F(RelayLinkTest, AcknowledgementsThatDoNotMatch) {
    struct Case {
        const char* name;
        std::function<Json(Json)> change;
        // Ended at once with the mismatch text, else ignored until the 15 s wait ends the link.
        bool mismatch;
    };
    const std::vector<Case> cases{
        {"another device", [](Json a) { a["deviceId"] = "device-2"; return a; }, true},
        {"another account", [](Json a) { a["accountId"] = "account-2"; return a; }, true},
        {"another computer", [](Json a) { a["computerId"] = "OTHER"; return a; }, true},
        {"no device", [](Json a) { a.erase("deviceId"); return a; }, true},
        {"device as a number", [](Json a) { a["deviceId"] = 1; return a; }, true},
        {"\"v\" as text", [](Json a) { a["v"] = "1"; return a; }, false},
        {"\"v\" 2", [](Json a) { a["v"] = 2; return a; }, false},
        {"\"v\" true", [](Json a) { a["v"] = true; return a; }, false},
        {"kind in capitals", [](Json a) { a["kind"] = "HELLO_ACK"; return a; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeBridge();
        std::filesystem::remove_all(outboxFolder());
        auto& socket = linking();
        socket.deliver(c.change(ack()));
        loop.runUntilIdle();
        if (c.mismatch) {
            expectEnded(socket, kMismatch);
            continue;
        }
        EXPECT_TRUE(bridge->holdsSocket());
        EXPECT_FALSE(bridge->isConnected());
        EXPECT_EQ(bridge->errorMessage(), std::nullopt);
        loop.advance(NativeComputerBridge::kHelloWaitSeconds);
        expectEnded(socket, kUnacknowledged);
    }
}

TEST_F(RelayLinkTest, HelloWaitEndsTheLinkAtFifteenSecondsUnlessAcknowledged) {
    auto& socket = linking();
    loop.advance(14.9);
    EXPECT_TRUE(bridge->holdsSocket());
    EXPECT_EQ(socket.closeCode(), std::nullopt);
    loop.advance(0.1);
    expectEnded(socket, kUnacknowledged);

    // Acknowledged at 14.9 s: the wait finds the link acknowledged and does nothing.
    connect();
    auto& second = sockets.last();
    second.open();
    loop.advance(14.9);
    second.deliver(ack());
    loop.advance(10);
    EXPECT_TRUE(bridge->isConnected());
    EXPECT_EQ(bridge->errorMessage(), std::nullopt);
    EXPECT_EQ(second.closeCode(), std::nullopt);
}

TEST_F(RelayLinkTest, WhatEndsALinkAndWhatDoesNot) {
    struct Case {
        const char* name;
        std::function<void(ScriptedRelaySocket&)> act;
        bool ends;
    };
    const std::vector<Case> cases{
        {"text that is not JSON", [](auto& s) { s.deliver(std::string("hello?")); }, true},
        {"a bare number", [](auto& s) { s.deliver(std::string("42")); }, true},
        {"a bare string", [](auto& s) { s.deliver(std::string("\"x\"")); }, true},
        {"binary bytes that are not UTF-8", [](auto& s) { s.deliverBinary("{\"v\":\"\xff\"}"); }, true},
        {"a receive failure (a message over the size limit)", [](auto& s) { s.failReceive(); }, true},
        {"the peer closes", [](auto& s) { s.peerClose(); }, true},
        {"a failed send on the socket", [this](auto& s) { bridge->send({{"v", 1}}); s.failSend(s.sent().size() - 1); },
         true},
        {"a JSON array", [](auto& s) { s.deliver(std::string("[1,2,3]")); }, false},
        {"an empty array", [](auto& s) { s.deliver(std::string("[]")); }, false},
        {"an object of another version", [](auto& s) { s.deliver(Json{{"v", 2}, {"kind", "request"}}); }, false},
        {"an object without kind", [](auto& s) { s.deliver(Json{{"v", 1}}); }, false},
        {"an unknown kind", [](auto& s) { s.deliver(Json{{"v", 1}, {"kind", "ping"}}); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeBridge();
        std::filesystem::remove_all(outboxFolder());
        auto& socket = linked();
        c.act(socket);
        loop.runUntilIdle();
        if (c.ends) {
            expectEnded(socket, kLinkLost);
        } else {
            EXPECT_TRUE(bridge->isConnected());
            EXPECT_EQ(socket.closeCode(), std::nullopt);
            EXPECT_TRUE(socket.isWaitingToReceive());  // the loop reads on
        }
    }
}

TEST_F(RelayLinkTest, BinaryObjectIsHandledLikeText) {
    auto& socket = linking();
    socket.deliverBinary(json::compact(ack()));
    loop.runUntilIdle();
    EXPECT_TRUE(bridge->isConnected());

    // A request in binary form is answered like one in text.
    socket.deliverBinary(R"({"v":1,"kind":"request","id":"r1","operation":"list_apps","taskId":"t","sessionId":"s","args":{}})");
    loop.runUntilIdle();
    EXPECT_EQ(socket.sentJson().back().value("id", ""), "r1");
    EXPECT_EQ(socket.sentJson().back().value("kind", ""), "response");
}

TEST_F(RelayLinkTest, MessagesBeforeTheAcknowledgementAreIgnored) {
    auto& socket = linking();
    socket.deliver(Json{{"v", 1}, {"kind", "request"}, {"id", "early"}, {"operation", "list_apps"}});
    socket.deliver(Json{{"v", 1}, {"kind", "log_ack"}, {"id", "x"}});
    loop.runUntilIdle();
    EXPECT_EQ(socket.sentKinds(), std::vector<std::string>{"hello"});
    EXPECT_TRUE(bridge->requestIds().empty());
    EXPECT_TRUE(bridge->holdsSocket());
    loop.advance(NativeComputerBridge::kHelloWaitSeconds);
    expectEnded(socket, kUnacknowledged);
}

// The mended fault: a socket that fails before it opens (no route, refused, TLS, a refused
// upgrade or redirect, the 20 s limit) ends the link instead of leaving the page "linking".
TEST_F(RelayLinkTest, SocketThatFailsBeforeOpeningEndsTheLink) {
    enable();
    connect();
    auto& socket = sockets.last();
    socket.failBeforeOpen("certificate verify failed");
    loop.runUntilIdle();
    expectEnded(socket, kLinkLost);
    EXPECT_TRUE(socket.sent().empty());  // no hello, no wait, no receive loop
    EXPECT_EQ(socket.receiveCalls(), 0);
    loop.advance(NativeComputerBridge::kHelloWaitSeconds);
    EXPECT_EQ(bridge->errorMessage(), kLinkLost);
}

TEST_F(RelayLinkTest, EventsOfASocketThatWasReplacedChangeNothing) {
    auto& first = linking();
    connect();  // "connect" again: the first link ends, a new socket opens
    EXPECT_EQ(first.closeCode(), 1001);
    auto& second = sockets.last();
    second.open();
    second.deliver(ack());
    loop.runUntilIdle();
    ASSERT_TRUE(bridge->isConnected());
    const auto sentBefore = second.sent().size();
    const auto eventsBefore = stateEvents().size();

    first.open();
    first.peerClose();
    first.failBeforeOpen();
    first.failSend(0);  // the hello's send, failing late
    first.deliver(ack());
    loop.advance(NativeComputerBridge::kHelloWaitSeconds);  // the first link's wait fires too

    EXPECT_TRUE(bridge->isConnected());
    EXPECT_EQ(bridge->errorMessage(), std::nullopt);
    EXPECT_EQ(second.closeCode(), std::nullopt);
    EXPECT_EQ(first.sent().size(), 1u);  // no second hello on the old socket
    // Only heartbeat state messages went out meanwhile.
    for (std::size_t i = sentBefore; i < second.sent().size(); ++i) EXPECT_EQ(second.sentKinds()[i], "state");
    EXPECT_GE(stateEvents().size(), eventsBefore);
    EXPECT_FALSE(stateEvents().back().contains("error"));
}

TEST_F(RelayLinkTest, PageDisconnectThenTheCancelledSocketClosesWithoutError) {
    auto& socket = linked();
    command("disconnect");
    EXPECT_EQ(socket.closeCode(), 1001);
    socket.peerClose();
    loop.runUntilIdle();
    EXPECT_EQ(bridge->errorMessage(), std::nullopt);
    EXPECT_FALSE(bridge->holdsSocket());
}

TEST_F(RelayLinkTest, SendingWithoutASocketOrWhatIsNotValidJsonText) {
    bridge->send({{"v", 1}, {"kind", "state"}});  // no socket: dropped
    EXPECT_EQ(sockets.count(), 0u);

    auto& socket = linked();
    // Not valid JSON text as a whole: the message goes out as null, never with a hole in it.
    const std::vector<Json> invalid{
        {{"v", 1}, {"kind", "state"}, {"bad", std::string("\xff\xfe")}},
        {{"v", 1}, {"kind", "response"}, {"result", {{"x", std::nan("")}}}},
        {{"v", 1}, {"kind", "response"}, {"result", {{"xs", {1.5, -HUGE_VAL}}}}},
    };
    for (const auto& message : invalid) {
        bridge->send(message);
        EXPECT_EQ(socket.sent().back(), "null") << socket.sent().back();
    }
    bridge->send({{"v", 1}, {"kind", "response"}, {"result", {{"x", 1.5}}}});
    EXPECT_EQ(socket.sentJson().back()["result"]["x"], 1.5);
    EXPECT_TRUE(bridge->isConnected());
}

TEST_F(RelayLinkTest, SwitchingOffSendsStateFalseOnAnyOpenSocketThenCloses) {
    auto& waiting = linking({kEditor, kCalculator});
    command("disable");
    EXPECT_EQ(waiting.sentJson().back(),
              (Json{{"v", 1}, {"kind", "state"}, {"enabled", false}, {"allowedApps", Json::array()}}));
    EXPECT_EQ(waiting.closeCode(), 1001);
}
