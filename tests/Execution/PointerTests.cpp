// The pointer paths (window-server click, move, hold), the scroll and the wait, run on the
// working state the entry leaves: the events they post and when, the marker and the record,
// the emergency releases after a failure, and the step checks at their suspensions.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Execution/Support/ExecutionFixture.h"
#include "Platform/Sim/SimDesktopInput.h"
#include "Support/ManualLoop.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

using Route = SimDesktopInput::Route;
using Type = DesktopInputEventType;
using Posted = SimDesktopInput::Posted;

// Slack for comparing times that come out of floating-point sums on the simulated clock. It is far
// below the 50 ms and 60 ms steps tested here, so a step too many or too few still fails.
constexpr double kTolerance = 1e-9;

Failure userInput() { return failure("TARGET_STATE_CHANGED", "目标窗口受到用户操作，旧动作已暂停；请重新观察"); }
Failure focusChanged() { return failure("WINDOW_FOCUS_CHANGED", "前台输入窗口已变化，未继续投递"); }
// Carries the same code as focusChanged() and differs only in its message. Comparing whole
// failures therefore tells whether the watch during a hold stopped the gesture or the check made
// just before a delivery did.
Failure holdWindowChanged() { return failure("WINDOW_FOCUS_CHANGED", "手势期间窗口已变化，请核对实际结果"); }
Failure mouseFailed() { return failure("EXECUTION_FAILED", "无法创建鼠标操作"); }

// A checked mouse event as it leaves the application.
Posted mouseEvent(Type type, DesktopPoint at, int button, std::int64_t clickState, std::uint64_t flags) {
    DesktopInputEvent event = DesktopInputEvent::mouse(type, at, button);
    event.clickState = clickState;
    event.flags = flags;
    // The flags count as written even when they are 0, so an expected event without modifiers
    // still differs from one whose flags were never set. That difference separates a checked
    // release from an emergency one.
    event.flagsWritten = true;
    event.userData = kSyntheticEventTag;
    return {Route::system, 0, event};
}

// An emergency release: plain, without flags or click state, tagged all the same.
Posted releaseEvent(Type type, DesktopPoint at, int button) {
    // Leaves the click state and the flags as DesktopInputEvent::mouse() sets them and fills in
    // only the tag. A checked release that goes out in place of the emergency one, or the reverse,
    // thus fails the comparison.
    DesktopInputEvent event = DesktopInputEvent::mouse(type, at, button);
    event.userData = kSyntheticEventTag;
    return {Route::system, 0, event};
}

// Builds the expected wheel event field by field. The deltas are whole numbers, already truncated,
// and the flags are marked as written as they are for a checked mouse event.
Posted scrollEvent(DesktopPoint at, std::int32_t dx, std::int32_t dy, std::uint64_t flags) {
    DesktopInputEvent event;
    event.type = Type::scrollWheel;
    event.location = at;
    event.scrollDx = dx;
    event.scrollDy = dy;
    event.flags = flags;
    event.flagsWritten = true;
    event.userData = kSyntheticEventTag;
    return {Route::system, 0, event};
}

class PointerTest : public ExecutionTest {
public:
    // Every test starts from a fresh observation. Tests that loop over cases call observe() again
    // for each case, because a case may reset the observation or leave a record behind.
    void SetUp() override { observe(); }

    // One step check as the path ran it: when, how many events had gone out, whether the record
    // was already written.
    struct Check {
        double at = 0;
        std::size_t posted = 0;
        bool recorded = false;
    };

    // `path` on the working state after the entry, with the step checks, the marker and the
    // event deliveries noted from the moment the path starts; `arrange` runs just before it.
    Outcome<void> runNoted(Json actionObject, Path path, std::function<void(ComputerActionExecution&)> arrange = {}) {
        // The wrapper is itself a coroutine, so its captures are read from the closure and not
        // from the coroutine frame. The closure has to stay alive until the path has finished,
        // across every suspension.
        Outcome<void> outcome = runPath(std::move(actionObject), [this, path, arrange](ComputerActionExecution& run) -> Task<void> {
            std::function<bool()> isBound = run.binding.isBound;
            // Each step check asks isBound, so wrapping it notes the checks without touching the
            // path. The original is still called and its answer passed on, which lets a test stop
            // the task by setting `bound` to false.
            run.binding.isBound = [this, isBound] {
                checks.push_back({loop.uptime(), input->posted().size(), engine.lastExecution() != Json::object()});
                return isBound();
            };
            std::function<void(const Json&)> mark = run.callbacks.markExecutedTarget;
            run.callbacks.markExecutedTarget = [this, mark](const Json& marker) {
                // Taken before the marker is passed on, so a count of 0 proves that the marker
                // preceded the first event.
                postedAtMarker = input->posted().size();
                mark(marker);
            };
            // What the entry itself posted, asked and marked is dropped here, so the tests count
            // only the path's own work. This has to come before `arrange`, which may already queue
            // answers or schedule something against pathStart.
            input->clear();
            desktop->clearCalls();
            markers.clear();
            pathStart = loop.uptime();
            if (arrange) arrange(run);
            co_await path(run);
        });
        // The entry's release of the epoch, which this way of running leaves out.
        engine.setActiveInputEpoch(std::nullopt);
        return outcome;
    }

    // When each checked delivery asked for the focused window, from the path's start: every
    // checked event is posted right after that question.
    std::vector<double> deliveryTimes() const {
        std::vector<double> times;
        // Relies on runNoted() having cleared the calls and set pathStart. A watch that asks for
        // the focused window between deliveries shows up here as well, so for a hold only the
        // first and last entries say something about its press and release.
        for (const auto& call : desktop->calls())
            if (call.attribute == "AXFocusedWindow") times.push_back(call.at - pathStart);
        return times;
    }

    Json clickOn(const AXElement& target) {
        Json a = action("click");
        a["elementId"] = idOf(target);
        return a;
    }
    // Takes coordinates in image points. In this fixture the screen point lies 100 further along
    // both axes, so (300, 200) is expected at (400, 300) and (90, 95) at the button's centre,
    // (190, 195).
    Json at(const std::string& type, double x, double y) {
        Json a = action(type);
        a["x"] = x;
        a["y"] = y;
        return a;
    }

    static Path click(ComputerClickParameters parameters) {
        // Captured by value, since the path runs only after this function has returned.
        return [parameters](ComputerActionExecution& run) -> Task<void> {
            co_await run.clickThroughWindowServer(parameters);
        };
    }
    static Path move() {
        return [](ComputerActionExecution& run) -> Task<void> { co_await run.moveMouse(); };
    }
    static Path hold() {
        return [](ComputerActionExecution& run) -> Task<void> { co_await run.holdMouse(); };
    }
    static Path scroll() {
        return [](ComputerActionExecution& run) -> Task<void> {
            // Scrolling is a plain call without a suspension. The co_return below is what makes
            // the lambda a coroutine and so lets it serve as a Path.
            run.scroll();
            co_return;
        };
    }
    static Path wait() {
        return [](ComputerActionExecution& run) -> Task<void> { co_await run.waitFor(); };
    }

    // The button's centre in screen points.
    const DesktopPoint buttonCentre{190, 195};
    // Grows over all runs of one test, since runNoted() does not clear it. A test that counts
    // checks in more than one run has to empty it between them, and the same goes for
    // startedCount.
    std::vector<Check> checks;
    std::optional<std::size_t> postedAtMarker;
    double pathStart = 0;
};

// ---- Window-server click ---------------------------------------------------------------------

TEST_F(PointerTest, EachClickCarriesItsClickStateAndTheClicksAre60msApart) {
    using namespace DesktopInputFlags;
    // Pairs the click parameters with the event types, the button number and the flags they must
    // turn into, so a mix-up between left, right and middle or between modifiers shows in the
    // posted events.
    struct Case {
        const char* name;
        ComputerClickParameters click;
        Type down, up;
        int button;
        std::uint64_t flags;
    };
    const std::vector<Case> cases{
        {"single left", {ComputerMouseButton::left, 1, {}}, Type::leftMouseDown, Type::leftMouseUp, 0, 0},
        {"double right with shift",
         {ComputerMouseButton::right, 2, {.shift = true}},
         Type::rightMouseDown,
         Type::rightMouseUp,
         1,
         shift},
        {"triple middle with cmd and alt",
         {ComputerMouseButton::middle, 3, {.command = true, .alternate = true}},
         Type::otherMouseDown,
         Type::otherMouseUp,
         2,
         command | alternate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        observe();
        checks.clear();
        startedCount = 0;
        auto outcome = runNoted(clickOn(button), click(c.click));
        ASSERT_FALSE(failureOf(outcome.error)) << failureOf(outcome.error)->message.value_or("");

        std::vector<Posted> expected;
        std::vector<double> times;
        // Press and release of one click share a click state and a time. A triple click expects
        // states 1, 1, 2, 2, 3, 3 at 0, 0, 0.06, 0.06, 0.12 and 0.12 seconds.
        for (int index = 1; index <= c.click.count; ++index) {
            expected.push_back(mouseEvent(c.down, buttonCentre, c.button, index, c.flags));
            expected.push_back(mouseEvent(c.up, buttonCentre, c.button, index, c.flags));
            times.insert(times.end(), 2, 0.06 * (index - 1));
        }
        EXPECT_EQ(input->posted(), expected);
        const std::vector<double> delivered = deliveryTimes();
        ASSERT_EQ(delivered.size(), times.size());
        for (std::size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(delivered[i], times[i], kTolerance) << i;
        // The gap lies between clicks and not after the last one: a single click takes no time, a
        // triple click 0.12 seconds.
        EXPECT_NEAR(loop.uptime() - pathStart, 0.06 * (c.click.count - 1), kTolerance);

        // The marker went out before the first event, aimed at the button with its bounds.
        ASSERT_EQ(markers.size(), 1u);
        EXPECT_EQ(postedAtMarker, 0u);
        EXPECT_EQ(markers[0]["method"], "mouse");
        // The marker is in image points, unlike the events. The bounds fit it: 50 + 80 / 2 = 90
        // and 80 + 30 / 2 = 95, the button's centre.
        EXPECT_EQ(markers[0]["x"], 90);
        EXPECT_EQ(markers[0]["y"], 95);
        EXPECT_EQ(markers[0]["bounds"], (Json{{"x", 50}, {"y", 80}, {"width", 80}, {"height", 30}}));

        // The start of the dispatch is reported once for the whole gesture, however many clicks it
        // has.
        EXPECT_EQ(startedCount, 1);
        EXPECT_EQ(engine.lastExecution(), (Json{{"path", "windowserver_mouse"}, {"effect", "dispatched"}}));
    }
}

TEST_F(PointerTest, TheMarkerHasBoundsOnlyForATargetWhoseFrameReads) {
    struct Case {
        const char* name;
        bool element;
        bool frameReads;
    };
    for (const Case& c : std::vector<Case>{{"image point", false, true}, {"unreadable frame", true, false}}) {
        SCOPED_TRACE(c.name);
        observe();
        Json a = c.element ? clickOn(button) : at("click", 90, 95);
        auto outcome = runNoted(a, click({}), [&](ComputerActionExecution& run) {
            // Only the next read of the position fails. The click still goes to the point found
            // before, so the unreadable frame costs the marker its bounds and nothing else.
            if (!c.frameReads) desktop->queueOutcome(run.targetElement, "AXPosition", {AXError::cannotComplete, {}});
        });
        ASSERT_FALSE(failureOf(outcome.error)) << failureOf(outcome.error)->message.value_or("");
        ASSERT_EQ(markers.size(), 1u);
        EXPECT_EQ(markers[0]["method"], "mouse");
        EXPECT_EQ(markers[0]["x"], 90);
        EXPECT_EQ(markers[0]["y"], 95);
        EXPECT_FALSE(markers[0].contains("bounds"));
        EXPECT_EQ(input->posted().size(), 2u);
    }
}

TEST_F(PointerTest, ADoubleClicksRecordIsWrittenAfterTheSecondReleaseOnly) {
    auto outcome = runNoted(clickOn(button), click({ComputerMouseButton::left, 2, {}}));
    ASSERT_FALSE(failureOf(outcome.error));
    // The one check of the gap, after the first click: nothing recorded yet.
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].posted, 2u);
    EXPECT_FALSE(checks[0].recorded);
    EXPECT_EQ(engine.lastExecution(), (Json{{"path", "windowserver_mouse"}, {"effect", "dispatched"}}));

    // The second release refused: the first click stays posted, and nothing is recorded.
    observe();
    outcome = runNoted(clickOn(button), click({ComputerMouseButton::left, 2, {}}), [this](ComputerActionExecution&) {
        // Halfway through the 60 ms gap the first click has already asked its two focus questions.
        // The first queued answer thus lets the second press through and the second one refuses
        // its release. Queued from the start, they would hit the first click instead.
        loop.schedule(0.03, [this] {
            desktop->queueOutcome(app, "AXFocusedWindow", {AXError::success, window});
            desktop->queueOutcome(app, "AXFocusedWindow", {AXError::cannotComplete, {}});
        });
    });
    EXPECT_EQ(failureOf(outcome.error), focusChanged());
    // The button is down when the checked release is refused, so a plain release must follow or it
    // would stay pressed. It carries neither the click state 2 nor the flags of its press.
    EXPECT_EQ(input->posted(), (std::vector<Posted>{mouseEvent(Type::leftMouseDown, buttonCentre, 0, 1, 0),
                                                    mouseEvent(Type::leftMouseUp, buttonCentre, 0, 1, 0),
                                                    mouseEvent(Type::leftMouseDown, buttonCentre, 0, 2, 0),
                                                    releaseEvent(Type::leftMouseUp, buttonCentre, 0)}));
    EXPECT_EQ(engine.lastExecution(), Json::object());
}

TEST_F(PointerTest, AReleaseFailingAtTheFirstClickIsReleasedPlainlyAndEndsTheClick) {
    struct Case {
        const char* name;
        ComputerMouseButton button;
        Type down, up;
        int number;
    };
    const std::vector<Case> cases{
        {"left", ComputerMouseButton::left, Type::leftMouseDown, Type::leftMouseUp, 0},
        {"right", ComputerMouseButton::right, Type::rightMouseDown, Type::rightMouseUp, 1},
        {"middle", ComputerMouseButton::middle, Type::otherMouseDown, Type::otherMouseUp, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        observe();
        // The focus moves away between the press and its release.
        auto outcome = runNoted(clickOn(button), click({c.button, 2, {.control = true}}), [this](ComputerActionExecution&) {
            // The queued answers are used in order: the press finds the expected window, its
            // release finds another one.
            desktop->queueOutcome(app, "AXFocusedWindow", {AXError::success, window});
            desktop->queueOutcome(app, "AXFocusedWindow", {AXError::success, desktop->makeElement(kTargetPid)});
        });
        EXPECT_EQ(failureOf(outcome.error), focusChanged());
        EXPECT_EQ(input->posted(),
                  (std::vector<Posted>{mouseEvent(c.down, buttonCentre, c.number, 1, DesktopInputFlags::control),
                                       releaseEvent(c.up, buttonCentre, c.number)}));
        // No second click was even tried.
        EXPECT_EQ(deliveryTimes().size(), 2u);
        // No time has passed, so the click ended before its first gap.
        EXPECT_NEAR(loop.uptime(), pathStart, kTolerance);
        EXPECT_EQ(engine.lastExecution(), Json::object());
    }
}

TEST_F(PointerTest, APressThatIsRefusedIsNotReleased) {
    auto outcome = runNoted(clickOn(button), click({ComputerMouseButton::left, 3, {}}),
                            [this](ComputerActionExecution&) { input->failNextPosts(1); });
    EXPECT_EQ(failureOf(outcome.error), mouseFailed());
    EXPECT_TRUE(input->posted().empty());
    EXPECT_EQ(engine.lastExecution(), Json::object());
}

TEST_F(PointerTest, ATakeoverStopOrDeadlineInTheFirstGapEndsATripleClickAfterClickOne) {
    struct Case {
        const char* name;
        // Runs while the path is suspended between click one and click two. The reference to the
        // execution is still valid then, because the path has not finished.
        std::function<void(ComputerActionExecution&)> inGap;
        Failure error;
    };
    const std::vector<Case> cases{
        {"the user clicked into the window", [this](ComputerActionExecution&) { engine.resetObservation(); },
         userInput()},
        {"the task was stopped", [this](ComputerActionExecution&) { bound = false; }, notBound()},
        {"the deadline passed", [this](ComputerActionExecution& run) { run.deadline = loop.uptime(); },
         budgetSpent()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The stopped case leaves the task unbound, so this has to be restored before the next
        // observation.
        bound = true;
        observe();
        auto outcome = runNoted(clickOn(button), click({ComputerMouseButton::left, 3, {}}),
                                [this, &c](ComputerActionExecution& run) {
                                    // At 0.03 seconds click one is complete and click two is due
                                    // at 0.06. A deadline set to the current time has therefore
                                    // passed when the next check comes.
                                    loop.schedule(0.03, [&c, &run] { c.inGap(run); });
                                });
        EXPECT_EQ(failureOf(outcome.error), c.error);
        EXPECT_EQ(input->posted(), (std::vector<Posted>{mouseEvent(Type::leftMouseDown, buttonCentre, 0, 1, 0),
                                                        mouseEvent(Type::leftMouseUp, buttonCentre, 0, 1, 0)}));
        // The gap is waited out in full. The change at 0.03 is noticed only at the check at 0.06,
        // before the second press.
        EXPECT_NEAR(loop.uptime() - pathStart, 0.06, kTolerance);
        EXPECT_EQ(engine.lastExecution(), Json::object());
    }
}

// ---- Mouse move --------------------------------------------------------------------------------

TEST_F(PointerTest, AMoveSendsOneMovedEventThenWarpsThePointer) {
    Json a = at("mouse_move", 300, 200);
    a["modifiers"] = Json::array({"shift"});  // not read by a move
    auto outcome = runNoted(a, move());
    ASSERT_FALSE(failureOf(outcome.error));
    const DesktopPoint point{400, 300};
    // The moved event has its flags written as 0 despite the requested shift. The warp to the same
    // point is noted on its own route, as a plain event without the tag.
    EXPECT_EQ(input->posted(), (std::vector<Posted>{mouseEvent(Type::mouseMoved, point, 0, 1, 0),
                                                    {Route::warp, 0, DesktopInputEvent::mouse(Type::mouseMoved, point, 0)}}));
    // The step check came after the moved event.
    ASSERT_EQ(checks.size(), 1u);
    // One event posted at the time of the check means that the check sits between the moved event
    // and the warp, so a task stopped there leaves the pointer unwarped.
    EXPECT_EQ(checks[0].posted, 1u);
    EXPECT_EQ(startedCount, 1);
    EXPECT_TRUE(markers.empty());
    EXPECT_EQ(engine.lastExecution(), Json::object());
}

TEST_F(PointerTest, AMoveWhoseWarpFailsOrWhoseCheckFailsIsNotRepeated) {
    struct Case {
        const char* name;
        std::function<void(ComputerActionExecution&)> arrange;
        Failure error;
        int failedWarps;
    };
    const std::vector<Case> cases{
        {"warp refused", [this](ComputerActionExecution&) { input->failNextWarps(1); },
         failure("OUTCOME_UNKNOWN", "鼠标移动结果尚未确认"), 1},
        // The session let go of the task while the moved event went out.
        {"stopped at the event",
         [this](ComputerActionExecution& run) {
             std::function<void()> started = run.callbacks.recordDispatchStarted;
             // The report comes just before the event is posted. Unbinding the task inside it lets
             // the event out and makes the check after it fail, so the warp is not tried.
             run.callbacks.recordDispatchStarted = [this, started] {
                 started();
                 bound = false;
             };
         },
         notBound(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bound = true;
        observe();
        // The simulator's count runs on over all cases, so each case compares the difference. It
        // is 1 for the refused warp and 0 where no warp was attempted.
        const int failedBefore = input->failedWarps();
        auto outcome = runNoted(at("mouse_move", 300, 200), move(), c.arrange);
        EXPECT_EQ(failureOf(outcome.error), c.error);
        EXPECT_EQ(input->posted(), (std::vector<Posted>{mouseEvent(Type::mouseMoved, {400, 300}, 0, 1, 0)}));
        EXPECT_EQ(input->failedWarps() - failedBefore, c.failedWarps);
        EXPECT_EQ(engine.lastExecution(), Json::object());
    }
}

// ---- Mouse hold --------------------------------------------------------------------------------

TEST_F(PointerTest, AHoldPressesTheLeftButtonForItsDurationWithItsModifiers) {
    Json a = clickOn(button);
    a["type"] = "mouse_hold";
    a["durationMs"] = 300;
    a["button"] = "right";  // a hold is always the left button
    // Not read by a hold either: the press and release below carry click state 1.
    a["clickCount"] = 2;
    a["modifiers"] = Json::array({"cmd"});
    auto outcome = runNoted(a, hold());
    ASSERT_FALSE(failureOf(outcome.error)) << failureOf(outcome.error)->message.value_or("");
    const std::uint64_t flags = DesktopInputFlags::command;
    EXPECT_EQ(input->posted(), (std::vector<Posted>{mouseEvent(Type::leftMouseDown, buttonCentre, 0, 1, flags),
                                                    mouseEvent(Type::leftMouseUp, buttonCentre, 0, 1, flags)}));
    const std::vector<double> delivered = deliveryTimes();
    // The number of focus questions depends on how often the hold looks at the window, so the test
    // fixes only the ends: the press at once, the release no earlier than 0.3 seconds.
    ASSERT_FALSE(delivered.empty());
    EXPECT_NEAR(delivered.front(), 0, kTolerance);
    EXPECT_GE(delivered.back(), 0.3 - kTolerance);
    EXPECT_EQ(startedCount, 1);
    EXPECT_EQ(engine.lastExecution(), Json::object());
}

TEST_F(PointerTest, AnInterruptedHoldIsReleasedBeforeItsErrorIsReported) {
    struct Case {
        const char* name;
        std::function<void()> during;
        Failure error;
        std::vector<Posted> release;
    };
    const Posted down = mouseEvent(Type::leftMouseDown, buttonCentre, 0, 1, 0);
    const Posted plainUp = releaseEvent(Type::leftMouseUp, buttonCentre, 0);
    // The first three cases interrupt the hold during the watch. Each change comes 0.1 seconds
    // into a hold of one second, when the press is long out and the button is down.
    const std::vector<Case> cases{
        {"the window lost the focus", [this] { focusWindow(desktop->makeElement(kTargetPid)); }, holdWindowChanged(),
         {plainUp}},
        {"the user took over", [this] { engine.resetObservation(); }, userInput(), {plainUp}},
        {"the task was stopped", [this] { bound = false; }, notBound(), {plainUp}},
        // The watch passes; the checked release is refused by the platform, the plain one goes.
        {"the release was refused", [this] { input->failNextPosts(1); }, mouseFailed(), {plainUp}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bound = true;
        // The first case moves the focus to another window, and without this the following ones
        // would start with the wrong window focused.
        focusWindow(window);
        observe();
        Json a = clickOn(button);
        a["type"] = "mouse_hold";
        a["durationMs"] = 1000;
        auto outcome = runNoted(a, hold(), [this, &c](ComputerActionExecution&) { loop.schedule(0.1, c.during); });
        EXPECT_EQ(failureOf(outcome.error), c.error);
        std::vector<Posted> expected{down};
        expected.insert(expected.end(), c.release.begin(), c.release.end());
        EXPECT_EQ(input->posted(), expected);
        EXPECT_EQ(engine.lastExecution(), Json::object());
    }
}

TEST_F(PointerTest, AHoldOutsideItsLimitsPressesNothing) {
    // The limit applies to the duration as given: 5000.5 would pass if it were cut to 5000 first.
    // The refusal comes before the press, so there is nothing to release.
    for (double duration : {0.0, 0.5, 5000.5, 5001.0}) {
        SCOPED_TRACE(duration);
        observe();
        Json a = clickOn(button);
        a["type"] = "mouse_hold";
        a["durationMs"] = duration;
        auto outcome = runNoted(a, hold());
        EXPECT_EQ(failureOf(outcome.error), failure("EXECUTION_FAILED", "按住时长无效"));
        EXPECT_TRUE(input->posted().empty());
    }
}

// ---- Scroll ------------------------------------------------------------------------------------

TEST_F(PointerTest, AScrollPostsOneWheelEventWithItsDeltasTruncatedTowardZero) {
    struct Case {
        const char* name;
        Json dx, dy;  // null: absent
        std::optional<std::pair<std::int32_t, std::int32_t>> wheels;  // dx, dy; nothing: refused
        std::vector<std::string> modifiers = {};
        std::uint64_t flags = 0;
    };
    // Truncation is told apart from rounding down: -3.9 gives -3 and not -4, and -0.99 gives 0 and
    // not -1. The range is checked before the cut, since 1200.5 would otherwise become 1200 and
    // pass.
    const std::vector<Case> cases{
        {"dx 3.9", 3.9, nullptr, std::pair{3, 0}},
        {"negative fractions", -3.9, -0.99, std::pair{-3, 0}},
        {"both limits", 1200, -1200, std::pair{1200, -1200}},
        {"with shift", 0, 40.5, std::pair{0, 40}, {"shift"}, DesktopInputFlags::shift},
        {"zero is still posted", nullptr, nullptr, std::pair{0, 0}},
        {"dx 1200.5", 1200.5, 0, std::nullopt},
        {"dy -1200.5", 0, -1200.5, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        observe();
        startedCount = 0;
        Json a = at("scroll", 300, 200);
        // A null leaves the key out altogether, so these cases test a missing delta, which counts
        // as 0.
        if (!c.dx.is_null()) a["dx"] = c.dx;
        if (!c.dy.is_null()) a["dy"] = c.dy;
        if (!c.modifiers.empty()) a["modifiers"] = c.modifiers;
        auto outcome = runNoted(a, scroll());
        if (c.wheels) {
            ASSERT_FALSE(failureOf(outcome.error)) << failureOf(outcome.error)->message.value_or("");
            EXPECT_EQ(input->posted(),
                      (std::vector<Posted>{scrollEvent({400, 300}, c.wheels->first, c.wheels->second, c.flags)}));
            EXPECT_EQ(startedCount, 1);
        } else {
            EXPECT_EQ(failureOf(outcome.error), failure("EXECUTION_FAILED", "滚动范围无效"));
            EXPECT_TRUE(input->posted().empty());
            // The range is checked before the dispatch is reported as started, so a refused scroll
            // counts as never begun.
            EXPECT_EQ(startedCount, 0);
        }
        EXPECT_EQ(engine.lastExecution(), Json::object());
    }
}

TEST_F(PointerTest, AScrollIntoAWindowThatLostTheFocusIsNotPosted) {
    Json a = at("scroll", 300, 200);
    a["dy"] = 100;
    // Puts another process in front while the window itself stays as it was. The delivery check
    // reports this as the same focus change as a different focused window, and does so before the
    // start is reported.
    auto outcome = runNoted(a, scroll(), [this](ComputerActionExecution&) { desktop->setFrontmostPid(1); });
    EXPECT_EQ(failureOf(outcome.error), focusChanged());
    EXPECT_TRUE(input->posted().empty());
    EXPECT_EQ(startedCount, 0);
}

// ---- Wait --------------------------------------------------------------------------------------

TEST_F(PointerTest, AWaitChecksAtLeastEvery50msAndEndsOnTime) {
    for (double duration : {1.0, 120.0, 5000.0}) {
        SCOPED_TRACE(duration);
        observe();
        checks.clear();
        startedCount = 0;
        Json a = action("wait");
        a["durationMs"] = duration;
        auto outcome = runNoted(a, wait());
        ASSERT_FALSE(failureOf(outcome.error)) << failureOf(outcome.error)->message.value_or("");
        const double seconds = duration / 1000;
        // Wider than kTolerance, because a long wait is the sum of many slices and their rounding
        // errors add up.
        EXPECT_NEAR(loop.uptime() - pathStart, seconds, 1e-6);
        ASSERT_GE(checks.size(), 2u);
        EXPECT_NEAR(checks.front().at, pathStart, kTolerance);  // before the first slice
        EXPECT_NEAR(checks.back().at - pathStart, seconds, 1e-6);
        // The last slice may be shorter: 120 ms gives checks at 0, 0.05, 0.10 and 0.12 seconds, 1
        // ms gives just the two at its start and end.
        for (std::size_t i = 1; i < checks.size(); ++i) EXPECT_LE(checks[i].at - checks[i - 1].at, 0.05 + kTolerance) << i;
        // One check per slice and the one before the first.
        EXPECT_LE(checks.size(), static_cast<std::size_t>(seconds / 0.05) + 3);
        EXPECT_TRUE(input->posted().empty());
        EXPECT_EQ(startedCount, 0);
        EXPECT_TRUE(markers.empty());
        EXPECT_EQ(engine.lastExecution(), Json::object());
    }
}

TEST_F(PointerTest, AWaitEndsAtTheFirstCheckAfterATakeoverStopOrDeadline) {
    struct Case {
        const char* name;
        double after;  // seconds into the wait
        std::function<void(ComputerActionExecution&)> happen;
        Failure error;
        // The end of the slice in which the change falls: 1.02 is noticed at 1.05, 0.52 at 0.55. A
        // deadline does not shorten the slice either, so 2.01 ends the wait at 2.05.
        double endsAt;
    };
    const std::vector<Case> cases{
        {"the user clicked into the window", 1.02, [this](ComputerActionExecution&) { engine.resetObservation(); },
         userInput(), 1.05},
        {"the task was stopped", 0.52, [this](ComputerActionExecution&) { bound = false; }, notBound(), 0.55},
        {"the deadline passes", 0, [this](ComputerActionExecution& run) { run.deadline = loop.uptime() + 2.01; },
         budgetSpent(), 2.05},
        {"no time left at the start", 0, [this](ComputerActionExecution& run) { run.deadline = loop.uptime(); },
         budgetSpent(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bound = true;
        observe();
        Json a = action("wait");
        a["durationMs"] = 5000;
        auto outcome = runNoted(a, wait(), [this, &c](ComputerActionExecution& run) {
            // Applied directly, so that it is in place before the path makes its first check,
            // which comes without any time passing.
            if (c.after == 0)
                c.happen(run);
            else
                loop.schedule(c.after, [&c, &run] { c.happen(run); });
        });
        EXPECT_EQ(failureOf(outcome.error), c.error);
        EXPECT_NEAR(loop.uptime() - pathStart, c.endsAt, 1e-6);
        EXPECT_EQ(engine.lastExecution(), Json::object());
    }
}

TEST_F(PointerTest, AWaitOutsideItsLimitsIsRefused) {
    // Values just outside the range that the test above accepts at 1 and 5000 ms. The fraction
    // counts: 5000.1 is refused and not cut to 5000.
    for (double duration : {0.0, 0.9, 5000.1}) {
        SCOPED_TRACE(duration);
        observe();
        Json a = action("wait");
        a["durationMs"] = duration;
        auto outcome = runNoted(a, wait());
        EXPECT_EQ(failureOf(outcome.error), failure("EXECUTION_FAILED", "等待时长无效"));
        // The duration is judged before the first step check and before any slice, so a refused
        // wait leaves no check and takes no time.
        EXPECT_TRUE(checks.empty());
        EXPECT_NEAR(loop.uptime(), pathStart, kTolerance);
    }
}

}  // namespace
