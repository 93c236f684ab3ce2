// The box's requests on an acknowledged link, on the simulated platform and virtual time: which
// requests are taken, repeated ids and the quota of 10,000, the queue of 20 and its serial
// worker, the stop and its scope table, and log acknowledgements. Requests taken by the worker
// go to a handler the test holds open, standing in for the request pipeline.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>

#include "Computer/Support/ComputerBridgeFixture.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

constexpr const char* kRefusal = "电脑未完成本次操作，请查看任务记录后再继续";

// Takes each request the worker hands over and keeps it running until the test lets it end.
class HeldRequests {
public:
    NativeComputerBridge::RequestHandler handler() {
        return [this](Json request, std::int64_t) { return run(this, std::move(request)); };
    }
    // Ids in the order the worker handed them over.
    std::vector<std::string> started() const {
        std::vector<std::string> ids;
        for (const auto& r : started_) ids.push_back(r.value("id", ""));
        return ids;
    }
    std::size_t running() const { return gates_.size(); }
    // Lets the oldest running request end.
    void finishOne() {
        ASSERT_FALSE(gates_.empty());
        auto gate = gates_.front().second;
        gates_.erase(gates_.begin());
        gate.resolve(0);
    }

private:
    static Task<void> run(HeldRequests* self, Json request) {
        self->started_.push_back(std::move(request));
        const int gate = ++self->gates;
        try {
            co_await suspendUntil<int>([self, gate](Resolver<int> r) { self->gates_.emplace_back(gate, r); });
        } catch (...) {
            // Cancelled with its worker (the link ended, or the bridge went).
            self->drop(gate);
            throw;
        }
        self->drop(gate);
    }
    void drop(int gate) {
        std::erase_if(gates_, [gate](const auto& g) { return g.first == gate; });
    }
    std::vector<Json> started_;
    std::vector<std::pair<int, Resolver<int>>> gates_;
    int gates = 0;
};

class RequestIntakeTest : public ComputerBridgeFixture {
protected:
    // A fresh bridge, on and linked, whose requests go to `held`.
    ScriptedRelaySocket& linked() {
        makeBridge();
        bridge->setRequestHandler(held.handler());
        enable();
        connect();
        acknowledgeLink();
        return sockets.last();
    }
    Json request(const std::string& id, const std::string& task = "task-1", const std::string& session = "session-1",
                 const std::string& operation = "list_apps") const {
        return {{"v", 1},       {"kind", "request"},      {"id", id},
                {"operation", operation}, {"taskId", task}, {"sessionId", session}, {"args", Json::object()}};
    }
    void deliver(const Json& message) {
        sockets.last().deliver(message);
        loop.runUntilIdle();
    }
    // Responses sent for `id`, in order.
    std::vector<Json> responses(const std::string& id) {
        std::vector<Json> out;
        for (const auto& m : sockets.last().sentJson())
            if (m.value("kind", "") == "response" && m.value("id", "") == id) out.push_back(m);
        return out;
    }
    static Json refusal(const std::string& id) {
        return {{"v", 1},     {"kind", "response"},
                {"id", id},   {"ok", false},
                {"error", {{"code", "EXECUTION_FAILED"}, {"message", kRefusal}}}};
    }
    std::vector<std::string> pendingIds() const {
        std::vector<std::string> ids;
        for (const auto& r : bridge->pending()) ids.push_back(r.value("id", ""));
        return ids;
    }

    // The held requests end with their worker (the bridge goes with its view), while `held`
    // still exists.
    ~RequestIntakeTest() override {
        bridge.reset();
        view.reset();
        loop.runUntilIdle();
    }

    HeldRequests held;
};

std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

}  // namespace

TEST_F(RequestIntakeTest, WhichRequestsAreTaken) {
    struct Case {
        const char* name;
        Json message;
        bool taken;
    };
    auto with = [this](std::function<void(Json&)> change) {
        Json r = request("r");
        change(r);
        return r;
    };
    const std::vector<Case> cases{
        {"id of 100 characters", request(repeated("a", 100)), true},
        {"id of 100 user-perceived characters", request(repeated("盒", 100)), true},
        {"id of 101 characters", request(repeated("a", 101)), false},
        {"empty id", request(""), false},
        {"id as a number", with([](Json& r) { r["id"] = 7; }), false},
        {"no id", with([](Json& r) { r.erase("id"); }), false},
        {"no operation", with([](Json& r) { r.erase("operation"); }), false},
        {"operation as a number", with([](Json& r) { r["operation"] = 1; }), false},
        {"\"v\" as text", with([](Json& r) { r["v"] = "1"; }), false},
        {"kind \"Request\"", with([](Json& r) { r["kind"] = "Request"; }), false},
        // The intake reads no more than id and operation; the pipeline judges the rest.
        {"unknown operation", with([](Json& r) { r["operation"] = "STATUS"; }), true},
        {"no task or session", with([](Json& r) { r.erase("taskId"); r.erase("sessionId"); }), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& socket = linked();
        const auto sentBefore = socket.sent().size();
        deliver(c.message);
        if (c.taken) {
            EXPECT_EQ(held.started().back(), c.message["id"].get<std::string>());
            EXPECT_EQ(bridge->requestIds().size(), 1u);
        } else {
            EXPECT_EQ(socket.sent().size(), sentBefore);  // no response of any kind
            EXPECT_TRUE(bridge->requestIds().empty());
        }
        EXPECT_TRUE(bridge->isConnected());
    }
}

TEST_F(RequestIntakeTest, RepeatedIdsAreRefusedUntilTheNextEnable) {
    linked();
    deliver(request("r1"));
    held.finishOne();
    deliver(request("r1"));
    ASSERT_EQ(responses("r1").size(), 1u);
    EXPECT_EQ(responses("r1")[0], refusal("r1"));
    EXPECT_EQ(held.started().size(), 1u);

    // A new link of the same enabled period still knows the id; a stop with a used id is
    // refused too and stops nothing.
    Access::taskSessions(*bridge)["task-1"] = "session-1";
    command("disconnect");
    connect();
    acknowledgeLink();
    deliver(request("r1"));
    deliver({{"v", 1}, {"kind", "request"}, {"id", "r1"}, {"operation", "stop"}});
    EXPECT_EQ(responses("r1"), (std::vector<Json>{refusal("r1"), refusal("r1")}));
    EXPECT_TRUE(bridge->stoppedTasks().empty());

    // A new "enable" starts a new period.
    enable();
    connect();
    acknowledgeLink();
    deliver(request("r1"));
    EXPECT_TRUE(responses("r1").empty());
    EXPECT_EQ(held.started().size(), 2u);
}

TEST_F(RequestIntakeTest, QueueHoldsTwentyWaitingRequests) {
    linked();
    deliver(request("running"));
    ASSERT_EQ(held.running(), 1u);  // taken out of the queue: not counted
    for (int i = 1; i <= 20; ++i) sockets.last().deliver(request("q" + std::to_string(i)));
    loop.runUntilIdle();
    EXPECT_EQ(bridge->pending().size(), 20u);

    deliver(request("q21"));
    EXPECT_EQ(responses("q21"), std::vector<Json>{refusal("q21")});
    EXPECT_TRUE(bridge->requestIds().contains("q21"));  // the id stays used

    // A stop is still carried out while the queue is full.
    deliver({{"v", 1}, {"kind", "request"}, {"id", "s1"}, {"operation", "stop"}, {"taskId", "elsewhere"}});
    ASSERT_EQ(responses("s1").size(), 1u);
    EXPECT_EQ(responses("s1")[0]["result"], (Json{{"stopped", true}}));
    EXPECT_EQ(bridge->pending().size(), 20u);

    // The worker takes them one at a time, in arrival order.
    while (held.running() > 0) {
        held.finishOne();
        loop.runUntilIdle();
    }
    std::vector<std::string> expected{"running"};
    for (int i = 1; i <= 20; ++i) expected.push_back("q" + std::to_string(i));
    EXPECT_EQ(held.started(), expected);
    EXPECT_TRUE(bridge->pending().empty());

    deliver(request("q21"));
    EXPECT_EQ(responses("q21"), (std::vector<Json>{refusal("q21"), refusal("q21")}));
}

TEST_F(RequestIntakeTest, TenThousandIdsPerEnabledPeriod) {
    auto& socket = linked();
    auto& ids = Access::requestIds(*bridge);
    for (int i = 0; i < 9999; ++i) ids.insert("old-" + std::to_string(i));

    deliver(request("new-1"));  // the 10,000th id is taken
    EXPECT_EQ(held.started(), std::vector<std::string>{"new-1"});
    EXPECT_EQ(bridge->requestIds().size(), 10000u);

    deliver(request("old-5"));  // a repeated one is still refused
    EXPECT_EQ(responses("old-5"), std::vector<Json>{refusal("old-5")});
    EXPECT_TRUE(bridge->isEnabled());

    deliver(request("new-2"));  // a new one switches control off, unanswered
    EXPECT_TRUE(responses("new-2").empty());
    EXPECT_FALSE(bridge->isEnabled());
    EXPECT_EQ(bridge->errorMessage(), "本次控制已达到操作上限，请重新开启");
    EXPECT_EQ(stateEvents().back().value("error", ""), "本次控制已达到操作上限，请重新开启");
    auto sent = socket.sentJson();
    EXPECT_NE(std::find(sent.begin(), sent.end(),
                        Json{{"v", 1}, {"kind", "state"}, {"enabled", false}, {"allowedApps", Json::array()}}),
              sent.end());
    EXPECT_EQ(socket.closeCode(), 1001);

    enable();
    EXPECT_TRUE(bridge->requestIds().empty());
}

TEST_F(RequestIntakeTest, StopScopeTable) {
    struct Queued {
        std::string id;
        Json taskId;
        Json sessionId;
    };
    struct Case {
        const char* name;
        std::map<std::string, std::string> bindings;
        std::vector<Queued> queued;
        Json scopeTask;  // null: key absent
        Json scopeSession;
        std::set<std::string> stopped;
        std::vector<std::string> left;
        // (taskId, sessionId) of each record; empty: the one scope record.
        std::vector<std::pair<std::string, std::string>> records;
    };
    const std::vector<Case> cases{
        {"task",
         {{"T", "S1"}, {"U", "S1"}},
         {{"q1", "T", "S1"}, {"q2", "U", "S1"}, {"q3", "T", "S2"}},
         "T",
         nullptr,
         {"T"},
         {"q2"},
         {{"T", "S1"}}},
        {"task wins over session",
         {{"T", "S1"}},
         {{"q1", "X", "S9"}},
         "T",
         "S9",
         {"T"},
         {"q1"},
         {{"T", "S1"}}},
        {"session",
         {{"T", "S1"}, {"U", "S2"}},
         {{"q1", "V", "S1"}, {"q2", "W", "S2"}, {"q3", nullptr, "S1"}},
         nullptr,
         "S1",
         {"T", "V"},
         {"q2"},
         {{"T", "S1"}}},
        {"everything",
         {{"T", "S1"}, {"U", "S2"}},
         {{"q1", "V", "S3"}, {"q2", 5, nullptr}},
         nullptr,
         nullptr,
         {"T", "U", "V"},
         {},
         {{"T", "S1"}, {"U", "S2"}}},
        {"empty texts cover everything", {{"T", "S1"}}, {{"q1", "V", "S3"}}, "", "", {"T", "V"}, {}, {{"T", "S1"}}},
        {"values that are not texts cover everything", {{"T", "S1"}}, {{"q1", "V", "S3"}}, 5, true, {"T", "V"}, {},
         {{"T", "S1"}}},
        {"a task that never ran, only queued", {}, {{"q1", "T", "S1"}, {"q2", "U", "S1"}}, "T", nullptr, {"T"},
         {"q2"}, {}},
        {"nothing bound, nothing queued", {}, {}, nullptr, nullptr, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(outboxFolder());
        auto& socket = linked();
        deliver(request("blocker", "B", "SB"));  // keeps the worker busy, so the rest wait
        Access::taskSessions(*bridge) = c.bindings;
        for (const auto& q : c.queued) {
            Json r = request(q.id);
            r.erase("taskId");
            r.erase("sessionId");
            if (!q.taskId.is_null()) r["taskId"] = q.taskId;
            if (!q.sessionId.is_null()) r["sessionId"] = q.sessionId;
            sockets.last().deliver(r);
        }
        loop.runUntilIdle();
        const auto sentBefore = socket.sent().size();

        Json stop{{"v", 1}, {"kind", "request"}, {"id", "stop-1"}, {"operation", "stop"}};
        if (!c.scopeTask.is_null()) stop["taskId"] = c.scopeTask;
        if (!c.scopeSession.is_null()) stop["sessionId"] = c.scopeSession;
        deliver(stop);

        EXPECT_EQ(bridge->stoppedTasks(), c.stopped);
        EXPECT_EQ(pendingIds(), c.left);
        EXPECT_EQ(bridge->taskSessions(), c.bindings);  // never changed by a stop
        auto stopped = recordsWithStatus("stopped");
        if (c.records.empty()) {
            ASSERT_EQ(stopped.size(), 1u);
            EXPECT_EQ(stopped[0].message, "指定范围任务已撤销，队列已清空");
            EXPECT_EQ(stopped[0].taskId, "");
        } else {
            std::vector<std::pair<std::string, std::string>> got;
            for (const auto& r : stopped) {
                got.emplace_back(r.taskId, r.sessionId);
                EXPECT_EQ(r.message, "当前任务已撤销，后续步骤拒绝执行");
            }
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, c.records);
        }
        for (const auto& r : stopped) {
            EXPECT_EQ(r.requestId, "stop-1");
            EXPECT_EQ(r.actionType, "stop");
            EXPECT_EQ(r.appId, "");
            EXPECT_EQ(r.code, std::nullopt);
        }
        // The "log" messages of the records go out before the response, which closes the stop.
        auto kinds = socket.sentKinds();
        kinds.erase(kinds.begin(), kinds.begin() + static_cast<long>(sentBefore));
        std::vector<std::string> expectedKinds(stopped.size(), "log");
        expectedKinds.push_back("response");
        EXPECT_EQ(kinds, expectedKinds);
        EXPECT_EQ(socket.sentJson().back(), (Json{{"v", 1},
                                                  {"kind", "response"},
                                                  {"id", "stop-1"},
                                                  {"ok", true},
                                                  {"result", {{"stopped", true}}}}));
        // Removed requests get no response; the running one goes on.
        for (const auto& q : c.queued) EXPECT_TRUE(responses(q.id).empty()) << q.id;
        EXPECT_EQ(held.running(), 1u);
        while (held.running() > 0) held.finishOne();
        loop.runUntilIdle();
    }
}

TEST_F(RequestIntakeTest, StopOfTheCurrentTaskDropsItsObservation) {
    linked();
    auto resets = [this] {
        auto names = engine->callNames();
        return std::count(names.begin(), names.end(), "resetObservation");
    };
    const ComputerTakeoverPolicy::WindowIdentity window{42, 4242};
    auto setCurrent = [&](const std::string& task) {
        Access::currentTask(*bridge) = task;
        Access::snapshotTask(*bridge) = task;
        Access::hasComputerAction(*bridge) = true;
        Access::interactionWindow(*bridge) = window;
    };
    auto stop = [&](const std::string& id, const std::string& task) {
        deliver({{"v", 1}, {"kind", "request"}, {"id", id}, {"operation", "stop"}, {"taskId", task}});
    };

    // The current task not stopped: nothing of it is touched.
    setCurrent("V");
    auto before = resets();
    stop("s1", "U");
    EXPECT_EQ(resets(), before);
    EXPECT_EQ(Access::snapshotTask(*bridge), "V");
    EXPECT_TRUE(Access::hasComputerAction(*bridge));
    EXPECT_EQ(Access::interactionWindow(*bridge), window);

    // The current task stopped (queued, never bound): its observation goes at once, and the
    // panel's preview of it is cleared.
    panels.back()->state = {ComputerPreviewContext{bridge->generation(), "V", "S", kEditor, "r0"}, "SNAP", true};
    Access::pending(*bridge).push_back(request("r1", "V", "S"));
    stop("s2", "V");
    EXPECT_EQ(resets(), before + 1);
    EXPECT_EQ(Access::snapshotTask(*bridge), std::nullopt);
    EXPECT_FALSE(Access::hasComputerAction(*bridge));
    EXPECT_EQ(Access::interactionWindow(*bridge), std::nullopt);
    EXPECT_EQ(Access::currentTask(*bridge), "V");  // stays: the running request stops at its next check
    EXPECT_EQ(panels.back()->labels.back(), "当前任务已停止 · 预览已清除");

    // Also when an earlier stop had already stopped it.
    setCurrent("V");
    stop("s3", "U");
    EXPECT_EQ(resets(), before + 2);
    EXPECT_FALSE(Access::hasComputerAction(*bridge));
}

TEST_F(RequestIntakeTest, StopRecordThatCannotBeWrittenSwitchesControlOff) {
    auto& socket = linked();
    auto failing = std::make_shared<std::atomic<bool>>(false);
    auto calls = ComputerLogFileCalls::system();
    auto realOpen = calls.open;
    calls.open = [failing, realOpen](const char* path, int flags, mode_t mode) {
        if (*failing && (flags & O_CREAT)) {
            errno = EIO;
            return -1;
        }
        return realOpen(path, flags, mode);
    };
    auto outbox = ComputerLogOutbox::make(outboxFolder(), "account-1", "device-1", calls);
    ASSERT_TRUE(outbox);
    Access::logOutbox(*bridge) = *outbox;
    failing->store(true);

    deliver({{"v", 1}, {"kind", "request"}, {"id", "s1"}, {"operation", "stop"}});
    EXPECT_TRUE(responses("s1").empty());
    EXPECT_FALSE(bridge->isEnabled());
    EXPECT_TRUE(bridge->logFault());
    // The link's own loss record failed last, and its text is the one the page keeps.
    EXPECT_EQ(bridge->errorMessage(), "无法保存断线记录，已暂停电脑控制");
    EXPECT_TRUE(recordsWithStatus("stopped").empty());
    EXPECT_EQ(socket.closeCode(), 1001);
}

TEST_F(RequestIntakeTest, LogAcknowledgements) {
    // A link the page ends leaves a "disconnected" record, sent on the next link.
    makeBridge();
    bridge->setRequestHandler(held.handler());
    enable();
    connect();
    sockets.last().open();
    loop.runUntilIdle();
    command("disconnect");
    connect();
    acknowledgeLink();
    auto& socket = sockets.last();
    ASSERT_EQ(bridge->sentLogs().size(), 1u);
    const std::string id = *bridge->sentLogs().begin();
    const auto file = outboxFolder() / (id + ".json");
    ASSERT_TRUE(std::filesystem::exists(file));

    deliver({{"v", 1}, {"kind", "log_ack"}});              // no id: ignored
    deliver({{"v", 1}, {"kind", "log_ack"}, {"id", 5}});   // not a text: ignored
    deliver({{"v", 1}, {"kind", "log_ack"}, {"id", "A1B2"}});  // not sent on this link: ignored
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(bridge->sentLogs().size(), 1u);

    const auto sentBefore = socket.sent().size();
    deliver({{"v", 1}, {"kind", "log_ack"}, {"id", id}});
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(bridge->sentLogs().empty());
    deliver({{"v", 1}, {"kind", "log_ack"}, {"id", id}});  // a second one does nothing
    EXPECT_EQ(socket.sent().size(), sentBefore);
    EXPECT_TRUE(bridge->isEnabled());
}

TEST_F(RequestIntakeTest, LogAcknowledgementThatCannotDeleteSwitchesControlOff) {
    makeBridge();
    enable();
    connect();
    auto failing = std::make_shared<std::atomic<bool>>(false);
    auto calls = ComputerLogFileCalls::system();
    auto realUnlink = calls.unlink;
    calls.unlink = [failing, realUnlink](const char* path) {
        if (*failing) {
            errno = EACCES;
            return -1;
        }
        return realUnlink(path);
    };
    auto outbox = ComputerLogOutbox::make(outboxFolder(), "account-1", "device-1", calls);
    ASSERT_TRUE(outbox);
    Access::logOutbox(*bridge) = *outbox;
    ASSERT_TRUE((*outbox)->write({.requestId = "r0", .status = "started", .message = "m"}));
    acknowledgeLink();
    ASSERT_EQ(bridge->sentLogs().size(), 1u);
    failing->store(true);

    deliver({{"v", 1}, {"kind", "log_ack"}, {"id", *bridge->sentLogs().begin()}});
    EXPECT_FALSE(bridge->isEnabled());
    EXPECT_TRUE(bridge->logFault());
    EXPECT_EQ(bridge->errorMessage(), "无法更新文字记录回执，已停止电脑控制");
}

TEST_F(RequestIntakeTest, WorkerRunsOneAtATimeAndEndsWithItsLink) {
    auto& socket = linked();
    deliver(request("r1"));
    deliver(request("r2"));
    EXPECT_EQ(held.started(), std::vector<std::string>{"r1"});
    held.finishOne();
    loop.runUntilIdle();
    EXPECT_EQ(held.started(), (std::vector<std::string>{"r1", "r2"}));
    held.finishOne();
    loop.runUntilIdle();
    // The queue ran dry and the worker ended: the next request starts a new one.
    deliver(request("r3"));
    EXPECT_EQ(held.started().back(), "r3");

    // The link ends while r3 runs and r4 waits: r4 is dropped without a response, and the old
    // worker takes nothing of the next link.
    deliver(request("r4"));
    command("disconnect");
    EXPECT_TRUE(bridge->pending().empty());
    connect();
    acknowledgeLink();
    deliver(request("r5"));
    EXPECT_EQ(held.started(), (std::vector<std::string>{"r1", "r2", "r3", "r5"}));
    EXPECT_TRUE(responses("r4").empty());
    (void)socket;
}

TEST_F(RequestIntakeTest, WithoutAHandlerTheRequestPipelineRunsTheRequest) {
    makeBridge();
    enable();
    connect();
    acknowledgeLink();
    deliver(request("r1"));
    ASSERT_EQ(responses("r1").size(), 1u);
    EXPECT_EQ(responses("r1")[0]["result"], (Json{{"apps", {{{"appId", kEditor}, {"name", "文本编辑器"}}}}}));
}
