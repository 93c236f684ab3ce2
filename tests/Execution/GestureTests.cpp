// The drag, the foreground keys and their chords, and the hold watch: steps and their timing,
// the releases after a failure once something is pressed, the chord rules, and the one
// started report of an action.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Execution/Support/ExecutionFixture.h"
#include "Platform/Sim/SimDesktopInput.h"
#include "Support/ManualLoop.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

using Type = DesktopInputEventType;
using Route = SimDesktopInput::Route;
using KeyChord = ComputerActionExecution::KeyChord;

// Apart from the first, these failures share one code, so the message text is what tells a bad
// duration from a bad number or an outside point. A change of wording in the executor has to be
// matched here character for character.
const Failure kGestureChanged = failure("WINDOW_FOCUS_CHANGED", "手势期间窗口已变化，请核对实际结果");
const Failure kBadDuration = failure("EXECUTION_FAILED", "拖动时长无效");
const Failure kBadNumber = failure("EXECUTION_FAILED", "坐标或数值无效");
const Failure kOutside = failure("EXECUTION_FAILED", "坐标超出已授权窗口");
const Failure kBadModifier = failure("EXECUTION_FAILED", "修饰键无效");
const Failure kNotAllowed = failure("EXECUTION_FAILED", "该快捷键不在允许的应用内操作范围");
const Failure kLeavesWindow = failure("EXECUTION_FAILED", "不能通过快捷键切换到未绑定应用");
const Failure kNoKey = failure("EXECUTION_FAILED", "无法创建按键");
const Failure kMouseFailed = failure("EXECUTION_FAILED", "无法创建鼠标操作");
const Failure kKeyFailed = failure("EXECUTION_FAILED", "键盘输入投递失败");

constexpr std::uint64_t kCommand = DesktopInputFlags::command;
constexpr std::uint64_t kShift = DesktopInputFlags::shift;
constexpr std::uint64_t kControl = DesktopInputFlags::control;
constexpr std::uint64_t kAlternate = DesktopInputFlags::alternate;

// Image pixels map one to one into the window at (100, 100).
constexpr DesktopPoint kStart{200, 150};  // "x" 100, "y" 50
// The path covers 300 points on both axes, so any fraction of it shifts x and y by the same
// amount: with 20 steps, 15 points each.
constexpr DesktopPoint kEnd{500, 450};    // "toX" 400, "toY" 350

// A release sent without checks: the button's up at the point, nothing else written.
DesktopInputEvent plainRelease(DesktopPoint at) {
    // clickState, flags and flagsWritten keep what the factory gave them. That sets this release
    // apart from the one mouse() builds, and lets a test tell by the event alone which of the two
    // ways the button was let go.
    DesktopInputEvent event = DesktopInputEvent::mouse(Type::leftMouseUp, at, 0);
    event.userData = kSyntheticEventTag;
    return event;
}

// A mouse event as the checked post writes it.
DesktopInputEvent mouse(Type type, DesktopPoint at, std::uint64_t flags) {
    // The flags are marked as written even when they are 0, so an event without modifiers still
    // differs from plainRelease() at the same point.
    DesktopInputEvent event = DesktopInputEvent::mouse(type, at, 0);
    event.clickState = 1;
    event.flags = flags;
    event.flagsWritten = true;
    event.userData = kSyntheticEventTag;
    return event;
}

// Serves for both kinds of key release: unlike the mouse button, a key let go after a failure is
// expected with the same flags as its key-down.
DesktopInputEvent key(Type type, std::uint16_t code, std::uint64_t flags) {
    DesktopInputEvent event;
    event.type = type;
    event.keyCode = code;
    event.flags = flags;
    event.flagsWritten = true;
    event.userData = kSyntheticEventTag;
    return event;
}

// Each run observes the window, takes one action through one path of ComputerActionExecution on
// the simulated clock, and is then judged by what the simulated input posted and which attributes
// the simulated desktop was asked for. These records and startedCount outlive a single run, so a
// test that runs several actions clears or resets what it counts between them.
class Gesture : public ExecutionTest {
protected:
    // Keys go the foreground way, after the window checks, as on X11.
    Gesture() { input->setCanPostToProcess(false); }

    // Without a duration the field is left out altogether, which is how the 400 ms default is
    // reached. The parameter is a Json so that a case can pass whole and fractional numbers alike.
    Json dragAction(std::optional<Json> durationMs = std::nullopt) {
        Json a = action("drag");
        a["x"] = 100;
        a["y"] = 50;
        a["toX"] = 400;
        a["toY"] = 350;
        if (durationMs) a["durationMs"] = *durationMs;
        return a;
    }
    Json keyAction(const std::string& type, std::vector<std::string> keys) {
        Json a = action(type);
        a["keys"] = keys;
        return a;
    }

    // Each action consumes the snapshot: every run observes the window first.
    Outcome<void> runObserved(Json a, Path path) {
        observe();
        return runPath(std::move(a), std::move(path));
    }
    Outcome<void> drag(Json a) {
        return runObserved(std::move(a), [](ComputerActionExecution& run) -> Task<void> { co_await run.drag(); });
    }
    // The key path, after the dispatch's own checks, with the hold it decided; the desktop's
    // calls are the path's own.
    Outcome<void> pressKeys(Json a, double holdMs) {
        // The calls are cleared inside the path because observe() runs just before it and its
        // reads would otherwise be counted. The captures live in this closure and not in the
        // coroutine's frame, so the closure has to outlive the task it returns.
        return runObserved(std::move(a), [this, holdMs](ComputerActionExecution& run) -> Task<void> {
            desktop->clearCalls();
            co_await run.pressKeys(holdMs);
        });
    }

    // The uptimes at which the focused window was read, each once.
    std::vector<double> focusReadTimes(double from) const {
        // Drags do not clear the desktop's calls, so "from" cuts off whatever was read before the
        // press. The calls come in time order, which makes a comparison with the last kept time
        // enough to drop repeats: reads at 0, 0, 20 and 20 ms give two entries.
        std::vector<double> times;
        for (const auto& call : desktop->calls())
            if (call.attribute == "AXFocusedWindow" && call.at >= from && (times.empty() || call.at != times.back()))
                times.push_back(call.at);
        return times;
    }
    // Counts repeats at the same instant too. Set against focusReadTimes(), the surplus shows how
    // many checks shared their moment with another one.
    std::size_t focusReads() const {
        std::size_t n = 0;
        for (const auto& call : desktop->calls()) n += call.attribute == "AXFocusedWindow";
        return n;
    }
    // Returns copies, in posting order, so the result does not depend on later changes to the
    // input's record.
    std::vector<SimDesktopInput::Posted> postedOf(Type type) const {
        std::vector<SimDesktopInput::Posted> found;
        for (const auto& p : input->posted())
            if (p.event.type == type) found.push_back(p);
        return found;
    }
    // From now on the application's focused window is another one.
    void loseFocusAt(double uptime) {
        // schedule() takes a delay, hence the subtraction. The new window gets the very frame of
        // the observed one, so a check that compared positions alone would not notice the change.
        loop.schedule(uptime - loop.uptime(), [this] { focusWindow(tree.element("AXWindow", kTargetFrame)); });
    }
    // A foreground action that reported its start is still expected to leave neither an execution
    // record nor a marker.
    void expectEmptyRecord() {
        EXPECT_EQ(engine.lastExecution(), Json::object());
        EXPECT_TRUE(markers.empty());
    }
};

// ---- Drag ---------------------------------------------------------------------------------------

TEST_F(Gesture, ADragMovesInAtLeastEightStepsOneWindowCheckedStepPer20Ms) {
    struct Case {
        const char* name;
        std::optional<Json> durationMs;
        int steps;
        double stepMs;
    };
    // The step count is the duration divided by 20 ms, cut to a whole number and raised to at
    // least 8; the step time is the duration divided by that count. So 170 ms gives 8.5, cut to 8
    // steps of 21.25 ms, 399.9 ms gives 19 steps and not 20, and 100 ms would give 5 but is raised
    // to 8 steps of 12.5 ms.
    const std::vector<Case> cases{
        {"absent: 400 ms", std::nullopt, 20, 20},
        {"5000 ms", 5000, 250, 20},
        {"100 ms", 100, 8, 12.5},
        {"0 ms", 0, 8, 0},
        {"159 ms still eight", 159, 8, 19.875},
        {"170 ms", 170, 8, 21.25},
        {"a fraction of a step", 399.9, 19, 399.9 / 19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        input->clear();
        // The counter adds up over runs; without the reset the check for exactly one start would
        // fail from the second case on.
        startedCount = 0;
        const double begin = loop.uptime();
        Json a = dragAction(c.durationMs);
        a["modifiers"] = std::vector<std::string>{"shift", "cmd"};
        Outcome<void> outcome = drag(a);
        ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();

        const auto& posted = input->posted();
        // The two extra events are the press and the release, so index 0 is the press and step i
        // sits at index i.
        ASSERT_EQ(posted.size(), static_cast<std::size_t>(c.steps) + 2);
        EXPECT_EQ(posted.front().event, mouse(Type::leftMouseDown, kStart, kShift | kCommand));
        EXPECT_EQ(posted.back().event, mouse(Type::leftMouseUp, kEnd, kShift | kCommand));
        for (int i = 1; i <= c.steps; ++i) {
            const auto& step = posted[static_cast<std::size_t>(i)];
            // The points lie evenly on the straight line, and the start itself is not repeated as
            // a step. With 20 steps the first is at (215, 165), the tenth at (350, 300), and the
            // last has f = 1 and lands on kEnd. The points are compared exactly, so a rearranged
            // formula could fail on rounding alone.
            const double f = static_cast<double>(i) / c.steps;
            EXPECT_EQ(step.event, mouse(Type::leftMouseDragged,
                                        {kStart.x + f * (kEnd.x - kStart.x), kStart.y + f * (kEnd.y - kStart.y)},
                                        kShift | kCommand))
                << "step " << i;
            EXPECT_NEAR(step.at - posted[static_cast<std::size_t>(i) - 1].at, c.stepMs / 1000, 1e-9) << "step " << i;
            EXPECT_EQ(step.route, Route::system);
        }
        // The release follows the last step without a further wait, so the whole gesture lasts the
        // step count times the step time. This is also why the reads below fall on one moment per
        // step plus that of the press, and on a single moment when the duration is 0.
        EXPECT_NEAR(posted.back().at - posted.front().at, c.steps * c.stepMs / 1000, 1e-9);
        // Every step's round reads the focus once and its post once more.
        EXPECT_EQ(focusReadTimes(posted.front().at).size(), c.stepMs > 0 ? static_cast<std::size_t>(c.steps) + 1 : 1u);
        EXPECT_GE(posted.front().at, begin);
        EXPECT_EQ(startedCount, 1);
        expectEmptyRecord();
    }
}

TEST_F(Gesture, ADragWithABadEndPointDurationOrModifierPressesNothing) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        Failure expected;
    };
    // The whole action is validated before the button goes down, so a refusal leaves nothing to
    // release. Text is not converted to a number, even when it reads as one, and gets the number
    // failure instead of the duration one. In the case with two faults, the failure returned shows
    // which check comes first.
    const std::vector<Case> cases{
        {"-1 ms", [](Json& a) { a["durationMs"] = -1; }, kBadDuration},
        {"5001 ms", [](Json& a) { a["durationMs"] = 5001; }, kBadDuration},
        {"a duration written as text", [](Json& a) { a["durationMs"] = "400"; }, kBadNumber},
        {"no toX", [](Json& a) { a.erase("toX"); }, kBadNumber},
        {"toY outside the window", [](Json& a) { a["toY"] = 600; }, kOutside},
        {"the end point is refused before the duration",
         [](Json& a) {
             a.erase("toY");
             a["durationMs"] = 9000;
         },
         kBadNumber},
        {"an unknown modifier", [](Json& a) { a["modifiers"] = std::vector<std::string>{"fn"}; }, kBadModifier},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json a = dragAction();
        c.change(a);
        EXPECT_EQ(failureOf(drag(a).error), c.expected);
        EXPECT_TRUE(input->posted().empty());
        // Neither the posts nor the counter is cleared between these cases, since both must stay
        // empty through the whole table.
        EXPECT_EQ(startedCount, 0);
    }
}

TEST_F(Gesture, AnInterruptedDragReleasesWhereThePointerLastWasThenFails) {
    // Steps are 20 ms apart from the press: ten have gone when the focus moves at 205 ms.
    {
        SCOPED_TRACE("the window loses its focus halfway");
        // 205 ms lies between the tenth step at 200 ms and the eleventh at 220 ms. The eleventh
        // finds the other window and posts no move, so the record holds the press, ten moves and
        // one release, made 20 ms after the last move.
        loseFocusAt(loop.uptime() + 0.205);
        EXPECT_EQ(failureOf(drag(dragAction()).error), kGestureChanged);
        const auto dragged = postedOf(Type::leftMouseDragged);
        ASSERT_EQ(dragged.size(), 10u);
        ASSERT_EQ(input->posted().size(), 12u);
        EXPECT_EQ(input->posted().back().event, plainRelease(dragged.back().event.location));
        EXPECT_NEAR(input->posted().back().at - dragged.back().at, 0.02, 1e-9);
        // The next block observes afresh and needs the original window in focus again.
        focusWindow(window);
        input->clear();
    }
    {
        SCOPED_TRACE("a step cannot be posted");
        input->failNextPostsOf(Type::leftMouseDragged);
        EXPECT_EQ(failureOf(drag(dragAction()).error), kMouseFailed);
        // The press, then the release at the first step's point, where the refused move aimed.
        ASSERT_EQ(input->posted().size(), 2u);
        // The default drag has 20 steps over 300 points, so its first step aims 15 points along
        // each axis.
        EXPECT_EQ(input->posted().back().event, plainRelease({kStart.x + 15, kStart.y + 15}));
        input->clear();
    }
    {
        SCOPED_TRACE("the final release cannot be posted");
        input->failNextPostsOf(Type::leftMouseUp);
        // At 0 ms the drag has the minimum of 8 steps: the press, 8 moves and the unchecked
        // release make the 10 posts. The checked release that failed is not among them. The alt
        // modifier shows that the second release is sent without the drag's flags.
        Json a = dragAction(0);
        a["modifiers"] = std::vector<std::string>{"alt"};
        EXPECT_EQ(failureOf(drag(a).error), kMouseFailed);
        ASSERT_EQ(input->posted().size(), 10u);
        EXPECT_EQ(input->posted().back().event, plainRelease(kEnd));
        EXPECT_EQ(input->failedPosts(), 2);
    }
    // All three drags failed, but each had pressed the button first, and that is enough for its
    // one started report.
    EXPECT_EQ(startedCount, 3);
    EXPECT_EQ(engine.lastExecution(), Json::object());
}

// ---- Key chords ---------------------------------------------------------------------------------

TEST_F(Gesture, TheChordTableAllowsInWindowShortcutsOnly) {
    // A case without a chord must be refused, with kNotAllowed unless it names another failure.
    struct Case {
        std::vector<std::string> names;
        std::optional<KeyChord> chord;  // nothing: refused
        Failure refusal = kNotAllowed;
    };
    // A chord has at most four names and exactly one that is not a modifier. Names are counted
    // before repeats are merged: "ctrl", "control", "C" passes with a single control bit, while
    // four times "cmd" plus "a" is five names and is refused. Case does not matter, and "cmd+a" is
    // not split. Two keys beside "cmd" give the general refusal even when one is "tab"; only
    // command with "tab" as the sole key gets the message about leaving the window.
    const std::vector<Case> cases{
        {{"Cmd", "A"}, KeyChord{0x00, kCommand}},
        {{"Command", "A"}, KeyChord{0x00, kCommand}},
        {{"cmd", "shift", "z"}, KeyChord{0x06, kCommand | kShift}},
        {{"ctrl", "control", "C"}, KeyChord{0x08, kControl}},
        {{"CMD", "\u212A"}, KeyChord{0x28, kCommand}},  // the Kelvin sign lower-cases to "k"
        {{"option", "alt", "shift", "1"}, KeyChord{0x12, kAlternate | kShift}},
        {{"shift", "space"}, KeyChord{49, kShift}},
        {{"ctrl", "tab"}, KeyChord{48, kControl}},
        {{"alt", "tab"}, KeyChord{48, kAlternate}},  // this desktop reserves nothing
        {{"ctrl", "alt", "f1"}, KeyChord{122, kControl | kAlternate}},
        {{"Return"}, KeyChord{36, 0}},
        {{"enter"}, KeyChord{36, 0}},
        {{"backspace"}, KeyChord{51, 0}},
        {{"delete"}, KeyChord{117, 0}},
        {{"pagedown"}, KeyChord{121, 0}},
        {{"up"}, KeyChord{126, 0}},
        {{"f12"}, KeyChord{111, 0}},
        {{"0"}, KeyChord{0x1D, 0}},
        {{"ctrl", "space"}, std::nullopt},
        {{"cmd", "space"}, std::nullopt},
        {{"Command", "Space"}, std::nullopt},
        {{"cmd", "tab"}, std::nullopt, kLeavesWindow},
        {{"shift", "command", "TAB"}, std::nullopt, kLeavesWindow},
        {{"cmd", "shift"}, std::nullopt},
        {{"a", "b"}, std::nullopt},
        {{}, std::nullopt},
        {{"cmd+a"}, std::nullopt},
        {{"f13"}, std::nullopt},
        {{"cmd", "a", "shift", "ctrl", "alt"}, std::nullopt},
        {{"cmd", "cmd", "cmd", "cmd", "a"}, std::nullopt},
        {{"cmd", "space", "tab"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.names));
        if (c.chord) {
            EXPECT_EQ(ComputerActionExecution::keyChord(c.names, *input), *c.chord);
            continue;
        }
        // Catching by hand, where EXPECT_THROW would check just the type, lets the code and
        // message be compared. ADD_FAILURE records a chord that got through and lets the remaining
        // cases run.
        try {
            ComputerActionExecution::keyChord(c.names, *input);
            ADD_FAILURE() << "allowed";
        } catch (const ComputerControlError& e) {
            EXPECT_EQ(failureOf(e), c.refusal);
        }
    }
}

TEST_F(Gesture, AChordPressesAndReleasesItsKeyWithItsFlagsOrRefusesBeforeAnythingIsPosted) {
    Outcome<void> pressed = pressKeys(keyAction("key", {"Command", "A"}), 0);
    ASSERT_TRUE(pressed.ok()) << pressed.errorDescription();
    ASSERT_EQ(input->posted().size(), 2u);
    EXPECT_EQ(input->posted()[0], (SimDesktopInput::Posted{Route::system, 0, key(Type::keyDown, 0x00, kCommand)}));
    EXPECT_EQ(input->posted()[1], (SimDesktopInput::Posted{Route::system, 0, key(Type::keyUp, 0x00, kCommand)}));
    EXPECT_EQ(startedCount, 1);
    expectEmptyRecord();

    struct Case {
        const char* name;
        std::vector<std::string> keys;
        Failure expected;
    };
    // 0x03 is the code that "F" maps to. The chord ctrl+F itself is allowed, so this case gets
    // past the table and fails where the key event is made, still before anything is posted.
    input->refuseKeyCode(0x03);
    const std::vector<Case> refused{
        {"five names", {"cmd", "a", "shift", "ctrl", "alt"}, kNotAllowed},
        {"switching applications", {"cmd", "tab"}, kLeavesWindow},
        {"a key that cannot be made", {"ctrl", "F"}, kNoKey},
        {"keys that are not a list of strings", {}, kNotAllowed},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        input->clear();
        startedCount = 0;
        Json a = keyAction("key", c.keys);
        // The table can hold strings only, so an empty list stands for this case and is replaced
        // here by an array with a number in it.
        if (c.keys.empty()) a["keys"] = Json::array({"cmd", 1});
        EXPECT_EQ(failureOf(pressKeys(a, 0).error), c.expected);
        EXPECT_TRUE(input->posted().empty());
        EXPECT_EQ(startedCount, 0);
    }
}

TEST_F(Gesture, AKeyReleaseThatCannotBePostedIsSentAgainUnchecked) {
    // The refused key-up is not recorded, so the second post below is the repeat. The key ends up
    // released, yet the action still reports the failure.
    input->failNextPostsOf(Type::keyUp);
    EXPECT_EQ(failureOf(pressKeys(keyAction("key", {"escape"}), 0).error), kKeyFailed);
    ASSERT_EQ(input->posted().size(), 2u);
    EXPECT_EQ(input->posted()[0].event, key(Type::keyDown, 53, 0));
    EXPECT_EQ(input->posted()[1].event, key(Type::keyUp, 53, 0));
}

// ---- Held keys and the hold watch ----------------------------------------------------------------

TEST_F(Gesture, AHeldKeyIsWatchedAtMostEvery50MsAndANoughtHoldIsNotWatched) {
    struct Case {
        double holdMs;
        std::vector<double> rounds;  // after the key-down, in ms, when they are listed
    };
    // The watch looks at once, then every 50 ms, and shortens its last wait to end with the hold:
    // 120 ms gives rounds at 0, 50, 100 and 120. An empty list means that the exact times are not
    // compared; 1500 ms is held only to the general limits below, which ask for at least 31
    // rounds.
    const std::vector<Case> cases{{0, {}}, {1, {0, 1}}, {120, {0, 50, 100, 120}}, {1500, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.holdMs);
        input->clear();
        Json a = keyAction("hold_key", {"shift", "down"});
        a["durationMs"] = c.holdMs;
        Outcome<void> outcome = pressKeys(a, c.holdMs);
        ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
        ASSERT_EQ(input->posted().size(), 2u);
        const auto& down = input->posted()[0];
        const auto& up = input->posted()[1];
        EXPECT_EQ(down.event, key(Type::keyDown, 125, kShift));
        EXPECT_EQ(up.event, key(Type::keyUp, 125, kShift));
        EXPECT_NEAR(up.at - down.at, c.holdMs / 1000, 1e-9);

        // Besides the two checked posts, one focus read per round of the watch: the first with
        // the key-down, the last with the key-up.
        if (c.holdMs == 0) {
            // These two reads belong to the checked key-down and key-up; a watch would have added
            // at least one more.
            EXPECT_EQ(focusReads(), 2u);
            continue;
        }
        const std::vector<double> rounds = focusReadTimes(down.at);
        // The first round shares its instant with the key-down's check and the last with the
        // key-up's. Each pair shows as one time in the list but as two reads in the count, hence
        // the difference of two.
        EXPECT_EQ(focusReads(), rounds.size() + 2);
        ASSERT_GE(rounds.size(), 2u);
        EXPECT_EQ(rounds.front(), down.at);
        EXPECT_EQ(rounds.back(), up.at);
        for (std::size_t i = 1; i < rounds.size(); ++i) EXPECT_LE(rounds[i] - rounds[i - 1], 0.05 + 1e-9);
        EXPECT_GE(rounds.size(), static_cast<std::size_t>(c.holdMs / 50) + 1);
        if (!c.rounds.empty()) {
            ASSERT_EQ(rounds.size(), c.rounds.size());
            for (std::size_t i = 0; i < rounds.size(); ++i)
                EXPECT_NEAR((rounds[i] - down.at) * 1000, c.rounds[i], 1e-6);
        }
    }
    EXPECT_EQ(engine.lastExecution(), Json::object());
}

TEST_F(Gesture, EvenANoughtWatchChecksTheTaskAndTheWindowOnce) {
    struct Case {
        const char* name;
        std::function<void()> change;
        std::optional<Failure> expected;
        std::size_t focusReads;
    };
    // The read counts show the order of the checks: the task first, then the application in front,
    // then the focused window. The first two failures end the round before the focus is read.
    const std::vector<Case> cases{
        {"all as observed", [] {}, std::nullopt, 1},
        {"the task is no longer bound", [this] { bound = false; }, notBound(), 0},
        {"another application in front", [this] { desktop->setFrontmostPid(kTargetPid + 1); }, kGestureChanged, 0},
        {"another window focused", [this] { focusWindow(tree.element("AXWindow", kTargetFrame)); }, kGestureChanged,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The change is made inside the path, after the observation, so the snapshot is taken in
        // good order and the watch is what meets the change. The drag action merely carries the
        // run; its own path is not started.
        const auto watch = [this, &c](ComputerActionExecution& run) -> Task<void> {
            desktop->clearCalls();
            c.change();
            co_await run.watchWindowDuringHold(0);
        };
        const double begin = loop.uptime();
        EXPECT_EQ(failureOf(runObserved(dragAction(), watch).error), c.expected);
        // The simulated clock has not moved, so the single round ran without any sleep.
        EXPECT_EQ(loop.uptime(), begin);
        EXPECT_EQ(focusReads(), c.focusReads);
        bound = true;
        desktop->setFrontmostPid(kTargetPid);
        focusWindow(window);
    }

    // A drag of 0 ms sleeps nowhere, yet its first step is checked: the press is let go at once.
    const auto unboundDrag = [this](ComputerActionExecution& run) -> Task<void> {
        bound = false;
        co_await run.drag();
    };
    input->clear();
    EXPECT_EQ(failureOf(runObserved(dragAction(0), unboundDrag).error), notBound());
    ASSERT_EQ(input->posted().size(), 2u);
    // No move was posted, so the pointer's last place is still the start point.
    EXPECT_EQ(input->posted()[1].event, plainRelease(kStart));
}

TEST_F(Gesture, AHoldThatLosesItsWindowOrItsTaskLetsTheKeyGoThenFails) {
    struct Case {
        const char* name;
        std::function<void()> change;
        Failure expected;
    };
    // The changes cover what every round compares. A shift by a single point already counts as a
    // changed window, and a user taking over has a failure of its own, apart from that of a lost
    // binding.
    const std::vector<Case> cases{
        {"the focus moves to another window", [this] { focusWindow(tree.element("AXWindow", kTargetFrame)); },
         kGestureChanged},
        {"another application comes to the front", [this] { desktop->setFrontmostPid(kTargetPid + 1); },
         kGestureChanged},
        {"the window moves by one point",
         [this] { tree.set(window, "AXPosition", AXPoint{kTargetFrame.x + 1, kTargetFrame.y}); }, kGestureChanged},
        {"the task is no longer bound", [this] { bound = false; }, notBound()},
        {"the user took over", [this] { engine.resetObservation(); },
         failure("TARGET_STATE_CHANGED", "目标窗口受到用户操作，旧动作已暂停；请重新观察")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        input->clear();
        Json a = keyAction("hold_key", {"ctrl", "x"});
        a["durationMs"] = 1500;
        // 310 ms falls between the rounds at 300 and 350 ms, so the change is noticed at 350 ms,
        // which is the release time expected below, long before the 1500 ms are over.
        loop.schedule(0.31, c.change);
        Outcome<void> outcome = pressKeys(a, 1500);
        EXPECT_EQ(failureOf(outcome.error), c.expected);
        ASSERT_EQ(input->posted().size(), 2u);
        // The release goes unchecked at the first round after the change.
        EXPECT_EQ(input->posted()[1].event, key(Type::keyUp, 0x07, kControl));
        EXPECT_NEAR(input->posted()[1].at - input->posted()[0].at, 0.35, 1e-9);
        // Back to the observed window for the next case.
        bound = true;
        desktop->setFrontmostPid(kTargetPid);
        focusWindow(window);
        tree.set(window, "AXPosition", AXPoint{kTargetFrame.x, kTargetFrame.y});
        engine.setActiveInputEpoch(std::nullopt);
    }
}

// ---- Visual keys ----------------------------------------------------------------------------------

TEST_F(Gesture, AVisualKeyWaitsAfterItsClickHoldsNothingAndReportsItsStartOnce) {
    // A point on a key action is what makes it a visual key: the click goes there first, to (200,
    // 150) on the desktop.
    Json a = keyAction("key", {"cmd", "a"});
    a["x"] = 100;
    a["y"] = 50;
    // The focusing click is the dispatch's; the key path follows it on the same action.
    const auto clickThenKeys = [](double holdMs) {
        // The inner closure takes the hold by value because it is run after the outer call has
        // returned.
        return [holdMs](ComputerActionExecution& run) -> Task<void> {
            // Only the EXPECT forms work here: an ASSERT would expand to a plain return, which a
            // coroutine does not allow.
            EXPECT_TRUE(run.visualKey);
            run.postMouseEvent(Type::leftMouseDown, run.point, 0, 1, 0);
            run.postMouseEvent(Type::leftMouseUp, run.point, 0, 1, 0);
            co_await run.pressKeys(holdMs);
        };
    };
    Outcome<void> outcome = runObserved(a, clickThenKeys(700));
    ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
    const auto& posted = input->posted();
    ASSERT_EQ(posted.size(), 4u);
    EXPECT_EQ(posted[0].event, mouse(Type::leftMouseDown, kStart, 0));
    EXPECT_EQ(posted[2].event, key(Type::keyDown, 0x00, kCommand));
    EXPECT_EQ(posted[3].event, key(Type::keyUp, 0x00, kCommand));
    EXPECT_NEAR(posted[2].at - posted[1].at, 0.1, 1e-9);
    // The key goes up at the instant it went down although 700 ms were asked for, so a visual key
    // ignores the hold. The 100 ms checked above are the pause between the click and the key.
    EXPECT_EQ(posted[3].at, posted[2].at);
    EXPECT_EQ(startedCount, 1);

    // The pause ends with a step check: a task that lost its binding meanwhile sends no key.
    input->clear();
    // 50 ms is halfway through the 100 ms pause, with the click already complete. Only its two
    // events remain on record, and as no key was down there is nothing to release.
    loop.schedule(0.05, [this] { bound = false; });
    EXPECT_EQ(failureOf(runObserved(a, clickThenKeys(0)).error), notBound());
    EXPECT_EQ(input->posted().size(), 2u);
}

}  // namespace
