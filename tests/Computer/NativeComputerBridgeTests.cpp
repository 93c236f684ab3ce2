// The computer bridge's state and lifecycle: its identity, the heartbeat, sleep and termination,
// switching off, ending a link, the status and the page events, permissions and the wizard.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "Computer/Support/ComputerBridgeFixture.h"
#include "Quillstar/Page/WebView.h"
#include "Support/Crypto.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class NativeComputerBridgeTest : public ComputerBridgeFixture {};

// regex_match needs the whole text to fit, so extra characters fail. Only the shape and the upper
// case are checked, not the version digits. The pattern is compiled once.
bool isUpperUuid(const std::string& text) {
    static const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    return std::regex_match(text, form);
}

// An outbox whose writes fail (the rename that publishes a record), for the bridge's fault paths.
std::shared_ptr<ComputerLogOutbox> failingOutbox(const std::filesystem::path& folder) {
    // Starts from the real file calls and replaces the rename alone, so a record fails at its last
    // step, after the other calls have run for real.
    auto calls = ComputerLogFileCalls::system();
    calls.rename = [](const char*, const char*) {
        // Follows the POSIX convention of returning -1 with the reason in errno.
        errno = EIO;
        return -1;
    };
    auto made = ComputerLogOutbox::make(folder, "account-1", "device-1", calls);
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. A failure
    // is reported here and the caller gets a null pointer.
    EXPECT_TRUE(made);
    return made ? *made : nullptr;
}

}  // namespace

// ---- Identity ----

TEST_F(NativeComputerBridgeTest, ComputerIdIsReadOrMadeOnce) {
    struct Case {
        const char* name;
        std::optional<PropertyValue> stored;
        // Tells whether the stored value must come back unchanged. If not, a new upper-case UUID
        // is expected.
        bool keepsStored;
    };
    const std::vector<Case> cases{
        {"nothing stored: a new upper-case UUID", std::nullopt, false},
        {"a text that is no UUID is used as it is", PropertyValue("my computer"), true},
        {"a lower-case UUID is used as it is", PropertyValue("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"), true},
        {"a number is no text: replaced", PropertyValue(42), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case ends with an id in the defaults, which the "nothing stored" case would
        // otherwise pick up.
        platform->defaults->remove(NativeComputerBridge::kComputerIdKey);
        if (c.stored) platform->defaults->set(NativeComputerBridge::kComputerIdKey, *c.stored);
        // The value has to be in place before the bridge is made, as this test looks at what a new
        // bridge finds.
        makeBridge();
        auto id = bridge->computerId();
        if (c.keepsStored) {
            EXPECT_EQ(id, *c.stored->asString());
        } else {
            EXPECT_TRUE(isUpperUuid(id)) << id;
        }
        // Holds on both paths: a kept text is still there, and a made id has been written back. In
        // the last case the number 42 has been replaced by text.
        EXPECT_EQ(platform->defaults->string(NativeComputerBridge::kComputerIdKey), id);
        makeBridge();
        EXPECT_EQ(bridge->computerId(), id) << "a second bridge reads the same id";
        EXPECT_EQ(command("status").result["computerId"], id);
    }
}

// ---- Status and events ----

TEST_F(NativeComputerBridgeTest, StatusReportsStateCatalogueAndSortedAllowedList) {
    auto status = command("status").result;
    EXPECT_EQ(status["supported"], true);
    EXPECT_EQ(status["platform"], "macos");
    EXPECT_EQ(status["enabled"], false);
    EXPECT_EQ(status["connected"], false);
    EXPECT_EQ(status["permissions"], (Json{{"accessibility", true}, {"screenRecording", true}}));
    EXPECT_EQ(status["allowedApps"], Json::array());
    EXPECT_FALSE(status.contains("error"));
    // The catalogue never holds a denied application or this application itself.
    EXPECT_EQ(status["apps"], (Json{{{"appId", kEditor}, {"name", "文本编辑器"}},
                                    {{"appId", kCalculator}, {"name", "计算器"}}}));

    // The editor is given twice and first, but the list comes back as calculator, editor:
    // duplicates are dropped and the order is that of the ids, not of the request.
    enable({kEditor, kCalculator, kEditor});
    status = command("status").result;
    EXPECT_EQ(status["allowedApps"], (Json{kCalculator, kEditor}));
    EXPECT_EQ(stateEvents().back()["allowedApps"], (Json{kCalculator, kEditor}));
    // The box's "state" message is sorted the same way.
    connect();
    acknowledgeLink();
    auto sent = sockets.last().sentJson();
    // Takes the first "state" frame after the link is acknowledged. The default in value() keeps a
    // frame without a kind from throwing.
    auto state = std::find_if(sent.begin(), sent.end(), [](const Json& m) { return m.value("kind", "") == "state"; });
    ASSERT_NE(state, sent.end());
    EXPECT_EQ((*state)["allowedApps"], (Json{kCalculator, kEditor}));

    // Changed without a new bridge or a new enable, so the next status must ask for the
    // permissions afresh.
    permissions().setScreenCaptureGranted(false);
    EXPECT_EQ(command("status").result["permissions"], (Json{{"accessibility", true}, {"screenRecording", false}}));
}

// The decision is compared exactly: another case, a trailing space or an empty text sends nothing
// to the page.
TEST_F(NativeComputerBridgeTest, ApprovalEventOnlyForApproveOrDeny) {
    struct Case {
        const char* decision;
        bool sent;
    };
    for (const auto& c : std::vector<Case>{{"approve", true}, {"deny", true}, {"Approve", false}, {"", false},
                                           {"approve ", false}, {"later", false}}) {
        SCOPED_TRACE(c.decision);
        // Events pile up over the loop, so each case looks at the growth: one more for an accepted
        // decision, none for the others.
        auto before = approvalEvents().size();
        bridge->dispatchApprovalEvent("card-1", c.decision);
        auto events = approvalEvents();
        ASSERT_EQ(events.size(), before + (c.sent ? 1 : 0));
        if (c.sent) {
            EXPECT_EQ(events.back(), (Json{{"id", "card-1"}, {"decision", c.decision}}));
        }
    }
}

TEST_F(NativeComputerBridgeTest, EverythingForThePageIsDroppedOnceItsViewIsGone) {
    enable();
    // From here on the bridge has no page to talk to. The calls below pass by not crashing, and
    // the last check shows that control can still be switched off without a view.
    view.reset();
    bridge->dispatchStateEvent();
    bridge->resolvePage("x", Json::object());
    bridge->rejectPage("x", "no");
    bridge->dispatchApprovalEvent("card", "approve");
    // Lets one heartbeat fire while control is on, which is another path that would write to the
    // page.
    loop.advance(NativeComputerBridge::kHeartbeatSeconds);
    bridge->disable("电脑即将休眠，控制已停止");
    EXPECT_FALSE(bridge->isEnabled());
}

// ---- Heartbeat ----

TEST_F(NativeComputerBridgeTest, HeartbeatTellsThePageEveryThreeSecondsWhileOn) {
    // The first bridge has ticked three times by now, yet no event came, because control is off.
    loop.advance(10);
    EXPECT_TRUE(stateEvents().empty()) << "off: the heartbeat does nothing";

    // The old bridge is part of the way into a period after 10 s. A new one starts its period
    // here, which makes the 2.9 s and 0.1 s steps below meet the tick exactly.
    makeBridge();  // ticks 3 s after creation
    enable();
    connect();  // linking: a socket, no acknowledgement
    auto& box = sockets.last();
    // Switching on and connecting may send events of their own, so the count starts after them.
    auto events = stateEvents().size();
    loop.advance(2.9);
    EXPECT_EQ(stateEvents().size(), events);
    loop.advance(0.1);
    EXPECT_EQ(stateEvents().size(), events + 1);
    loop.advance(3);
    EXPECT_EQ(stateEvents().size(), events + 2);
    EXPECT_TRUE(box.sent().empty()) << "not linked: nothing goes to the box";
}

TEST_F(NativeComputerBridgeTest, HeartbeatSwitchesOffWhenAPermissionIsWithdrawn) {
    // Walks through the setters as member pointers, so withdrawing either permission is tested in
    // the same way.
    for (auto withdraw : {&SimComputerPermissions::setAccessibilityTrusted, &SimComputerPermissions::setScreenCaptureGranted}) {
        // Both are granted again on each pass, since the pass before left one withdrawn and
        // enabling needs a clean start.
        permissions().setAccessibilityTrusted(true);
        permissions().setScreenCaptureGranted(true);
        makeBridge();
        enable();
        (permissions().*withdraw)(false);
        // Nothing reports the withdrawal to the bridge. Control stays on until the next tick
        // looks, so up to 3 s can pass.
        loop.advance(2.9);
        EXPECT_TRUE(bridge->isEnabled());
        loop.advance(0.1);
        EXPECT_FALSE(bridge->isEnabled());
        EXPECT_EQ(bridge->errorMessage(), "电脑控制权限已撤销");
        EXPECT_EQ(stateEvents().back()["error"], "电脑控制权限已撤销");
    }
}

TEST_F(NativeComputerBridgeTest, HeartbeatFlushesWaitingRecordsWhileLinked) {
    enable();
    connect();
    acknowledgeLink();
    auto& box = sockets.last();
    // A record written while the link was down waits in the outbox.
    Access::connected(*bridge) = false;
    // With the flag down the record is stored but not sent. Raising the flag again by hand skips
    // the acknowledgement, so the heartbeat is the first thing that can send it.
    ASSERT_TRUE(bridge->recordLog(nullptr, "disconnected", "late"));
    Access::connected(*bridge) = true;
    auto logs = [&] {
        int n = 0;
        for (const auto& kind : box.sentKinds()) n += kind == "log";
        return n;
    };
    auto before = logs();
    // Remembers how many frames were sent, so that the slice below holds only those of this one
    // tick.
    auto kinds = box.sentKinds().size();
    loop.advance(NativeComputerBridge::kHeartbeatSeconds);
    EXPECT_EQ(logs(), before + 1);
    // The tick tells the box the state first, then sends what waits.
    auto sentKinds = box.sentKinds();
    EXPECT_EQ(std::vector<std::string>(sentKinds.begin() + static_cast<std::ptrdiff_t>(kinds), sentKinds.end()),
              (std::vector<std::string>{"state", "log"}));
    EXPECT_EQ(box.sentJson().back()["message"], "late");
}

// ---- Sleep and termination ----

TEST_F(NativeComputerBridgeTest, SleepSwitchesOffAndTheDelayLockIsHeldOnlyWhileOn) {
    EXPECT_EQ(platform->sleep->activeHolds(), 0u);
    enable();
    // Switching on takes one hold, which lets the bridge finish switching off before the machine
    // sleeps.
    EXPECT_EQ(platform->sleep->activeHolds(), 1u);
    EXPECT_TRUE(platform->sleep->delayLockHeld());
    platform->sleep->simulateWillSleep();
    EXPECT_FALSE(bridge->isEnabled());
    EXPECT_EQ(bridge->errorMessage(), "电脑即将休眠，控制已停止");
    // The hold is given up by switching off, not by waking: the count is 0 before the wake is
    // simulated.
    EXPECT_EQ(platform->sleep->activeHolds(), 0u);
    platform->sleep->simulateDidWake();
    EXPECT_FALSE(platform->sleep->delayLockHeld()) << "nothing to hold it for after wake";
}

// Termination is told apart from the other ways of switching off: control ends, but no text is
// left for the page to show.
TEST_F(NativeComputerBridgeTest, TerminationSwitchesOffWithoutMessage) {
    enable();
    bridge->disable("电脑即将休眠，控制已停止");
    enable();
    // Enabling clears the text of the last switch-off. Without this, a leftover text would make
    // the check after termination meaningless.
    EXPECT_FALSE(bridge->errorMessage());
    bridge->disable("some text");
    EXPECT_TRUE(bridge->errorMessage());
    enable();
    platform->application->simulateWillTerminate();
    EXPECT_FALSE(bridge->isEnabled());
    EXPECT_FALSE(bridge->errorMessage());
    // The key is absent from the event, not present with an empty text.
    EXPECT_FALSE(stateEvents().back().contains("error"));
}

// ---- Switching off ----

TEST_F(NativeComputerBridgeTest, SwitchingOffEndsEverythingOfThePeriod) {
    enable({kEditor, kCalculator});
    connect();
    acknowledgeLink();
    // Shares ownership of the socket, because the bridge drops its own while switching off and the
    // frames and close code are read afterwards.
    auto socket = sockets.share(0);
    // Binds a task to the period by hand. Switching off has to move it to the stopped tasks, which
    // is checked again in the next period.
    Access::taskSessions(*bridge)["task-1"] = "session-1";
    Access::currentTask(*bridge) = "task-1";
    auto generation = bridge->generation();

    bridge->disable("您已停止电脑控制");

    EXPECT_FALSE(bridge->isEnabled());
    EXPECT_FALSE(bridge->isConnected());
    EXPECT_FALSE(bridge->holdsSocket());
    // Goes up by exactly one although switching off also ends the link, so both count as a single
    // change of period.
    EXPECT_EQ(bridge->generation(), generation + 1);
    EXPECT_TRUE(bridge->allowedApps().empty());
    EXPECT_TRUE(bridge->stoppedTasks().contains("task-1"));
    EXPECT_FALSE(bridge->mouseMonitorInstalled());
    EXPECT_EQ(platform->mouseMonitor->installed(), 0u);
    EXPECT_EQ(bridge->panel(), nullptr);
    EXPECT_TRUE(panels.back()->closed);
    EXPECT_TRUE(panels.back()->called("resetPreview:电脑控制已停止"));
    // The box hears "off" (and the records written while the socket was still open) before the
    // socket closes.
    auto sent = socket->sentJson();
    // The whole frame is compared, so the list of allowed applications must already be empty when
    // the box is told.
    auto off = Json{{"v", 1}, {"kind", "state"}, {"enabled", false}, {"allowedApps", Json::array()}};
    EXPECT_NE(std::find(sent.begin(), sent.end(), off), sent.end());
    // The record of the link's end is the last frame, so both it and the "off" state went out
    // before the close.
    EXPECT_EQ(sent.back()["status"], "disconnected");
    EXPECT_EQ(socket->closeCode(), 1001);
    EXPECT_EQ(recordsWithStatus("disabled").size(), 1u);
    EXPECT_EQ(recordsWithStatus("disabled")[0].message, "您已停止电脑控制");
    EXPECT_EQ(recordsWithStatus("disconnected").size(), 1u);
    auto event = stateEvents().back();
    EXPECT_EQ(event["enabled"], false);
    EXPECT_EQ(event["error"], "您已停止电脑控制");

    // A task bound before stays refused in the next period.
    enable();
    connect();
    EXPECT_TRUE(bridge->stoppedTasks().contains("task-1"));
}

// A second switch-off is not skipped: it leaves another record and another event, though there is
// no link left to end.
TEST_F(NativeComputerBridgeTest, SwitchingOffWhileOffStillRecordsAndTellsThePage) {
    enable();
    connect();
    bridge->disable();
    auto disabled = recordsWithStatus("disabled").size();
    auto events = stateEvents().size();
    bridge->disable();
    EXPECT_EQ(recordsWithStatus("disabled").size(), disabled + 1);
    // The text used when the caller gives none.
    EXPECT_EQ(recordsWithStatus("disabled").back().message, "电脑控制已关闭，全部任务与队列已撤销");
    EXPECT_EQ(stateEvents().size(), events + 1);
    EXPECT_EQ(recordsWithStatus("disconnected").size(), 1u) << "no socket the second time: no link to end";
}

TEST_F(NativeComputerBridgeTest, AnOutboxFaultKeepsItsTextUntilTheNextConnect) {
    enable();
    connect();
    // Swapped in after connecting, so the failures begin with the records of the switch-off.
    Access::logOutbox(*bridge) = failingOutbox(dataDir.path() / "broken");
    bridge->disable();
    EXPECT_TRUE(bridge->logFault());
    // Two records fail here, first that of the switch-off and then that of the link's end, and the
    // later text replaces the earlier one.
    EXPECT_EQ(bridge->errorMessage(), "无法保存断线记录，已暂停电脑控制") << "the last failed record names itself";

    // Lowered by hand to show that the next switch-off raises it again. There is no socket this
    // time, so only the stop record fails and its text stays.
    Access::logFault(*bridge) = false;
    bridge->disable();
    EXPECT_TRUE(bridge->logFault());
    EXPECT_EQ(bridge->errorMessage(), "无法保存停止记录，电脑控制已关闭");
    bridge->disable();  // without a message: the fault's text stays
    EXPECT_EQ(command("status").result["error"], "无法保存停止记录，电脑控制已关闭");

    enable();
    EXPECT_FALSE(bridge->errorMessage()) << "an accepted enable clears the text";
    EXPECT_TRUE(bridge->logFault()) << "only connect clears the fault";
    connect();
    // Switching on clears the text and connecting clears the flag. The two are reset at different
    // moments, so the flag can be up while no text is shown.
    EXPECT_FALSE(bridge->logFault());
}

// ---- Ending a link ----

TEST_F(NativeComputerBridgeTest, EndingALinkWithNothingToRecord) {
    enable();
    connect();
    // Uses up the link, so that the second call below has neither a socket nor a request to
    // record.
    bridge->disconnect();  // records the link's end
    auto written = records().size();
    auto generation = bridge->generation();
    // A queued request has not been started, so it is dropped without a record, unlike one in
    // flight.
    Access::pending(*bridge).push_back({{"id", "queued"}});
    auto resets = engine->callNames().size();

    bridge->disconnect();

    EXPECT_EQ(records().size(), written) << "no socket and no request in flight: no record";
    EXPECT_EQ(bridge->generation(), generation + 1);
    EXPECT_TRUE(bridge->pending().empty());
    // Compares the count of all engine calls, so the reset must be the only one the second call
    // makes.
    EXPECT_EQ(engine->callNames().size(), resets + 1);
    EXPECT_EQ(engine->callNames().back(), "resetObservation");
    EXPECT_TRUE(bridge->isEnabled()) << "control stays on";
    EXPECT_EQ(panels.back()->labels.back(), "电脑控制已开启 · 连接已断开");
}

TEST_F(NativeComputerBridgeTest, EndingALinkRecordsTheRequestInFlightAndForgetsTheLinksState) {
    enable();
    connect();
    acknowledgeLink();
    // Has the shape the box sends. The record's fields are read back from it: "click" comes from
    // args.action.type and the application from args.appId.
    Json request{{"id", "r-7"},
                 {"operation", "execute"},
                 {"taskId", "task-1"},
                 {"sessionId", "session-1"},
                 {"args", {{"appId", kEditor}, {"action", {{"type", "click"}}}}}};
    // The state of a running action is planted field by field, so every part can be seen to be
    // cleared without an engine at work.
    Access::currentRequest(*bridge) = request;
    Access::currentTask(*bridge) = "task-1";
    Access::currentAppId(*bridge) = kEditor;
    Access::hasComputerAction(*bridge) = true;
    Access::interactionWindow(*bridge) = ComputerTakeoverPolicy::WindowIdentity{7, 70};
    Access::snapshotTask(*bridge) = "task-1";
    Access::sentLogs(*bridge).insert("sent-id");
    auto events = stateEvents().size();

    bridge->disconnect();

    // The step may or may not have taken effect when the link broke, so it is recorded as unknown
    // and not as failed, and its text forbids repeating it automatically.
    auto unknown = recordsWithStatus("unknown");
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].requestId, "r-7");
    EXPECT_EQ(unknown[0].taskId, "task-1");
    EXPECT_EQ(unknown[0].sessionId, "session-1");
    EXPECT_EQ(unknown[0].actionType, "click");
    EXPECT_EQ(unknown[0].appId, kEditor);
    EXPECT_EQ(unknown[0].message, "连接中断，当前步骤结果待核验，不得自动重放");
    EXPECT_EQ(recordsWithStatus("disconnected").size(), 1u);
    EXPECT_FALSE(Access::currentRequest(*bridge));
    EXPECT_FALSE(Access::currentTask(*bridge));
    EXPECT_FALSE(Access::hasComputerAction(*bridge));
    EXPECT_FALSE(Access::interactionWindow(*bridge));
    EXPECT_FALSE(Access::snapshotTask(*bridge));
    EXPECT_TRUE(bridge->sentLogs().empty());
    EXPECT_FALSE(bridge->browserRuntime().profileDirectory());
    // The caller decides whether to tell the page; switching off, for example, sends its own
    // event.
    EXPECT_EQ(stateEvents().size(), events) << "ending a link tells the page nothing by itself";
}

// ---- Records ----

TEST_F(NativeComputerBridgeTest, RecordsTakeTheirFieldsFromTheRequest) {
    const std::string chrome = "com.google.Chrome";
    // The browser has to be in the engine's catalogue to be allowed below. The last execution
    // carries an extra key beside the path and the edit mode.
    engine = std::make_shared<ScriptedComputerEngine>(Json{
        {"apps", Json{{{"appId", kEditor}}, {{"appId", kCalculator}}, {{"appId", chrome}}}},
        {"observe", Json{{{"reply", Json::object()}}}},
        {"execute", Json{{{"lastExecution", {{"path", "ax"}, {"editMode", "replace"}, {"other", 1}}}}}},
    });
    makeBridge();
    // Before connecting there is no outbox to write to, so the call fails with a code instead of
    // losing the record silently.
    EXPECT_EQ(bridge->recordLog(nullptr, "disabled", "x").error().controlError()->code(), "NATIVE_LOG_UNAVAILABLE");
    enable({kEditor, chrome});
    connect();
    // The engine's last execution record, as an action leaves it.
    runOneAction();
    ASSERT_EQ(engine->lastExecution()["path"], "ax");

    // Builds an execute request that varies only in the application and the action, so the cases
    // differ in one thing at a time.
    auto execute = [](std::string app, Json action = {{"type", "click"}}) {
        return Json{{"id", "r1"}, {"taskId", "t1"}, {"sessionId", "s1"}, {"operation", "execute"},
                    {"args", {{"appId", app}, {"action", action}}}};
    };
    struct Case {
        const char* name;
        std::optional<Json> request;
        std::string status;
        std::optional<std::string> actionType;
        std::string expectedType;
        std::string expectedApp;
        // True when the engine's path and edit mode belong in the record. In this table that takes
        // a completed execute outside the browser; started, failed and observe cases leave them
        // out, although the engine still holds them.
        bool withPath;
    };
    const std::vector<Case> cases{
        {"a completed native action", execute(kEditor), "completed", std::nullopt, "click", kEditor, true},
        {"a started one", execute(kEditor), "started", std::nullopt, "click", kEditor, false},
        {"a completed browser action", execute(chrome), "completed", std::nullopt, "click", chrome, false},
        {"an application not allowed", execute(kCalculator), "completed", std::nullopt, "click", "", true},
        {"the operation when the action has no type", execute(kEditor, Json::object()), "failed", std::nullopt, "",
         kEditor, false},
        {"an unknown action type", execute(kEditor, {{"type", "tap"}}), "failed", std::nullopt, "", kEditor, false},
        {"a given type wins", execute(kEditor), "started", "read_controls", "read_controls", kEditor, false},
        {"a given unknown type does not fall back", execute(kEditor), "started", "bogus", "", kEditor, false},
        {"the action's application",
         Json{{"id", "r1"}, {"operation", "observe"}, {"args", {{"action", {{"appId", kEditor}}}}}}, "completed",
         std::nullopt, "observe", kEditor, false},
        {"no request", std::nullopt, "disconnected", std::nullopt, "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the outbox so that the single record read back is the one this case wrote.
        for (const auto& f : std::filesystem::directory_iterator(outboxFolder())) std::filesystem::remove(f.path());
        // A null request is valid and gives a record without request id, type or application, as
        // for the end of a link.
        ASSERT_TRUE(bridge->recordLog(c.request ? &*c.request : nullptr, c.status, "message", std::nullopt, c.actionType));
        auto written = records();
        ASSERT_EQ(written.size(), 1u);
        const auto& r = written[0];
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.actionType, c.expectedType);
        EXPECT_EQ(r.appId, c.expectedApp);
        EXPECT_EQ(r.requestId, c.request ? "r1" : "");
        EXPECT_EQ(r.accountId, "account-1");
        EXPECT_EQ(r.executionPath, c.withPath ? std::optional<std::string>("ax") : std::nullopt);
        EXPECT_EQ(r.editMode, c.withPath ? std::optional<std::string>("replace") : std::nullopt);
    }
}

TEST_F(NativeComputerBridgeTest, FlushSendsTheOldestHundredOncePerLink) {
    enable();
    connect();
    // Written before the link is acknowledged, so they wait in the outbox and the acknowledgement
    // triggers the first flush.
    for (int i = 0; i < 150; ++i) ASSERT_TRUE(bridge->recordLog(nullptr, "disconnected", "m" + std::to_string(i)));
    acknowledgeLink();
    auto logs = [&](ScriptedRelaySocket& box) {
        std::vector<Json> out;
        for (const auto& m : box.sentJson())
            if (m["kind"] == "log") out.push_back(m);
        return out;
    };
    auto sent = logs(sockets.last());
    ASSERT_EQ(sent.size(), 100u);
    EXPECT_EQ(bridge->sentLogs().size(), 100u);
    // Less or equal, because records written in quick succession may carry the same time.
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_LE(sent[i - 1]["at"], sent[i]["at"]);
    // The batch is the oldest hundred stored records, and those are already marked as sent on this
    // link. The other 50 are therefore not reached by flushing again.
    bridge->flushLogs();
    EXPECT_EQ(logs(sockets.last()).size(), 100u) << "a second flush sends nothing new";

    // The next link sends the same records again.
    command("connect", connectFields());
    acknowledgeLink();
    auto again = logs(sockets.last());
    ASSERT_EQ(again.size(), 100u);
    EXPECT_EQ(again[0]["id"], sent[0]["id"]);
}

TEST_F(NativeComputerBridgeTest, AnUnreadableOutboxSwitchesControlOffAtTheNextFlush) {
    enable();
    connect();
    acknowledgeLink();
    // Named like a record, so the flush tries to read it, but blanks alone are not a JSON object.
    dataDir.write("data/Fernhill/computer-control/text-outbox/" + makeUuid() + ".json", std::string(8193, ' '));
    bridge->flushLogs();
    EXPECT_FALSE(bridge->isEnabled());
    EXPECT_TRUE(bridge->logFault());
    EXPECT_EQ(bridge->errorMessage(), "本机文字记录无法读取，已停止电脑控制");
    EXPECT_EQ(stateEvents().back()["error"], "本机文字记录无法读取，已停止电脑控制");
}

TEST_F(NativeComputerBridgeTest, AnOutboxFoundUnreadableWhileSwitchingOffSwitchesOffOnce) {
    enable();
    connect();
    acknowledgeLink();
    auto generation = bridge->generation();
    auto events = stateEvents().size();
    // An opening brace alone is broken JSON, placed just before the switch-off so that it is found
    // in the middle of it.
    dataDir.write("data/Fernhill/computer-control/text-outbox/" + makeUuid() + ".json", "{");
    // The "disabled" record's own flush finds the unreadable file.
    bridge->disable("电脑控制已关闭");
    EXPECT_FALSE(bridge->isEnabled());
    // The unreadable file calls for a switch-off while one is already running. One step of the
    // generation, one event and one "disabled" record show that the inner call does not run it all
    // again.
    EXPECT_EQ(bridge->generation(), generation + 1);
    EXPECT_EQ(stateEvents().size(), events + 1);
    // The fault's text wins over the one passed by the caller, since it tells the user what needs
    // attention.
    EXPECT_EQ(bridge->errorMessage(), "本机文字记录无法读取，已停止电脑控制");
    EXPECT_EQ(recordsWithStatus("disabled").size(), 1u);
}

// ---- Permissions ----

TEST_F(NativeComputerBridgeTest, PermissionSettingsPanes) {
    struct Case {
        const char* kind;
        bool opens;
        // The pane that must have been asked for. Empty for an unknown kind, which has to be
        // refused before the system is asked at all.
        std::optional<ComputerPermissionKind> asked;
        std::optional<std::string> failure;
    };
    const std::string byHand = "无法打开系统设置。请手动前往“系统设置 → 隐私与安全 → ";
    const std::vector<Case> cases{
        {"accessibility", true, ComputerPermissionKind::Accessibility, std::nullopt},
        {"accessibility", false, ComputerPermissionKind::Accessibility, byHand + "辅助功能”为 Fernhill 授权，再返回重新检查。"},
        {"screenRecording", true, ComputerPermissionKind::ScreenRecording, std::nullopt},
        {"screenRecording", false, ComputerPermissionKind::ScreenRecording,
         byHand + "屏幕录制”为 Fernhill 授权，再返回重新检查。"},
        {"Accessibility", true, std::nullopt, "未知的电脑控制权限，请重新检查"},
        {"screenrecording", true, std::nullopt, "未知的电脑控制权限，请重新检查"},
        {"", true, std::nullopt, "未知的电脑控制权限，请重新检查"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + (c.opens ? " opens" : " fails"));
        // Both panes get the same result, so a mix-up between them shows in the recorded request
        // and not in the success or failure.
        permissions().setOpenSettingsResult(ComputerPermissionKind::Accessibility, c.opens);
        permissions().setOpenSettingsResult(ComputerPermissionKind::ScreenRecording, c.opens);
        auto asked = permissions().openedSettings().size();
        auto result = bridge->openPermissionSettings(c.kind);
        // A pane that fails to open still counts as asked for, so only the unknown kinds leave the
        // number unchanged.
        EXPECT_EQ(permissions().openedSettings().size(), asked + (c.asked ? 1 : 0));
        if (c.asked) {
            EXPECT_EQ(permissions().openedSettings().back(), *c.asked);
        }
        if (c.failure) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().description(), *c.failure);
            // Both failures share this code, the unknown kind and the pane that would not open;
            // only the description tells them apart.
            EXPECT_EQ(result.error().code(), "EXECUTION_FAILED");
        } else {
            EXPECT_TRUE(result);
        }
    }
}

TEST_F(NativeComputerBridgeTest, PermissionWizardIsMadeOnceAndReachesTheBridgeWeakly) {
    bridge->showPermissionWizard();
    // The second call reuses the first wizard, so one window is refreshed and presented twice
    // instead of two being open.
    bridge->showPermissionWizard();
    ASSERT_EQ(wizards.size(), 1u);
    auto wizard = wizards[0];
    EXPECT_EQ(wizard->refreshes, 2);
    EXPECT_EQ(wizard->presents, 2);

    auto& callbacks = wizard->callbacks;
    permissions().setScreenCaptureGranted(false);
    EXPECT_EQ(callbacks.check(), (std::map<std::string, bool>{{"accessibility", true}, {"screenRecording", false}}));
    auto events = stateEvents().size();
    // Each of the three callbacks sends the page one state event, which makes the 3 expected
    // below.
    callbacks.requestAccessibility();
    callbacks.requestScreenRecording();
    callbacks.refreshed();
    EXPECT_EQ(permissions().accessibilityRequests(), 1);
    EXPECT_EQ(permissions().screenCaptureRequests(), 1);
    EXPECT_EQ(stateEvents().size(), events + 3);
    EXPECT_TRUE(callbacks.openSettings("accessibility"));
    EXPECT_EQ(callbacks.openSettings("kind").error().description(), "未知的电脑控制权限，请重新检查");

    // A copy keeps the callbacks callable after the bridge they were made by has gone, as happens
    // when a window stays open longer.
    auto kept = callbacks;
    makeBridge();  // the first bridge goes
    // With no bridge to ask, the check gives an empty map and not permissions marked as false.
    EXPECT_TRUE(kept.check().empty());
    auto gone = kept.openSettings("accessibility");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().description(), "授权窗口已关闭，请重新打开电脑控制设置");
    // These two return nothing, so passing means that they do not touch the destroyed bridge.
    kept.refreshed();
    kept.requestAccessibility();
}

// ---- The bridge going away ----

TEST_F(NativeComputerBridgeTest, AGoneBridgeLeavesNoMonitorTimerOrObserverBehind) {
    enable();
    connect();
    // Keeps the socket alive beyond the bridge, so its close code can still be read.
    auto socket = sockets.share(0);
    ASSERT_EQ(platform->mouseMonitor->installed(), 1u);
    std::weak_ptr<NativeComputerBridge> weak = bridge;
    view.reset();  // the web view held it as its handler
    bridge.reset();
    // Fatal, because a timer, monitor or observer holding the bridge strongly would keep its
    // destructor from running, and the checks below would then say nothing.
    ASSERT_TRUE(weak.expired());
    EXPECT_EQ(platform->mouseMonitor->installed(), 0u);
    EXPECT_EQ(socket->closeCode(), 1001);
    EXPECT_EQ(loop.pendingTimers(), 0u);
    EXPECT_EQ(platform->sleep->activeHolds(), 0u);
    // Fires the events the bridge was listening to and more than three heartbeat periods. A
    // callback left behind would reach a destroyed object here.
    platform->sleep->simulateWillSleep();
    platform->application->simulateWillTerminate();
    loop.advance(10);
}

// ---- On the page's web view ----

namespace {

// The bridge as the web view assembly makes it: the application's engine, read from the script
// that QUILLSTAR_ENGINE_SCRIPT names.
class ComputerControlOnThePageTest : public ComputerBridgeFixture {
protected:
    // The script's name is in the environment only while the view is being made, so the engine
    // must pick it up then. It is removed straight after to keep it from other tests in the
    // process.
    ComputerControlOnThePageTest() {
        auto script = dataDir.write("engine.json", json::compact(scriptWithApps({{{"appId", kEditor}}})));
        ::setenv("QUILLSTAR_ENGINE_SCRIPT", script.c_str(), 1);
        page = std::make_unique<WebView>(entry, [](std::string) {});
        page->makeView();
        // The newest view on the simulated platform is the one makeView just asked for.
        sim = platform->webViews->created().back();
        ::unsetenv("QUILLSTAR_ENGINE_SCRIPT");
    }
    // Members are destroyed in reverse order, which would let go of sim before page. Resetting
    // page first tears it down while the simulated view is still held.
    ~ComputerControlOnThePageTest() override { page.reset(); }

    // The operation doubles as the request id, so the answering script can be recognised by it.
    // The message is posted as coming from the main frame at the page's own address.
    void post(const std::string& operation, Json fields = Json::object()) {
        fields["id"] = operation;
        fields["operation"] = operation;
        sim->postMessage(NativeComputerBridge::kMessageName, {fields, true, entry, pageOrigin()});
    }
    // Events reach the page as scripts, so they are counted by the event name in the script's
    // text.
    std::size_t pageStateEvents() const {
        std::size_t n = 0;
        for (const auto& s : sim->scripts()) n += s.find("'fernhill-computer-state'") != std::string::npos;
        return n;
    }

    std::unique_ptr<WebView> page;
    std::shared_ptr<SimPlatformWebView> sim;
};

}  // namespace

TEST_F(ComputerControlOnThePageTest, TheAssemblyRegistersTheBridgeForThePagesMainFrame) {
    auto computer = page->computerBridge();
    ASSERT_TRUE(computer);
    ASSERT_TRUE(sim->hasHandler(NativeComputerBridge::kMessageName));
    post("status");
    ASSERT_EQ(sim->scripts().size(), 1u);
    // rfind with position 0 can match only at the start, so this checks a prefix and leaves the
    // rest of the answer open.
    EXPECT_EQ(sim->scripts()[0].rfind("window.__nativeComputerResult?.(\"status\",{\"ok\":true", 0), 0u);
    // The same request with only the main-frame flag turned off, so the missing answer comes from
    // the frame alone.
    sim->postMessage(NativeComputerBridge::kMessageName,
                     {Json{{"id", "x"}, {"operation", "status"}}, false, entry, pageOrigin()});
    EXPECT_EQ(sim->scripts().size(), 1u) << "a subframe is not heard";
    post("enable", {{"allowedApps", {kEditor}}});
    EXPECT_TRUE(computer->isEnabled()) << "the engine read its catalogue from the script";
}

TEST_F(ComputerControlOnThePageTest, ACommittedLoadALostProcessOrTheTearDownStopControl) {
    // Owning the bridge here lets its state be read after the page has let go of it.
    auto computer = page->computerBridge();
    struct Case {
        const char* name;
        std::function<void()> happen;
    };
    const std::vector<Case> cases{
        {"a committed load", [&] { sim->commitNavigation(entry); }},
        {"a lost content process", [&] { sim->terminateContentProcess(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Switched on again for each case, since the case before ended with control off.
        post("enable", {{"allowedApps", {kEditor}}});
        ASSERT_TRUE(computer->isEnabled());
        c.happen();
        EXPECT_FALSE(computer->isEnabled());
        EXPECT_EQ(computer->errorMessage(), "页面已重新加载，电脑控制已停止");

        // Off and without a socket, the bridge is left alone.
        auto events = pageStateEvents();
        // Repeated with control already off. An unconditional switch-off would send another event,
        // as it does when disable is called directly.
        c.happen();
        EXPECT_EQ(pageStateEvents(), events);
    }

    post("enable", {{"allowedApps", {kEditor}}});
    auto events = pageStateEvents();
    page->dismantle();
    EXPECT_FALSE(computer->isEnabled());
    EXPECT_EQ(computer->errorMessage(), "页面已重新加载，电脑控制已停止");
    // The count can grow only if the event was sent while the view still took scripts, so
    // dismantling has to stop control before it removes the view.
    EXPECT_EQ(pageStateEvents(), events + 1) << "the page heard it before its view went";
    EXPECT_FALSE(page->computerBridge());
}
