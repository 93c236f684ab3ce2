// The engine's shared state, its reset and the checkpoint every step begins with.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Observation/Support/ObservationFixture.h"
#include "Quillstar/Computer/BrowserRuntimeError.h"
#include "TestSupport/RealTimeWait.h"
#include "TestSupport/TempDir.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

// Says that the user acted on the target window, so the old action is paused and has to observe
// again. CheckpointTable compares it as part of the whole failure, so it must match the engine's
// text character for character.
const std::string kUserInput = "目标窗口受到用户操作，旧动作已暂停；请重新观察";

// Window id and process come from the caller so tests can check them later. The element is made
// for the same pid, and the pixel size equals the frame's 800 × 600, so one window point is one
// pixel.
ComputerAutomation::Snapshot snapshotOf(SimDesktop& desktop, std::uint32_t windowId, std::int32_t pid) {
    ComputerAutomation::Snapshot snapshot;
    snapshot.id = "8A3E1C52-0B6F-4E7A-9D3C-2F1B5A6C7D8E";
    snapshot.appId = "org.gnome.TextEditor";
    snapshot.pid = pid;
    snapshot.windowId = windowId;
    snapshot.window = desktop.makeElement(pid);
    snapshot.frame = {100, 80, 800, 600};
    snapshot.width = 800;
    snapshot.height = 600;
    return snapshot;
}

}  // namespace

using ComputerAutomationState = ObservationTest;

// An active epoch that is unset differs from one that is 0: unset means that no action is running,
// while 0 is the epoch of an action started before the first reset. That is why this expects no
// value rather than zero.
TEST_F(ComputerAutomationState, ANewEngineHoldsNothing) {
    EXPECT_EQ(Access::inputEpoch(engine), 0);
    EXPECT_FALSE(Access::activeInputEpoch(engine));
    EXPECT_FALSE(engine.cuaRuntime().isRunning());
    EXPECT_EQ(engine.cuaRuntime().waitingRequests(), 0u);
    EXPECT_EQ(engine.lastExecution(), Json::object());
    EXPECT_TRUE(Access::screenReadGate(engine).active.empty());
    EXPECT_EQ(Access::captureEvidence(engine), Json::object());
    EXPECT_FALSE(Access::visualFrame(engine));
    EXPECT_FALSE(Access::snapshot(engine));
    EXPECT_EQ(Access::indexedChildReads(engine), 0);
    EXPECT_EQ(Access::alternateChildReads(engine), 0);
    EXPECT_FALSE(Access::scanFocusedElement(engine));
    EXPECT_FALSE(Access::verificationProcess(engine));
    EXPECT_FALSE(engine.snapshotWindowIdentity());
}

// The two numbers differ, so an identity built with window and process swapped would not compare
// equal.
TEST_F(ComputerAutomationState, SnapshotWindowIdentityIsTheSnapshotsWindowAndProcess) {
    Access::snapshot(engine) = snapshotOf(*desktop, 0x3a00007, 4242);
    EXPECT_EQ(engine.snapshotWindowIdentity(), (ComputerTakeoverPolicy::WindowIdentity{0x3a00007, 4242}));
}

// Fills every field first, so that a field found empty afterwards was emptied by the reset, and a
// field still set was left alone by it.
TEST_F(ComputerAutomationState, ResetDropsTheObservationAndKeepsWhatOutlivesIt) {
    const AXElement focused = desktop->makeElement(4242);
    Access::snapshot(engine) = snapshotOf(*desktop, 7, 4242);
    Access::visualFrame(engine) = ComputerAutomation::VisualFrame{"8A3E1C52", Bitmap(4, 3, false)};
    Access::verificationProcess(engine) = 4242;
    Access::scanFocusedElement(engine) = focused;
    // What the session, the capture and action execution keep across resets.
    const Json evidence{{"provider", "windowserver"}, {"fallbackStage", "screenshot_capture"}};
    const Json execution{{"path", "ax"}, {"effect", "value_changed"}};
    Access::captureEvidence(engine) = evidence;
    Access::lastExecution(engine) = execution;
    Access::screenReadGate(engine).active["screenshot_capture"] = "token";
    // Zero is stored on purpose. Two resets move the input epoch to 2, so an active epoch still at
    // 0 shows that a reset neither clears it nor moves it along. This difference is what lets a
    // checkpoint notice a reset during an action.
    Access::activeInputEpoch(engine) = 0;
    Access::indexedChildReads(engine) = 3;
    Access::alternateChildReads(engine) = 2;

    // The second call finds nothing left to drop and must still count: the epoch goes 0, 1, 2.
    engine.resetObservation();
    engine.resetObservation();

    EXPECT_EQ(Access::inputEpoch(engine), 2);
    EXPECT_FALSE(Access::snapshot(engine));
    EXPECT_FALSE(engine.snapshotWindowIdentity());
    EXPECT_FALSE(Access::visualFrame(engine));
    EXPECT_FALSE(Access::verificationProcess(engine));
    EXPECT_FALSE(Access::scanFocusedElement(engine));

    EXPECT_EQ(Access::captureEvidence(engine), evidence);
    EXPECT_EQ(engine.lastExecution(), execution);
    EXPECT_EQ(Access::screenReadGate(engine).active.count("screenshot_capture"), 1u);
    EXPECT_EQ(Access::activeInputEpoch(engine), 0);
    EXPECT_EQ(Access::indexedChildReads(engine), 3);
    EXPECT_EQ(Access::alternateChildReads(engine), 2);
    // A reset works on the engine's own state alone and makes no call to the desktop.
    EXPECT_TRUE(desktop->calls().empty());
}

// A real runtime child that reads its requests and never answers.
TEST_F(ComputerAutomationState, ResetStopsTheRuntimeAndFailsTheRequestWaitingOnIt) {
    TempDir dir;
    // The script stands in for the node binary. Its cat consumes whatever is written to it and
    // prints nothing, so the request stays pending until the runtime is stopped. It needs the
    // executable bit set below to be started.
    const auto node = dir.write("bundle/BrowserRuntime/x86_64/node", "#!/bin/sh\nexec cat >/dev/null\n");
    ::chmod(node.c_str(), 0755);
    // May be empty, because the script above never looks at its arguments.
    dir.write("bundle/BrowserRuntime/common/dist/cli.js", "");
    loop.realTimeLimit = std::chrono::seconds(15);
    auto s = services();
    // The init-capture copies the path into the closure, so it does not depend on the TempDir
    // object when the engine asks for the locations.
    s.runtimeLocations = [folder = dir / "bundle"] { return BrowserRuntimeProcess::Locations{folder, folder}; };
    ComputerAutomation withRuntime(s);

    // Shared with the callback, so the slot exists however late the answer comes. The outer
    // optional tells "not finished" from an outcome that holds an error.
    auto outcome = std::make_shared<std::optional<Outcome<Json>>>();
    spawn<Json>(withRuntime.cuaRuntime().request({{"op", "capture"}}, 600),
                [outcome](Outcome<Json> o) { *outcome = std::move(o); });
    // Brings the request to the point where the child runs and one request waits. Without the two
    // assertions that follow, a runtime that never started would also look stopped at the end.
    loop.runUntilIdle();
    ASSERT_TRUE(withRuntime.cuaRuntime().isRunning());
    ASSERT_EQ(withRuntime.cuaRuntime().waitingRequests(), 1u);
    const std::string generation = withRuntime.cuaRuntime().generation();

    withRuntime.resetObservation();

    // The request's failure is delivered through the loop, not inside resetObservation, so the
    // loop has to run until the callback has stored it.
    ASSERT_TRUE(waitForReal(loop, [&] { return outcome->has_value(); }));
    ASSERT_TRUE((*outcome)->error);
    // An exception_ptr shows its type only when rethrown. The catch-all turns any other type into
    // a test failure that carries its description.
    try {
        std::rethrow_exception((*outcome)->error);
    } catch (const BrowserRuntimeError& e) {
        EXPECT_EQ(e.code(), "BROWSER_RUNTIME_STOPPED");
    } catch (...) {
        ADD_FAILURE() << "not a runtime error: " << (*outcome)->errorDescription();
    }
    EXPECT_FALSE(withRuntime.cuaRuntime().isRunning());
    EXPECT_EQ(withRuntime.cuaRuntime().waitingRequests(), 0u);
    // Stopping also changes the generation, so a value remembered from before the reset no longer
    // matches.
    EXPECT_NE(withRuntime.cuaRuntime().generation(), generation);
    EXPECT_EQ(Access::inputEpoch(withRuntime), 1);
}

// The rows fix the order of the checks: first the epoch, then binding and cancellation, last the
// deadline. A row that breaks several rules at once must report the earliest one, so reordering
// the checks changes the failure seen here.
TEST_F(ComputerAutomationState, CheckpointTable) {
    struct Case {
        const char* name;
        // Without a value the epoch is not compared at all, which is why seven resets still pass.
        // With 3, three resets pass (3 equals 3) and a fourth fails (3 against 4).
        std::optional<std::int64_t> activeEpoch;  // the running action's epoch
        int resets;                               // resets since engine creation
        bool bound;
        bool cancelled;
        // Time left must be more than zero: 0.001 passes, while 0 already counts as spent.
        double deadline;  // seconds from now
        std::optional<Failure> failure;
    };
    const std::vector<Case> cases{
        {"a step in time", std::nullopt, 0, true, false, 0.001, std::nullopt},
        {"the deadline is now", std::nullopt, 0, true, false, 0, budgetSpent()},
        {"past the deadline", std::nullopt, 0, true, false, -5, budgetSpent()},
        {"no running action: resets never count", std::nullopt, 7, true, false, 10, std::nullopt},
        {"the action's own epoch", 3, 3, true, false, 10, std::nullopt},
        {"a reset during the action", 3, 4, true, false, 10, failure("TARGET_STATE_CHANGED", kUserInput)},
        {"the epoch comes before a stopped task", 0, 1, false, true, -1, failure("TARGET_STATE_CHANGED", kUserInput)},
        {"unbound", std::nullopt, 0, false, false, 10, notBound()},
        {"unbound past the deadline", std::nullopt, 0, false, false, -1, notBound()},
        {"cancelled", std::nullopt, 0, true, true, 10, notBound()},
        {"cancelled past the deadline", 2, 2, true, true, 0, notBound()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine starts at epoch 0, so after the loop its input epoch equals the row's
        // number of resets.
        ComputerAutomation fresh(services());
        for (int i = 0; i < c.resets; ++i) fresh.resetObservation();
        Access::activeInputEpoch(fresh) = c.activeEpoch;
        bound = c.bound;
        // Replaced for each row, so that a cancelled row does not cancel the ones after it.
        cancel = std::make_shared<CancelState>();
        if (c.cancelled) cancel->cancel();

        // The loop's clock does not move on between this line and the checkpoint's own reading, so
        // the result can be compared with now exactly.
        const double now = loop.uptime();
        auto result = fresh.checkpoint(binding(), now + c.deadline);

        if (c.failure) {
            ASSERT_FALSE(result);
            EXPECT_EQ(failureOf(result.error()), *c.failure);
            EXPECT_FALSE(result.error().role());
        } else {
            ASSERT_TRUE(result) << failureOf(result.error()).code;
            EXPECT_EQ(*result, now);
        }
        // It changes nothing.
        EXPECT_EQ(Access::inputEpoch(fresh), c.resets);
        EXPECT_EQ(Access::activeInputEpoch(fresh), c.activeEpoch);
    }
}

// The uptime is read once, before the binding check, and that reading decides the budget and
// is what the step goes on with, however long the check itself takes.
TEST_F(ComputerAutomationState, CheckpointJudgesTheDeadlineByItsOneReadingBeforeTheBindingCheck) {
    const double before = loop.uptime();
    auto slowCheck = [this] {
        loop.block(2);
        return true;
    };
    // Starting at t with a deadline of t + 1, the check ends at t + 2. The step still passes and
    // returns t, because the clock was read before the check ran.
    auto result = engine.checkpoint({slowCheck, cancel}, before + 1);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, before);
    EXPECT_EQ(loop.uptime(), before + 2);

    // The next checkpoint reads the clock afresh.
    result = engine.checkpoint({slowCheck, cancel}, before + 1);
    // This call starts at t + 2, already past t + 1, so its own first reading spends the budget.
    ASSERT_FALSE(result);
    EXPECT_EQ(failureOf(result.error()), budgetSpent());
}

TEST_F(ComputerAutomationState, CheckpointWithoutABindingClosureIsUnbound) {
    // An empty closure counts as a check that failed. With ten seconds left and no cancellation,
    // nothing else can cause the failure.
    auto result = engine.checkpoint({nullptr, cancel}, loop.uptime() + 10);
    ASSERT_FALSE(result);
    EXPECT_EQ(failureOf(result.error()), notBound());
}

// The engine carries the task's cancel state with the binding: taken from inside the running
// task, a stop of that task turns the next synchronous checkpoint into "not bound".
TEST_F(ComputerAutomationState, CheckpointSeesTheTaskStoppedThroughTheCarriedCancelState) {
    // The closure is taken by value because the coroutine goes on after the call that started it
    // has returned. The engine and the list are references and must outlive the task, which the
    // runUntilIdle below sees to its end.
    auto step = [](ComputerAutomation& automation, std::function<bool()> check, double deadline,
                   std::vector<std::optional<Failure>>& seen) -> Task<void> {
        auto state = co_await currentCancelState();
        const ComputerAutomation::Binding binding{std::move(check), std::move(state)};
        for (int i = 0; i < 2; ++i) {
            auto result = automation.checkpoint(binding, deadline);
            // A step that passed is stored as no failure, so the list keeps one entry per
            // checkpoint.
            seen.push_back(result ? std::nullopt : std::optional<Failure>(failureOf(result.error())));
            // Hands control back between the two checkpoints, which gives the test its chance to
            // cancel.
            co_await yieldNow();
        }
    };
    std::vector<std::optional<Failure>> seen;
    auto state = std::make_shared<CancelState>();
    spawn<void>(step(engine, isBound(), loop.uptime() + 60, seen), {}, state);
    ASSERT_EQ(seen.size(), 1u);  // up to its first yield
    // Falls between the two checkpoints: the first has passed and the second has not yet run.
    state->cancel();
    loop.runUntilIdle();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::nullopt);
    EXPECT_EQ(seen[1], notBound());
    // The second checkpoint called the closure as well, although the task was already cancelled.
    // The failure therefore comes from the carried cancel state and not from the check.
    EXPECT_EQ(bindingChecks, 2);  // the binding itself still held
}
