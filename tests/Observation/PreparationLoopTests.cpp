// The preparation loop: how it acts on the probe's answers (opening, restoring, waiting, taking
// a window two looks agree on), its 15 s limit, and its open and restore steps.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Observation/Support/PreparationFixture.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

// The texts below are compared exactly with the engine's messages. Several share the code
// WINDOW_NOT_AVAILABLE, so the text is what tells a missing window, a minimized one, a failed
// restore and the general time-out apart.
const std::string kNoWindow = "目标应用没有可用窗口";
const std::string kMinimized = "目标应用窗口已最小化";
const std::string kNoStableWindow = "目标应用未能打开稳定窗口，请在电脑上检查应用后重试";
const std::string kNotInstalled = "找不到已允许的目标应用，请确认应用已安装";
const std::string kNotRestored = "目标窗口无法自动恢复，请在电脑上打开窗口";
const std::string kOpenFailed = "目标应用无法自动打开，请在电脑上检查应用";
const std::string kProcessChanged = "动作后的目标应用进程已变化，结果需要重新核验";
const std::string kNotRegular = "目标应用不支持常规窗口操作";
const std::string kWindowListUnreadable = "无法读取目标应用窗口，请检查辅助功能权限";
const std::string kWindowNotReady = "目标应用窗口尚未准备好";

const std::string kWeChat = "com.tencent.xinWeChat";

// The probe's reason to wait, and how the loop's failure with it reads.
ComputerControlError notReadyError() { return ComputerControlError(kWindowNotReady, "WINDOW_NOT_AVAILABLE"); }
// Has to carry the same text and code as notReadyError(), because tests put that error into a
// waiting answer and expect this failure at the end.
Failure notReady() { return failure("WINDOW_NOT_AVAILABLE", kWindowNotReady); }
Failure noStableWindow() { return failure("WINDOW_NOT_AVAILABLE", kNoStableWindow); }

// Drives ensureApplicationWindow() with either a scripted probe, which tests the loop alone, or
// the engine's own probe on the scripted desktop, which tests both together. Looks and stages are
// recorded with them.
class PreparationLoop : public PreparationTest {
protected:
    // Handed both to the engine's probe and to the loop, which have to hold the same object for
    // the result of an open to pass between them. A test that replaces it must do so before it
    // calls realProbe().
    std::shared_ptr<ComputerAutomation::OpenResult> opened = std::make_shared<ComputerAutomation::OpenResult>();
    std::vector<std::string> stages;
    // Also the look counter of the scripted probes: its length picks the next answer. A test that
    // prepares more than once clears it, or the new script would start in the middle.
    std::vector<double> lookTimes;
    std::vector<std::string> lookKinds;

    ComputerAutomation::StageReporter reporter() {
        return [this](const std::string& stage) { stages.push_back(stage); };
    }

    // A probe that answers `script(n)` at its n-th look (from 0).
    ComputerAutomation::Probe scripted(std::function<State(std::size_t)> script) {
        // Records the look first and then asks for answer number size - 1, so the first look gets
        // number 0. The deadline passed to the probe is ignored.
        return [this, script](double) -> Expected<State, ComputerControlError> {
            lookTimes.push_back(loop.uptime());
            return script(lookTimes.size() - 1);
        };
    }
    // The answers in order, the last one again and again.
    ComputerAutomation::Probe scripted(std::vector<State> answers) {
        // With the answers A and B the looks get A, B, B and so on. The list must not be empty,
        // since size() - 1 would wrap around and the index would lie outside it.
        return scripted([answers](std::size_t n) { return answers[std::min(n, answers.size() - 1)]; });
    }
    // The engine's own probe, with every answer's kind recorded.
    ComputerAutomation::Probe realProbe(bool isRequest = true, std::optional<std::int32_t> kept = std::nullopt,
                                        const std::string& appId = kAppId) {
        // Wraps the engine's probe without changing its answers. The time is noted before the look
        // and the kind after it, so both lists have one entry per look that returns.
        auto probe = automation.makeProbe({opened, appId, isRequest, kept});
        return [this, probe](double deadline) {
            lookTimes.push_back(loop.uptime());
            auto answer = probe(deadline);
            lookKinds.push_back(answer ? kindName(answer->kind) : "error");
            return answer;
        };
    }

    // Runs the loop to its end and gives back its window or its error. Without a reporter of its
    // own, a test gets the one that fills `stages`.
    Outcome<PreparedWindow> prepare(ComputerAutomation::Probe probe, bool isRequest = true,
                                    ComputerAutomation::StageReporter report = nullptr,
                                    const std::string& appId = kAppId) {
        if (!report) report = reporter();
        return run(automation.ensureApplicationWindow(appId, isRequest, isBound(), std::move(probe), std::move(report),
                                                      opened));
    }

    // An application with one shown window known to the window server as 7.
    AXElement oneWindow(DesktopRect frame = {100, 100, 800, 600}, const std::string& appId = kAppId) {
        // The window server's row has the same frame as the accessibility window, so the prepared
        // window can be given the number 7.
        const AXElement application = runApp(appId);
        const AXElement w = window({frame});
        setWindows(application, {w});
        desktop->setWindows({row(7, frame)});
        return w;
    }
    // Counts every attribute write in the desktop's log since the start of the test, whether it
    // succeeded or not; the loop's only writes here are those that restore a window.
    std::size_t restores() const { return desktop->callCount("setValue"); }
};

// Checks element, frame, window number and process. The ASSERT matters because the value may only
// be read when there is no error; it ends this helper, not the test.
void expectWindow(const Outcome<PreparedWindow>& outcome, const PreparedWindow& expected) {
    ASSERT_FALSE(outcome.error) << ::testing::PrintToString(failureOf(outcome.error));
    EXPECT_EQ(outcome.value->window, expected.window);
    EXPECT_EQ(outcome.value->frame, expected.frame);
    EXPECT_EQ(outcome.value->captureId, expected.captureId);
    EXPECT_EQ(outcome.value->app.pid, expected.app.pid);
}

// Looks 200 ms apart over 15 s: 75, or one more where the clock's rounding leaves room for it.
void expectFifteenSecondsOfLooks(std::size_t looks) {
    EXPECT_GE(looks, 75u);
    EXPECT_LE(looks, 76u);
}

// Stops before the comparison if a window was prepared, so that the message says what really
// happened.
void expectFailure(const Outcome<PreparedWindow>& outcome, const Failure& expected) {
    ASSERT_TRUE(outcome.error) << "prepared a window";
    EXPECT_EQ(failureOf(outcome.error), expected);
}

// ---- Taking a window --------------------------------------------------------------------------

TEST_F(PreparationLoop, TakesAWindowWhenTwoReadyLooksAgree) {
    const AXElement a = desktop->makeElement(kPid), b = desktop->makeElement(kPid);
    // One case below gives a minimized answer for this window, and the loop then writes to it. The
    // write has to succeed, or that case would end with the restore failure instead of going on.
    desktop->setWriteResult(a, "AXMinimized", AXError::success);
    const PreparedWindow windowA = prepared(a, {0, 0, 800, 600}, 7);
    const PreparedWindow windowB = prepared(b, {50, 0, 800, 600}, 8);
    PreparedWindow aMoved = windowA;
    aMoved.frame.x = 1;
    PreparedWindow aRenumbered = windowA;
    aRenumbered.captureId = 9;
    struct Case {
        const char* name;
        std::vector<State> answers;
        PreparedWindow taken;
        std::size_t looks;
    };
    // The third column is the window taken, the fourth the number of looks. A waiting answer
    // between two equal ready ones does not break the agreement (three looks), while a minimized
    // one does (four). A new frame or number makes the newer answer the one the next look has to
    // match.
    const std::vector<Case> cases{
        {"ready A, ready A", {State::ready(windowA)}, windowA, 2},
        {"ready A, waiting, ready A", {State::ready(windowA), State::waiting(notReadyError()), State::ready(windowA)},
         windowA, 3},
        {"ready A, ready B, ready B", {State::ready(windowA), State::ready(windowB), State::ready(windowB)}, windowB,
         3},
        {"a moved window starts again", {State::ready(windowA), State::ready(aMoved), State::ready(aMoved)}, aMoved,
         3},
        {"another window number starts again",
         {State::ready(windowA), State::ready(aRenumbered), State::ready(aRenumbered)}, aRenumbered, 3},
        {"a minimized answer in between starts again",
         {State::ready(windowA), State::minimized(windowA), State::ready(windowA), State::ready(windowA)}, windowA,
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lookTimes.clear();
        const double start = loop.uptime();
        auto outcome = prepare(scripted(c.answers));
        expectWindow(outcome, c.taken);
        EXPECT_EQ(lookTimes.size(), c.looks);
        // The loop pauses 200 ms between looks and not after the last, so four looks take 3 x 0.2
        // = 0.6 s.
        EXPECT_NEAR(loop.uptime() - start, 0.2 * static_cast<double>(c.looks - 1), 1e-9);
    }
}

TEST_F(PreparationLoop, OnTheShareableListPathTheFourthLookIsTheEarliestToTakeAWindow) {
    const AXElement w = oneWindow();
    auto outcome = prepare(realProbe());
    expectWindow(outcome, prepared(w, {100, 100, 800, 600}, 7));
    // Every ready look is preceded by a waiting one. The second and the fourth agree, and the
    // waiting look between them does not discard the first of the pair.
    EXPECT_EQ(lookKinds, (std::vector<std::string>{"waiting", "ready", "waiting", "ready"}));
    EXPECT_NEAR(lookTimes.back() - lookTimes.front(), 0.6, 1e-9);
    // A window that is already shown is taken without opening or restoring anything, so no stage
    // is reported.
    EXPECT_TRUE(stages.empty());
}

TEST_F(PreparationLoop, VisualFirstApplicationsWithTheSameWindowNumberAreTheSameWindow) {
    const AXElement a = desktop->makeElement(kPid), b = desktop->makeElement(kPid);
    for (const std::string& appId : {kWeChat, kAppId}) {
        SCOPED_TRACE(appId);
        lookTimes.clear();
        const PreparedWindow first = prepared(a, {0, 0, 800, 600}, 7, appId);
        // Differs from the first answer in its element alone; process, frame and window number are
        // equal.
        const PreparedWindow second = prepared(b, {0, 0, 800, 600}, 7, appId);
        // The second element at every later look: another application takes it from the third.
        auto outcome = prepare(scripted({State::ready(first), State::ready(second)}), true, nullptr, appId);
        // When two looks agree, the newer answer is returned. For WeChat this means that the
        // second element is taken although the first look saw the other one.
        expectWindow(outcome, second);
        // WeChat accepts the equal number at the second look. The other application starts again
        // with the new element there and needs a third look to confirm it.
        EXPECT_EQ(lookTimes.size(), appId == kWeChat ? 2u : 3u);
    }
}

// Checks the comparison by itself, without the loop. Process, frame and number have to be equal in
// every case that passes. A different element is accepted only for the visual-first applications,
// only with desktop v2 on, and only if both sides have a number.
TEST_F(PreparationLoop, SameWindowRules) {
    const AXElement a = desktop->makeElement(kPid), b = desktop->makeElement(kPid);
    const DesktopRect frame{0, 0, 800, 600};
    struct Case {
        const char* name;
        PreparedWindow earlier, newer;
        std::string appId;
        bool desktopV2;
        bool same;
    };
    const std::vector<Case> cases{
        {"the same window and number", prepared(a, frame, 7), prepared(a, frame, 7), kAppId, true, true},
        {"the same window without numbers", prepared(a, frame), prepared(a, frame), kAppId, true, true},
        {"a number on one side only", prepared(a, frame, 7), prepared(a, frame), kAppId, true, false},
        {"another process", prepared(a, frame, 7), prepared(a, frame, 7, kAppId, 43), kAppId, true, false},
        {"another frame", prepared(a, frame, 7), prepared(a, {0, 0, 800, 601}, 7), kAppId, true, false},
        {"another element", prepared(a, frame, 7), prepared(b, frame, 7), kAppId, true, false},
        {"another element of WeChat, same number", prepared(a, frame, 7), prepared(b, frame, 7), kWeChat, true, true},
        {"... with desktop v2 off", prepared(a, frame, 7), prepared(b, frame, 7), kWeChat, false, false},
        {"... with other numbers", prepared(a, frame, 7), prepared(b, frame, 8), kWeChat, true, false},
        {"... without numbers", prepared(a, frame), prepared(b, frame), kWeChat, true, false},
        {"... in another frame", prepared(a, frame, 7), prepared(b, {1, 0, 800, 600}, 7), kWeChat, true, false},
        {"another element of Lark, same number", prepared(a, frame, 7), prepared(b, frame, 7), "com.electron.lark",
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written for each case, because the WeChat cases switch it off and on again and would
        // otherwise depend on their order.
        defaults->set("FernhillDesktopV2Enabled." + c.appId, c.desktopV2);
        EXPECT_EQ(automation.isSameWindow(c.earlier, c.newer, c.appId), c.same);
    }
}

// ---- Opening ----------------------------------------------------------------------------------

TEST_F(PreparationLoop, LaunchesAnApplicationThatIsNotRunningWithoutActivatingIt) {
    applications->setInstalled(kAppId, kLocation);
    AXElement w;
    // The window comes into being when the open completes after 0.5 s. The lambda fills `w` by
    // reference, which holds because prepare() runs to its end inside this function.
    applications->queueOpen({.delay = 0.5, .effect = [&] { w = oneWindow(); }});
    auto outcome = prepare(realProbe());
    // Without this check an open that never ran would leave `w` empty, and the comparison below
    // would be made with an empty element.
    ASSERT_TRUE(w);
    expectWindow(outcome, prepared(w, {100, 100, 800, 600}, 7));
    EXPECT_EQ(stages, std::vector<std::string>{"launch_app"});
    ASSERT_EQ(applications->openCalls().size(), 1u);
    const DesktopOpenRequest& request = applications->openCalls()[0].request;
    EXPECT_EQ(request.location, kLocation);
    EXPECT_EQ(request.mode, DesktopOpenMode::launch);
    // A launch names no running process, in contrast to a reopen, which is aimed at the process it
    // found.
    EXPECT_EQ(request.instance, std::nullopt);
    EXPECT_TRUE(applications->activateCalls().empty());
    EXPECT_FALSE(opened->failed);
}

// The probe asks for the launch at every look for 15 s, and the loop has to remember that it
// already opened for this reason. Otherwise the application would be opened at each look, about 75
// times.
TEST_F(PreparationLoop, EachReasonOpensOnce) {
    applications->setInstalled(kAppId, kLocation);
    auto outcome = prepare(scripted({State::needsOpen("launch_app")}));
    expectFailure(outcome, noStableWindow());
    EXPECT_EQ(applications->openCalls().size(), 1u);
    EXPECT_EQ(stages, std::vector<std::string>{"launch_app"});
    expectFifteenSecondsOfLooks(lookTimes.size());
}

TEST_F(PreparationLoop, AReopenAfterAnotherOpenWaitsOneSecond) {
    runApp();
    // The launch happens at the first look. The reopen is asked for from the second look on, at
    // 0.2 s, but is held back until about 1 s after the start while the looks go on.
    const double start = loop.uptime();
    auto outcome = prepare(scripted({State::needsOpen("launch_app"), State::needsOpen("reopen_app")}));
    expectFailure(outcome, noStableWindow());
    ASSERT_EQ(applications->openCalls().size(), 2u);
    EXPECT_EQ(applications->openCalls()[0].request.mode, DesktopOpenMode::launch);
    EXPECT_EQ(applications->openCalls()[1].request.mode, DesktopOpenMode::reopen);
    // A reopen is directed at the process that is already running.
    EXPECT_EQ(applications->openCalls()[1].request.instance, kPid);
    // The first look at or after 1 s, give or take the sum of the pauses' rounding.
    const double reopenedAfter = applications->openCalls()[1].at - start;
    EXPECT_GT(reopenedAfter, 1.0 - 1e-9);
    EXPECT_LT(reopenedAfter, 1.2 + 1e-9);
    EXPECT_EQ(stages, (std::vector<std::string>{"launch_app", "reopen_app"}));
}

// The one-second wait applies only to a reopen that follows another open. Here the reopen is the
// first, and the activation after it is carried out at the very next look, 0.2 s later.
TEST_F(PreparationLoop, AReopenAsTheFirstOpenHappensAtOnce) {
    runApp();
    auto outcome = prepare(scripted({State::needsOpen("reopen_app"), State::needsOpen("activate_app")}));
    expectFailure(outcome, noStableWindow());
    ASSERT_EQ(applications->openCalls().size(), 2u);
    // The times are exactly equal because nothing waits between the look and the open it asks for.
    EXPECT_EQ(applications->openCalls()[0].at, lookTimes[0]);
    EXPECT_EQ(applications->openCalls()[1].at, lookTimes[1]);
    EXPECT_EQ(applications->openCalls()[1].request.mode, DesktopOpenMode::activate);
    EXPECT_EQ(stages, (std::vector<std::string>{"reopen_app", "activate_app"}));
}

TEST_F(PreparationLoop, OpenFailures) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
        Failure failure;
        std::size_t opens;
    };
    // The last column stands for both the open calls and the reported stages. It is 0 where the
    // installed entry is missing or does not prove to be the wanted application, as nothing is
    // tried or announced then, and 1 where the open was made but its result was wrong.
    const std::vector<Case> cases{
        {"not installed", [] {}, failure("APP_LAUNCH_FAILED", kNotInstalled), 0},
        {"its desktop entry cannot be read",
         [this] {
             applications->setInstalled(kAppId, kLocation);
             applications->setIdentifierAt(kLocation, std::nullopt);
         },
         failure("APP_LAUNCH_FAILED", kNotInstalled), 0},
        {"its desktop entry belongs to another application",
         [this] {
             applications->setInstalled(kAppId, kLocation);
             // The application's place is known, but the identifier read there is not the wanted
             // one; it counts as not installed.
             applications->setIdentifierAt(kLocation, "org.example.Other");
         },
         failure("APP_LAUNCH_FAILED", kNotInstalled), 0},
        {"another application came up",
         [this] {
             applications->setInstalled(kAppId, kLocation);
             applications->queueOpen({.result = DesktopOpenResult{.id = "org.example.Other"}});
         },
         failure("APP_LAUNCH_FAILED", kOpenFailed), 1},
        {"the open failed",
         [this] {
             applications->setInstalled(kAppId, kLocation);
             // The right id does not help when an error comes with it. The other two results fail
             // on the id, which is a foreign one or absent.
             applications->queueOpen({.result = DesktopOpenResult{.id = kAppId, .error = "no such program"}});
         },
         failure("APP_LAUNCH_FAILED", kOpenFailed), 1},
        {"no application came up",
         [this] {
             applications->setInstalled(kAppId, kLocation);
             applications->queueOpen({.result = DesktopOpenResult{}});
         },
         failure("APP_LAUNCH_FAILED", kOpenFailed), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *applications = SimDesktopApplications(desktop);
        // The result of the previous case's open must not reach the next probe, so a new one is
        // made before realProbe() picks it up.
        opened = std::make_shared<ComputerAutomation::OpenResult>();
        stages.clear();
        c.setUp();
        auto outcome = prepare(realProbe());
        expectFailure(outcome, c.failure);
        EXPECT_EQ(applications->openCalls().size(), c.opens);
        EXPECT_EQ(stages.size(), c.opens);
    }
}

// ---- Restoring --------------------------------------------------------------------------------

TEST_F(PreparationLoop, RestoresAMinimizedWindowOnceAndGoesOn) {
    const AXElement w = oneWindow();
    desktop->setAttribute(w, "AXMinimized", true);
    // Lets the write take effect, so that the looks after the restore find a normal window. The
    // next test uses setWriteResult() instead, where the write is answered but the window stays
    // minimized.
    desktop->setSettable(w, "AXMinimized", {AXError::success, true});
    auto outcome = prepare(realProbe());
    expectWindow(outcome, prepared(w, {100, 100, 800, 600}, 7));
    EXPECT_EQ(stages, std::vector<std::string>{"restore_window"});
    ASSERT_EQ(restores(), 1u);
    // Restoring consists of one write, AXMinimized to false, on the minimized window itself.
    for (const auto& call : desktop->calls())
        if (call.method == "setValue") {
            EXPECT_EQ(call.element, w);
            EXPECT_EQ(call.attribute, "AXMinimized");
            EXPECT_EQ(call.written, AXValue(false));
        }
    EXPECT_EQ(lookKinds.front(), "minimized");
}

TEST_F(PreparationLoop, AWindowThatStaysMinimizedEndsWithTheGeneralTimeOut) {
    const AXElement w = oneWindow();
    desktop->setAttribute(w, "AXMinimized", true);
    desktop->setWriteResult(w, "AXMinimized", AXError::success);  // answers, changes nothing
    const double start = loop.uptime();
    auto outcome = prepare(realProbe());
    expectFailure(outcome, noStableWindow());
    // Every later look finds the window minimized as well, yet the write is not repeated; the loop
    // goes on looking until its time is up.
    EXPECT_EQ(restores(), 1u);
    EXPECT_EQ(stages, std::vector<std::string>{"restore_window"});
    // The end may come up to one 200 ms pause before or after the limit.
    EXPECT_NEAR(loop.uptime() - start, 15.0, 0.2 + 1e-9);
}

TEST_F(PreparationLoop, AWindowThatCannotBeRestored) {
    const AXElement w = oneWindow();
    desktop->setAttribute(w, "AXMinimized", true);
    // The attribute was not made settable, so the write is refused. The failure names the restore
    // and not the general time-out.
    expectFailure(prepare(realProbe()), failure("WINDOW_NOT_AVAILABLE", kNotRestored));
    EXPECT_EQ(restores(), 1u);
}

// ---- After an action ----------------------------------------------------------------------------

TEST_F(PreparationLoop, AfterAnActionTheApplicationIsTakenAsItIs) {
    // Each answer would make a request open or restore something. After an action the loop must
    // not touch the application, so it fails at the first look, and a closed application gives the
    // same message as one without a window.
    struct Case {
        const char* name;
        State answer;
        Failure failure;
    };
    const AXElement a = desktop->makeElement(kPid);
    const std::vector<Case> cases{
        {"no window", State::needsOpen("reopen_app"), failure("WINDOW_NOT_AVAILABLE", kNoWindow)},
        {"not running", State::needsOpen("launch_app"), failure("WINDOW_NOT_AVAILABLE", kNoWindow)},
        {"minimized", State::minimized(prepared(a, {0, 0, 800, 600})), failure("WINDOW_NOT_AVAILABLE", kMinimized)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lookTimes.clear();
        expectFailure(prepare(scripted({c.answer}), false), c.failure);
        EXPECT_EQ(lookTimes.size(), 1u);
    }
    // Checked once after the loop: since nothing is reset between the cases, it covers all three.
    EXPECT_TRUE(applications->openCalls().empty());
    EXPECT_EQ(restores(), 0u);
    EXPECT_TRUE(stages.empty());
}

TEST_F(PreparationLoop, AfterAnActionAnotherProcessIsAChangedWindow) {
    oneWindow();
    expectFailure(prepare(realProbe(false, 41), false), failure("WINDOW_CHANGED", kProcessChanged));
    // No kept process at all is treated like a different one: without it there is nothing to show
    // that the window belongs to the application the action was sent to.
    expectFailure(prepare(realProbe(false, std::nullopt), false), failure("WINDOW_CHANGED", kProcessChanged));
    auto outcome = prepare(realProbe(false, kPid), false);
    EXPECT_FALSE(outcome.error);
    EXPECT_TRUE(applications->openCalls().empty());
}

TEST_F(PreparationLoop, ThisApplicationItselfIsRefused) {
    oneWindow();
    applications->setOwnPid(kPid);
    expectFailure(prepare(realProbe()), failure("APP_DENIED", kNotRegular));
    // An error from the probe ends the loop at once, while a waiting answer that carries an error
    // only leads to the next look.
    EXPECT_EQ(lookTimes.size(), 1u);
}

// ---- Giving up ----------------------------------------------------------------------------------

TEST_F(PreparationLoop, AWindowListThatNeverReadsEndsWithItsErrorAfterFifteenSeconds) {
    const AXElement application = runApp();
    // Fails at every look, not just once.
    desktop->setAttributeOutcome(application, "AXWindows", {AXError::cannotComplete, {}});
    const double start = loop.uptime();
    auto outcome = prepare(realProbe());
    // The error given with the waiting answers is thrown at the end in place of the general
    // time-out, with its stage and status intact, so the caller learns why no window was found.
    expectFailure(outcome, failure("ACCESSIBILITY_READ_FAILED", kWindowListUnreadable, "window_list",
                                   axCode(AXError::cannotComplete)));
    // Says that every look was a waiting one, whatever their number, which can be 75 or 76.
    EXPECT_EQ(lookKinds, std::vector<std::string>(lookKinds.size(), "waiting"));
    expectFifteenSecondsOfLooks(lookTimes.size());
    EXPECT_NEAR(loop.uptime() - start, 15.0, 0.2 + 1e-9);
    // A window list that cannot be read is not taken for an empty one, so the application is not
    // opened again.
    EXPECT_TRUE(applications->openCalls().empty());
}

TEST_F(PreparationLoop, TheLastWaitingErrorIsKeptUntilAnotherAnswerClearsIt) {
    const AXElement a = desktop->makeElement(kPid);
    // A window that moves at every look never becomes stable.
    auto restless = [a](std::size_t n) {
        // The look number becomes the x position, 0, 1, 2 and so on, so no two answers in a row
        // have the same frame and none is taken.
        return State::ready(prepared(a, {static_cast<double>(n), 0, 800, 600}));
    };
    struct Case {
        const char* name;
        std::function<State(std::size_t)> script;
        Failure failure;
    };
    // What counts is the last answer before the limit. A reason given at the first look is dropped
    // by a ready, a minimized or a waiting answer without a reason, and the general time-out takes
    // its place; a reason that arrives after a ready answer is kept.
    const std::vector<Case> cases{
        {"waiting with the reason throughout", [](std::size_t) { return State::waiting(notReadyError()); }, notReady()},
        {"ready, then waiting with the reason",
         [restless](std::size_t n) { return n == 0 ? restless(n) : State::waiting(notReadyError()); }, notReady()},
        {"waiting with the reason, then ready ones",
         [restless](std::size_t n) { return n == 0 ? State::waiting(notReadyError()) : restless(n); },
         noStableWindow()},
        {"waiting with the reason, then waiting without one",
         [](std::size_t n) { return n == 0 ? State::waiting(notReadyError()) : State::waiting(); }, noStableWindow()},
        {"waiting with the reason, then minimized",
         [a](std::size_t n) {
             return n == 0 ? State::waiting(notReadyError()) : State::minimized(prepared(a, {0, 0, 800, 600}));
         },
         noStableWindow()},
    };
    // In the last case the loop tries to restore the window. The write has to succeed, or the case
    // would end early with the restore failure.
    desktop->setWriteResult(a, "AXMinimized", AXError::success);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The scripts take the number of the look as n, which has to begin at 0 again for each
        // case.
        lookTimes.clear();
        expectFailure(prepare(scripted(c.script)), c.failure);
        expectFifteenSecondsOfLooks(lookTimes.size());
    }
}

// ---- Stopping ---------------------------------------------------------------------------------

TEST_F(PreparationLoop, ARefusingStageReporterEndsItBeforeAnythingHappens) {
    const AXElement a = desktop->makeElement(kPid);
    // Both the open and the restore could succeed here, so it is the reporter's error alone that
    // prevents them.
    applications->setInstalled(kAppId, kLocation);
    desktop->setSettable(a, "AXMinimized", {AXError::success, true});
    auto refuse = [](const std::string& stage) -> void {
        throw ComputerControlError("不能报告 " + stage, "INVALID_ACTION");
    };
    for (const State& answer : {State::needsOpen("launch_app"), State::minimized(prepared(a, {0, 0, 800, 600}))}) {
        SCOPED_TRACE(answer.reason);
        // The stage is announced before the step is carried out. The error thrown by the reporter
        // therefore leaves the loop unchanged, with its own code and text, and the application has
        // not been touched.
        auto outcome = prepare(scripted({answer}), true, refuse);
        ASSERT_TRUE(outcome.error);
        const auto f = failureOf(outcome.error);
        EXPECT_EQ(f->code, "INVALID_ACTION");
        EXPECT_NE(f->message->find("不能报告"), std::string::npos);
    }
    EXPECT_TRUE(applications->openCalls().empty());
    EXPECT_EQ(restores(), 0u);
}

TEST_F(PreparationLoop, EndsAsSoonAsTheBindingFailsOrTheTaskStops) {
    const AXElement a = desktop->makeElement(kPid);
    applications->setInstalled(kAppId, kLocation);
    struct Case {
        const char* name;
        std::function<State(std::size_t)> script;
        std::size_t looks;
    };
    // Binding and stop are checked before the first look, after a look and after the pause, and
    // the last column says how many looks got through. The changes at 0.1 s fall in the middle of
    // the 200 ms pause.
    const std::vector<Case> cases{
        {"unbound before the first look", [](std::size_t) { return State::waiting(); }, 0},
        {"unbound by the look",
         [this](std::size_t) {
             bound = false;
             return State::waiting();
         },
         1},
        {"stopped by the look",
         [this](std::size_t) {
             cancel->cancel();
             return State::waiting();
         },
         1},
        {"unbound during the pause",
         [this, a](std::size_t) {
             loop.schedule(0.1, [this] { bound = false; });
             // A ready answer, to show that a window seen once is not handed out when the binding
             // is lost before a second look can confirm it.
             return State::ready(prepared(a, {0, 0, 800, 600}));
         },
         1},
        {"stopped during the pause",
         [this](std::size_t) {
             loop.schedule(0.1, [this] { cancel->cancel(); });
             return State::waiting();
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The text of the case's name is used as a switch here: renaming that case would start it
        // bound, and its script would then wait for the full 15 s.
        bound = std::string(c.name) != "unbound before the first look";
        // A stopped state from an earlier case would end the next one before its first look, so
        // each case gets its own.
        cancel = std::make_shared<CancelState>();
        lookTimes.clear();
        // A stop and a lost binding end in the same failure.
        expectFailure(prepare(scripted(c.script)), notBound());
        EXPECT_EQ(lookTimes.size(), c.looks);
    }
}

TEST_F(PreparationLoop, TheOpenStepChecksTheBindingAfterReporting) {
    applications->setInstalled(kAppId, kLocation);
    auto unbindingReporter = [this](const std::string& stage) {
        stages.push_back(stage);
        bound = false;
    };
    // The stage was reported, and yet no open follows: the binding is checked once more between
    // the report and the open, because it can be lost while the reporter runs.
    expectFailure(prepare(scripted({State::needsOpen("launch_app")}), true, unbindingReporter), notBound());
    EXPECT_EQ(stages, std::vector<std::string>{"launch_app"});
    EXPECT_TRUE(applications->openCalls().empty());
}

}  // namespace
