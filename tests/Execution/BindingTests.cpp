// Binding the snapshot's window to a live window, its geometry, and the raise, activation and
// bounded focus wait of actions that need the foreground.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Execution/Support/ExecutionFixture.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

using Read = SimDesktop::ScreenRead;
using Script = SimDesktop::ScreenScript;

// These helpers give code and text together. The text matters, because two of the failures below
// share the code ACTIVATION_DENIED and differ in nothing else.
Failure unresolved() { return failure("WINDOW_IDENTITY_UNRESOLVED", "无法唯一重新绑定同一物理窗口，未派发动作"); }
Failure geometryChanged() {
    return failure("WINDOW_GEOMETRY_CHANGED", "同一窗口的几何或最小化状态已变化，未派发动作");
}
Failure notFrontmost() {
    return failure("ACTIVATION_DENIED", "工作区激活后仍未取得目标应用前台状态，未派发动作");
}
Failure identityUnknown() { return failure("ACTIVATION_DENIED", "目标应用身份无法确认"); }
Failure focusChanged() { return failure("WINDOW_FOCUS_CHANGED", "目标窗口未能取得前台焦点，未执行动作"); }
// Many tests expect this as their sign of success: the action got through binding, geometry and
// focus and was refused only by the route.
Failure unsupported() { return failure("EXECUTION_FAILED", "不支持的电脑操作"); }

// The defaults describe the snapshot's own window, so that a case can change one property at a
// time.
DesktopWindowRow targetRow(DesktopRect bounds, std::uint32_t id = kTargetWindowId) {
    return {id, kTargetPid, 0, bounds, 1.0, true};
}

// The constructor takes one observation, and what a test changes afterwards is what the action
// meets when it binds. Tests that loop over cases observe again for each, after undoing the
// changes of the previous case where these would linger.
class Binding : public ExecutionTest {
protected:
    Binding() { observe(); }

    // Counts since the last clearCalls(), or since the start if there was none.
    std::size_t raises() const {
        std::size_t n = 0;
        for (const auto& call : desktop->calls()) n += call.method == "performAction" && call.attribute == "AXRaise";
        return n;
    }
    // Counts every recorded call on the element, whatever its method.
    std::size_t reads(const AXElement& e) const {
        std::size_t n = 0;
        for (const auto& call : desktop->calls()) n += call.element == e;
        return n;
    }
    // An action that needs the foreground, passes every check and is refused by the route alone.
    Json unknownAction() {
        Json a = action("");
        a["x"] = 40;
        a["y"] = 50;
        return a;
    }
    // An action that needs no foreground and succeeds without input.
    Json shortWait() {
        Json a = action("wait");
        a["durationMs"] = 1;
        return a;
    }
    // The window the application made anew, with the snapshot's frame; the old element is gone.
    AXElement recreateWindow() {
        AXElement recreated = tree.element("AXWindow", kTargetFrame);
        // Replaces the whole list, so the element the snapshot knew is no longer found and the
        // action has to re-bind.
        listWindows({recreated});
        return recreated;
    }
};

TEST_F(Binding, AListedWindowIsBoundWithoutAskingTheWindowServer) {
    // The "unsupported" failure proves that binding succeeded; the empty call list proves that it
    // did so from the accessibility side alone.
    EXPECT_EQ(failureOf(execute(unknownAction()).error), unsupported());
    EXPECT_TRUE(desktop->screenCalls().empty());
}

TEST_F(Binding, ARecreatedWindowIsReboundOnlyWhenBothSidesAgreeOnOneWindow) {
    struct Case {
        const char* name;
        std::vector<DesktopWindowRow> rows;
        int accessibilityWindows;  // listed windows with exactly the snapshot's frame
        std::optional<Failure> expected;  // nothing: re-bound, and the action went through
    };
    // All four values are off by 2.9 at once. The tolerance holds for each value by itself, not
    // for their sum, and it is strict: a difference of exactly 3 is refused in the next cases.
    const DesktopRect off29{kTargetFrame.x + 2.9, kTargetFrame.y - 2.9, kTargetFrame.width + 2.9,
                            kTargetFrame.height - 2.9};
    const std::vector<Case> cases{
        {"2.9 points off", {targetRow(off29)}, 1, std::nullopt},
        {"3 points off", {targetRow({kTargetFrame.x + 3, kTargetFrame.y, kTargetFrame.width, kTargetFrame.height})}, 1,
         unresolved()},
        {"3 points taller",
         {targetRow({kTargetFrame.x, kTargetFrame.y, kTargetFrame.width, kTargetFrame.height + 3})}, 1, unresolved()},
        {"another window number", {targetRow(kTargetFrame, 78)}, 1, unresolved()},
        {"another process", {{kTargetWindowId, 9, 0, kTargetFrame, 1.0, true}}, 1, unresolved()},
        {"two accessibility windows", {targetRow(kTargetFrame)}, 2, unresolved()},
        {"no accessibility window", {targetRow(kTargetFrame)}, 0, unresolved()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        observe();
        std::vector<AXElement> listed;
        for (int i = 0; i < c.accessibilityWindows; ++i) listed.push_back(tree.element("AXWindow", kTargetFrame));
        // A window with a different frame. It must not be taken for the target, not even when it
        // is the only one listed.
        listed.push_back(tree.element("AXWindow", DesktopRect{0, 0, 300, 200}));  // another window
        listWindows(listed);
        if (c.accessibilityWindows == 1) focusWindow(listed.front());
        desktop->setWindows(c.rows);
        // Cleared after the arrangement, so that the counts below cover the action alone.
        desktop->clearCalls();
        const std::size_t asked = desktop->screenCalls().size();
        auto outcome = execute(shortWait());
        // One request to the window server per action, with no second try after a refusal.
        EXPECT_EQ(desktop->screenCalls().size(), asked + 1);
        if (c.expected) {
            expectRefused(outcome, *c.expected, false);
        } else {
            EXPECT_TRUE(outcome.ok()) << outcome.errorDescription();
            // The rescan reads the new element, never the old one.
            EXPECT_GT(reads(listed.front()), 2u);
            EXPECT_EQ(reads(window), 0u);
        }
    }
}

TEST_F(Binding, AFailedWindowListRequestEndsTheActionWithThePlatformsError) {
    // Without this the listed window would be bound directly and the queued failure never asked
    // for.
    recreateWindow();
    desktop->queueScreenAnswer(Read::shareableWindows, Script::failure({-3, "window server gone"}));
    auto outcome = execute(action("wait"));
    ASSERT_TRUE(outcome.error);
    try {
        std::rethrow_exception(outcome.error);
    } catch (const ComputerAutomation::ScreenServiceError& e) {
        // Number and text arrive as the platform gave them, not turned into one of the failures
        // above.
        EXPECT_EQ(e.error(), (DesktopScreenError{-3, "window server gone"}));
    } catch (...) {
        ADD_FAILURE() << "not the platform's error";
    }
    EXPECT_FALSE(engine.activeInputEpoch().has_value());
}

TEST_F(Binding, AMovedOrMinimizedWindowIsRefusedAndLeftAsItIs) {
    // Here the window is still listed, and its live frame must equal the snapshot's. A single
    // point is too much, unlike the tolerance of just under 3 points for a window server row in
    // re-binding.
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases{
        {"moved by one point", [this] { tree.set(window, "AXPosition", AXPoint{kTargetFrame.x + 1, kTargetFrame.y}); }},
        {"one point narrower",
         [this] { tree.set(window, "AXSize", AXSize{kTargetFrame.width - 1, kTargetFrame.height}); }},
        {"frame unreadable", [this] { desktop->setAttributeOutcome(window, "AXSize", {AXError::cannotComplete, {}}); }},
        {"minimized",
         [this] {
             tree.set(window, "AXMinimized", true);
             // Restoring the window would be possible, so the missing setValue call below shows
             // that it was not tried.
             desktop->setSettable(window, "AXMinimized", {AXError::success, true});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the previous case, including the unreadable size, before the new snapshot is
        // taken.
        tree.set(window, "AXPosition", AXPoint{kTargetFrame.x, kTargetFrame.y});
        tree.set(window, "AXSize", AXSize{kTargetFrame.width, kTargetFrame.height});
        tree.set(window, "AXMinimized", false);
        observe();
        c.arrange();
        desktop->clearCalls();
        expectRefused(execute(action("click")), geometryChanged(), false);
        EXPECT_EQ(desktop->callCount("setValue"), 0u);
        EXPECT_EQ(raises(), 0u);
        EXPECT_TRUE(desktop->activations().empty());
    }
}

TEST_F(Binding, AnActionWithoutForegroundNeedsNoRaiseAndNoActivation) {
    // Another process is in front, and still is at the end: the action did not touch the
    // foreground.
    desktop->setFrontmostPid(9);
    auto outcome = execute(shortWait());
    EXPECT_TRUE(outcome.ok()) << outcome.errorDescription();
    EXPECT_EQ(raises(), 0u);
    EXPECT_TRUE(desktop->activations().empty());
    EXPECT_TRUE(applications->yieldedTo().empty());
    EXPECT_EQ(desktop->frontmostPid(), 9);
}

TEST_F(Binding, AFrontmostFocusedTargetPassesAtTheFirstRound) {
    const double start = loop.uptime();
    EXPECT_EQ(failureOf(execute(unknownAction()).error), unsupported());
    // The window is raised once even though it already has the focus; only the activation is
    // skipped.
    EXPECT_EQ(raises(), 1u);
    EXPECT_TRUE(desktop->activations().empty());
    EXPECT_EQ(loop.uptime(), start);  // no poll pause
}

TEST_F(Binding, AnActivationThatTakesEffectIsAskedForOnce) {
    desktop->setFrontmostPid(9);
    // The simulated activation works at once, so the next look finds the target in front.
    desktop->setActivationEffect([this](std::uint32_t) { desktop->setFrontmostPid(kTargetPid); });
    EXPECT_EQ(failureOf(execute(unknownAction()).error), unsupported());
    // Yielding names the process, the activation names the window.
    EXPECT_EQ(applications->yieldedTo(), std::vector<std::int32_t>{kTargetPid});
    EXPECT_EQ(desktop->activations(), std::vector<std::uint32_t>{kTargetWindowId});
    EXPECT_TRUE(applications->openCalls().empty());
}

TEST_F(Binding, AnIgnoredActivationIsAskedForAgainAndTheFocusAwaited) {
    desktop->setFrontmostPid(9);
    // No activation effect is set, so requests change nothing and the target comes to the front
    // only through this timer. The second request falls before 1.05 s, and the action must go on
    // within 0.25 s after it.
    loop.schedule(1.05, [this] { desktop->setFrontmostPid(kTargetPid); });
    const double start = loop.uptime();
    EXPECT_EQ(failureOf(execute(unknownAction()).error), unsupported());
    EXPECT_EQ(desktop->activations(), (std::vector<std::uint32_t>{kTargetWindowId, kTargetWindowId}));
    EXPECT_GE(loop.uptime(), start + 1.05);
    EXPECT_LT(loop.uptime(), start + 1.3);
    EXPECT_TRUE(applications->openCalls().empty());
}

// Which failure ends the wait depends on how far it got: ACTIVATION_DENIED if the application
// never came to the front, WINDOW_FOCUS_CHANGED if it did but the window lacks the focus.
TEST_F(Binding, TheFocusWaitEndsWithTheStateItReached) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<double> sessionSeconds;
        Failure expected;
        // The wait lasts 3 s unless the action's deadline comes first, as in the case with 1.5 s.
        double waited;
    };
    const std::vector<Case> cases{
        {"never frontmost", [this] { desktop->setFrontmostPid(9); }, std::nullopt, notFrontmost(), 3},
        {"no frontmost application", [this] { desktop->setFrontmostPid(std::nullopt); }, std::nullopt, notFrontmost(),
         3},
        // The earlier action deadline ends the wait; its step check then reports the deadline.
        {"never frontmost, action deadline in 1.5 s", [this] { desktop->setFrontmostPid(9); }, 1.5, notBound(), 1.5},
        {"another window keeps the focus",
         [this] { focusWindow(tree.element("AXWindow", DesktopRect{0, 0, 300, 200})); }, std::nullopt, focusChanged(),
         3},
        {"focused window unreadable",
         [this] { desktop->setAttributeOutcome(app, "AXFocusedWindow", {AXError::cannotComplete, {}}); },
         std::nullopt, focusChanged(), 3},
        {"process ended during the wait",
         [this] {
             focusWindow(tree.element("AXWindow", DesktopRect{0, 0, 300, 200}));
             // The process ends after 1 s, yet the wait still runs its full 3 s and reports the
             // focus.
             loop.schedule(1, [this] { applications->setTerminated(kTargetPid); });
         },
         std::nullopt, focusChanged(), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the front application, the focus and the running process, each of which some
        // case changes.
        desktop->setFrontmostPid(kTargetPid);
        focusWindow(window);
        applications->setTerminated(kTargetPid, false);
        observe();
        c.arrange();
        const double start = loop.uptime();
        sessionDeadline = c.sessionSeconds ? std::optional<double>(start + *c.sessionSeconds) : std::nullopt;
        expectRefused(execute(action("click"), sessionDeadline), c.expected, false);
        EXPECT_GE(loop.uptime(), start + c.waited);
        // Leaves room for the last poll, which may end slightly after the limit.
        EXPECT_LT(loop.uptime(), start + c.waited + 0.15);
        sessionDeadline.reset();
    }
}

TEST_F(Binding, AnApplicationWhoseDesktopFileNamesAnotherIsNotAskedAgain) {
    // The first activation goes out without this check. Asking again requires the desktop file at
    // the application's location to name the same id, so a mismatch shows up only after the first
    // request was ignored.
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases{
        {"another id", [this] { applications->setIdentifierAt(kEditorLocation, "org.example.Other"); }},
        {"no entry", [this] { applications->setIdentifierAt(kEditorLocation, std::nullopt); }},
        {"no desktop file",
         [this] { applications->setRunning(kEditor, {{.pid = kTargetPid, .location = "", .id = kEditor}}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runAs(kEditor);
        desktop->setFrontmostPid(9);
        observe();
        // Changed after the observation, so that the snapshot itself was taken of a proper
        // application.
        c.arrange();
        const std::size_t before = desktop->activations().size();
        expectRefused(execute(action("click")), identityUnknown(), false);
        EXPECT_EQ(desktop->activations().size(), before + 1);  // the first request only
        EXPECT_TRUE(applications->openCalls().empty());
    }
}

TEST_F(Binding, AStoppedTaskDuringAPollEndsTheActionAsUnbound) {
    desktop->setFrontmostPid(9);
    // Falls inside the focus wait, which would otherwise last 3 s.
    loop.schedule(0.25, [this] { cancel->cancel(); });
    expectRefused(execute(action("click")), notBound(), false);
}

TEST_F(Binding, ALostBindingDuringAPollEndsTheActionAsUnbound) {
    desktop->setFrontmostPid(9);
    loop.schedule(0.25, [this] { bound = false; });
    const double start = loop.uptime();
    expectRefused(execute(action("click")), notBound(), false);
    // The loss at 0.25 s must be noticed within 0.1 s, so the binding is checked again during the
    // wait and not only at its end.
    EXPECT_LT(loop.uptime(), start + 0.35);
}

}  // namespace
