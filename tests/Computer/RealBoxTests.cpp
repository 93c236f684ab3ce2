// The relay link against a real box: fixtures/box.py serving TLS WebSocket on 127.0.0.1:16667
// with certificates made here by openssl, reached through the application's own socket (Support/Net
// over OpenSSL) with the test's authority in QUILLSTAR_EXTRA_CA_FILE. The bridge runs on the
// simulated platform; the loop waits in real time for the box and the socket.
//
// Every test here binds or needs the fixed relay port, so they all take the CTest resource lock
// "relay-port" (see tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Computer/RealBoxHarness.h"
#include "Computer/Support/ComputerBridgeFixture.h"
#include "Support/Net/TlsTrust.h"
#include "TestSupport/RealTimeWait.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

constexpr const char* kLinkLost = "与盒子的电脑控制连接已断开，请重新连接";
constexpr const char* kAgentURL = "wss://localhost:16667/p/box-1/api/computer/agent";

class RealBoxTest : public ComputerBridgeFixture {
protected:
    void SetUp() override {
        if (auto why = boxUnavailableReason()) QUILLSTAR_MISSING(*why);
        auto made = certificates.make();
        ASSERT_EQ(made, std::nullopt);
        // The relay host of this deployment is the box's name.
        writeBundle(bundleDir, true,
                    {{"FernhillLocalTest", true}, {"QuillstarLocalTestAnyPort", true}, {"FernhillRelayHost", "localhost"}});
        platform->bundle = std::make_shared<FolderBundle>(bundleDir.path());
        platform->install();
        if (const char* old = std::getenv(net::TlsTrust::kExtraCaFileVariable)) savedCa_ = old;
        ::setenv(net::TlsTrust::kExtraCaFileVariable, certificates.ca.c_str(), 1);
        useRealSockets();
        box.setWake([ref = loop.ref()] { ref.post([] {}); });
    }
    void TearDown() override {
        bridge.reset();
        box.stop();
        if (savedCa_) ::setenv(net::TlsTrust::kExtraCaFileVariable, savedCa_->c_str(), 1);
        else ::unsetenv(net::TlsTrust::kExtraCaFileVariable);
    }

    void useRealSockets() { bridge->setRelaySocketFactory(makeWebSocketRelaySocketFactory()); }

    bool waitFor(const std::function<bool()>& done) { return waitForReal(loop, done); }
    // Sends a box command and waits until the box has carried it out.
    void boxDoes(const Json& command) {
        auto before = box.commandsFinished();
        box.command(command);
        ASSERT_TRUE(waitFor([&] { return box.commandsFinished() > before; })) << command;
        auto events = box.events();
        ASSERT_NE(events.back().value("event", ""), "error") << json::compact(events.back());
    }
    bool boxHeard(std::size_t messages) {
        return waitFor([&] { return box.messages().size() >= messages; });
    }
    std::size_t helloCount() const {
        auto kinds = box.messageKinds();
        return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), "hello"));
    }
    bool boxSawClose(std::size_t closes = 1) {
        return waitFor([&] { return box.closeCodes().size() >= closes; });
    }

    void connectTo(const std::string& url = kAgentURL) {
        auto reply = command("connect", {{"url", url}, {"accountId", "account-1"}, {"deviceId", "device-1"},
                                         {"connectToken", "token-1"}});
        ASSERT_TRUE(reply.ok) << reply.error;
    }
    // Control on, linked to the box and acknowledged.
    void linkToBox() {
        enable();
        const auto hellos = helloCount();
        connectTo();
        ASSERT_TRUE(waitFor([&] { return helloCount() > hellos; }));
        boxDoes({{"do", "ack"}, {"accountId", "account-1"}, {"deviceId", "device-1"}});
        ASSERT_TRUE(waitFor([&] { return bridge->isConnected(); }));
    }
    // The link ended with `text`, by the bridge's own account.
    void expectLinkEnded(const std::string& text) {
        ASSERT_TRUE(waitFor([&] { return !bridge->holdsSocket(); }));
        EXPECT_EQ(bridge->errorMessage(), text);
        EXPECT_EQ(stateEvents().back().value("error", ""), text);
        EXPECT_TRUE(bridge->isEnabled());
    }

    BoxCertificates certificates;
    RealBox box;

private:
    std::optional<std::string> savedCa_;
};

}  // namespace

TEST_F(RealBoxTest, HelloAcknowledgementStateThenWaitingRecordsThenOurClose) {
    ASSERT_TRUE(box.start(certificates.localhost)) << box.errorLog();
    enable({kEditor, kCalculator});
    // A first link that the page ends leaves its "disconnected" record for the next one.
    connectTo();
    ASSERT_TRUE(boxHeard(1));
    command("disconnect");
    ASSERT_TRUE(boxSawClose());
    EXPECT_EQ(box.closeCodes(), std::vector<int>{1001});

    connectTo();
    ASSERT_TRUE(boxHeard(2));
    auto events = box.events();
    auto open = std::find_if(events.rbegin(), events.rend(), [](const Json& e) { return e.value("event", "") == "open"; });
    ASSERT_NE(open, events.rend());
    EXPECT_EQ((*open)["path"], "/p/box-1/api/computer/agent");
    EXPECT_TRUE((*open)["cookie"].is_null());
    EXPECT_EQ(box.messages()[1], (Json{{"v", 1},
                                       {"kind", "hello"},
                                       {"computerId", bridge->computerId()},
                                       {"platform", "macos"},
                                       {"enabled", true},
                                       {"allowedApps", {kCalculator, kEditor}},
                                       {"connectToken", "token-1"}}));

    boxDoes({{"do", "ack"}, {"accountId", "account-1"}, {"deviceId", "device-1"}});
    ASSERT_TRUE(waitFor([&] { return bridge->isConnected(); }));
    ASSERT_TRUE(boxHeard(4));
    auto messages = box.messages();
    EXPECT_EQ(messages[2], (Json{{"v", 1}, {"kind", "state"}, {"enabled", true}, {"allowedApps", {kCalculator, kEditor}}}));
    EXPECT_EQ(messages[3].value("kind", ""), "log");
    EXPECT_EQ(messages[3].value("status", ""), "disconnected");
    EXPECT_EQ(bridge->errorMessage(), std::nullopt);

    // The box's acknowledgement deletes the record.
    const std::string id = messages[3].value("id", "");
    boxDoes({{"do", "log_ack"}, {"id", id}});
    ASSERT_TRUE(waitFor([&] { return bridge->sentLogs().empty(); }));
    EXPECT_FALSE(std::filesystem::exists(outboxFolder() / (id + ".json")));

    // Our end of a link is a close with 1001.
    command("disconnect");
    ASSERT_TRUE(boxSawClose(2));
    EXPECT_EQ(box.closeCodes().back(), 1001);
}

TEST_F(RealBoxTest, AcknowledgementForAnotherDeviceEndsTheLink) {
    ASSERT_TRUE(box.start(certificates.localhost)) << box.errorLog();
    enable();
    connectTo();
    ASSERT_TRUE(boxHeard(1));
    boxDoes({{"do", "ack"}, {"accountId", "account-1"}, {"deviceId", "device-2"}});
    expectLinkEnded("盒子确认的账号或设备与本次连接不一致，请重新连接");
    ASSERT_TRUE(boxSawClose());
    EXPECT_EQ(box.closeCodes(), std::vector<int>{1001});
}

// One real 15 s: the box holds the link open and says nothing; the link stays up for the whole
// wait (no idle limit) and ends when it is over.
TEST_F(RealBoxTest, SilentBoxForFifteenRealSeconds) {
    ASSERT_TRUE(box.start(certificates.localhost)) << box.errorLog();
    enable();
    connectTo();
    ASSERT_TRUE(boxHeard(1));
    const auto start = std::chrono::steady_clock::now();
    for (int step = 0; step < 149; ++step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        loop.advance(0.1);
        ASSERT_TRUE(bridge->holdsSocket()) << "after " << (step + 1) * 0.1 << " s";
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(14900));
    EXPECT_TRUE(box.closeCodes().empty());
    loop.advance(0.1);
    expectLinkEnded("盒子未确认电脑控制连接，请重新连接");
    ASSERT_TRUE(boxSawClose());
    EXPECT_EQ(box.closeCodes(), std::vector<int>{1001});
    EXPECT_EQ(box.messageKinds(), std::vector<std::string>{"hello"});
}

TEST_F(RealBoxTest, WhatTheBoxSendsThatEndsTheLinkOrNot) {
    ASSERT_TRUE(box.start(certificates.localhost)) << box.errorLog();
    struct Case {
        const char* name;
        Json command;
        bool ends;
        std::optional<int> ourClose;  // the code the box sees, when it is ours to choose
    };
    const std::vector<Case> cases{
        {"a JSON array", {{"do", "send"}, {"text", "[1,2,3]"}}, false, std::nullopt},
        {"an object of exactly 131,072 bytes", {{"do", "big"}, {"bytes", 131072}}, false, std::nullopt},
        {"a binary object", {{"do", "binary"}, {"text", R"({"v":1,"kind":"log_ack","id":"none"})"}}, false, std::nullopt},
        {"text that is not JSON", {{"do", "send"}, {"text", "not json"}}, true, 1001},
        {"a bare number", {{"do", "send"}, {"text", "42"}}, true, 1001},
        {"an object of 131,073 bytes", {{"do", "big"}, {"bytes", 131073}}, true, 1001},
        {"the box closes", {{"do", "close"}, {"code", 1000}}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeBridge();
        useRealSockets();
        linkToBox();
        const auto closes = box.closeCodes().size();
        boxDoes(c.command);
        if (c.ends) {
            expectLinkEnded(kLinkLost);
            ASSERT_TRUE(boxSawClose(closes + 1));
            if (c.ourClose) {
                EXPECT_EQ(box.closeCodes().back(), *c.ourClose);
            }
            continue;
        }
        // Still linked: a request afterwards is answered on the same link.
        const std::string id = std::string("after ") + c.name;
        boxDoes({{"do", "request"}, {"id", id}, {"operation", "list_apps"}, {"taskId", "t"}, {"sessionId", "s"},
                 {"args", Json::object()}});
        EXPECT_TRUE(waitFor([&] {
            for (const auto& m : box.messages())
                if (m.value("kind", "") == "response" && m.value("id", "") == id) return true;
            return false;
        }));
        EXPECT_TRUE(bridge->isConnected());
        EXPECT_EQ(box.closeCodes().size(), closes);
        command("disconnect");
        ASSERT_TRUE(boxSawClose(closes + 1));
    }
}

TEST_F(RealBoxTest, BinaryAcknowledgementLinks) {
    ASSERT_TRUE(box.start(certificates.localhost)) << box.errorLog();
    enable();
    connectTo();
    ASSERT_TRUE(boxHeard(1));
    Json ack{{"v", 1},
             {"kind", "hello_ack"},
             {"computerId", bridge->computerId()},
             {"accountId", "account-1"},
             {"deviceId", "device-1"}};
    boxDoes({{"do", "binary"}, {"text", json::compact(ack)}});
    ASSERT_TRUE(waitFor([&] { return bridge->isConnected(); }));
    ASSERT_TRUE(boxHeard(2));
    EXPECT_EQ(box.messageKinds()[1], "state");
}

// The mended fault against real peers: a socket that never opens ends the link with the lost-link
// text instead of leaving the page "linking".
TEST_F(RealBoxTest, SocketsThatNeverOpenEndTheLink) {
    struct Case {
        const char* name;
        std::optional<BoxCertificates::Pair> serve;  // none: nothing listens on the port
        int upgradeStatus;
    };
    const std::vector<Case> cases{
        {"302 at the upgrade", certificates.localhost, 302},
        {"403 at the upgrade", certificates.localhost, 403},
        {"a self-signed certificate", certificates.selfSigned, 0},
        {"a certificate for another host", certificates.wrongHost, 0},
        {"a closed port", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        box.reset();
        if (c.serve) {
            ASSERT_TRUE(box.start(*c.serve)) << box.errorLog();
            if (c.upgradeStatus) boxDoes({{"do", "upgrade"}, {"status", c.upgradeStatus}});
        } else {
            ASSERT_FALSE(canConnect(kBoxPort)) << "something else listens on the relay port";
        }
        makeBridge();
        useRealSockets();
        enable();
        connectTo();
        expectLinkEnded(kLinkLost);
        EXPECT_TRUE(box.messages().empty());  // no hello went anywhere
        if (c.upgradeStatus) {
            EXPECT_EQ(box.count("refused"), 1u);
        } else if (c.serve) {
            EXPECT_EQ(box.count("open"), 0u);
        }
    }
}

// The request pipeline against the real box, on the scripted engine: an observe, then an execute
// under a grant; the box has every "log" record of a step before its response. A stop from the
// box while the engine waits ends that request at once (virtual time stands still meanwhile).
TEST_F(RealBoxTest, ObserveThenExecuteThenAStopWhileTheEngineWaits) {
    ASSERT_TRUE(box.start(certificates.localhost)) << box.errorLog();
    const Json reply{{"appId", kEditor}, {"width", 800}, {"height", 600}, {"screenshot", "data:image/jpeg;base64,AAAA"}};
    const Json window{{"windowId", 4242}, {"pid", 311}};
    engine = std::make_shared<ScriptedComputerEngine>(Json{
        {"apps", {{{"appId", kEditor}, {"name", "文本编辑器"}}}},
        {"observe",
         {{{"stages", {"activate_app", "capture_window"}}, {"window", window}, {"reply", reply}},
          {{"stages", {"verify_controls"}}, {"window", window}, {"reply", reply}},
          {{"delay", 600}, {"window", window}, {"reply", reply}}}},
        {"execute", {{{"marker", {{"method", "mouse"}, {"x", 10}, {"y", 20}}}, {"lastExecution", {{"path", "ax"}}}}}}});
    makeBridge();
    useRealSockets();
    linkToBox();

    // What the box got about `id`, in order, once its response is there.
    auto storyOf = [&](const std::string& id) {
        std::vector<std::string> out;
        for (const auto& m : box.messages()) {
            if (m.value("kind", "") == "log" && m.value("requestId", "") == id)
                out.push_back(m.value("status", "") + " " + m.value("message", ""));
            if (m.value("kind", "") == "response" && m.value("id", "") == id)
                out.push_back(m.value("ok", false) ? "response" : "error " + m["error"].value("code", ""));
        }
        return out;
    };
    auto responseTo = [&](const std::string& id) -> Json {
        for (const auto& m : box.messages())
            if (m.value("kind", "") == "response" && m.value("id", "") == id) return m;
        return nullptr;
    };
    auto answered = [&](const std::string& id) { return waitFor([&] { return !responseTo(id).is_null(); }); };
    const Json bound{{"taskId", "t1"}, {"sessionId", "s1"}};
    auto boxRequests = [&](const std::string& id, const std::string& operation, const Json& args) {
        Json command = bound;
        command.update({{"do", "request"}, {"id", id}, {"operation", operation}, {"args", args}});
        boxDoes(command);
    };

    boxRequests("o1", "observe", {{"appId", kEditor}});
    ASSERT_TRUE(answered("o1"));
    EXPECT_EQ(storyOf("o1"), (std::vector<std::string>{"started 开始读取允许的应用窗口",
                                                       "started 正在激活允许的应用并重新获取主窗口",
                                                       "started 正在截取目标窗口（系统调用有超时限制）",
                                                       "completed 窗口读取完成", "response"}));
    const std::string snapshot = responseTo("o1")["result"]["snapshot"];

    boxRequests("e1", "execute",
                {{"action", {{"type", "click"}, {"appId", kEditor}, {"snapshotId", snapshot}}},
                 {"grant", {{"id", "g1"}, {"taskId", "t1"}, {"ttlMs", 30000}}}});
    ASSERT_TRUE(answered("e1"));
    EXPECT_EQ(storyOf("e1"), (std::vector<std::string>{"started 开始执行已批准的应用内操作",
                                                       "started 已通过执行前检查，开始派发动作",
                                                       "started 正在核对窗口与控件是否变化",
                                                       "completed 操作完成，已返回新画面供核验", "response"}));
    auto result = responseTo("e1")["result"];
    EXPECT_EQ(result["nativeEffect"], (Json{{"path", "ax"}}));
    EXPECT_EQ(result["observation"]["width"], 800);

    // The engine waits (600 virtual seconds that never pass here) when the box stops the task.
    boxRequests("o2", "observe", {{"appId", kEditor}});
    ASSERT_TRUE(waitFor([&] { return storyOf("o2").size() == 1; }));
    const double before = loop.uptime();
    boxDoes({{"do", "request"}, {"id", "stop-1"}, {"operation", "stop"}, {"taskId", "t1"}});
    ASSERT_TRUE(answered("o2"));
    EXPECT_EQ(loop.uptime(), before);
    EXPECT_EQ(responseTo("stop-1")["result"], (Json{{"stopped", true}}));
    // Answered first, recorded second.
    ASSERT_TRUE(waitFor([&] { return storyOf("o2").size() == 3; }));
    EXPECT_EQ(storyOf("o2"), (std::vector<std::string>{"started 开始读取允许的应用窗口", "error COMPUTER_NOT_BOUND",
                                                       "stopped 当前电脑任务已停止或撤销，请重新发送任务"}));
    EXPECT_EQ(responseTo("o2")["error"]["execution"]["phase"], "observe");
    EXPECT_TRUE(bridge->isConnected());
}
