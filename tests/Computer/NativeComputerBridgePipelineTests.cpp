// The request pipeline on the simulated platform and virtual time: the checks before any work
// and their codes, binding tasks to sessions, "list_apps", the "observe" and "execute"
// operations with their single-use grants, and the one failure path. The box is the scripted
// socket and what it gets is read from the frames the bridge sent; the engine is the scripted
// one, the panel a recording one with two hooks.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "Computer/Support/PipelineFixture.h"
#include "TestSupport/RealTimeWait.h"
#include "TestSupport/Requirements.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

// Starts with the line break because it is appended as the second line of a label; kPausedLabel
// below works the other way round, ending in the break so that a code's table message can follow
// it.
constexpr const char* kRunningLine = "\n电脑任务运行中，可随时停止";
constexpr const char* kPausedLabel = "任务已暂停 · 预览已清除\n";

// The lookup's result is dereferenced unchecked, so the code passed has to be one the error table
// holds a message for.
std::string tableMessage(const char* code) { return *ComputerControlError::defaultMessage(code); }

// Builds ids of an exact length in pieces; the tests pass a piece of several code points, so 101
// pieces are 101 characters yet far more bytes. Zero times gives an empty string.
std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// What the test's panel does besides recording.
struct PanelHooks {
    bool refuseStepResults = false;                  // the panel does not take observations
    std::function<void(ComputerPoint)> onKeepClear;  // runs when execution asks the panel to move
};

// Hands each call on to a recording panel and changes the outcome in two places: showStepResult
// can refuse and keepClear can run test code. The hooks are shared and read at call time, so a
// test may set them after the bridge has built its panel.
class HookedPanel final : public ComputerPanel {
public:
    HookedPanel(std::shared_ptr<PanelJournal> journal, ComputerPanelCallbacks callbacks,
                std::shared_ptr<PanelHooks> hooks)
        : inner_(std::move(journal), std::move(callbacks)), hooks_(std::move(hooks)) {}

    void close() override { inner_.close(); }
    void setLabel(const std::string& text) override { inner_.setLabel(text); }
    void updateApproval(const std::vector<ComputerPanelRecord>& steps, const std::optional<ComputerPanelRecord>& approval,
                        bool humanRequired) override {
        inner_.updateApproval(steps, approval, humanRequired);
    }
    void showExecutedTarget(const Json& marker) override { inner_.showExecutedTarget(marker); }
    void resetDesktopPointer() override { inner_.resetDesktopPointer(); }
    void beginPreview(const ComputerPreviewContext& context, const std::string& label, const std::optional<Json>& action,
                      const std::optional<Json>& preview) override {
        inner_.beginPreview(context, label, action, preview);
    }
    // The inner panel stands first in the condition so that it is called, and can record the call,
    // even when the hook then turns the answer into a refusal.
    bool showStepResult(const Json& observation, const ComputerPreviewContext& context) override {
        return inner_.showStepResult(observation, context) && !hooks_->refuseStepResults;
    }
    void finishPreview(const ComputerPreviewContext& context, const std::string& label) override {
        inner_.finishPreview(context, label);
    }
    void pausePreview(const std::string& taskId, const std::string& sessionId, const std::string& label) override {
        inner_.pausePreview(taskId, sessionId, label);
    }
    void clearPreview(const std::string& taskId, const std::string& sessionId, const std::string& label) override {
        inner_.clearPreview(taskId, sessionId, label);
    }
    void resetPreview(const std::string& label) override { inner_.resetPreview(label); }
    ComputerPreviewState previewState() const override { return inner_.previewState(); }
    // The inner panel is told first, so the point is handed on before the hook runs; a hook that
    // blocks the virtual clock therefore delays execution and not the inner panel's call.
    void keepClear(ComputerPoint point) override {
        inner_.keepClear(point);
        if (hooks_->onKeepClear) hooks_->onKeepClear(point);
    }

private:
    RecordingComputerPanel inner_;
    // The same object as the fixture's `hooks`, not a copy, so a change made by the test reaches a
    // panel that exists already.
    std::shared_ptr<PanelHooks> hooks_;
};

// Adds the hooked panel and two ways of reading log records to the common fixture. The constructor
// already builds a bridge with the default script; a test with its own script calls useScript
// again before link(), since that call replaces engine, bridge and view.
class PipelineTest : public PipelineFixture {
protected:
    PipelineTest() {
        useScript(script());
        // The pid is the one the tests later expect in the interaction window, {4242, 311}, and
        // the name is the one that shows up in the panel's labels.
        platform->desktopApplications->setRunning(kEditor, {{.pid = 311, .localizedName = "文本编辑器"}});
    }

    // A new bridge playing `s`, with the hooked panel.
    void useScript(Json s) {
        engine = std::make_shared<ScriptedComputerEngine>(std::move(s));
        // Both references are let go before the new bridge is built: the view was made from a
        // configuration that was given the bridge as message handler, so dropping `bridge` alone
        // need not end the old one.
        bridge.reset();
        view.reset();
        NativeComputerBridge::Options options;
        options.engine = engine;
        // Runs when the bridge asks for a panel. It adds a new journal each time, so journals of
        // earlier bridges in the same test stay in `panels` and the newest one is last.
        options.panelFactory = [this](ComputerPanelCallbacks callbacks) {
            panels.push_back(std::make_shared<PanelJournal>());
            return std::make_unique<HookedPanel>(panels.back(), std::move(callbacks), hooks);
        };
        bridge = std::make_shared<NativeComputerBridge>(entry, std::move(options));
        bridge->setRelaySocketFactory(sockets.factory());
        WebViewConfiguration configuration;
        // The handler is registered before the view is constructed, because the view takes the
        // configuration as a constructor argument.
        configuration.addScriptMessageHandler(NativeComputerBridge::kMessageName, bridge, SenderPolicy::anyFrame());
        view = std::make_shared<SimPlatformWebView>(configuration);
        bridge->setWebView(view);
    }
    // Reads the log frames the bridge sent to the box, in sending order, so an index into the
    // result is a step of the request. Records that did not go out on the link are missing here;
    // recordsOf finds those.
    std::vector<Json> logs(const std::string& id) {
        std::vector<Json> out;
        for (const auto& m : frames())
            if (m.value("kind", "") == "log" && m.value("requestId", "") == id) out.push_back(m);
        return out;
    }
    // Filters records() instead of the sent frames. Tests whose link was cut or replaced use it,
    // since there a record can exist without a frame to the box.
    std::vector<ComputerLogRecord> recordsOf(const std::string& id) const {
        std::vector<ComputerLogRecord> out;
        for (auto& r : records())
            if (r.requestId == id) out.push_back(r);
        return out;
    }
    // The newest panel's journal. It needs a panel to exist, as back() on an empty vector is
    // undefined, and after useScript it refers to the new bridge's panel once that has been made.
    PanelJournal& panel() { return *panels.back(); }

    // One object for the whole test: useScript replaces the bridge but keeps this, so a case that
    // sets a hook has to see it reset before the next case.
    std::shared_ptr<PanelHooks> hooks = std::make_shared<PanelHooks>();
};

}  // namespace

// ---- Preflight ----

TEST_F(PipelineTest, PreflightFailuresAnswerWithTheTableMessage) {
    struct Case {
        const char* name;
        // Runs on the linked bridge just before the request, for conditions that have to arise
        // after the link is up.
        std::function<void()> setup;
        Json request;
        const char* code;
        // Tells how far the request got: false means it was refused before the panel was touched,
        // true that the preparing label appeared first and the paused label replaced it.
        bool previewBegun;
        // Empty means the case does not check it, not that the bridge has to be without a current
        // application.
        std::optional<std::string> currentAppId;  // what the run leaves
        const char* status = "failed";            // of the failure record
    };
    const std::string cluster = "👩‍👩‍👧";  // one user-perceived character of five code points
    // The rows show the order of the checks. Control being off is refused before the preview
    // begins, the others after it. An unknown operation gets INVALID_ACTION when its application
    // is allowed but APP_DENIED when it is not, so the application is checked first, and passing
    // that check leaves the task and application set.
    const std::vector<Case> cases{
        {"control off", [&] { Access::enabled(*bridge) = false; }, request("r", "observe", {{"appId", kEditor}}),
         "COMPUTER_DISABLED", false, std::nullopt},
        {"permission withdrawn", [&] { permissions().setAccessibilityTrusted(false); },
         request("r", "observe", {{"appId", kEditor}}), "PERMISSION_DENIED", true, std::nullopt},
        {"task id of 101 characters", [] {}, request("r", "observe", {{"appId", kEditor}}, repeated(cluster, 101)),
         "COMPUTER_NOT_BOUND", true, std::nullopt},
        {"session id of 101 characters", [] {},
         request("r", "observe", {{"appId", kEditor}}, kTask, repeated(cluster, 101)), "COMPUTER_NOT_BOUND", true,
         std::nullopt},
        {"empty task id", [] {}, request("r", "observe", {{"appId", kEditor}}, ""), "COMPUTER_NOT_BOUND", true,
         std::nullopt},
        {"task id as a number", [] {},
         [&] {
             auto r = request("r", "observe", {{"appId", kEditor}});
             // Ids have to be text: a number is refused like a missing id and is not converted to
             // "7".
             r["taskId"] = 7;
             return r;
         }(),
         "COMPUTER_NOT_BOUND", true, std::nullopt},
        {"no session id", [] {},
         [&] {
             auto r = request("r", "observe", {{"appId", kEditor}});
             r.erase("sessionId");
             return r;
         }(),
         "COMPUTER_NOT_BOUND", true, std::nullopt},
        {"stopped task",
         [&] {
             // The task is bound by a real request and then stopped. The reply carries the same
             // code as for an unbound task; the difference shows in the record, whose status is
             // "stopped" in place of "failed".
             send(request("bind", "list_apps", Json::object()));
             send({{"v", 1}, {"kind", "request"}, {"id", "s"}, {"operation", "stop"}, {"taskId", kTask}});
         },
         request("r", "observe", {{"appId", kEditor}}), "COMPUTER_NOT_BOUND", true, std::nullopt, "stopped"},
        {"args not a map", [] {}, request("r", "observe", Json::array({kEditor})), "COMPUTER_NOT_BOUND", true,
         std::nullopt},
        {"application not allowed", [] {}, request("r", "observe", {{"appId", kCalculator}}), "APP_DENIED", true,
         std::nullopt},
        {"no application", [] {}, request("r", "observe", Json::object()), "APP_DENIED", true, std::nullopt},
        // Names of trace phases are no operations.
        {"operation \"preflight\"", [] {}, request("r", "preflight", {{"action", {{"appId", kEditor}}}}),
         "INVALID_ACTION", true, std::string(kEditor)},
        {"operation \"post_observe\"", [] {}, request("r", "post_observe", {{"action", {{"appId", kEditor}}}}),
         "INVALID_ACTION", true, std::string(kEditor)},
        {"operation \"preflight\" for another application", [] {},
         request("r", "preflight", {{"action", {{"appId", kCalculator}}}}), "APP_DENIED", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(outboxFolder());  // no records of earlier cases on the new link
        // A new bridge for each case, because stopped tasks and session bindings of the case
        // before would otherwise decide this one.
        useScript(script());
        // The permission belongs to the simulated platform, which outlives the bridge, so the case
        // that withdraws it would make the later ones fail as well.
        permissions().setAccessibilityTrusted(true);
        link();
        c.setup();
        // Counted after the setup, which may itself send requests that change the label; what
        // follows from this index belongs to the request under test.
        const auto labels = panel().labels.size();
        send(c.request);
        auto reply = response("r");
        ASSERT_TRUE(reply.is_object());
        EXPECT_FALSE(reply["ok"].get<bool>());
        EXPECT_EQ(reply["error"]["code"], c.code);
        EXPECT_EQ(reply["error"]["message"], tableMessage(c.code));
        // Every operation but "execute" starts in phase "observe".
        EXPECT_EQ(reply["error"]["execution"],
                  (Json{{"phase", "observe"},
                        {"causeCode", c.code},
                        {"actionDispatched", false},
                        {"elapsedMs", 0},
                        {"budgetMs", 75000}}));
        // Answered first, then recorded.
        EXPECT_EQ(story("r"), (std::vector<std::string>{std::string("response ") + c.code,
                                                         std::string("log ") + c.status + " " + tableMessage(c.code)}));
        EXPECT_EQ(logs("r")[0]["code"], c.code);
        if (c.previewBegun) {
            // Two new labels at least: with n labels before, index n is the preparing text and the
            // last one the paused text, so the size has to be n + 2 or more.
            ASSERT_GT(panel().labels.size(), labels + 1);
            EXPECT_EQ(panel().labels[labels], "正在准备电脑任务");
            EXPECT_EQ(panel().labels.back(), kPausedLabel + tableMessage(c.code));
        } else {
            EXPECT_EQ(panel().labels.size(), labels) << "no context, no panel change";
        }
        if (c.currentAppId) {
            EXPECT_EQ(Access::currentTask(*bridge), kTask);
            EXPECT_EQ(Access::currentAppId(*bridge), *c.currentAppId);
        }
        // A refused request must give up its place as the current one, whichever check refused it.
        EXPECT_EQ(Access::currentRequest(*bridge), std::nullopt);
        // A refusal by itself leaves control switched on; the exception is the case that switched
        // it off in its own setup.
        EXPECT_TRUE(bridge->isEnabled() || std::string(c.name) == "control off");
    }
}

TEST_F(PipelineTest, IdsOfOneHundredCharactersAndTheSessionBinding) {
    link();
    const std::string cluster = "👩‍👩‍👧";
    // Exactly at the limit: 100 user-perceived characters, which are 500 code points and 1800
    // bytes of UTF-8. It passes only if the limit counts characters as a reader sees them; the
    // preflight cases show 101 being refused.
    const std::string longTask = repeated(cluster, 100);
    const std::string longSession = repeated(cluster, 100);
    send(request("r1", "list_apps", Json::object(), longTask, longSession));
    EXPECT_TRUE(response("r1")["ok"].get<bool>());
    EXPECT_EQ(bridge->taskSessions().at(longTask), longSession);

    // A task keeps its first session: another one is refused every time, the first still passes.
    send(request("r2", "list_apps", Json::object(), kTask, "A"));
    // Asked twice because a first refusal that had rebound the task to "B" would let the second
    // request through.
    for (const auto* id : {"r3", "r4"}) {
        send(request(id, "list_apps", Json::object(), kTask, "B"));
        EXPECT_EQ(response(id)["error"]["code"], "COMPUTER_NOT_BOUND") << id;
    }
    send(request("r5", "list_apps", Json::object(), kTask, "A"));
    EXPECT_TRUE(response("r5")["ok"].get<bool>());
    // Shows that neither refusal changed the stored binding, beyond the first session still being
    // accepted.
    EXPECT_EQ(bridge->taskSessions().at(kTask), "A");
}

TEST_F(PipelineTest, ListAppsAnswersTheAllowedRowsAndRecordsNothing) {
    // Linked with the calculator first, while the expected rows start with the editor, so the
    // reply is not simply the list in the order given here.
    link({kCalculator, kEditor});
    send(request("r1", "list_apps", Json::object()));
    EXPECT_EQ(response("r1")["result"], (Json{{"apps",
                                               {{{"appId", kEditor}, {"name", "文本编辑器"}},
                                                {{"appId", kCalculator}, {"name", "计算器"}}}}}));
    // One entry, the reply: a successful list_apps sends no log frame, unlike an observation,
    // whose story begins with a "started" record.
    EXPECT_TRUE(story("r1") == std::vector<std::string>{"response ok"});
    EXPECT_TRUE(recordsOf("r1").empty());
    auto& shown = panel().labels;
    ASSERT_GE(shown.size(), 2u);
    // Compares the last two labels, since linking may have set others before; the size check above
    // keeps end() - 2 inside the vector.
    EXPECT_EQ(std::vector<std::string>(shown.end() - 2, shown.end()),
              (std::vector<std::string>{"正在获取允许的应用", "允许的应用已就绪 · 等待窗口任务"}));
    // Listing names no application, so unlike "observe" it leaves no current task behind.
    EXPECT_EQ(Access::currentTask(*bridge), std::nullopt);
    EXPECT_EQ(Access::currentRequest(*bridge), std::nullopt);

    // Without "args" it is refused after the preview was begun.
    send(request("r2", "list_apps", nullptr));
    EXPECT_EQ(response("r2")["error"]["code"], "COMPUTER_NOT_BOUND");
    auto& labels = panel().labels;
    ASSERT_GE(labels.size(), 2u);
    EXPECT_EQ(labels[labels.size() - 2], "正在获取允许的应用");
    EXPECT_EQ(labels.back(), kPausedLabel + tableMessage("COMPUTER_NOT_BOUND"));
}

TEST_F(PipelineTest, DisconnectedAndOlderLinkRequests) {
    // Each observation takes 5 virtual seconds, which leaves room to change the link's state while
    // a request is still running.
    useScript(script(Json::array({observed({{"delay", 5}}), observed({{"delay", 5}})})));
    link();
    // r1 holds the worker while r2 waits behind it; the link then counts as unacknowledged.
    send(request("r1", "observe", {{"appId", kEditor}}));
    send(request("r2", "observe", {{"appId", kEditor}}));
    // Set directly instead of closing the socket, so the bridge counts as unacknowledged while the
    // replies to r1 and r2 can still be read from the same socket.
    Access::connected(*bridge) = false;
    // The preview of r1 has begun by now. Calls from this index on must hold no further
    // beginPreview, which shows that r2 is turned away before its preview.
    const auto begun = panel().calls.size();
    loop.advance(5);
    // The two codes tell the moments apart: r1 was already running and fails as unbound, r2 is
    // checked at its start and fails as disconnected.
    EXPECT_EQ(response("r1")["error"]["code"], "COMPUTER_NOT_BOUND");
    auto r2 = response("r2");
    EXPECT_EQ(r2["error"]["code"], "COMPUTER_DISCONNECTED");
    EXPECT_EQ(r2["error"]["message"], tableMessage("COMPUTER_DISCONNECTED"));
    for (std::size_t i = begun; i < panel().calls.size(); ++i)
        EXPECT_EQ(panel().calls[i].find("beginPreview"), std::string::npos) << panel().calls[i];
    ASSERT_EQ(recordsOf("r2").size(), 1u);
    EXPECT_EQ(recordsOf("r2")[0].status, "failed");

    // A request of a link that ends while it runs is answered by nothing.
    Access::connected(*bridge) = true;
    send(request("r3", "observe", {{"appId", kEditor}}));
    command("disconnect");
    connect();
    acknowledgeLink();
    // Longer than the 5 seconds of the scripted observation, so the old request has had time to
    // end and a late reply would show up by now.
    loop.advance(10);
    // The first link and the current one are both looked at: a reply on the old socket would be as
    // wrong as one on the new socket.
    EXPECT_TRUE(responses("r3", 0).empty());
    EXPECT_TRUE(responses("r3").empty());
    // The record of a request cut off this way may end as "unknown", but not as "completed" or
    // "failed", since its outcome was not reported to anyone.
    for (const auto& record : recordsOf("r3"))
        EXPECT_TRUE(record.status == "started" || record.status == "unknown") << record.status;
}

TEST_F(PipelineTest, FailureRecordThatCannotBeWrittenSwitchesControlOffAfterTheReply) {
    link();
    auto faults = faultyOutbox();
    // One write fails. The request below is refused before any "started" record, so that write is
    // its failure record; the later "disabled" record gets through because the fault is used up.
    faults->fail = 1;
    send(request("r1", "observe", {{"appId", kCalculator}}));
    auto& socket = sockets.last();
    auto sent = socket.sentJson();
    // The position matters as well as the content: the next assertions look at the frame directly
    // behind the reply.
    auto reply = std::find_if(sent.begin(), sent.end(), [](const Json& m) { return m.value("id", "") == "r1"; });
    ASSERT_NE(reply, sent.end());
    EXPECT_EQ((*reply)["error"]["code"], "APP_DENIED");
    ASSERT_NE(reply + 1, sent.end());
    // The frame right after the reply announces that control is off with no applications allowed,
    // and no log frame stands between them. The box thus gets its answer before the link closes.
    EXPECT_EQ(*(reply + 1), (Json{{"v", 1}, {"kind", "state"}, {"enabled", false}, {"allowedApps", Json::array()}}));
    EXPECT_EQ(socket.closeCode(), 1001);
    EXPECT_FALSE(bridge->isEnabled());
    EXPECT_TRUE(bridge->logFault());
    EXPECT_EQ(bridge->errorMessage(), "无法保存操作记录，已停止电脑控制");
    EXPECT_EQ(stateEvents().back()["error"], "无法保存操作记录，已停止电脑控制");
    auto disabled = recordsWithStatus("disabled");
    ASSERT_EQ(disabled.size(), 1u);
    EXPECT_EQ(disabled[0].message, "无法保存操作记录，已停止电脑控制");
    // The lost record is not written later either; what remains of the event is the "disabled"
    // record.
    for (const auto& record : recordsOf("r1")) EXPECT_NE(record.status, "failed");
}

// ---- Observe ----

TEST_F(PipelineTest, ObserveRecordsEachStepBeforeItsReply) {
    // Each scripted stage becomes a "started" record of its own between the first record and the
    // completion, so two stages give four log frames.
    useScript(script(Json::array({observed({{"stages", {"activate_app", "capture_window"}}})})));
    link();
    send(request("r1", "observe", {{"appId", kEditor}, {"detailRegion", "composer"}}));
    EXPECT_EQ(story("r1"), (std::vector<std::string>{"log started 开始读取允许的应用窗口",
                                                     "log started 正在激活允许的应用并重新获取主窗口",
                                                     "log started 正在截取目标窗口（系统调用有超时限制）",
                                                     "log completed 窗口读取完成", "response ok"}));
    // The detail picture is in the result because the request named a detailRegion.
    auto result = response("r1")["result"];
    EXPECT_EQ(result["screenshot"], "data:image/jpeg;base64,AAAA");
    EXPECT_EQ(result["desktop"], (Json{{"screens", 1}}));
    EXPECT_EQ(result["detail"], "data:image/jpeg;base64,REVUQUlM");
    EXPECT_TRUE(result.contains("capture"));
    // An observation performs no action, so its completed record names no execution path; the
    // execute test shows where that field does belong.
    EXPECT_FALSE(logs("r1").back().contains("executionPath"));
    auto calls = engineCalls("observe");
    ASSERT_EQ(calls.size(), 1u);
    // An observation asked for by the box is fresh; the one the bridge makes itself after an
    // action passes false.
    EXPECT_EQ(calls[0]["fresh"], true);
    // A completed observation binds the snapshot to its task and session. A later "execute" is
    // checked against this binding and refused with STALE_SNAPSHOT if another task's observation
    // came last.
    EXPECT_EQ(Access::snapshotTask(*bridge), kTask);
    EXPECT_EQ(Access::snapshotSession(*bridge), kSession);
    EXPECT_EQ(Access::interactionWindow(*bridge), (ComputerTakeoverPolicy::WindowIdentity{4242, 311}));
    EXPECT_EQ(Access::currentRequest(*bridge), std::nullopt);
    EXPECT_EQ(panel().labels.back(), std::string("文本编辑器 · 当前步骤画面") + kRunningLine);
}

TEST_F(PipelineTest, ObservationWhoseCompletionCannotBeRecordedIsAnError) {
    link();
    auto faults = faultyOutbox();
    faults->skip = 1;  // "started" goes through, "completed" does not
    faults->fail = 1;
    send(request("r1", "observe", {{"appId", kEditor}}));
    // The picture was read, yet the box does not get it: completion has to be recorded before the
    // result goes out, so a failed write turns success into EXECUTION_FAILED.
    EXPECT_EQ(story("r1"), (std::vector<std::string>{"log started 开始读取允许的应用窗口", "response EXECUTION_FAILED",
                                                     "log failed " + tableMessage("EXECUTION_FAILED")}));
    EXPECT_FALSE(response("r1").contains("result"));
    // Control stays on because the failure record itself could be written, with the single fault
    // already spent. It is switched off when that record fails too, as the test further up shows.
    EXPECT_TRUE(bridge->isEnabled());
}

TEST_F(PipelineTest, DiagnosticModeAsksTheRequestThenTheSwitch) {
    struct Case {
        const char* name;
        Json diagnostics;  // null: absent
        bool switchOn;
        bool diagnosticMode;
    };
    // The mode is on if the request holds the Boolean true or the switch is on. A declining
    // request does not override a switch that is on, and the text "true" does not count as true.
    const std::vector<Case> cases{
        {"asked for, switch stored off", true, false, true},
        {"declined, switch stored off", false, false, false},
        {"declined, switch on", false, true, true},
        {"absent, switch on", nullptr, true, true},
        {"a text, switch stored off", "true", false, false},
    };
    link();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An absent key means on, so switching on is done by removing the stored value; off has to
        // be stored explicitly. The key ends in the application's id, so the setting belongs to
        // one application.
        if (c.switchOn) platform->defaults->remove(std::string("FernhillDesktopV2Enabled.") + kEditor);
        else platform->defaults->set(std::string("FernhillDesktopV2Enabled.") + kEditor, PropertyValue(false));
        Json args{{"appId", kEditor}};
        if (!c.diagnostics.is_null()) args["diagnostics"] = c.diagnostics;
        // One link serves all cases, so each needs its own request id; otherwise the helpers that
        // search by id would find the reply of an earlier case.
        observe("r" + std::to_string(++n), kTask, args);
        EXPECT_EQ(engineCalls("observe").back()["diagnosticMode"], c.diagnosticMode);
    }
}

TEST_F(PipelineTest, StopDuringObservationEndsItAtOnce) {
    // Used in order by r1 to r4: a quick observation to bind a snapshot, then one of 30 seconds to
    // be interrupted, and the same pair again for the second half.
    useScript(script(Json::array({observed(), observed({{"delay", 30}}), observed(), observed({{"delay", 30}})})));
    link();
    observe("r1", "task-0");
    ASSERT_EQ(Access::snapshotTask(*bridge), "task-0");

    // The box's stop: the waiting observation ends without any time passing.
    send(request("r2", "observe", {{"appId", kEditor}}));
    // Taken before the stop and compared right after it: the virtual clock moves only when told
    // to, so equality shows that the wait was cancelled and not sat out.
    const double before = loop.uptime();
    send({{"v", 1}, {"kind", "request"}, {"id", "s1"}, {"operation", "stop"}, {"taskId", kTask}});
    EXPECT_EQ(loop.uptime(), before);
    auto reply = response("r2");
    EXPECT_EQ(reply["error"]["code"], "COMPUTER_NOT_BOUND");
    EXPECT_EQ(reply["error"]["execution"]["phase"], "observe");
    EXPECT_EQ(reply["error"]["execution"]["elapsedMs"], 0);
    EXPECT_EQ(story("r2").back(), "log stopped " + tableMessage("COMPUTER_NOT_BOUND"));
    // The stop let go of every observation of the running task; the failed one binds nothing.
    EXPECT_EQ(Access::snapshotTask(*bridge), std::nullopt);

    // The failure path itself leaves the snapshot binding of the last completed observation.
    observe("r3", "task-0");
    send(request("r4", "observe", {{"appId", kEditor}}, "task-2"));
    // Marks the task as stopped without sending a stop. The stop's own handling would clear the
    // snapshot binding, and this half is about what the failure path alone does.
    Access::stoppedTasks(*bridge).insert("task-2");
    // Nothing wakes the observation this time, so its 30 seconds have to pass before the bridge
    // comes to notice the mark.
    loop.advance(30);
    EXPECT_EQ(story("r4").back(), "log stopped " + tableMessage("COMPUTER_NOT_BOUND"));
    EXPECT_EQ(Access::snapshotTask(*bridge), "task-0");
}

TEST_F(PipelineTest, StatusTextAfterAnObservation) {
    struct Case {
        const char* name;
        Json entry;
        std::function<void()> setup;
        std::string label;
    };
    // An observation with page data but no picture, for which a panel that shows nothing is no
    // reason to report a missing preview.
    Json pageOnly = observed();
    pageOnly["reply"].erase("screenshot");
    pageOnly["reply"]["browser"] = {{"url", "https://example.com/"}};
    // The label takes the name from the running process. With no process, or an ended one, a
    // general word stands in for the name. When a picture could not be shown the text says so
    // without a name, while a page without a picture keeps its normal text.
    const std::vector<Case> cases{
        {"shown", observed(), [] {}, std::string("文本编辑器 · 当前步骤画面") + kRunningLine},
        {"not shown", observed(), [&] { hooks->refuseStepResults = true; }, "窗口任务已完成 · 预览未显示"},
        {"page structure, not shown", pageOnly, [&] { hooks->refuseStepResults = true; },
         std::string("文本编辑器 · 已读取页面结构，无需截图") + kRunningLine},
        {"no longer running", observed(), [&] { platform->desktopApplications->setRunning(kEditor, {}); },
         std::string("目标应用 · 当前步骤画面") + kRunningLine},
        {"process ended", observed(), [&] { platform->desktopApplications->setTerminated(311); },
         std::string("目标应用 · 当前步骤画面") + kRunningLine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useScript(script(Json::array({c.entry})));
        // The hooks and the running applications outlive the bridge, so what an earlier case
        // changed is put back before this case's setup runs.
        hooks->refuseStepResults = false;
        platform->desktopApplications->setRunning(kEditor, {{.pid = 311, .localizedName = "文本编辑器"}});
        link();
        c.setup();
        observe("r1");
        EXPECT_EQ(panel().labels.back(), c.label);
    }
}

// ---- Grants ----

TEST_F(PipelineTest, GrantWindows) {
    const double now = loop.now();
    struct Case {
        const char* name;
        Json grant;
        // Seconds for which the grant still holds; empty means that the grant is refused.
        std::optional<double> window;
    };
    // Starts from a grant that is valid except for its missing time limit; the extra values are
    // written over it, so a row can also replace "id" or "taskId".
    auto with = [](Json extra) {
        Json g{{"id", "g"}, {"taskId", kTask}};
        for (auto& [key, value] : extra.items()) g[key] = value;
        return g;
    };
    // A numeric ttlMs decides alone: from 1 to 90000 it is divided by 1000, and outside that range
    // a good expiresAt does not help. If ttlMs is not a number, expiresAt is used, in seconds,
    // milliseconds or as a date-time. It has to lie ahead: 95 s is accepted and cut to 90, 95.5 s
    // is refused. The grant's id must be non-empty text and its task must match.
    const std::vector<Case> cases{
        {"ttlMs 90000", with({{"ttlMs", 90000}}), 90},
        {"ttlMs 1", with({{"ttlMs", 1}}), 0.001},
        {"ttlMs 90001", with({{"ttlMs", 90001}}), std::nullopt},
        {"ttlMs 0", with({{"ttlMs", 0}}), std::nullopt},
        {"ttlMs -1 beside a good expiresAt", with({{"ttlMs", -1}, {"expiresAt", now + 30}}), std::nullopt},
        {"ttlMs as text: expiresAt decides", with({{"ttlMs", "5000"}, {"expiresAt", now + 30}}), 30},
        {"ttlMs as text alone", with({{"ttlMs", "5000"}}), std::nullopt},
        {"ttlMs as a Boolean", with({{"ttlMs", true}}), std::nullopt},
        {"expiresAt 95 s ahead", with({{"expiresAt", now + 95}}), 90},
        {"expiresAt 60 s ahead", with({{"expiresAt", now + 60}}), 60},
        {"expiresAt 95.5 s ahead", with({{"expiresAt", now + 95.5}}), std::nullopt},
        {"expiresAt now", with({{"expiresAt", now}}), std::nullopt},
        {"expiresAt past", with({{"expiresAt", now - 1}}), std::nullopt},
        {"expiresAt 60 s ahead in milliseconds", with({{"expiresAt", (now + 60) * 1000}}), 60},
        {"expiresAt as internet date-time with fraction", with({{"expiresAt", "2027-01-15T08:00:30.250Z"}}), 30.25},
        {"expiresAt as internet date-time", with({{"expiresAt", "2027-01-15T08:01:00Z"}}), 60},
        {"expiresAt unreadable", with({{"expiresAt", "soon"}}), std::nullopt},
        {"no window at all", with({}), std::nullopt},
        {"another task", with({{"ttlMs", 1000}, {"taskId", "task-2"}}), std::nullopt},
        {"task id as a number", with({{"ttlMs", 1000}, {"taskId", 1}}), std::nullopt},
        {"empty id", with({{"ttlMs", 1000}, {"id", ""}}), std::nullopt},
        {"id as a number", with({{"ttlMs", 1000}, {"id", 7}}), std::nullopt},
    };
    // The date-time rows are written for this very start of the virtual clock: 08:00:30.250 less
    // 08:00:00 gives 30.25 s. If the fixture started elsewhere, those rows would fail for no fault
    // of the parser.
    ASSERT_EQ(now, 1'800'000'000.0);  // 2027-01-15T08:00:00Z
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = NativeComputerBridge::grantWindow(c.grant, kTask, now);
        // Stops here on a mismatch, since the comparison below dereferences both optionals.
        ASSERT_EQ(window.has_value(), c.window.has_value());
        if (window) {
            // Near 1.8 billion seconds neighbouring doubles are about 2.4e-7 apart, so a
            // difference of two such times cannot be compared exactly.
            EXPECT_NEAR(*window, *c.window, 1e-6);
        }
    }
}

TEST_F(PipelineTest, GrantsAreCheckedThenSpentOnce) {
    useScript(script(Json::array({observed()}),
                     Json::array({Json::object(), Json{{"errorAfterDispatch", {{"code", "TARGET_STATE_CHANGED"}}}},
                                  Json::object()})));
    link();
    // Sends an execute that names a snapshot nobody holds, and checks that the refusal leaves the
    // grant unspent. The same "g0" is tried several times and works in r7, which a spent grant
    // could not do.
    auto stale = [&](const std::string& id, const std::string& grantId) {
        send(request(id, "execute", executeArgs("none", grant(grantId))));
        EXPECT_EQ(response(id)["error"]["code"], "STALE_SNAPSHOT") << id;
        EXPECT_FALSE(bridge->usedGrants().contains(grantId)) << id;
    };
    // Before any observation, and right after another task's.
    stale("r1", "g0");
    observe("r2", "task-2");
    stale("r3", "g0");

    auto snapshot = observe("r4");
    // No action: the target application is the action's, so the request names none and is
    // refused at the application check, before the grant; nothing is spent.
    send(request("r5", "execute", Json{{"grant", grant("g0")}}));
    EXPECT_EQ(response("r5")["error"]["code"], "APP_DENIED");
    EXPECT_EQ(story("r5"), (std::vector<std::string>{"response APP_DENIED", "log failed " + tableMessage("APP_DENIED")}));
    // The request belongs to the default task but the grant names "task-2". The snapshot is
    // current, so the refusal comes from the grant alone.
    send(request("r6", "execute", executeArgs(snapshot, grant("g0", {{"ttlMs", 1000}}, "task-2"))));
    EXPECT_EQ(response("r6")["error"]["code"], "APPROVAL_INVALID");
    EXPECT_EQ(response("r6")["error"]["message"], tableMessage("APPROVAL_INVALID"));
    EXPECT_TRUE(bridge->usedGrants().empty());

    // 90 s at most: the budget and the deadline execution gets.
    const double accepted = loop.uptime();
    send(request("r7", "execute", executeArgs(snapshot, grant("g0", {{"ttlMs", 90000}}))));
    EXPECT_TRUE(response("r7")["ok"].get<bool>());
    // Index 1 is the record of the dispatch, which carries the budget; index 0 is the opening
    // record.
    EXPECT_EQ(logs("r7")[1]["execution"]["budgetMs"], 90000);
    EXPECT_DOUBLE_EQ(engineCalls("execute").back()["deadline"].get<double>(), accepted + 90);
    EXPECT_TRUE(bridge->usedGrants().contains("g0"));

    // An absolute expiry 95 s ahead is cut to 90 s.
    snapshot = response("r7")["result"]["observation"]["snapshot"];
    send(request("r8", "execute", executeArgs(snapshot, grant("g1", {{"expiresAt", loop.now() + 95}}))));
    // The script fails after the dispatch, so the action may have had its effect. The answer is
    // therefore OUTCOME_UNKNOWN and not the engine's own code.
    EXPECT_EQ(response("r8")["error"]["code"], "OUTCOME_UNKNOWN");
    EXPECT_EQ(logs("r8")[1]["execution"]["budgetMs"], 90000);

    // The grant of the failed request stays spent; a repeated id is refused before anything runs.
    snapshot = observe("r9");
    // Compared again after both refusals: an unchanged count shows that the engine was not asked
    // to do anything.
    const auto executions = engineCalls("execute").size();
    send(request("r10", "execute", executeArgs(snapshot, grant("g1"))));
    EXPECT_EQ(response("r10")["error"]["code"], "APPROVAL_INVALID");
    send(request("r11", "execute", executeArgs(snapshot, grant("g0"))));
    EXPECT_EQ(response("r11")["error"]["code"], "APPROVAL_INVALID");
    EXPECT_EQ(engineCalls("execute").size(), executions);
    EXPECT_TRUE(recordsOf("r10").size() == 1 && recordsOf("r10")[0].status == "failed");
}

// ---- Execute ----

TEST_F(PipelineTest, ExecuteRecordsInOrderAndAnswersWithANewObservation) {
    // One entry for three paths at once: the point goes to the panel's keepClear, the marker
    // becomes the executed target, and the path and edit mode end up in the record and in
    // nativeEffect.
    Json action{{"keepClear", {{"x", 120}, {"y", 80}}},
                {"marker", {{"method", "mouse"}, {"x", 10}, {"y", 20}}},
                {"lastExecution", {{"path", "ax"}, {"editMode", "replace"}}}};
    // The window id differs from the 4242 of the first observation, so the check for 4343 below
    // shows that the watched window was taken from the observation after the action.
    Json after = observed({{"stages", {"verify_controls"}}, {"window", {{"windowId", 4343}, {"pid", 311}}}});
    useScript(script(Json::array({observed(), after}), Json::array({action})));
    link();
    auto snapshot = observe("r1");
    const double accepted = loop.uptime();
    // Travels inside "preview" and has to reach the engine unchanged as the action's bounds.
    Json bounds{{"x", 1}, {"y", 2}, {"width", 30}, {"height", 40}};
    send(request("r2", "execute", executeArgs(snapshot, grant("g1"), {{"preview", {{"bounds", bounds}}}})));

    EXPECT_EQ(story("r2"), (std::vector<std::string>{"log started 开始执行已批准的应用内操作",
                                                     "log started 已通过执行前检查，开始派发动作",
                                                     "log started 正在核对窗口与控件是否变化",
                                                     "log completed 操作完成，已返回新画面供核验", "response ok"}));
    // In the order of the story above: 0 opening, 1 dispatch, 2 the scripted stage of the new
    // observation, 3 completion.
    auto records = logs("r2");
    // By the time this record is made the request has left its preflight phase and counts as
    // dispatched. A failure from here on is answered with OUTCOME_UNKNOWN, as the next test shows.
    // The 30000 is the window of the default test grant.
    EXPECT_EQ(records[1]["execution"], (Json{{"phase", "dispatch"},
                                             {"causeCode", "NONE"},
                                             {"actionDispatched", true},
                                             {"elapsedMs", 0},
                                             {"budgetMs", 30000}}));
    // The path and edit mode go only with the completed native "execute" record.
    EXPECT_EQ(records[3]["executionPath"], "ax");
    EXPECT_EQ(records[3]["editMode"], "replace");
    for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(records[i].contains("executionPath")) << i;
    EXPECT_FALSE(logs("r1").back().contains("executionPath"));

    auto result = response("r2")["result"];
    EXPECT_EQ(result["nativeEffect"], (Json{{"path", "ax"}, {"editMode", "replace"}}));
    EXPECT_EQ(result["observation"]["desktop"], (Json{{"screens", 1}}));
    // The old snapshot was used for this action; another action needs the new one.
    EXPECT_NE(result["observation"]["snapshot"], snapshot);

    auto execution = engineCalls("execute").at(0);
    EXPECT_EQ(execution["bounds"], bounds);
    EXPECT_TRUE(execution["wechatDraftHeader"].is_null());
    EXPECT_DOUBLE_EQ(execution["deadline"].get<double>(), accepted + 30);
    // The observation after an action is made by the bridge itself and passes false, where one
    // asked for by the box passes true.
    EXPECT_EQ(engineCalls("observe").back()["fresh"], false);

    // The takeover watch has to be told that the action is over, or it would go on treating the
    // task as one that is acting.
    EXPECT_FALSE(Access::hasComputerAction(*bridge));
    EXPECT_EQ(Access::interactionWindow(*bridge), (ComputerTakeoverPolicy::WindowIdentity{4343, 311}));
    EXPECT_EQ(Access::snapshotTask(*bridge), kTask);
    ASSERT_EQ(panel().executedTargets.size(), 1u);
    // The engine's marker carries no ids; the bridge adds task and session before the panel gets
    // it.
    EXPECT_EQ(panel().executedTargets[0]["taskId"], kTask);
    EXPECT_EQ(panel().executedTargets[0]["sessionId"], kSession);
    EXPECT_EQ(panel().keepClearPoints, (std::vector<ComputerPoint>{{120, 80}}));
    EXPECT_EQ(panel().labels.back(), std::string("文本编辑器 · 当前步骤画面") + kRunningLine);
}

TEST_F(PipelineTest, DeadlineAndDispatchDecideTheAnswer) {
    struct Case {
        const char* name;
        Json execute;           // the engine's entry
        Json postObservation;   // the engine's observation after the action
        // Lets virtual time pass inside the panel's keepClear, which execution calls before the
        // dispatch; the deadline can thus be reached while nothing has been done yet.
        double blockInKeepClear;  // seconds a step before dispatch takes
        double advance;
        const char* code;
        const char* cause;
        const char* phase;
        bool dispatched;
        const char* status;
    };
    const Json notBound{{"code", "COMPUTER_NOT_BOUND"}};
    // The grant lasts 5 s. Before the dispatch the answer is the cause itself, but an unbound
    // error becomes GRANT_EXPIRED once 5 s have passed (row two blocks exactly 5). After the
    // dispatch the code is OUTCOME_UNKNOWN and the status "unknown", with the reason in causeCode.
    // The row that fails in the later observation keeps COMPUTER_NOT_BOUND although 6 s passed,
    // since that phase runs on its own budget.
    const std::vector<Case> cases{
        {"unbound before the deadline", {{"errorBeforeDispatch", notBound}}, observed(), 0, 0, "COMPUTER_NOT_BOUND",
         "COMPUTER_NOT_BOUND", "preflight", false, "failed"},
        {"unbound once the deadline came, before dispatch",
         {{"keepClear", {{"x", 1}, {"y", 1}}}, {"errorBeforeDispatch", notBound}}, observed(), 5, 0, "GRANT_EXPIRED",
         "GRANT_EXPIRED", "preflight", false, "failed"},
        {"unbound past the deadline, dispatched", {{"delay", 6}}, observed(), 0, 6, "OUTCOME_UNKNOWN", "GRANT_EXPIRED",
         "dispatch", true, "unknown"},
        {"post-observation unbound past the deadline", Json::object(),
         observed({{"delay", 6}, {"error", notBound}}), 0, 6, "OUTCOME_UNKNOWN", "COMPUTER_NOT_BOUND", "post_observe",
         true, "unknown"},
        {"failure after dispatch", {{"errorAfterDispatch", {{"code", "WINDOW_CHANGED"}}}}, observed(), 0, 0,
         "OUTCOME_UNKNOWN", "WINDOW_CHANGED", "dispatch", true, "unknown"},
        {"failure before dispatch", {{"errorBeforeDispatch", {{"code", "WINDOW_OCCLUDED"}}}}, observed(), 0, 0,
         "WINDOW_OCCLUDED", "WINDOW_OCCLUDED", "preflight", false, "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first observation supplies the snapshot to act on; the case's own one is used after
        // the action.
        useScript(script(Json::array({observed(), c.postObservation}), Json::array({c.execute})));
        // `block` is copied into the hook. For most rows it is 0, and a row without a keepClear
        // point does not reach the hook at all.
        hooks->onKeepClear = [&, block = c.blockInKeepClear](ComputerPoint) { loop.block(block); };
        link();
        auto snapshot = observe("r1");
        send(request("r2", "execute", executeArgs(snapshot, grant("g", {{"ttlMs", 5000}}))));
        // Rows with a 6 s delay need the clock moved past it; the others have been answered
        // already and advance by 0.
        loop.advance(c.advance);
        auto reply = response("r2");
        ASSERT_TRUE(reply.is_object());
        EXPECT_EQ(reply["error"]["code"], c.code);
        EXPECT_EQ(reply["error"]["message"], tableMessage(c.code));
        auto execution = reply["error"]["execution"];
        EXPECT_EQ(execution["causeCode"], c.cause);
        EXPECT_EQ(execution["phase"], c.phase);
        EXPECT_EQ(execution["actionDispatched"], c.dispatched);
        // The reported budget belongs to the phase in which the request failed: the grant's 5000
        // ms up to and including the dispatch, the observation's 75000 ms after it.
        EXPECT_EQ(execution["budgetMs"], std::string(c.phase) == "post_observe" ? 75000 : 5000);
        EXPECT_EQ(story("r2").back(), std::string("log ") + c.status + " " + tableMessage(c.code));
        EXPECT_FALSE(Access::hasComputerAction(*bridge));
        // After a failed execution the window seen earlier is no longer relied on, so the bridge
        // forgets it, whether or not the action was dispatched.
        EXPECT_EQ(Access::interactionWindow(*bridge), std::nullopt);
        EXPECT_EQ(panel().labels.back(), kPausedLabel + tableMessage(c.code));
        hooks->onKeepClear = nullptr;
    }
}

TEST_F(PipelineTest, SkippedVerificationAnswersTheEventAlone) {
    useScript(script(Json::array({observed()}),
                     Json::array({Json{{"lastExecution", {{"path", "cua_background"}}}}})));
    link();
    auto snapshot = observe("r1");
    // With this flag the bridge answers once the action is done and takes no new observation, so
    // the result says that verification was skipped and holds no snapshot for a further action.
    send(request("r2", "execute", executeArgs(snapshot, grant("g1"), {{"skipPostVerification", true}})));
    EXPECT_EQ(story("r2"), (std::vector<std::string>{"log started 开始执行已批准的应用内操作",
                                                     "log started 已通过执行前检查，开始派发动作",
                                                     "log completed 动作事件已完成，可继续操作", "response ok"}));
    EXPECT_EQ(response("r2")["result"], (Json{{"eventCompleted", true},
                                              {"verificationSkipped", true},
                                              {"nativeEffect", {{"path", "cua_background"}}}}));
    // The one observation is that of r1; the execute added none.
    EXPECT_EQ(engineCalls("observe").size(), 1u);
    EXPECT_EQ(panel().labels.back(), "动作事件已完成 · 可继续操作");
    // The engine's snapshot went with the action; the task still owns the binding.
    EXPECT_EQ(engine->snapshot(), std::nullopt);
    EXPECT_EQ(Access::snapshotTask(*bridge), kTask);
    EXPECT_EQ(Access::currentRequest(*bridge), std::nullopt);
}

TEST_F(PipelineTest, WaitActionsAreNoActionForTheTakeoverWatch) {
    struct Case {
        const char* name;
        Json type;  // null: no "type"
        bool watched;
    };
    // The text "wait" is the one type that leaves the watch off. A missing type or one that is not
    // text counts as a real action, so an unclear request is watched.
    const std::vector<Case> cases{
        {"wait", "wait", false},
        {"click", "click", true},
        {"no type", nullptr, true},
        {"type as a number", 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The action takes one second, so the state can be read between sending the request and
        // its end.
        useScript(script(Json::array({observed()}), Json::array({Json{{"delay", 1}}})));
        link();
        auto snapshot = observe("r1");
        auto args = executeArgs(snapshot, grant("g"));
        if (c.type.is_null()) args["action"].erase("type");
        else args["action"]["type"] = c.type;
        send(request("r2", "execute", args));
        EXPECT_EQ(Access::hasComputerAction(*bridge), c.watched) << "while the action runs";
        loop.advance(1);
        EXPECT_TRUE(response("r2")["ok"].get<bool>());
        EXPECT_FALSE(Access::hasComputerAction(*bridge));
    }
}

TEST_F(PipelineTest, LinkReplacedWhileTheActionRunsEndsTheRequestSilently) {
    // Two seconds in the engine leave time to replace the link between the dispatch and the end of
    // the action.
    useScript(script(Json::array({observed()}), Json::array({Json{{"delay", 2}}})));
    link();
    auto snapshot = observe("r1");
    send(request("r2", "execute", executeArgs(snapshot, grant("g1"))));
    // Counted once the action is under way, so that what the ended request still does to the panel
    // can be told from its earlier calls.
    const auto panelCalls = panel().calls.size();
    // "connect" while linked replaces the link.
    connect();
    acknowledgeLink();
    // Longer than the action's two seconds, so the engine has finished by the time both links are
    // searched for a reply.
    loop.advance(5);
    EXPECT_TRUE(responses("r2", 0).empty());
    EXPECT_TRUE(responses("r2").empty());
    std::vector<std::string> statuses;
    for (const auto& record : recordsOf("r2")) statuses.push_back(record.status);
    // Sorted because the check is about which records exist, not about the order in which they are
    // read back.
    std::sort(statuses.begin(), statuses.end());
    // The two of the run before the link ended, and the link end's own.
    EXPECT_EQ(statuses, (std::vector<std::string>{"started", "started", "unknown"}));
    // The panel now serves the new link; the ended request must not finish a preview on it.
    for (std::size_t i = panelCalls; i < panel().calls.size(); ++i)
        EXPECT_EQ(panel().calls[i].find("finishPreview"), std::string::npos) << panel().calls[i];
}

TEST_F(PipelineTest, BrowserExecuteRefusedAfterTheGrantWasSpent) {
    link({kEditor, kChrome});
    Json page{{"appId", kChrome}, {"snapshotId", "B1"}, {"elements", Json::array()}, {"browser", Json::object()}};
    // Writes the state of a completed page observation straight into the bridge, so no browser
    // runtime is needed. It has to set both the general binding and the browser's own, because
    // each has its own task and session fields.
    auto storeObservation = [&] {
        Access::snapshotTask(*bridge) = kTask;
        Access::snapshotSession(*bridge) = kSession;
        Access::browserObservation(*bridge) = page;
        Access::browserSnapshotTask(*bridge) = kTask;
        Access::browserSnapshotSession(*bridge) = kSession;
    };
    auto args = [](const std::string& grantId, const std::string& snapshot) {
        return Json{{"action", {{"type", "click"}, {"appId", kChrome}, {"snapshotId", snapshot}, {"elementId", "1"}}},
                    {"grant", grant(grantId)}};
    };
    struct Case {
        const char* name;
        Json args;
        const char* code;
    };
    // Otherwise a valid request for the stored page "B1", so the header alone causes the refusal.
    Json withHeader = args("g1", "B1");
    withHeader["wechatDraftHeader"] = nullptr;  // any value counts
    // The grants differ from row to row because each refusal here comes after the grant was spent;
    // a shared id would make the second row fail with APPROVAL_INVALID instead.
    const std::vector<Case> cases{
        {"chat draft header", withHeader, "INVALID_ACTION"},
        {"another page snapshot", args("g2", "B0"), "STALE_BROWSER_TARGET"},
        {"no page snapshot named", [&] {
             auto a = args("g3", "B1");
             a["action"].erase("snapshotId");
             return a;
         }(), "STALE_BROWSER_TARGET"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stored anew for each case, so that no row depends on what an earlier refusal left of the
        // page.
        storeObservation();
        // Two rows expect the same code, so the grant's id is added to keep the request ids apart.
        const std::string id = std::string("r-") + c.code + c.args["grant"]["id"].get<std::string>();
        send(request(id, "execute", c.args));
        EXPECT_EQ(response(id)["error"]["code"], c.code);
        EXPECT_EQ(story(id), (std::vector<std::string>{"log started 开始执行已批准的应用内操作",
                                                       std::string("response ") + c.code,
                                                       std::string("log failed ") + tableMessage(c.code)}));
        // Unlike a refusal in the checks before the work, this one costs the grant: the "started"
        // record is out already and a retry needs a new approval.
        EXPECT_TRUE(bridge->usedGrants().contains(c.args["grant"]["id"].get<std::string>()));
        EXPECT_FALSE(Access::hasComputerAction(*bridge));
    }
}

// ---- Browser execution through the runtime ----

namespace {

// This pid and the window id below are used for the running application, the window row and the
// expected interaction window; they have to agree for the bridge to match the page with its
// window.
constexpr std::int32_t kChromePid = 4100;
constexpr std::uint32_t kChromeWindow = 0x2a00007;

// The pipeline with the bundle's runtime: Node running tests/Computer/fixtures/browser-runtime.js,
// which answers from a script in its HOME and keeps every request it got.
class BrowserPipelineTest : public PipelineTest {
protected:
    void SetUp() override {
        if (!std::filesystem::exists("/usr/bin/node")) QUILLSTAR_MISSING("nodejs is not installed");
        // The runtime is a real process, so its answers take real time; this bounds how long the
        // loop waits for them.
        loop.realTimeLimit = std::chrono::seconds(15);
        // Copied into a string because the pointer from getenv may not survive the setenv below.
        // If HOME was unset, the optional stays empty and TearDown unsets it again.
        if (const char* old = std::getenv("HOME")) savedHome_ = old;
        ::setenv("HOME", runtimeHome.path().c_str(), 1);
        const auto executable = bundleDir.path() / "BrowserRuntime" / "x86_64" / "node";
        const auto cli = bundleDir.path() / "BrowserRuntime" / "common" / "dist" / "cli.js";
        std::filesystem::create_directories(executable.parent_path());
        std::filesystem::create_directories(cli.parent_path());
        std::filesystem::create_symlink("/usr/bin/node", executable);
        // The script is found next to this source file through __FILE__, so the source tree has to
        // be reachable when the test runs, not just when it is built.
        std::filesystem::copy_file(std::filesystem::path(__FILE__).parent_path() / "fixtures" / "browser-runtime.js", cli);

        platform->desktopApplications->setRunning(kChrome, {{.pid = kChromePid, .localizedName = "Google Chrome"}});
        DesktopWindowRow row;
        // A plain visible window: layer 0, opaque, on screen, and its process is made the
        // frontmost one below.
        row.windowId = kChromeWindow;
        row.pid = kChromePid;
        row.layer = 0;
        row.alpha = 1;
        row.bounds = DesktopRect{100, 100, 800, 600};
        row.onScreen = true;
        platform->desktop->setWindows({row});
        platform->desktop->setFrontmostPid(kChromePid);
        // Comes last, so that the bundle, HOME and the simulated window are in place before the
        // bridge takes requests.
        link({kChrome});
    }
    void TearDown() override {
        // The runtime is stopped and the loop emptied before HOME is put back, so nothing of this
        // test is left running when the directory behind HOME goes away.
        if (bridge) bridge->browserRuntime().stop();
        loop.runUntilIdle();
        if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
        else ::unsetenv("HOME");
    }

    // A page with a single element "go", the one browserExecuteArgs clicks. The pages of a case
    // differ only in their snapshot id, which tells them apart in the checks.
    static Json page(const std::string& snapshot) {
        return {{"appId", kChrome},
                {"snapshotId", snapshot},
                {"browser", {{"url", "https://example.com/"}}},
                {"elements", {{{"id", "go"}, {"source", "browser"}, {"role", "button"}}}}};
    }
    // The runtime's answers, in order; the last serves every later request.
    void answers(const std::vector<Json>& list) {
        // The temporary stream is destroyed at the end of this statement, so the file is written
        // and closed before the runtime can read it.
        std::ofstream(runtimeHome.path() / "browser-runtime-script.json") << Json{{"answers", list}}.dump();
    }
    // The operations the runtime received, one JSON object to a line. A missing file yields an
    // empty list, and a request without "op" an empty name.
    std::vector<std::string> runtimeOps() const {
        std::vector<std::string> out;
        std::ifstream in(runtimeHome.path() / "browser-runtime-requests.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line).value("op", ""));
        return out;
    }
    // Waits in real time, virtual time standing still, until `id` is answered.
    bool answered(const std::string& id) {
        return waitForReal(loop, [&] { return !responses(id).empty(); });
    }
    // Names page "s1", so it needs an observation before it that returned that page; otherwise the
    // bridge refuses the target.
    Json browserExecuteArgs(const std::string& grantId) const {
        return {{"action", {{"type", "click"}, {"appId", kChrome}, {"snapshotId", "s1"}, {"elementId", "go"}}},
                {"grant", grant(grantId)}};
    }

    TempDir runtimeHome;

private:
    std::optional<std::string> savedHome_;
};

}  // namespace

TEST_F(BrowserPipelineTest, ActionAnswersWithThePageItReturnedOrWithWhatTheRuntimeSaid) {
    struct Case {
        const char* name;
        Json answer;            // the runtime's answer to the action
        const char* code;       // none: answered with a result
        const char* cause;
        bool dispatched;
        const char* status;
    };
    // The runtime's word on the dispatch decides. With actionDispatched false its own code is
    // passed on and the record is "failed". Without that word the action counts as dispatched, so
    // the code is OUTCOME_UNKNOWN and the runtime's code moves to the cause. A success without a
    // page also counts as unknown, because there is nothing to check the result by.
    const std::vector<Case> cases{
        {"new page returned", {{"reply", {{"observation", page("s2")}}}}, nullptr, nullptr, true, "completed"},
        {"refused, not dispatched",
         {{"fail", {{"code", "BROWSER_TARGET_CHANGED"}, {"error", "控件不见了"}, {"actionDispatched", false}}}},
         "BROWSER_TARGET_CHANGED", "BROWSER_TARGET_CHANGED", false, "failed"},
        {"failed without a word on dispatch", {{"fail", {{"code", "BROWSER_PAGE_CHANGED"}}}}, "OUTCOME_UNKNOWN",
         "BROWSER_PAGE_CHANGED", true, "unknown"},
        {"failed in the driver's dispatch",
         {{"fail", {{"code", "TARGET_STATE_CHANGED"}, {"actionDispatched", false}, {"driverDiagnostic", {{"stage", "cua_dispatch"}}}}}},
         "TARGET_STATE_CHANGED", "TARGET_STATE_CHANGED", false, "failed"},
        {"no page returned", {{"reply", Json::object()}}, "OUTCOME_UNKNOWN", "OUTCOME_UNKNOWN", true, "unknown"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        // A fresh runtime counts its answers from the first again.
        bridge->browserRuntime().stop();
        // The request log would otherwise still hold the requests of earlier cases, and the
        // comparison with {"observe", "click"} would fail.
        std::filesystem::remove(runtimeHome.path() / "browser-runtime-requests.jsonl");
        // "s1" answers the observation and the case's answer the click. "s3" would be served to a
        // third request, so a needless further observation would show as a wrong page as well as
        // in the list of operations.
        answers({{{"reply", {{"observation", page("s1")}}}}, c.answer, {{"reply", {{"observation", page("s3")}}}}});
        const std::string observeId = "o" + std::to_string(n);
        const std::string executeId = "e" + std::to_string(n);
        send(request(observeId, "observe", {{"appId", kChrome}}));
        ASSERT_TRUE(answered(observeId));
        ASSERT_TRUE(response(observeId)["ok"].get<bool>()) << response(observeId);
        EXPECT_EQ(Access::interactionWindow(*bridge), (ComputerTakeoverPolicy::WindowIdentity{kChromeWindow, kChromePid}));

        send(request(executeId, "execute", browserExecuteArgs("g" + std::to_string(n))));
        // The bridge pauses in virtual time before it acts on the page, and answered() lets only
        // real time pass. Without this step the click would not be sent and the wait would run
        // into its limit.
        loop.advance(NativeComputerBridge::kBrowserActivationPause);
        ASSERT_TRUE(answered(executeId));
        auto reply = response(executeId);
        auto story = this->story(executeId);
        ASSERT_FALSE(story.empty());
        EXPECT_EQ(story[0], "log started 开始执行已批准的应用内操作");
        // The action's own page serves as the post-action observation: no further request.
        EXPECT_EQ(runtimeOps(), (std::vector<std::string>{"observe", "click"}));
        if (!c.code) {
            ASSERT_TRUE(reply["ok"].get<bool>()) << reply;
            EXPECT_EQ(reply["result"], (Json{{"observation", page("s2")}, {"nativeEffect", Json::object()}}));
            EXPECT_EQ(story.back(), "response ok");
            EXPECT_EQ(story[story.size() - 2], "log completed 操作完成，已返回新画面供核验");
            EXPECT_EQ(Access::browserObservation(*bridge), page("s2"));
            // The remaining checks are about the error reply, which this case does not have.
            continue;
        }
        EXPECT_EQ(reply["error"]["code"], c.code) << reply;
        auto execution = reply["error"]["execution"];
        EXPECT_EQ(execution["causeCode"], c.cause);
        EXPECT_EQ(execution["actionDispatched"], c.dispatched);
        // Holds also for the rows reported as not dispatched: the phase says where the bridge was,
        // actionDispatched whether the action may have taken effect.
        EXPECT_EQ(execution["phase"], "dispatch");
        // Compared with the reply's own message and not the table's, since a diagnostic lengthens
        // the text; record and reply have to agree in either case.
        EXPECT_EQ(story.back(), std::string("log ") + c.status + " " + reply["error"]["message"].get<std::string>());
        // The driver's diagnostic reaches the box twice: as data, and as a suffix to the table
        // message that names the failed stage and says that no system status was recorded.
        if (std::string(c.name) == "failed in the driver's dispatch") {
            EXPECT_EQ(reply["error"]["diagnostic"], (Json{{"stage", "cua_dispatch"}}));
            EXPECT_EQ(reply["error"]["message"],
                      tableMessage("TARGET_STATE_CHANGED") + "（失败阶段：驱动动作调用；系统状态码：未记录）");
        }
        if (std::string(c.name) == "no page returned") {
            EXPECT_EQ(Access::browserObservation(*bridge), page("s1")) << "the stored page stays";
        }
    }
}
