// The observe entry on a scripted application: the one reading budget after the first
// preparation, which failed reads are tried again (on the same window or a newly prepared one),
// and the fallback to a screenshot-only reply or to the reported read diagnostics.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Observation/Support/PreparationFixture.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

using E = AXError;

// The application these tests use for the longer children read: after a failed bulk answer its
// children are read by count, then pages, then relations. Its desktop v2 switch is turned off in
// the fixture's constructor.
const std::string kQQMusic = "com.tencent.QQMusicMac";
// The two window frames differ in origin and size, so a window placed at kOtherFrame cannot pass
// for one at kFrame. The button spans x 150 to 250 and y 150 to 180, which lies inside kFrame (x
// 100 to 900, y 100 to 700).
constexpr DesktopRect kFrame{100, 100, 800, 600};
constexpr DesktopRect kOtherFrame{300, 200, 700, 500};
constexpr DesktopRect kButtonFrame{150, 150, 100, 30};

// Compared character for character with the engine's message, so a change of wording there has to
// be made here too.
const std::string kDenied = "该应用不在可操作范围";
const std::string kScreenshotOnlyNote =
    "截图可读，但完整角色与安全子角色树未通过读取；本轮仅提供画面描述，不提供可执行控件引用。";

// Runs the observer on the scripted desktop and records stages, read starts and diagnostics with
// loop time. The records pile up over several runs in one test, because observe() resets none of
// them but startedAt; a test that loops over cases clears what it checks.
class Observe : public PreparationTest {
protected:
    Observe() { defaults->set("FernhillDesktopV2Enabled." + kQQMusic, false); }

    // `appId` running with one window (known to the window server as 7) holding one button.
    void scene(const std::string& appId = kAppId) {
        // Both sides describe the same window: the accessibility element and the window server's
        // row 7 carry the same frame. Each call makes new elements and overwrites `win` and
        // `button`, so failures have to be scripted after this call.
        application = runApp(appId);
        win = windowWithButton(kFrame, button);
        setWindows(application, {win});
        desktop->setWindows({row(7, kFrame)});
    }
    // Returns the window and hands the button back through `inside`. The button has a role,
    // subrole, title, frame and child list of its own, so a test can later make a single one of
    // these reads fail and know that the failure comes from its own script.
    AXElement windowWithButton(DesktopRect frame, AXElement& inside) {
        const AXElement w = window({frame});
        desktop->setAttribute(w, "AXTitle", "Document");
        inside = desktop->makeElement(kPid);
        desktop->setAttribute(inside, "AXRole", "AXButton");
        desktop->setAttribute(inside, "AXSubrole", "");
        desktop->setAttribute(inside, "AXTitle", "Save");
        place(inside, kButtonFrame);
        desktop->setChildren(w, {inside});
        // The empty list makes the button a readable leaf. Tests that want the subtree in doubt
        // replace this answer with an error.
        desktop->setChildren(inside, {});
        return w;
    }
    // Another window of the application takes the place of the first: only a new preparation
    // finds it.
    void replaceWindow() {
        AXElement otherButton;
        replacement = windowWithButton(kOtherFrame, otherButton);
        setWindows(application, {replacement});
        // Row 7 stays listed although the application no longer offers that window. A read that
        // goes on with the first window can therefore still capture and verify it, which the cases
        // that expect window "7" after the swap depend on.
        desktop->setWindows({row(7, kFrame), row(8, kOtherFrame)});
    }

    // The next bulk read of the element answers `children` for "AXChildren" and its standing
    // values for the rest.
    void queueBulkChildren(const AXElement& element, AXValue children) {
        // The standing answer, taken before anything is queued: a bulk read takes queued answers first.
        if (!(standingOf == element)) {
            // Done once per element and then kept in `standing`. Without that, the second of three
            // failures queued in a row would use up the first one here and take its failing entry
            // for the normal answer. A new scene has a new window element, so the answer is then
            // read afresh.
            AXOutcome bulk = desktop->copyMultipleValues(element, ComputerAutomation::bulkAttributes());
            const auto* list = bulk.value.get<AXValue::List>();
            // A failed ASSERT leaves only this helper, not the calling test; the test then goes on
            // without the queued answer.
            ASSERT_TRUE(list);
            standingOf = element;
            standing = *list;
        }
        AXValue::List entries = standing;
        // Index 4 is the place of "AXChildren" in bulkAttributes(). If that list is reordered,
        // this line overwrites another attribute and the scripted failure misses its target.
        entries[4] = std::move(children);
        // The bulk call as a whole succeeds and only its children entry is replaced, so an error
        // code passed in arrives as a value inside the list and not as the outcome of the call.
        desktop->queueBulk(element, {E::success, AXValue(std::move(entries))});
    }
    // One read of the window's children failing with `code`: the bulk answer, and the one retry
    // of a budgeted read where the code earns one.
    void failChildren(const AXElement& element, E code) {
        queueBulkChildren(element, AXValue(code));
        // Only these two codes earn a second try, so only they get a second queued answer. For a
        // code such as invalidUIElement the extra answer would stay in the queue and spoil some
        // later read of the children.
        if (code == E::failure || code == E::cannotComplete) desktop->queueOutcome(element, "AXChildren", {code, {}});
    }
    // For the application that reads failed children by count, pages and relations: the count
    // answers 1, both tries of the one page fail, the relations have nothing: "children_relations".
    void failRelations(const AXElement& element) {
        // The answers are queued in the order they are read: bulk, single retry, count, page, page
        // again, count again. The closing count repeats the 1 of the first, since a different
        // number would turn the case into a changed tree, as changeCount() does with 1 and then 2.
        failChildren(element, E::failure);
        desktop->queueCount(element, "AXChildren", {E::success, 1});
        desktop->queuePage(element, "AXChildren", {E::failure, {}});
        desktop->queuePage(element, "AXChildren", {E::failure, {}});
        desktop->queueCount(element, "AXChildren", {E::success, 1});
    }
    // The same application's count fails on both tries: "children_count".
    void failCount(const AXElement& element) {
        failChildren(element, E::failure);
        // Two failures are needed because the count is tried twice; with one, the second try would
        // get the desktop's ordinary answer and the read would go on. The 0 only fills the value
        // beside the error.
        desktop->queueCount(element, "AXChildren", {E::failure, 0});
        desktop->queueCount(element, "AXChildren", {E::failure, 0});
    }
    // The count moves while the pages are read: "OBSERVATION_CHANGED".
    void changeCount(const AXElement& element) {
        failChildren(element, E::failure);
        // The first count says 1 and the check after the pages says 2. The mismatch is the whole
        // failure here; no call in this part of the script returns an error.
        desktop->queueCount(element, "AXChildren", {E::success, 1});
        desktop->queueCount(element, "AXChildren", {E::success, 2});
    }

    // Runs one observation to its end on the simulated loop. Each "read_controls" stage counts as
    // the start of a read, which gives tests a place to act exactly then: a hook in `onRead` may
    // spend time, change the desktop or throw, and a thrown error passes through the reporter into
    // the engine.
    Outcome<Json> observe(const std::string& appId = kAppId, bool isRequest = true, bool withDiagnostics = true,
                          bool windowContext = false) {
        ComputerAutomation::DiagnosticReporter diagnosticReporter;
        // Without diagnostics the reporter stays an empty function, which is how a caller that
        // wants none looks to the engine.
        if (withDiagnostics)
            diagnosticReporter = [this](const ComputerReadDiagnostic& d) {
                reported.push_back(d);
                reportedAt.push_back(loop.uptime());
            };
        startedAt = loop.uptime();
        return run(observer.observe(appId, isRequest, windowContext, isBound(),
                                    [this](const std::string& stage) {
                                        stages.push_back(stage);
                                        if (stage != "read_controls") return;
                                        ++reads;
                                        // Stamped before the hook runs, so time the hook spends
                                        // with loop.block() counts as part of this read and not as
                                        // a delay before it.
                                        readStarts.push_back(loop.uptime());
                                        // Hooks are found by attempt number. A test that runs
                                        // several observations has to set `reads` back to 0 first,
                                        // or the hook for attempt 1 is not found again.
                                        if (auto hook = onRead.find(reads); hook != onRead.end()) hook->second();
                                    },
                                    std::move(diagnosticReporter)));
    }

    // Calls the secure-field and diagnostic scans make: role reads of their own (the tree scan
    // takes the role from its bulk read).
    std::size_t scanCallsAfter(double at) const {
        // Counts from the desktop's call log, with `at` itself included. Zero means that neither
        // the secure-field scan nor the diagnostic scan began after that moment.
        std::size_t n = 0;
        for (const auto& call : desktop->calls())
            if (call.at >= at && call.method == "copyValue" && call.attribute == "AXRole") ++n;
        return n;
    }
    AXElement application, win, button, replacement;
    // The element whose ordinary bulk answer is held in `standing`; queueBulkChildren() reads
    // again when it is asked about another one.
    AXElement standingOf;
    AXValue::List standing;
    std::vector<std::string> stages;
    std::vector<ComputerReadDiagnostic> reported;
    std::vector<double> reportedAt;
    std::vector<double> readStarts;
    std::map<int, std::function<void()>> onRead;  // by read attempt, from 1, at its "read_controls"
    int reads = 0;
    double startedAt = 0;
    // One engine serves all runs of a test, so a snapshot or a kept process from one case is still
    // there when the next begins, unless the engine clears it.
    ComputerAutomation observer{preparationServices()};
};

// An error is recorded as a test failure and an empty object is returned, so the caller goes on
// without dereferencing a value that does not exist.
Json replyOf(const Outcome<Json>& outcome) {
    EXPECT_FALSE(outcome.error) << ::testing::PrintToString(failureOf(outcome.error));
    return outcome.error ? Json::object() : *outcome.value;
}

// ---- Success and the starting state ----------------------------------------------------------

TEST_F(Observe, PreparesAndReadsTheWindowWithTheStageReporterHandedOn) {
    scene();
    const Json reply = replyOf(observe());
    EXPECT_EQ(reply["appId"], kAppId);
    // The window server's number 7, given as text.
    EXPECT_EQ(reply["windowId"], "7");
    ASSERT_TRUE(reply["elements"].is_array());
    EXPECT_FALSE(reply["elements"].empty());
    // The controls are looked at on both sides of the capture, so a window that changes in between
    // can be noticed before the reply is given.
    EXPECT_EQ(stages, (std::vector<std::string>{"read_controls", "capture_window", "verify_controls"}));
    const auto& snapshot = Access::snapshot(observer);
    ASSERT_TRUE(snapshot);
    // The reply's snapshot id has to be the id the engine stored, or the reply would name a
    // snapshot the engine does not hold.
    EXPECT_EQ(snapshot->id, reply["snapshot"]);
    EXPECT_EQ(snapshot->window, win);
}

// Puts a value other than the starting one into each piece of engine state checked below, then
// observes an application that is refused. That the state is empty afterwards shows that clearing
// comes before the refusal.
TEST_F(Observe, ADeniedApplicationFailsAfterTheEngineWasClearedAndBeforeAnyLook) {
    scene();
    for (const std::string& appId : {std::string("cn.ostrovan.app"), std::string("com.apple.Terminal")}) {
        SCOPED_TRACE(appId);
        Access::captureEvidence(observer) = Json{{"provider", "screencapturekit"}};
        Access::indexedChildReads(observer) = 3;
        Access::alternateChildReads(observer) = 2;
        Access::snapshot(observer) = ComputerAutomation::Snapshot{.id = "earlier"};
        Access::visualFrame(observer) = ComputerAutomation::VisualFrame{"earlier", Bitmap(2, 2, false)};
        Access::verificationProcess(observer) = kPid;
        // The scene was built through the same desktop, so the log is emptied to make the later
        // check cover the observation alone.
        desktop->clearCalls();

        auto outcome = observe(appId);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(failureOf(outcome.error), failure("APP_DENIED", kDenied));
        EXPECT_EQ(Access::captureEvidence(observer), Json::object());
        EXPECT_EQ(Access::indexedChildReads(observer), 0);
        EXPECT_EQ(Access::alternateChildReads(observer), 0);
        EXPECT_FALSE(Access::snapshot(observer));
        EXPECT_FALSE(Access::visualFrame(observer));
        EXPECT_FALSE(Access::verificationProcess(observer));
        // The refusal rests on the application's id: not one accessibility call is made, although
        // the scene has a readable window.
        EXPECT_TRUE(desktop->calls().empty());
        EXPECT_TRUE(stages.empty());
    }
}

// The same leftover process leads to two results. An observe request forgets it and succeeds,
// while the observation after an action compares it with the running process and fails if they
// differ.
TEST_F(Observe, OnlyTheObservationAfterAnActionKeepsTheVerifiedProcess) {
    scene();
    const Failure processChanged = failure("WINDOW_CHANGED", "动作后的目标应用进程已变化，结果需要重新核验");
    struct Case {
        const char* name;
        bool isRequest;
        std::int32_t kept;
        std::optional<Failure> expected;
    };
    // kPid + 1 stands for a process other than the one scene() starts. The expectation nullopt
    // matches an observation without an error.
    const std::vector<Case> cases{
        {"an observe request with another process left over", true, kPid + 1, std::nullopt},
        {"after an action, the same process", false, kPid, std::nullopt},
        {"after an action, another process", false, kPid + 1, processChanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for every case, because the run before may have cleared or replaced the kept
        // process.
        Access::verificationProcess(observer) = c.kept;
        auto outcome = observe(kAppId, c.isRequest);
        EXPECT_EQ(failureOf(outcome.error), c.expected);
    }
}

// ---- The reading budget -----------------------------------------------------------------------

TEST_F(Observe, TheSixtySecondsStartWhenTheFirstPreparationEnds) {
    // The application is launched and shows its window 14 s later.
    applications->setInstalled(kAppId, kLocation);
    struct Case {
        double readTakes;
        bool succeeds;
    };
    // The two reads lie half a second on either side of 60 s. The 14 s launch tells where the
    // budget starts: counted from the call, the first case would need 14 + 59.5 = 73.5 s and fail
    // as well.
    for (const Case& c : std::vector<Case>{{59.5, true}, {60.5, false}}) {
        SCOPED_TRACE(c.readTakes);
        // The application ran at the end of the previous case; taking it away makes this case go
        // through the 14 s launch again.
        applications->setRunning(kAppId, {});
        reads = 0;
        onRead = {{1, [this, c] { loop.block(c.readTakes); }}};
        // The scene comes into being only when the open completes, so there is no window to
        // prepare before that.
        applications->queueOpen({.delay = 14, .effect = [this] { scene(); }});
        auto outcome = observe();
        ASSERT_FALSE(readStarts.empty());
        // Makes sure the launch delay really came before the read, without which the 59.5 s case
        // would prove nothing about the start of the budget.
        EXPECT_GT(readStarts.back() - startedAt, 14);
        if (c.succeeds) {
            EXPECT_FALSE(outcome.error) << ::testing::PrintToString(failureOf(outcome.error));
        } else {
            EXPECT_EQ(failureOf(outcome.error), budgetSpent());
        }
    }
}

// ---- Which failures are read again, and on which window ----------------------------------------

TEST_F(Observe, ChildrenFailuresArePreparedAgainOnlyWithMoreThanFifteenSecondsLeft) {
    // The first read always fails and the second succeeds; what differs is the window it is made
    // on. The swap done during the first read makes this visible, since a new preparation finds
    // only window 8 while a plain repeat stays on window 7.
    struct Case {
        const char* name;
        std::string appId;
        std::function<void()> fail;
        double readTakes;  // of the first read, before it fails
        bool newWindow;    // the second read is on a newly prepared window
    };
    // The functions capture `this` and look up `win` when called, because scene() makes the window
    // only later, inside the loop. Of the 60 s, a 40 s read leaves 20 s and a new preparation is
    // made; 45.5 s leaves 14.5 s, under the limit of 15. Count and invalid element failures stay
    // on the old window even with 59 s left.
    const std::vector<Case> cases{
        {"relations with 20 s left", kQQMusic, [this] { failRelations(win); }, 40, true},
        {"relations with 10 s left", kQQMusic, [this] { failRelations(win); }, 50, false},
        {"children with 59 s left", kAppId, [this] { failChildren(win, E::failure); }, 1, true},
        {"children with 14 s left", kAppId, [this] { failChildren(win, E::failure); }, 45.5, false},
        {"count with 59 s left", kQQMusic, [this] { failCount(win); }, 1, false},
        {"invalid element with 59 s left", kAppId, [this] { failChildren(win, E::invalidUIElement); }, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loop.advance(100);
        scene(c.appId);
        c.fail();
        reads = 0;
        stages.clear();
        onRead = {{1, [this, &c] {
                       // The time is spent at the start of the read, before its scripted failure
                       // comes up, so the failure is judged with the shorter remaining budget.
                       loop.block(c.readTakes);
                       replaceWindow();
                   }}};
        const Json reply = replyOf(observe(c.appId));
        EXPECT_EQ(reads, 2);
        const auto& snapshot = Access::snapshot(observer);
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->window, c.newWindow ? replacement : win);
        EXPECT_EQ(reply["windowId"], c.newWindow ? "8" : "7");
        // A failure that a later read makes good is not reported as a diagnostic.
        EXPECT_TRUE(reported.empty());
    }
}

// These failures come after a successful read, at the capture. They must neither start another
// read nor fall back to the screenshot-only reply, because the window itself is in question and
// not its tree.
TEST_F(Observe, ChangedWindowsAndFailedCapturesEndTheObservationAtOnce) {
    struct Case {
        const char* name;
        std::function<void()> atCapture;
        Failure expected;
    };
    const std::vector<Case> cases{
        {"window moved", [this] { place(win, kOtherFrame); }, failure("WINDOW_CHANGED", "目标窗口已变化，请重新读取")},
        {"window list refused",
         [this] {
             // The queued answer is used by the next listing of shareable windows. Its code 8 has
             // to reappear as the status of the failure, together with the stage
             // "screenshot_window_list".
             desktop->queueScreenAnswer(SimDesktop::ScreenRead::shareableWindows,
                                          SimDesktop::ScreenScript::failure({8, "BadMatch"}));
         },
         failure("SCREEN_CAPTURE_FAILED", "无法读取目标应用的截图窗口", "screenshot_window_list", 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loop.advance(100);
        scene();
        stages.clear();
        reads = 0;
        double failedAt = 0;
        // Calls the engine directly instead of observe(), whose hooks run only at "read_controls";
        // here the change has to happen at "capture_window".
        auto outcome = run(observer.observe(
            kAppId, true, false, isBound(),
            [&](const std::string& stage) {
                stages.push_back(stage);
                if (stage == "read_controls") ++reads;
                if (stage == "capture_window") {
                    c.atCapture();
                    failedAt = loop.uptime();
                }
            },
            [this](const ComputerReadDiagnostic& d) { reported.push_back(d); }));
        EXPECT_EQ(failureOf(outcome.error), c.expected);
        EXPECT_EQ(reads, 1);
        // Counted from the moment of the change, so role reads made earlier do not matter.
        EXPECT_EQ(scanCallsAfter(failedAt), 0u);
        EXPECT_TRUE(reported.empty());
    }
}

TEST_F(Observe, AChangingTreeIsReadThreeTimesAndTheThirdChangeIsThrown) {
    scene(kQQMusic);
    // Exactly three changes are queued. A fourth read would find the ordinary answers and succeed,
    // so the error at the end also proves that no fourth read is made.
    for (int i = 0; i < 3; ++i) changeCount(win);
    auto outcome = observe(kQQMusic);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(failureOf(outcome.error)->code, "OBSERVATION_CHANGED");
    ASSERT_EQ(readStarts.size(), 3u);
    // Each failed read takes its own 200 ms pause before its second try; 200 ms more pass before
    // the next read.
    EXPECT_NEAR(readStarts[1] - readStarts[0], 0.4, 1e-9);
    EXPECT_NEAR(readStarts[2] - readStarts[1], 0.4, 1e-9);
    // A changing tree is readable in principle, so its last failure is thrown without the scan
    // that could lead to a screenshot-only reply.
    EXPECT_EQ(scanCallsAfter(readStarts[0]), 0u);
}

TEST_F(Observe, AStopWhileARetryWaitsEndsWithoutAnythingReported) {
    scene(kQQMusic);
    for (int i = 0; i < 3; ++i) changeCount(win);
    // The read fails 200 ms after it starts (its own retry pause); the stop lands in the wait
    // that follows.
    onRead = {{1, [this] { loop.schedule(0.3, [this] { cancel->cancel(); }); }}};
    // Timeline from the start of the read: it fails at 0.2 s, the wait for the next one lasts
    // until 0.4 s, and the stop arrives at 0.3 s. The engine answers a stop with the same failure
    // as a lost binding.
    auto outcome = observe(kQQMusic);
    EXPECT_EQ(failureOf(outcome.error), notBound());
    EXPECT_EQ(reads, 1);
    EXPECT_TRUE(reported.empty());
    EXPECT_FALSE(Access::snapshot(observer));
}

// ---- When the tree stays unreadable -------------------------------------------------------------

TEST_F(Observe, FailuresThatAreNotRetriedGoStraightToTheSecureFieldScan) {
    // None of these failures earns a second read, and the button below the window reads normally,
    // so the scan finds nothing in doubt and a picture alone is given. The diagnostic keeps what
    // is known of the cause: a code if there was one, 0 for a wrong kind of value, null if no
    // status came with the error.
    struct Case {
        const char* name;
        std::function<void()> fail;
        Json diagnostic;
    };
    const std::vector<Case> cases{
        {"children that are not a list", [this] { queueBulkChildren(win, AXValue(std::string("x"))); },
         {{"stage", "children"}, {"status", 0}}},
        {"children refused for another reason", [this] { failChildren(win, E::illegalArgument); },
         {{"stage", "children"}, {"status", -25201}}},
        // Errors the chain passes on as they come (here from the stage reporter).
        {"a children failure without a status",
         [this] {
             onRead = {{1, [] {
                            throw ComputerControlError("无法完整检查目标窗口属性，请重试", "ACCESSIBILITY_READ_FAILED",
                                                       ComputerControlError::Diagnostic{"children", std::nullopt});
                        }}};
         },
         {{"stage", "children"}, {"status", nullptr}}},
        {"a read failure without a diagnostic",
         [this] {
             onRead = {{1, [] {
                            throw ComputerControlError("无法完整检查目标窗口属性，请重试", "ACCESSIBILITY_READ_FAILED");
                        }}};
         },
         {{"stage", "children"}, {"status", nullptr}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loop.advance(100);
        scene();
        // Two of the cases install a hook in fail(), so old hooks have to go before that call;
        // otherwise the throwing hook of an earlier case would run again here.
        onRead.clear();
        c.fail();
        reads = 0;
        const Json reply = replyOf(observe());
        EXPECT_EQ(reads, 1);
        EXPECT_EQ(reply["elements"], Json::array());
        EXPECT_EQ(reply["limitations"], Json::array({kScreenshotOnlyNote}));
        EXPECT_EQ(reply["accessibility"], (Json{{"available", false}, {"diagnostic", c.diagnostic}}));
        ASSERT_TRUE(Access::snapshot(observer));
        // The reply still has a stored snapshot, marked as one without accessibility, though it
        // lists no elements.
        EXPECT_EQ(Access::snapshot(observer)->state, "AX_UNAVAILABLE");
        EXPECT_TRUE(reported.empty());
    }
}

TEST_F(Observe, TheScreenshotOnlyCaptureReportsNoStage) {
    // With desktop v2 on, WeChat's capture falls back to the window server when the capture
    // service fails, and says so to a stage reporter it is given.
    const std::string weChat = "com.tencent.xinWeChat";
    scene(weChat);
    failChildren(win, E::illegalArgument);
    // Makes the capture service fail once, so the picture has to come from the window server.
    desktop->queueScreenAnswer(SimDesktop::ScreenRead::captureWindow,
                               SimDesktop::ScreenScript::failure({8, "BadMatch"}));
    const Json reply = replyOf(observe(weChat));
    EXPECT_EQ(reply["accessibility"]["diagnostic"], (Json{{"stage", "children"}, {"status", -25201}}));
    EXPECT_EQ(Access::captureEvidence(observer)["provider"], "windowserver");
    // The capture's provider shows that the fallback did happen; that its stage is missing here
    // shows that the screenshot-only path hands no stage reporter on.
    EXPECT_EQ(stages, std::vector<std::string>{"read_controls"});
}

// The tree fails in the same way in all cases, three times in a row. Only the state of the button
// decides between a picture without controls and the original error.
TEST_F(Observe, AfterThreeFailedReadsTheSecureFieldScanDecides) {
    const Failure readFailure = readFailed("children", -25200);
    struct Case {
        const char* name;
        bool subtreeClear;
        bool withReporter;
    };
    for (const Case& c : std::vector<Case>{{"clear: a screenshot only", true, true},
                                           {"in doubt: diagnostics, then the error", false, true},
                                           {"in doubt without a reporter: the error", false, false}}) {
        SCOPED_TRACE(c.name);
        loop.advance(100);
        scene();
        for (int i = 0; i < 3; ++i) failChildren(win, E::failure);
        if (!c.subtreeClear) {
            // The button's own reads fail, which the scans see but the failing tree never reached.
            desktop->setAttributeOutcome(button, "AXSubrole", {E::failure, {}});
            // Unlike the queued answers on the window, these outcomes stay in place, so both the
            // secure-field scan and the diagnostic scan meet them.
            desktop->setAttributeOutcome(button, "AXChildren", {E::cannotComplete, {}});
        }
        reads = 0;
        stages.clear();
        reported.clear();
        reportedAt.clear();
        auto outcome = observe(kAppId, true, c.withReporter, true);
        EXPECT_EQ(reads, 3);
        EXPECT_EQ(stages.back(), "read_controls");  // the screenshot-only reply reports no stage
        if (c.subtreeClear) {
            const Json reply = replyOf(outcome);
            EXPECT_EQ(reply["accessibility"]["diagnostic"], (Json{{"stage", "children"}, {"status", -25200}}));
            // The window context was asked for in the call to observe(), and the screenshot-only
            // reply has to carry it as well.
            EXPECT_EQ(reply["windowContext"].size(), 6u);
            EXPECT_TRUE(reported.empty());
            continue;
        }
        ASSERT_TRUE(outcome.error);
        // Code, stage and status are compared one by one; the message is left out of the
        // comparison.
        const Failure thrown = failureOf(outcome.error).value();
        EXPECT_EQ(thrown.code, readFailure.code);
        EXPECT_EQ(thrown.stage, readFailure.stage);
        EXPECT_EQ(thrown.status, readFailure.status);
        EXPECT_FALSE(Access::snapshot(observer));
        if (!c.withReporter) continue;
        // The order counts: the subrole is reported before the children. Both entries name the
        // button's role, and the codes are those scripted above, -25200 for failure and -25204 for
        // cannotComplete.
        const std::vector<ComputerReadDiagnostic> expected{
            *ComputerReadDiagnostic::make("subrole", -25200, "AXButton"),
            *ComputerReadDiagnostic::make("children", -25204, "AXButton")};
        EXPECT_EQ(reported, expected);
    }
}

TEST_F(Observe, TheDiagnosticScanGetsThreeSeconds) {
    // Every call keeps the desktop 1.2 s once the read has begun, so the diagnostic scan has read
    // only the window when its three seconds are up, long before the budget's end, and never
    // reaches the button whose subrole fails.
    auto late = std::make_shared<LateDesktop>(desktop, loop);
    ComputerAutomation::Services s = preparationServices();
    // Only accessibility calls go through the slow wrapper. It wraps the fixture's own desktop, so
    // scene() and the scripted failures below still reach this engine.
    s.accessibility = late;
    ComputerAutomation slowObserver{s};
    scene();
    // A refusal that is not retried, so a single read leads straight to the scans.
    failChildren(win, E::illegalArgument);
    desktop->setAttributeOutcome(button, "AXSubrole", {E::failure, {}});
    auto outcome = run(slowObserver.observe(
        kAppId, true, false, isBound(),
        [&](const std::string& stage) {
            // The delay begins with the read, which keeps the preparation at its normal speed. At
            // 1.2 s a call, two calls end after 2.4 s and a third would end after 3.6 s, beyond
            // the three seconds.
            if (stage == "read_controls") late->late = 1.2;
        },
        [this](const ComputerReadDiagnostic& d) { reported.push_back(d); }));
    ASSERT_TRUE(outcome.error);
    // Running out of scan time does not replace the error: the failed children read is still what
    // the caller gets.
    EXPECT_EQ(failureOf(outcome.error)->stage, "children");
    EXPECT_TRUE(reported.empty());
}

// Two readings of the button fail, so there are two diagnostics to give. One call of the reporter
// therefore shows that the scan stopped there, and the failure is the reporter's own or the lost
// binding, not the children read.
TEST_F(Observe, ALostBindingOrAFailingReporterStopsTheDiagnostics) {
    struct Case {
        const char* name;
        bool reporterThrows;
        Failure expected;
        std::size_t reports;
    };
    const std::vector<Case> cases{
        {"the reporter fails", true, failure("INVALID_ACTION", "reporter"), 1},
        {"the binding is lost at the first report", false, notBound(), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loop.advance(100);
        scene();
        failChildren(win, E::illegalArgument);
        desktop->setAttributeOutcome(button, "AXSubrole", {E::failure, {}});
        desktop->setAttributeOutcome(button, "AXChildren", {E::cannotComplete, {}});
        // The binding case leaves `bound` false, so it is set for each case to keep them
        // independent of their order.
        bound = true;
        std::size_t calls = 0;
        auto outcome = run(observer.observe(kAppId, true, false, isBound(), {},
                                            [&](const ComputerReadDiagnostic&) {
                                                ++calls;
                                                if (c.reporterThrows)
                                                    throw ComputerControlError("reporter", "INVALID_ACTION");
                                                bound = false;
                                            }));
        EXPECT_EQ(failureOf(outcome.error), c.expected);
        EXPECT_EQ(calls, c.reports);
    }
}

}  // namespace
