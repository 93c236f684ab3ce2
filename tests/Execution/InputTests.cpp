// Synthesized input of an action: the screen point an action aims at, modifier masks, checked
// delivery (to the process for background keys, to the system only for the frontmost, focused,
// unmoved window), the dispatch-started hook around it, the unchecked post, and the element
// under a point.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Execution/Support/ExecutionFixture.h"
#include "Platform/Sim/SimDesktopInput.h"
#include "Support/ManualLoop.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

using Route = SimDesktopInput::Route;
using Type = DesktopInputEventType;

// The id is compared exactly: the foreground-only test below accepts this spelling and rejects one
// with a small "w" in "xinwechat".
const std::string kWeChat = "com.tencent.xinWeChat";

const Failure kFocusChanged = failure("WINDOW_FOCUS_CHANGED", "前台输入窗口已变化，未继续投递");
const Failure kBadNumber = failure("EXECUTION_FAILED", "坐标或数值无效");
const Failure kOutside = failure("EXECUTION_FAILED", "坐标超出已授权窗口");
const Failure kBadModifier = failure("EXECUTION_FAILED", "修饰键无效");
const Failure kHookFailed = failure("EXECUTION_FAILED", "文字记录队列已满，请恢复盒子连接后再执行");

// Turns a refusal into a value that can be compared: a thrown ComputerControlError comes back as
// its Failure, and a body that returns normally gives nothing. Other exception types are not
// caught, so they fail the test by themselves.
std::optional<Failure> failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const ComputerControlError& e) {
        // The qualified name is needed because the overload declared here hides the helper that
        // the using-directive brings in.
        return test::failureOf(e);
    }
    return std::nullopt;
}

// Leaves everything but type and key code at the event's defaults, so a route, tag or window
// number seen after posting was set by the delivery.
DesktopInputEvent key(Type type, std::uint16_t code = 0) {
    DesktopInputEvent event;
    event.type = type;
    event.keyCode = code;
    return event;
}

DesktopInputEvent scroll(DesktopPoint at, std::int32_t dy) {
    DesktopInputEvent event;
    event.type = Type::scrollWheel;
    event.location = at;
    event.scrollDy = dy;
    event.flagsWritten = true;
    return event;
}

// One window of 800 × 600 points observed as a 400 × 300 image, in front and focused, and an
// execution on its snapshot whose hook counts its runs and can be made to fail.
class InputTest : public ::testing::Test {
protected:
    // The focused window is given as an alias, a second handle of the same element, so the focus
    // check has to compare elements and not handles.
    InputTest() {
        desktop->setApplication(kTargetPid, app);
        window = tree.element("AXWindow", kTargetFrame);
        desktop->setFrontmostPid(kTargetPid);
        focus(desktop->alias(window));
    }

    // Runs while `engine` is being constructed, so it may use only members declared before it:
    // `desktop`, `defaults` and `input`.
    ComputerAutomation::Services services() {
        ComputerAutomation::Services s{desktop, defaults,
                                       [] { return std::optional<BrowserRuntimeProcess::Locations>(); }, desktop};
        s.input = input;
        return s;
    }

    void focus(AXValue focused) { desktop->setAttribute(app, "AXFocusedWindow", std::move(focused)); }
    // Position and size are separate accessibility attributes, so both are written; this also
    // brings back an AXSize that a test removed.
    void moveWindow(DesktopRect frame) {
        tree.set(window, "AXPosition", AXPoint{frame.x, frame.y});
        tree.set(window, "AXSize", AXSize{frame.width, frame.height});
    }

    // Builds a new execution on the same engine and desktop and destroys the previous one, so a
    // reference returned earlier must not be used after another call. The hook counters are not
    // reset here.
    ComputerActionExecution& start(const std::string& appId = kEditor, Json actionObject = Json::object()) {
        ComputerActionCallbacks callbacks{[] { return true; },
                                          [this] {
                                              // Counted before the possible throw, so failed runs
                                              // are included in `hookRuns`.
                                              ++hookRuns;
                                              // The number of events already out when the hook
                                              // runs; 0 shows that the hook came before the first
                                              // post.
                                              postedAtHook.push_back(input->posted().size());
                                              if (hookFailures > 0) {
                                                  --hookFailures;
                                                  throw ComputerControlError(*kHookFailed.message, kHookFailed.code);
                                              }
                                          },
                                          [](const Json&) {}, [](DesktopPoint) {}};
        execution = std::make_unique<ComputerActionExecution>(engine, std::move(actionObject), std::nullopt,
                                                              std::nullopt, std::move(callbacks));
        // The 400 × 300 image covers a window of 800 × 600 points, so one image pixel stands for
        // two points in both directions.
        describeTarget(execution->snapshot, appId, window, 400, 300);
        // The table is copied now: a test must fill `elements` before it calls start().
        execution->snapshot.elements = elements;
        return *execution;
    }

    // Looks through the calls recorded since the log was last cleared, which tells a skipped
    // foreground check from one that ran and passed.
    bool askedForFocus() const {
        for (const auto& call : desktop->calls())
            if (call.attribute == "AXFocusedWindow") return true;
        return false;
    }

    ManualLoop loop;
    std::shared_ptr<SimDesktop> desktop = std::make_shared<SimDesktop>();
    std::shared_ptr<SimUserDefaults> defaults = std::make_shared<SimUserDefaults>();
    std::shared_ptr<SimDesktopInput> input = std::make_shared<SimDesktopInput>();
    // Must stay below the members that services() reads, since members are initialized in the
    // order of their declaration.
    ComputerAutomation engine{services()};
    SimTree tree{desktop, kTargetPid, kTargetFrame};
    AXElement app = desktop->makeElement(kTargetPid);
    AXElement window;
    std::map<std::string, AXElement> elements;
    std::unique_ptr<ComputerActionExecution> execution;
    int hookRuns = 0;
    // How many of the coming hook runs throw; each failing run takes one off.
    int hookFailures = 0;
    std::vector<std::size_t> postedAtHook;
};

// ---- The target point -----------------------------------------------------------------------

TEST_F(InputTest, TargetPointMapsImagePixelsIntoTheWindowOrTakesTheElementOrWindowCentre) {
    AXElement button = tree.element("AXButton", DesktopRect{150, 180, 80, 30});
    // Has no position or size, so no frame can be read from it and the action's own coordinates
    // have to be used.
    AXElement unreadable = desktop->makeElement(kTargetPid);
    struct Case {
        const char* name;
        Json action;
        AXElement element;
        std::optional<DesktopPoint> point;  // nothing: refused with `refusal`
        Failure refusal = {};
    };
    // The window's centre: 100 + 800 / 2 = 500 and 100 + 600 / 2 = 400.
    const DesktopPoint centre{500, 400};
    // A pixel maps to the window's origin plus twice its value: x 0.25 gives 100 + 0.5 = 100.5 and
    // y 10.5 gives 100 + 21 = 121. The range is half-open, so 399.75 is accepted and 400 refused.
    // For key, hold_key and wait a missing x alone selects the centre, whatever y holds; once x is
    // present, y is required as well. A Boolean counts as 1 or 0, so true gives 102, while a
    // numeric string is refused.
    const std::vector<Case> cases{
        {"origin", {{"type", "click"}, {"x", 0}, {"y", 0}}, {}, DesktopPoint{100, 100}},
        {"fractions unrounded", {{"type", "click"}, {"x", 0.25}, {"y", 10.5}}, {}, DesktopPoint{100.5, 121}},
        {"last pixel", {{"type", "click"}, {"x", 399.75}, {"y", 299.5}}, {}, DesktopPoint{899.5, 699}},
        {"x at the width", {{"type", "click"}, {"x", 400}, {"y", 10}}, {}, std::nullopt, kOutside},
        {"y at the height", {{"type", "click"}, {"x", 10}, {"y", 300}}, {}, std::nullopt, kOutside},
        {"negative x", {{"type", "click"}, {"x", -0.5}, {"y", 10}}, {}, std::nullopt, kOutside},
        {"key with y only", {{"type", "key"}, {"y", 50}}, {}, centre},
        {"hold_key without x", {{"type", "hold_key"}}, {}, centre},
        {"wait without x", {{"type", "wait"}}, {}, centre},
        {"key with x, no y", {{"type", "key"}, {"x", 10}}, {}, std::nullopt, kBadNumber},
        {"click without x", {{"type", "click"}, {"y", 10}}, {}, std::nullopt, kBadNumber},
        {"numeric string x", {{"type", "click"}, {"x", "12"}, {"y", 10}}, {}, std::nullopt, kBadNumber},
        {"Boolean coordinates", {{"type", "click"}, {"x", true}, {"y", false}}, {}, DesktopPoint{102, 100}},
        {"readable element ignores x, y", {{"type", "click"}, {"x", 4000}, {"y", "no"}}, button, DesktopPoint{190, 195}},
        {"unreadable element: x, y", {{"type", "click"}, {"x", 200}, {"y", 150}}, unreadable, DesktopPoint{500, 400}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComputerActionExecution& e = start();
        std::optional<DesktopPoint> point;
        // The point is assigned inside the body, so it stays empty when targetPoint throws.
        std::optional<Failure> refused = failureOf([&] { point = e.targetPoint(c.action, c.element); });
        if (c.point) {
            ASSERT_FALSE(refused) << refused->message.value_or("");
            EXPECT_DOUBLE_EQ(point->x, c.point->x);
            EXPECT_DOUBLE_EQ(point->y, c.point->y);
        } else {
            EXPECT_EQ(refused, c.refusal);
        }
    }
}

// Synonyms share one bit, so repeating a modifier under two names is harmless. Names are
// case-sensitive, and one unknown name refuses the whole list. Five names are refused although all
// of them are known and four distinct ones are accepted.
TEST(InputModifiers, NamesBecomeEventMasks) {
    using namespace DesktopInputFlags;
    struct Case {
        std::vector<std::string> names;
        std::optional<std::uint64_t> flags;  // nothing: refused
    };
    const std::vector<Case> cases{
        {{}, 0},
        {{"cmd", "command"}, command},
        {{"shift"}, shift},
        {{"ctrl", "control"}, control},
        {{"alt", "option"}, alternate},
        {{"cmd", "shift", "ctrl", "alt"}, command | shift | control | alternate},
        {{"cmd", "shift", "ctrl", "alt", "option"}, std::nullopt},
        {{"Cmd"}, std::nullopt},
        {{"shift", "hyper"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.names));
        std::optional<std::uint64_t> flags;
        // Both conversions run inside the body, so a refusal from either of them is caught.
        std::optional<Failure> refused =
            failureOf([&] { flags = ComputerActionExecution::eventFlags(modifierFlags(c.names)); });
        if (c.flags)
            EXPECT_EQ(flags, c.flags);
        else
            EXPECT_EQ(refused, kBadModifier);
    }
}

// ---- Routes ---------------------------------------------------------------------------------

TEST_F(InputTest, ABackgroundEditorsKeyGoesToItsProcessWithoutAForegroundCheck) {
    // Both foreground conditions are broken on purpose: the keys still have to arrive, because
    // they are posted to the process and not to whatever is in front.
    desktop->setFrontmostPid(999);
    focus(AXNull{});
    ComputerActionExecution& e = start();
    e.deliverCheckedEvent(key(Type::keyDown, 36));
    // A hook passed explicitly goes through the same once-only flag. The key down has already set
    // it, so the count below stays at one.
    e.deliverCheckedEvent(key(Type::keyUp, 36), [&] { e.runDispatchStarted(); });

    ASSERT_EQ(input->posted().size(), 2u);
    for (const auto& posted : input->posted()) {
        EXPECT_EQ(posted.route, Route::process);
        EXPECT_EQ(posted.pid, kTargetPid);
        EXPECT_EQ(posted.event.userData, kSyntheticEventTag);
        // A checked key sent to the process carries the target window's number; events on the
        // system route, and unchecked posts, leave that field empty.
        EXPECT_EQ(posted.event.windowUnderPointer, kTargetWindowId);
        EXPECT_EQ(posted.event.keyCode, 36);
    }
    EXPECT_FALSE(askedForFocus());
    EXPECT_EQ(hookRuns, 1);
}

// Each row spoils one condition of the foreground check.
class ForegroundInputTest : public InputTest {
protected:
    // Delivers the event once with everything in order and then once per broken condition. The
    // first row must reach the system route with the tag and one hook run; the others must be
    // refused with nothing posted and the hook not run, which shows that the check comes before
    // the hook.
    void expectDelivery(const std::string& appId, DesktopInputEvent event) {
        struct Row {
            const char* name;
            std::function<void()> spoil;  // empty: nothing spoiled, delivered
        };
        // Has the same frame as the target window, so the row that focuses it can be refused only
        // for being a different element, not for its place.
        const AXElement other = tree.element("AXWindow", kTargetFrame);
        const std::vector<Row> rows{
            {"frontmost, focused, unmoved", {}},
            {"another application in front", [&] { desktop->setFrontmostPid(999); }},
            {"no application in front", [&] { desktop->setFrontmostPid(std::nullopt); }},
            {"focused window unreadable",
             [&] { desktop->setAttributeOutcome(app, "AXFocusedWindow", {AXError::cannotComplete, {}}); }},
            {"no focused window", [&] { focus(AXNull{}); }},
            {"another window focused", [&] { focus(other); }},
            {"moved by a point", [&] { moveWindow({101, 100, 800, 600}); }},
            {"resized by a point", [&] { moveWindow({100, 100, 800, 599}); }},
            {"frame unreadable", [&] { desktop->removeAttribute(window, "AXSize"); }},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            // Rows share one simulated desktop and leave it spoiled, so front application, focus
            // and frame are restored first. A second call within the same test depends on this
            // too.
            desktop->setFrontmostPid(kTargetPid);
            focus(desktop->alias(window));
            moveWindow(kTargetFrame);
            input->clear();
            desktop->clearCalls();
            hookRuns = 0;
            // Spoiling comes before start(), so the moved and resized rows also require the
            // snapshot to keep the original frame instead of taking over the window's current one.
            if (row.spoil) row.spoil();
            ComputerActionExecution& e = start(appId);
            std::optional<Failure> refused = failureOf([&] { e.deliverCheckedEvent(event); });
            if (!row.spoil) {
                ASSERT_FALSE(refused) << refused->message.value_or("");
                ASSERT_EQ(input->posted().size(), 1u);
                const auto& posted = input->posted().front();
                EXPECT_EQ(posted.route, Route::system);
                EXPECT_EQ(posted.event.userData, kSyntheticEventTag);
                EXPECT_EQ(posted.event.windowUnderPointer, std::nullopt);
                EXPECT_EQ(hookRuns, 1);
                // The focus read must not wait longer than 0.75 s on an application that does not
                // answer. The log was cleared for this row, so only its own reads are looked at.
                for (const auto& call : desktop->calls()) {
                    if (call.attribute == "AXFocusedWindow") {
                        EXPECT_FLOAT_EQ(call.timeout, 0.75f);
                    }
                }
            } else {
                EXPECT_EQ(refused, kFocusChanged);
                EXPECT_TRUE(input->posted().empty());
                EXPECT_EQ(hookRuns, 0);
                // The flag must stay clear after a refusal, or a later delivery on the same
                // execution would skip the hook.
                EXPECT_FALSE(e.dispatchStarted);
            }
        }
    }
};

TEST_F(ForegroundInputTest, WeChatsKeyGoesOnlyToTheFrontmostFocusedUnmovedWindow) {
    expectDelivery(kWeChat, key(Type::keyDown, 36));
}

// The exemption for a background editor covers keys only: mouse and scroll events take the system
// route and so need the window in front.
TEST_F(ForegroundInputTest, PointerAndScrollEventsAreCheckedEvenForAnEditor) {
    expectDelivery(kEditor, DesktopInputEvent::mouse(Type::leftMouseDown, {200, 200}, 0));
    expectDelivery(kEditor, scroll({200, 200}, -120));
}

TEST_F(ForegroundInputTest, WithoutPostingToAProcessAnEditorsKeyIsCheckedLikeWeChats) {
    // With the process route unavailable, the key falls back to the system route and comes under
    // the foreground check there.
    input->setCanPostToProcess(false);
    expectDelivery(kEditor, key(Type::flagsChanged));
}

TEST_F(InputTest, EveryForegroundOnlyApplicationsKeyIsRefusedInTheBackground) {
    desktop->setFrontmostPid(999);
    for (const char* appId : {"com.tencent.QQMusicMac", "com.apple.iCal", "com.tencent.xinWeChat"}) {
        SCOPED_TRACE(appId);
        EXPECT_TRUE(ComputerActionExecution::isForegroundOnlyApplication(appId));
        ComputerActionExecution& e = start(appId);
        EXPECT_EQ(failureOf([&] { e.deliverCheckedEvent(key(Type::keyDown)); }), kFocusChanged);
    }
    // Differs from the accepted id only in the case of one letter.
    EXPECT_FALSE(ComputerActionExecution::isForegroundOnlyApplication("com.tencent.xinwechat"));
    EXPECT_TRUE(input->posted().empty());
    EXPECT_EQ(hookRuns, 0);
}

TEST_F(InputTest, AMouseEventCarriesItsPointButtonClickStateAndFlags) {
    ComputerActionExecution& e = start();
    // The arguments after the point are button 1, click state 2 and the flags, in that order.
    e.postMouseEvent(Type::rightMouseDown, {250.5, 300.25}, 1, 2, DesktopInputFlags::shift);

    ASSERT_EQ(input->posted().size(), 1u);
    DesktopInputEvent expected = DesktopInputEvent::mouse(Type::rightMouseDown, {250.5, 300.25}, 1);
    expected.clickState = 2;
    expected.flags = DesktopInputFlags::shift;
    expected.flagsWritten = true;
    expected.userData = kSyntheticEventTag;
    // Compares the whole event, so fields not set above must still have their defaults, the window
    // number included. On the system route the recorded pid is 0.
    EXPECT_EQ(input->posted().front(), (SimDesktopInput::Posted{Route::system, 0, expected}));
}

TEST_F(InputTest, AMouseEventOfAWindowMovedByOnePointIsRefusedBeforeTheHook) {
    // One point is enough, as the frame comparison has no tolerance.
    moveWindow({100, 101, 800, 600});
    ComputerActionExecution& e = start();
    EXPECT_EQ(failureOf([&] { e.postMouseEvent(Type::leftMouseDown, {200, 200}, 0, 1, 0); }), kFocusChanged);
    EXPECT_TRUE(input->posted().empty());
    EXPECT_EQ(hookRuns, 0);
}

// ---- The dispatch-started hook ----------------------------------------------------------------

TEST_F(InputTest, TheHookRunsOnceRightBeforeTheFirstPostedEventAndIsRetriedAfterAFailure) {
    // Makes just the first run throw; the second succeeds.
    hookFailures = 1;
    ComputerActionExecution& e = start();
    // The hook fails: nothing goes out and the flag stays clear.
    EXPECT_EQ(failureOf([&] { e.postMouseEvent(Type::leftMouseDown, {200, 200}, 0, 1, 0); }), kHookFailed);
    EXPECT_TRUE(input->posted().empty());
    EXPECT_FALSE(e.dispatchStarted);
    // The next delivery, of any form, tries again; after that the hook is done.
    e.deliverCheckedEvent(key(Type::keyDown));
    EXPECT_TRUE(e.dispatchStarted);
    e.postMouseEvent(Type::leftMouseUp, {200, 200}, 0, 1, 0);
    e.deliverCheckedEvent(scroll({200, 200}, 40));
    e.deliverCheckedEvent(key(Type::keyUp), [&] { e.runDispatchStarted(); });

    // One failed run and one successful run. The three deliveries after that find the flag set and
    // do not run the hook again.
    EXPECT_EQ(hookRuns, 2);
    EXPECT_EQ(postedAtHook, (std::vector<std::size_t>{0, 0}));
    // Key down, mouse up, scroll and key up; the mouse down whose hook failed was not posted.
    EXPECT_EQ(input->posted().size(), 4u);
}

TEST_F(InputTest, TheHookHasNotRunWhenTheFirstEventIsRefused) {
    desktop->setFrontmostPid(999);
    ComputerActionExecution& e = start();
    EXPECT_EQ(failureOf([&] { e.postMouseEvent(Type::leftMouseDown, {200, 200}, 0, 1, 0); }), kFocusChanged);
    EXPECT_EQ(hookRuns, 0);
    // The same execution goes on after the refusal: the check is made anew for the next event, and
    // the hook still runs before it.
    desktop->setFrontmostPid(kTargetPid);
    e.postMouseEvent(Type::leftMouseDown, {200, 200}, 0, 1, 0);
    EXPECT_EQ(hookRuns, 1);
    EXPECT_EQ(input->posted().size(), 1u);
}

// The flag is set only after the body returns. The first call throws with `runs` at 1 and the flag
// clear, the second succeeds with `runs` at 2, and the third must not call its body, which would
// throw and make it 3.
TEST(InputRunOnce, RunsTheBodyUntilItSucceedsOnce) {
    bool flag = false;
    int runs = 0;
    auto failing = [&] {
        ++runs;
        throw ComputerControlError("文字记录队列已满，请恢复盒子连接后再执行", "EXECUTION_FAILED");
    };
    EXPECT_THROW(ComputerActionExecution::runOnce(flag, failing), ComputerControlError);
    EXPECT_FALSE(flag);
    ComputerActionExecution::runOnce(flag, [&] { ++runs; });
    ComputerActionExecution::runOnce(flag, failing);
    EXPECT_TRUE(flag);
    EXPECT_EQ(runs, 2);
}

TEST_F(InputTest, APostThePlatformRefusesAfterTheHookIsAFailure) {
    ComputerActionExecution& e = start();
    // One refused post for each of the three deliveries below. A scroll reports the same failure
    // as a mouse event; a key has its own.
    input->failNextPosts(3);
    EXPECT_EQ(failureOf([&] { e.postMouseEvent(Type::leftMouseDown, {200, 200}, 0, 1, 0); }),
              failure("EXECUTION_FAILED", "无法创建鼠标操作"));
    EXPECT_EQ(failureOf([&] { e.deliverCheckedEvent(scroll({200, 200}, 40)); }),
              failure("EXECUTION_FAILED", "无法创建鼠标操作"));
    EXPECT_EQ(failureOf([&] { e.deliverCheckedEvent(key(Type::keyDown)); }),
              failure("EXECUTION_FAILED", "键盘输入投递失败"));
    EXPECT_TRUE(input->posted().empty());
    EXPECT_EQ(input->failedPosts(), 3);
    // The hook succeeded before the first refused post, so it is not repeated, even though no
    // event has gone out.
    EXPECT_EQ(hookRuns, 1);
}

// ---- The unchecked post ---------------------------------------------------------------------

TEST_F(InputTest, TheUncheckedPostTagsAndPostsWithoutChecksOrHook) {
    // Another application in front and a moved window would refuse a checked delivery; here
    // neither may matter.
    desktop->setFrontmostPid(999);
    moveWindow({0, 0, 10, 10});
    ComputerActionExecution& e = start();
    e.postEvent(DesktopInputEvent::mouse(Type::leftMouseUp, {200, 200}, 0));
    e.postEvent(key(Type::keyUp, 36));
    input->setCanPostToProcess(false);
    e.postEvent(key(Type::keyUp, 36));
    // Destroys the editor's execution, so `e` must not be used from here on.
    ComputerActionExecution& wechat = start(kWeChat);
    wechat.postEvent(key(Type::keyUp, 36));
    input->failNextPosts();
    // A post the platform refuses is dropped silently here, unlike in a checked delivery. It is
    // the fifth post, which is why only four are counted below.
    EXPECT_NO_THROW(wechat.postEvent(key(Type::keyUp, 36)));

    ASSERT_EQ(input->posted().size(), 4u);
    // In order: the mouse event, the editor's key, the same key once the process route is
    // unavailable, and WeChat's key.
    const std::vector<Route> routes{Route::system, Route::process, Route::system, Route::system};
    for (std::size_t i = 0; i < routes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(input->posted()[i].route, routes[i]);
        EXPECT_EQ(input->posted()[i].event.userData, kSyntheticEventTag);
        EXPECT_EQ(input->posted()[i].event.windowUnderPointer, std::nullopt);
    }
    EXPECT_EQ(input->posted()[1].pid, kTargetPid);
    EXPECT_EQ(hookRuns, 0);
    EXPECT_FALSE(askedForFocus());
}

// ---- The element under a point --------------------------------------------------------------

TEST_F(InputTest, TheElementUnderAPointIsTheSmallestThatHoldsIt) {
    // The areas decide between the candidates: the window has 480,000 square points, this group
    // 120,000, and the two buttons 1,000 each.
    AXElement group = tree.element("AXGroup", DesktopRect{100, 100, 400, 300});
    AXElement inner = tree.element("AXButton", DesktopRect{150, 150, 50, 20});
    AXElement twin = tree.element("AXButton", DesktopRect{150, 150, 50, 20});
    // Has no readable frame, so it must drop out instead of winning as the smallest.
    AXElement gone = desktop->makeElement(kTargetPid);
    // The map is sorted by key, so without a known scan order "c" comes before "d" and `inner`
    // wins the tie with its twin.
    elements = {{"a", window}, {"b", group}, {"c", inner}, {"d", twin}, {"e", gone}};
    ComputerActionExecution& e = start();
    struct Case {
        const char* name;
        DesktopPoint point;
        AXElement expected;
    };
    // Frames are half-open: the buttons cover x from 150 up to but not including 200, and the
    // window ends before y 700.
    const std::vector<Case> cases{
        {"innermost, the earlier of equal areas", {160, 160}, inner},
        {"left and top edges hold", {150, 150}, inner},
        {"right edge does not", {200, 160}, group},
        {"window only", {600, 600}, window},
        {"bottom edge of the window", {600, 700}, {}},
        {"outside everything", {50, 50}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AXElement found = e.elementAtPoint(c.point);
        EXPECT_EQ(static_cast<bool>(found), static_cast<bool>(c.expected));
        if (c.expected) {
            EXPECT_TRUE(found == c.expected);
        }
    }

    // With the scan's order known, the earlier of equal areas is the one scanned first; an order
    // that misses an element of the table is not used.
    e.snapshot.elementOrder = {"e", "d", "c", "b", "a"};
    // "d" now comes before "c", so the tie goes to the twin.
    EXPECT_TRUE(e.elementAtPoint({160, 160}) == twin);
    e.snapshot.elementOrder = {"d", "c"};
    // The incomplete order is ignored as a whole, although it lists both tied buttons, and the key
    // order decides again.
    EXPECT_TRUE(e.elementAtPoint({160, 160}) == inner);
}

TEST_F(InputTest, FramesAreReadAgainWhenCompared) {
    AXElement group = tree.element("AXGroup", DesktopRect{100, 100, 400, 300});
    // Readable when the candidates are gathered, gone by the comparison: counts as empty.
    AXElement fading = desktop->makeElement(kTargetPid);
    // A queued outcome serves one read. The first reading gives 700 × 500 = 350,000 square points,
    // larger than the group's 120,000, so a remembered frame would let the group win; read again,
    // the element has no frame, counts as area 0 and is chosen.
    desktop->queueOutcome(fading, "AXPosition", {AXError::success, AXPoint{100, 100}});
    desktop->queueOutcome(fading, "AXSize", {AXError::success, AXSize{700, 500}});
    elements = {{"a", group}, {"b", fading}};
    ComputerActionExecution& e = start();
    EXPECT_TRUE(e.elementAtPoint({160, 160}) == fading);
}

}  // namespace
