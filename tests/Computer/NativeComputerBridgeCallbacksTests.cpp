// What the engine gets from the bridge, on the simulated platform and virtual time: the binding
// check and its inputs, the stage and read-diagnostic reporters with their records and panel
// texts, the executed-target and keep-clear callbacks, the dispatch start, and the engine's weak
// forms once the bridge is gone. Records are read as the box gets them, from the sent frames.
#include <gtest/gtest.h>

#include "Computer/Support/ComputerBridgeFixture.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

// These two names tie the fixture together: link() binds this task to this session, and request()
// and context() name the same pair, so a refusal in a test comes from what that test changed and
// not from a mismatch.
constexpr const char* kTask = "task-1";
constexpr const char* kSession = "session-1";

class EngineCallbacksTest : public ComputerBridgeFixture {
protected:
    // Runs before each test body, so a test starts with a linked bridge on which kTask is already
    // bound. A test that calls makeBridge() again must call link() again as well.
    EngineCallbacksTest() { link(); }

    void link() {
        enable();
        connect();
        acknowledgeLink();
        // Entered by hand, because these tests call the engine's callbacks directly and send no
        // request that would bind the task.
        Access::taskSessions(*bridge)[kTask] = kSession;
    }
    // The request as the callbacks receive it, not as a frame from the box: it has no "v" or
    // "kind", since it is passed straight to the bridge. The id becomes the "requestId" by which
    // logs() finds the records.
    Json request(const std::string& id = "r1") const {
        return {{"id", id},
                {"operation", "observe"},
                {"taskId", kTask},
                {"sessionId", kSession},
                {"args", {{"appId", kEditor}}}};
    }
    // Reads the generation at the moment of the call, so a context built after a reconnect belongs
    // to the new link.
    ComputerPreviewContext context(const std::string& id = "r1") const {
        return {bridge->generation(), kTask, kSession, kEditor, id};
    }
    // The request's preview is the one the panel shows.
    void showPreview(const ComputerPreviewContext& shown) {
        bridge->panel()->beginPreview(shown, "正在准备电脑任务", std::nullopt, std::nullopt);
    }
    // "log" frames the box got for request `id`, in order.
    std::vector<Json> logs(const std::string& id = "r1") {
        std::vector<Json> out;
        // Only the newest socket is searched; records sent on an earlier link do not count. A
        // frame without "kind" or "requestId" reads as "" and is passed over.
        for (const auto& m : sockets.last().sentJson())
            if (m.value("kind", "") == "log" && m.value("requestId", "") == id) out.push_back(m);
        return out;
    }
    PanelJournal& panel() { return *panels.back(); }
    // The code and description a call threw, or "" when it did not.
    static std::pair<std::string, std::string> thrown(const std::function<void()>& call) {
        // Only ComputerControlError is turned into a value. Another exception leaves the helper
        // and fails the test, and a call that returns normally gives a pair of empty strings.
        try {
            call();
        } catch (const ComputerControlError& e) {
            return {e.code(), e.description()};
        }
        return {};
    }
};

}  // namespace

TEST_F(EngineCallbacksTest, BindingCheckReadsTheBridgeAndThePermissionsAtEveryCall) {
    struct Case {
        const char* name;
        // The changes capture by reference and reach the bridge through the fixture, so each acts
        // on the bridge made for its own case, although the table is built before the loop makes
        // them.
        std::function<void()> change;
        bool bound;
    };
    const std::vector<Case> cases{
        {"everything in place", [] {}, true},
        {"control switched off", [&] { Access::enabled(*bridge) = false; }, false},
        {"link not acknowledged", [&] { Access::connected(*bridge) = false; }, false},
        {"outbox failed", [&] { Access::logFault(*bridge) = true; }, false},
        {"task stopped", [&] { Access::stoppedTasks(*bridge).insert(kTask); }, false},
        // Asked of the system at each call: no field of the bridge changes.
        {"screen capture withdrawn", [&] { permissions().setScreenCaptureGranted(false); }, false},
        {"accessibility withdrawn", [&] { permissions().setAccessibilityTrusted(false); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeBridge();
        // Both permissions are granted afresh before each case, so that the accessibility case,
        // which follows the one withdrawing screen capture, starts with only its own permission to
        // lose.
        permissions().setScreenCaptureGranted(true);
        permissions().setAccessibilityTrusted(true);
        link();
        const auto generation = bridge->generation();
        // The check must hold before the change; otherwise a false result afterwards would prove
        // nothing about the change.
        ASSERT_TRUE(bridge->isBound(kTask, generation));
        // Counted after the first check, so a higher number later can only come from a check that
        // asked the system again and did not reuse the earlier answer.
        const auto reads = permissions().screenCaptureReads();
        c.change();
        EXPECT_EQ(bridge->isBound(kTask, generation), c.bound);
        // A task without a session entry counts as bound too, and a stop reaches only the task it
        // names. With "task stopped" kTask gives false and the other task true; with "outbox
        // failed" both give false.
        EXPECT_EQ(bridge->isBound("another task", generation), c.bound || std::string(c.name) == "task stopped");
        if (std::string(c.name) == "everything in place") {
            EXPECT_GT(permissions().screenCaptureReads(), reads) << "asked of the system again";
        }
    }
}

TEST_F(EngineCallbacksTest, PreviousGenerationStaysUnboundAfterReconnect) {
    const auto before = bridge->generation();
    command("disconnect");
    connect();
    acknowledgeLink();
    // Control is on and the new link is acknowledged, which leaves the old generation as the only
    // reason for the refusal below.
    ASSERT_TRUE(bridge->isEnabled());
    ASSERT_TRUE(bridge->isConnected());
    EXPECT_FALSE(bridge->isBound(kTask, before));
    EXPECT_TRUE(bridge->isBound(kTask, bridge->generation()));
}

TEST_F(EngineCallbacksTest, ExecutionCheckEndsAtTheDeadlineWhileTheTaskIsStillBound) {
    const auto generation = bridge->generation();
    const double deadline = loop.uptime() + 2;
    EXPECT_TRUE(bridge->executeIsBound(kTask, generation, deadline));
    loop.advance(1.999);
    EXPECT_TRUE(bridge->executeIsBound(kTask, generation, deadline));
    // 1.999 s and 0.001 s bring the clock to the 2 s deadline itself, and that instant is already
    // too late.
    loop.advance(0.001);
    // The plain check knows no deadline, so the refusal that follows is due to time alone.
    EXPECT_TRUE(bridge->isBound(kTask, generation));
    EXPECT_FALSE(bridge->executeIsBound(kTask, generation, deadline));
}

TEST_F(EngineCallbacksTest, EachStageIsRecordedAndShown) {
    const std::vector<std::pair<std::string, std::string>> stages{
        {"launch_app", "正在启动允许的应用"},
        {"reopen_app", "正在请求允许的应用打开窗口"},
        {"activate_app", "正在激活允许的应用并重新获取主窗口"},
        {"restore_window", "正在恢复允许的应用窗口"},
        {"read_controls", "正在读取目标窗口控件（有界扫描）"},
        {"capture_window", "正在截取目标窗口（系统调用有超时限制）"},
        {"capture_fallback", "正在读取同一目标窗口的兼容截图（不截取桌面）"},
        {"verify_controls", "正在核对窗口与控件是否变化"},
    };
    // The preview has to carry the same context as the reports, or the stages would be recorded
    // without changing the label.
    showPreview(context());
    for (const auto& [stage, text] : stages) {
        SCOPED_TRACE(stage);
        bridge->reportStage(stage, request(), context());
        auto records = logs();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back()["status"], "started");
        EXPECT_EQ(records.back()["message"], text);
        EXPECT_EQ(records.back()["actionType"], stage);
        EXPECT_FALSE(records.back().contains("code"));
        EXPECT_FALSE(records.back().contains("execution"));
        EXPECT_EQ(panel().labels.back(), text);
    }
    // The loop looks only at the newest record; the total shows that each report wrote exactly
    // one.
    EXPECT_EQ(logs().size(), stages.size());
}

TEST_F(EngineCallbacksTest, StageReportsThatAreRefusedOrNotShown) {
    showPreview(context());
    // Counted after the preview has begun, so that only labels added by the reports make a
    // difference.
    const auto labels = panel().labels.size();

    // A stage outside the table: refused, nothing recorded, the label stays.
    EXPECT_EQ(thrown([&] { bridge->reportStage("foo", request(), context()); }),
              std::make_pair(std::string("INVALID_ACTION"), std::string("应用准备步骤无效")));
    EXPECT_TRUE(logs().empty());
    EXPECT_EQ(panel().labels.size(), labels);

    // The panel shows another request's preview now: recorded, not shown.
    showPreview(context("r2"));
    const auto shown = panel().labels.size();
    // The report carries the context of "r1" while the panel holds "r2". The record follows the
    // request, but the label must not overwrite a preview belonging to another request.
    bridge->reportStage("capture_window", request(), context());
    ASSERT_EQ(logs().size(), 1u);
    EXPECT_EQ(logs()[0]["message"], "正在截取目标窗口（系统调用有超时限制）");
    EXPECT_EQ(panel().labels.size(), shown);

    // Unbound (the task stopped): refused before anything is recorded.
    Access::stoppedTasks(*bridge).insert(kTask);
    EXPECT_EQ(thrown([&] { bridge->reportStage("capture_window", request(), context()); }),
              std::make_pair(std::string("COMPUTER_NOT_BOUND"), std::string("任务已停止")));
    // Still the one record from the step before.
    EXPECT_EQ(logs().size(), 1u);
}

TEST_F(EngineCallbacksTest, ReadDiagnosticIsRecordedAsAFailedRead) {
    auto diagnostic = ComputerReadDiagnostic::make("children", -25204, std::string("AXGroup"));
    ASSERT_TRUE(diagnostic);
    bridge->reportReadDiagnostic(*diagnostic, request(), bridge->generation());
    auto records = logs();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["status"], "failed");
    EXPECT_EQ(records[0]["message"], "只读辅助属性诊断，未生成动作快照");
    EXPECT_EQ(records[0]["code"], "ACCESSIBILITY_READ_FAILED");
    EXPECT_EQ(records[0]["diagnostic"], diagnostic->dictionary());
    EXPECT_FALSE(records[0].contains("execution"));

    // Under an older generation it is refused and nothing is written.
    EXPECT_EQ(thrown([&] { bridge->reportReadDiagnostic(*diagnostic, request("r2"), bridge->generation() - 1); }).first,
              "COMPUTER_NOT_BOUND");
    EXPECT_TRUE(logs("r2").empty());
}

TEST_F(EngineCallbacksTest, OutboxRefusalIsThrownToTheEngine) {
    command("disconnect");
    Access::logOutbox(*bridge).reset();  // as before the first "connect": nothing can be recorded
    // Set by hand so that the binding check passes. Without it the calls would end in
    // COMPUTER_NOT_BOUND and never reach the outbox.
    Access::connected(*bridge) = true;
    showPreview(context());
    const auto labels = panel().labels.size();
    EXPECT_EQ(thrown([&] { bridge->reportStage("read_controls", request(), context()); }).first,
              "NATIVE_LOG_UNAVAILABLE");
    EXPECT_EQ(panel().labels.size(), labels) << "a stage that was not recorded is not shown";
    ComputerRequestTrace trace;
    EXPECT_EQ(thrown([&] { bridge->recordDispatchStarted(request(), trace); }).first, "NATIVE_LOG_UNAVAILABLE");
    EXPECT_TRUE(trace.actionDispatched) << "the dispatch counts from before its record";
}

TEST_F(EngineCallbacksTest, ExecutedTargetShowsTheRequestsTaskAndStartsTheWatch) {
    // The marker names a different task and has no session. The bridge replaces the one and adds
    // the other from its own arguments, and passes the remaining keys on unchanged.
    Json marker{{"snapshotId", "S1"}, {"appId", kEditor}, {"width", 800}, {"height", 600}, {"x", 10},
                {"y", 20},          {"method", "mouse"}, {"taskId", "someone else"}};
    bridge->markExecutedTarget(marker, kTask, kSession, bridge->generation());
    EXPECT_TRUE(Access::hasComputerAction(*bridge));
    ASSERT_EQ(panel().executedTargets.size(), 1u);
    Json expected = marker;
    expected["taskId"] = kTask;
    expected["sessionId"] = kSession;
    EXPECT_EQ(panel().executedTargets[0], expected);

    bridge->keepPanelClear({120, 80}, kTask, bridge->generation());
    EXPECT_EQ(panel().keepClearPoints, (std::vector<ComputerPoint>{{120, 80}}));

    // After a stop neither does anything.
    Access::hasComputerAction(*bridge) = false;
    sockets.last().deliver(Json{{"v", 1}, {"kind", "request"}, {"id", "s1"}, {"operation", "stop"}, {"taskId", kTask}});
    loop.runUntilIdle();
    ASSERT_TRUE(bridge->stoppedTasks().contains(kTask));
    // Unlike the stage and diagnostic reporters, these two callbacks return quietly when the task
    // is not bound; a throw here would fail the test.
    bridge->markExecutedTarget(marker, kTask, kSession, bridge->generation());
    bridge->keepPanelClear({1, 1}, kTask, bridge->generation());
    EXPECT_FALSE(Access::hasComputerAction(*bridge));
    EXPECT_EQ(panel().executedTargets.size(), 1u);
    EXPECT_EQ(panel().keepClearPoints.size(), 1u);
}

TEST_F(EngineCallbacksTest, DispatchStartMovesTheTraceAndRecordsIt) {
    // The preflight phase began 3 s ago and 1 s more passes below. Had the old start been kept,
    // the record would show 4000 ms; restarting the phase at the dispatch gives 0. The budget of
    // 42000 is carried over from the trace.
    ComputerRequestTrace trace{"preflight", loop.uptime() - 3, 42000, false};
    loop.advance(1);
    bridge->recordDispatchStarted(request(), trace);
    EXPECT_TRUE(trace.actionDispatched);
    EXPECT_EQ(trace.phase, "dispatch");
    EXPECT_EQ(trace.startedAt, loop.uptime());
    EXPECT_EQ(trace.budgetMs, 42000);
    auto records = logs();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["status"], "started");
    EXPECT_EQ(records[0]["message"], "已通过执行前检查，开始派发动作");
    EXPECT_EQ(records[0]["execution"], (Json{{"phase", "dispatch"},
                                             {"causeCode", "NONE"},
                                             {"actionDispatched", true},
                                             {"elapsedMs", 0},
                                             {"budgetMs", 42000}}));
}

TEST_F(EngineCallbacksTest, EngineFormsHoldTheBridgeWeakly) {
    auto weak = bridge->weakPtr();
    const auto generation = bridge->generation();
    auto isBound = NativeComputerBridge::observeIsBound(weak, kTask, generation);
    auto report = NativeComputerBridge::stageReporter(weak, request(), context());
    auto diagnose = NativeComputerBridge::diagnosticReporter(weak, request(), generation);
    // The deadline is 10 s away and the clock does not move in this test, so the later refusal
    // comes from the lost bridge and not from the time.
    auto binding = NativeComputerBridge::executionBinding(weak, kTask, kSession, generation, loop.uptime() + 10);
    auto diagnostic = *ComputerReadDiagnostic::make("children", std::nullopt, std::nullopt);

    // While the bridge lives they are its callbacks.
    EXPECT_TRUE(isBound());
    EXPECT_TRUE(binding.isBound());
    report("activate_app");
    EXPECT_EQ(logs().size(), 1u);

    // The test's own hold on the journal, so that it can still be read once the bridge is gone.
    auto journal = panels.back();
    bridge.reset();
    // The bridge goes with its view, so both are released before the weak forms are tried.
    view.reset();
    EXPECT_FALSE(isBound());
    EXPECT_FALSE(binding.isBound());
    // A lost bridge gives the same code and text as a stopped task, so the engine has one refusal
    // to handle for both.
    EXPECT_EQ(thrown([&] { report("activate_app"); }),
              std::make_pair(std::string("COMPUTER_NOT_BOUND"), std::string("任务已停止")));
    EXPECT_EQ(thrown([&] { diagnose(diagnostic); }).first, "COMPUTER_NOT_BOUND");
    // With no bridge left, the two panel callbacks do nothing and do not throw, just as after a
    // stop.
    binding.markExecutedTarget(Json{{"x", 1}});
    binding.keepPanelClear({1, 1});
    EXPECT_TRUE(journal->executedTargets.empty());
    EXPECT_TRUE(journal->keepClearPoints.empty());
}
