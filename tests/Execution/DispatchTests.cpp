// The dispatch of an action: what comes before the route (target point, panel, yield,
// verification), the route itself with the background flags first, the Accessibility press of a
// plain left click, and the keyboard-window, approved-input and hold checks of key actions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Execution/Support/ExecutionFixture.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

using Type = DesktopInputEventType;

// With a driver installed, an Enter on a text field in this application takes the background key
// path; BackgroundFlagsWinOverEveryTypeRow depends on that pairing.
const std::string kNotes = "com.apple.Notes";
// Clicks here go to the mouse even when the element offers AXPress, so this id separates the press
// route from the mouse route with the same button.
const std::string kQQMusic = "com.tencent.QQMusicMac";

// Five of these failures share the code EXECUTION_FAILED, so the message is what tells them apart.
// A changed wording in the engine therefore has to be repeated here.
const Failure kUnsupported = failure("EXECUTION_FAILED", "不支持的电脑操作");
// Expected both for a click without coordinates and for a hold whose duration is absent or not a
// number.
const Failure kBadNumber = failure("EXECUTION_FAILED", "坐标或数值无效");
// Expected when the duration is a number but lies outside 0 to 5000 ms; a value of the wrong kind
// gives kBadNumber instead.
const Failure kBadHold = failure("EXECUTION_FAILED", "持键时长无效");
const Failure kUnverified = failure("TARGET_STATE_CHANGED", "未确认稳定的键盘焦点或目标控件，未派发动作");
// A press that answered an error may still have taken effect, so a mouse click sent afterwards
// could act twice. That is why the outcome is reported as unknown.
const Failure kPressUnconfirmed = failure("OUTCOME_UNKNOWN", "辅助功能点击结果尚未确认，不再补发鼠标点击");
const Failure kKeyboardWindow = failure("EXECUTION_FAILED", "目标应用的键盘窗口已变化，请重新读取");
// Expected when the write of "AXFocused" is refused. kFocusNotConfirmed is the other half: the
// write was accepted, or was not needed, but the next look does not find the focus in the input.
const Failure kFocusNotRestored = failure("FOCUS_UNAVAILABLE", "无法恢复已批准输入控件的焦点，按键未派发");
const Failure kFocusNotConfirmed = failure("FOCUS_UNAVAILABLE", "未确认焦点属于已批准输入控件，按键未派发");
const Failure kForegroundLost = failure("WINDOW_FOCUS_CHANGED", "前台输入窗口已变化，未继续投递");
const Failure kHookFailed = failure("EXECUTION_FAILED", "文字记录队列已满，请恢复盒子连接后再执行");

// A successful read of the action names that offers a press. The tests install it on the button
// before observe(), so that the snapshot is taken with the press on offer.
AXOutcome pressable() { return {AXError::success, AXValue::List{AXValue("AXPress")}}; }

// Takes the action by value and returns the changed copy, so calls can be nested around action()
// or keys().
Json at(Json a, double x, double y) {
    a["x"] = x;
    a["y"] = y;
    return a;
}

// The button's frame centre; the window is observed at one pixel per point.
constexpr DesktopPoint kButtonCentre{190, 195};

// The tests enter at two depths. execute() and executeWith() run a whole action, the latter with
// hooks the test supplies; dispatchAfter() stops between the entry and the dispatch, so a test can
// change the desktop after the rescan has already accepted it.
class Dispatch : public ExecutionTest {
public:
    // What the main loop had seen when work queued at the start of the dispatch ran: during the
    // dispatch's yield, or only once the action suspended later or ended.
    struct Sentinel {
        // Has to be checked before the other members: their defaults of 0 look just like a reading
        // taken before any input.
        bool ran = false;
        int started = 0;
        std::size_t posted = 0;
        std::size_t panel = 0;
    };

    // The entry, then `arrange`, then work queued on the main loop, then the dispatch.
    Outcome<void> dispatchAfter(Json actionObject, std::function<void()> arrange = {}) {
        // Cleared on each call, so a loop over cases cannot read the values of the case before.
        sentinel = {};
        // `arrange` is copied into the closure. The coroutine reads its captures through the
        // closure object, so that object has to outlive the suspended dispatch.
        return runPath(std::move(actionObject), [this, arrange](ComputerActionExecution& run) -> Task<void> {
            // An empty std::function throws when called, and the default argument is an empty one.
            if (arrange) arrange();
            // The braces fill Sentinel in the order of its members: ran, started, posted, panel.
            // Reordering the struct means reordering this line, since two of the values have the
            // same type.
            loop.post([this] { sentinel = {true, startedCount, input->posted().size(), panelPoints.size()}; });
            co_await run.dispatch();
        });
    }

    Outcome<void> executeWith(Json actionObject, ComputerActionCallbacks hooks) {
        // A recognisable record is planted first, so a record left by this action can be told from
        // one that was there before it.
        Access::lastExecution(engine) = Json{{"status", "earlier"}};
        return run(ComputerActionExecution::execute(engine, std::move(actionObject), previewBounds, std::nullopt,
                                                    std::nullopt, std::move(hooks)));
    }

    // Counts attempts, not successes: a press that answers an error, or one sent to a destroyed
    // element, still adds 1. The comparison is a bool, which adds 0 or 1.
    std::size_t presses() const {
        std::size_t n = 0;
        for (const auto& call : desktop->calls()) n += call.method == "performAction" && call.attribute == "AXPress";
        return n;
    }
    // A marker without "method" appears as an empty string instead of being dropped, so an
    // unexpected marker still makes the comparison fail.
    std::vector<std::string> markerMethods() const {
        std::vector<std::string> methods;
        for (const Json& marker : markers) methods.push_back(marker.value("method", ""));
        return methods;
    }
    // Carries no "x" or "y", so a mouse click made from it has to take its point from the element.
    // The tests call it after observe().
    Json clickOnButton(const std::string& appId = kEditor) {
        Json click = action("click", appId);
        click["elementId"] = idOf(button);
        return click;
    }
    // Sets no "durationMs". A "hold_key" built here would need one added, or it would be refused
    // as kBadNumber before the focus matters.
    Json keyOnField(const std::string& type = "key") {
        Json key = action(type);
        key["keys"] = {"a"};
        key["elementId"] = idOf(field);
        return key;
    }
    // Sets no duration either. Because a "key" ignores "durationMs", loops over both types can set
    // it to 0 without asking which type they have.
    Json keys(const std::string& type, std::vector<std::string> names) {
        Json key = action(type);
        key["keys"] = names;
        return key;
    }
    // The record of a press or a mouse click. The background driver leaves the effect
    // "unverifiable" instead, and a key action leaves an empty object.
    static Json recordOf(const std::string& path) { return Json{{"path", path}, {"effect", "dispatched"}}; }

    Sentinel sentinel;
};

// ---- Before the route ---------------------------------------------------------------------------

TEST_F(Dispatch, AnUnknownTypeIsRefusedOnlyAfterThePointThePanelAndTheVerification) {
    struct Case {
        const char* name;
        std::function<Json(Dispatch&)> make;
        std::function<void(Dispatch&)> arrange;
        Failure expected;
        bool routed;  // verified and handed to the route table
    };
    const auto none = [](Dispatch&) {};
    // The type is matched exactly: "Click" is not "click", and an absent or numeric type ends as
    // an unsupported operation, not as an error of its own. The last two cases stop before the
    // route table, one for lack of a point and one at the verification.
    const std::vector<Case> cases{
        {"empty type", [](Dispatch& t) { return at(t.action(""), 40, 50); }, none, kUnsupported, true},
        {"no type",
         [](Dispatch& t) {
             Json a = at(t.action(""), 40, 50);
             a.erase("type");
             return a;
         },
         none, kUnsupported, true},
        {"type of another case", [](Dispatch& t) { return at(t.action("Click"), 40, 50); }, none, kUnsupported,
         true},
        {"type as a number",
         [](Dispatch& t) {
             Json a = at(t.action(""), 40, 50);
             a["type"] = 3;
             return a;
         },
         none, kUnsupported, true},
        // The point comes first: without one there is nothing to clear the panel from.
        {"empty type without a point", [](Dispatch& t) { return t.action(""); }, none, kBadNumber, false},
        // A changed window is verified at the point before any route is taken.
        {"empty type after a change", [](Dispatch& t) { return at(t.action(""), 40, 50); },
         [](Dispatch& t) { t.tree.set(t.field, "AXTitle", "Surname"); }, kUnverified, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case renames the field, so the title is put back before the new snapshot is
        // taken.
        tree.set(field, "AXTitle", "Name");
        observe();
        // Runs after observe(), so whatever it changes is a difference from the snapshot and not
        // part of it.
        c.arrange(*this);
        panelPoints.clear();
        expectRefused(execute(c.make(*this)), c.expected, false);
        if (c.expected != kBadNumber) {
            // At one pixel per point, position (40, 50) in the window picture becomes (140, 150)
            // on screen: the window's origin adds 100 on each axis. The panel is asked to move
            // even in the changed-window case, because it comes before the verification.
            EXPECT_EQ(panelPoints, (std::vector<DesktopPoint>{{140, 150}}));
        } else {
            EXPECT_TRUE(panelPoints.empty());
        }
        // The verified process is recorded only when the verification succeeds, which makes it the
        // sign that the action got as far as the route table.
        EXPECT_EQ(Access::verificationProcess(engine), c.routed ? std::optional<std::int32_t>(kTargetPid)
                                                                    : std::nullopt);
        // An unsupported type has to end without any trace: no input, no marker on screen and no
        // report that the dispatch started.
        EXPECT_TRUE(input->posted().empty());
        EXPECT_TRUE(markers.empty());
        EXPECT_EQ(startedCount, 0);
    }
}

// The named control is the one thing that lets a click go without "x" and "y": were the point
// taken before the control was re-found, a vanished control would read as a bad number.
TEST_F(Dispatch, TheWindowIsCheckedBeforeTheControlAndTheControlBeforeThePoint) {
    struct Case {
        const char* name;
        std::function<void(Dispatch&)> arrange;  // after the rescan
        Failure expected;
    };
    // The first case breaks both the window and the control, and the window's error has to win.
    // The second breaks the control alone, and its error has to come before any complaint about
    // the coordinates the click does not have.
    const std::vector<Case> cases{
        {"window moved by one point, control gone",
         [](Dispatch& t) {
             t.tree.set(t.window, "AXPosition", AXPoint{kTargetFrame.x + 1, kTargetFrame.y});
             t.desktop->destroy(t.button);
         },
         failure("WINDOW_CHANGED", "目标窗口已变化，请重新读取")},
        {"control gone", [](Dispatch& t) { t.desktop->destroy(t.button); },
         failure("TARGET_IDENTITY_UNRESOLVED", "原控件身份已失效，且未找到唯一同身份同状态控件，未派发动作")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the move of the previous case. The button is built anew below because both cases
        // destroy it.
        tree.set(window, "AXPosition", AXPoint{kTargetFrame.x, kTargetFrame.y});
        tree.removeChildren(window);
        button = tree.add(window, "AXButton", "Save", DesktopRect{150, 180, 80, 30});
        // The action names belong to one element, so the rebuilt button needs them again.
        desktop->setActionNames(button, pressable());
        observe();
        panelPoints.clear();
        // The reference to `c` is good for the whole call, since dispatchAfter() runs the dispatch
        // to its end before it returns.
        auto outcome = dispatchAfter(clickOnButton(), [&] { c.arrange(*this); });
        EXPECT_EQ(failureOf(outcome.error), c.expected);
        // The panel is moved for a known point, so an empty list shows that neither case got as
        // far as taking one.
        EXPECT_TRUE(panelPoints.empty());
        EXPECT_TRUE(markers.empty());
        EXPECT_TRUE(input->posted().empty());
        EXPECT_EQ(presses(), 0u);
        EXPECT_EQ(startedCount, 0);
        EXPECT_FALSE(Access::verificationProcess(engine).has_value());
    }
}

TEST_F(Dispatch, BackgroundFlagsWinOverEveryTypeRow) {
    // The entry decides whether a driver is usable, so the driver has to be on disk before the
    // action starts.
    installDriver();
    struct Case {
        const char* name;
        std::string appId;
        std::function<Json(Dispatch&)> make;
    };
    const std::vector<Case> cases{
        {"background key", kNotes,
         [](Dispatch& t) {
             Json key = t.action("key", kNotes);
             key["keys"] = {"enter"};
             key["elementId"] = t.idOf(t.field);
             return key;
         }},
        {"background pixel click", kEditor,
         [](Dispatch& t) {
             // The switch is stored per application: the key is the prefix followed by the
             // application id. It is set while the action is being built, which is still ahead of
             // the entry that reads it.
             t.defaults->set("FernhillDesktopBackgroundPixel." + kEditor, true);
             return at(t.action("click"), 40, 50);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The application is switched before observe(), so that the snapshot and the action name
        // the same one.
        runAs(c.appId);
        observe(c.appId);
        // Were the key row taken, this focus would refuse the key; were the click row taken, a
        // mouse click would go out.
        focusWindow(tree.element("AXWindow", DesktopRect{0, 0, 300, 200}));
        markers.clear();
        const Json a = c.make(*this);
        const auto outcome = execute(a);
        ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
        EXPECT_EQ(engine.lastExecution(), (Json{{"path", "cua_background"}, {"effect", "unverifiable"}}));
        EXPECT_TRUE(input->posted().empty());
        // Holds for the pixel click as well, although it has a point: input delivered in the
        // background needs no clear spot on screen.
        EXPECT_TRUE(panelPoints.empty());
        EXPECT_EQ(markerMethods(), std::vector<std::string>{"cua_background"});
        // The next case observes again and needs the target window to be the focused one.
        focusWindow(window);
    }
}

TEST_F(Dispatch, OnlyForegroundPointerInputAndVisualKeysClearThePanelAndYieldFirst) {
    desktop->setActionNames(button, pressable());
    struct Case {
        const char* name;
        std::function<Json(Dispatch&)> make;
        bool clears;
    };
    // Coordinates alone do not make a key visual: Cmd+A at (40, 50) clicks first and so clears the
    // panel, while a plain "a" at the same point does neither.
    const std::vector<Case> cases{
        {"mouse move", [](Dispatch& t) { return at(t.action("mouse_move"), 40, 50); }, true},
        {"pixel click", [](Dispatch& t) { return at(t.action("click"), 40, 50); }, true},
        {"visual key", [](Dispatch& t) { return at(t.keys("key", {"cmd", "a"}), 40, 50); }, true},
        {"key", [](Dispatch& t) { return t.keys("key", {"a"}); }, false},
        {"key at a point", [](Dispatch& t) { return at(t.keys("key", {"a"}), 40, 50); }, false},
        {"hold_key", [](Dispatch& t) {
             Json a = t.keys("hold_key", {"a"});
             // A hold of 0 ms is accepted and keeps the hold itself from adding a pause in which
             // the queued work could run.
             a["durationMs"] = 0;
             return a;
         }, false},
        {"key on an approved input",
         [](Dispatch& t) {
             // Set while the action is being built, so the focus is already on the field when the
             // dispatch checks it and no write is needed to bring it there.
             t.tree.set(t.app, "AXFocusedUIElement", t.field);
             return t.keyOnField();
         },
         false},
        {"accessibility press", [](Dispatch& t) { return t.clickOnButton(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        observe();
        panelPoints.clear();
        input->clear();
        startedCount = 0;
        auto outcome = dispatchAfter(c.make(*this));
        ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
        // Without this check the zeros expected further down would also pass if the queued work
        // had not run at all.
        ASSERT_TRUE(sentinel.ran);
        ASSERT_EQ(startedCount, 1);
        if (c.clears) {
            EXPECT_EQ(panelPoints.size(), 1u);
            // Queued work ran after the panel was asked to move and before any input.
            EXPECT_EQ(sentinel.panel, 1u);
            EXPECT_EQ(sentinel.started, 0);
            EXPECT_EQ(sentinel.posted, 0u);
        } else {
            EXPECT_TRUE(panelPoints.empty());
            // There was no yield ahead of the input: the queued work got its turn only after the
            // start had been reported.
            EXPECT_EQ(sentinel.started, 1);
        }
    }
}

TEST_F(Dispatch, AWaitNeverClearsThePanel) {
    // QQ Music is included because its clicks need the foreground; a wait there must still leave
    // the panel alone.
    for (const std::string& appId : {kEditor, kQQMusic}) {
        SCOPED_TRACE(appId);
        runAs(appId);
        observe(appId);
        Json wait = action("wait", appId);
        // The shortest wait used in these tests, as a duration of 0 is refused.
        wait["durationMs"] = 1;
        auto outcome = execute(wait);
        ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
        EXPECT_TRUE(panelPoints.empty());
        // A wait sends nothing, yet it passes the same verification as the actions that do.
        EXPECT_EQ(Access::verificationProcess(engine), kTargetPid);
    }
}

// ---- Click ----------------------------------------------------------------------------------------

TEST_F(Dispatch, APlainLeftClickOnAPressableElementIsPressedWithoutAMouseEvent) {
    desktop->setActionNames(button, pressable());
    observe();
    auto outcome = execute(clickOnButton());
    ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
    EXPECT_EQ(engine.lastExecution(), recordOf("ax_press"));
    EXPECT_TRUE(input->posted().empty());
    EXPECT_EQ(presses(), 1u);
    for (const auto& call : desktop->calls()) {
        if (call.method == "performAction" && call.attribute == "AXPress") {
            // Each press carries a timeout of 0.75 s, so an application that does not answer
            // cannot hold the action for long. The value is a float, hence the float comparison.
            EXPECT_FLOAT_EQ(call.timeout, 0.75f);
        }
    }
    EXPECT_EQ(startedCount, 1);
    EXPECT_EQ(markerMethods(), std::vector<std::string>{"ax_press"});
    EXPECT_TRUE(panelPoints.empty());
    EXPECT_EQ(Access::verificationProcess(engine), kTargetPid);
}

TEST_F(Dispatch, OtherClicksGoToTheMouse) {
    struct Case {
        const char* name;
        std::string appId;
        Json fields;     // added to a click on the button
        bool pressable;  // the button offers AXPress
    };
    // An AXPress carries no button, no count and no modifier, so the first three clicks cannot be
    // expressed as one. The fourth has nothing to press, and the last differs from a pressed click
    // in its application alone.
    const std::vector<Case> cases{
        {"right button", kEditor, {{"button", "right"}}, true},
        {"double click", kEditor, {{"clickCount", 2}}, true},
        {"with a modifier", kEditor, {{"modifiers", Json::array({"shift"})}}, true},
        {"not pressable", kEditor, Json::object(), false},
        {"in QQ Music", kQQMusic, Json::object(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty list comes with AXError::success: the element was read and offers no action,
        // which is different from a failed read.
        desktop->setActionNames(button, c.pressable ? pressable() : AXOutcome{AXError::success, AXValue::List{}});
        runAs(c.appId);
        observe(c.appId);
        input->clear();
        markers.clear();
        Json click = clickOnButton(c.appId);
        // update() overwrites fields of the same name and adds the others, so an empty object
        // leaves the plain click as it is.
        click.update(c.fields);
        auto outcome = execute(click);
        ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
        EXPECT_EQ(presses(), 0u);
        EXPECT_EQ(engine.lastExecution(), recordOf("windowserver_mouse"));
        // Has to stop the test here, because front() on an empty list is undefined.
        ASSERT_FALSE(input->posted().empty());
        // The click names no coordinates, so the point comes from the button's frame: 150 + 80 / 2
        // = 190 and 180 + 30 / 2 = 195.
        EXPECT_EQ(input->posted().front().event.location, kButtonCentre);
        EXPECT_EQ(markerMethods(), std::vector<std::string>{"mouse"});
    }
}

TEST_F(Dispatch, TheSameClickInQQMusicClearsThePanelAndYieldsBeforeTheMouse) {
    desktop->setActionNames(button, pressable());
    runAs(kQQMusic);
    observe(kQQMusic);
    auto outcome = dispatchAfter(clickOnButton(kQQMusic));
    ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
    EXPECT_EQ(presses(), 0u);
    EXPECT_EQ(panelPoints, std::vector<DesktopPoint>{kButtonCentre});
    EXPECT_TRUE(sentinel.ran);
    EXPECT_EQ(sentinel.panel, 1u);
    EXPECT_EQ(sentinel.posted, 0u);
    // One press and one release. At the yield the count was still 0, so both followed the move of
    // the panel.
    EXPECT_EQ(input->posted().size(), 2u);
    EXPECT_EQ(engine.lastExecution(), recordOf("windowserver_mouse"));
}

TEST_F(Dispatch, AnUnconfirmedPressIsNeverFollowedByAMouseClick) {
    struct Case {
        const char* name;
        std::function<void(Dispatch&)> atStart;  // right before the press
        std::optional<ComputerControlError> hookError;
        Failure expected;
        // Attempts, not successes. A started report that fails gives 0, because it comes before
        // the press; the other two cases give 1.
        std::size_t pressed;
    };
    // The failed report keeps its own error, since nothing was pressed and the outcome is known.
    // The case that destroys the button has to stay last: this loop does not build a new one.
    const std::vector<Case> cases{
        {"press answered an error",
         [](Dispatch& t) { t.desktop->setActionResult(t.button, "AXPress", AXError::cannotComplete); },
         std::nullopt, kPressUnconfirmed, 1},
        {"started report failed", [](Dispatch&) {},
         ComputerControlError(*kHookFailed.message, kHookFailed.code), kHookFailed, 0},
        {"element gone before the press", [](Dispatch& t) { t.desktop->destroy(t.button); }, std::nullopt,
         kPressUnconfirmed, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->setActionNames(button, pressable());
        observe();
        input->clear();
        markers.clear();
        ComputerActionCallbacks hooks = callbacks();
        // Replaces one hook of the fixture and keeps the rest. It runs after the verification, so
        // destroying the button here gets past the identity check and is met by the press itself.
        hooks.recordDispatchStarted = [this, &c] {
            c.atStart(*this);
            if (c.hookError) throw *c.hookError;
        };
        expectRefused(executeWith(clickOnButton(), hooks), c.expected, false);
        EXPECT_EQ(presses(), c.pressed);
        EXPECT_TRUE(input->posted().empty());
        // The marker is shown even when the started report fails and no press is sent, so it comes
        // before both.
        EXPECT_EQ(markerMethods(), std::vector<std::string>{"ax_press"});
    }
}

// ---- Keys -----------------------------------------------------------------------------------------

TEST_F(Dispatch, KeysGoOnlyToTheSnapshotsKeyboardWindow) {
    struct Case {
        const char* name;
        std::function<void(Dispatch&)> arrange;  // after the activation
    };
    // The other window has the same frame as the target, so the match goes by the identity of the
    // element and not by its geometry. An unreadable, absent or wrongly typed answer counts as a
    // changed window too, never as a match.
    const std::vector<Case> cases{
        {"another window", [](Dispatch& t) { t.focusWindow(t.tree.element("AXWindow", kTargetFrame)); }},
        {"unreadable",
         [](Dispatch& t) { t.desktop->setAttributeOutcome(t.app, "AXFocusedWindow", {AXError::cannotComplete, {}}); }},
        {"no window", [](Dispatch& t) { t.desktop->removeAttribute(t.app, "AXFocusedWindow"); }},
        {"not an element", [](Dispatch& t) { t.tree.set(t.app, "AXFocusedWindow", "Editor"); }},
    };
    for (const std::string type : {"key", "hold_key"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(type + ": " + c.name);
            // Each case spoils the application's focused window, so a good one is put back before
            // the next observation.
            focusWindow(window);
            tree.set(app, "AXFocusedUIElement", field);
            observe();
            // No "elementId": the keyboard window is checked for a key that names no input as
            // well.
            Json key = keys(type, {"a"});
            // Without a duration the "hold_key" runs could end in kBadNumber instead of the window
            // error.
            key["durationMs"] = 0;
            auto outcome = dispatchAfter(key, [&] { c.arrange(*this); });
            EXPECT_EQ(failureOf(outcome.error), kKeyboardWindow);
            EXPECT_TRUE(input->posted().empty());
            EXPECT_EQ(startedCount, 0);
        }
    }
}

TEST_F(Dispatch, AKeyForAnApprovedInputNeedsTheFocusInsideIt) {
    struct Case {
        const char* name;
        // Before the observation, on a new approved input.
        std::function<void(Dispatch&, const AXElement&)> arrange;
        // Empty when the key is expected to go out.
        std::optional<Failure> expected;
        bool written;  // "AXFocused" was set
    };
    // A descendant of the input counts as the input. With the focus anywhere else, one write tries
    // to bring it back, and the error depends on where that fails: a refused write gives
    // kFocusNotRestored, an accepted write that does not move the focus gives kFocusNotConfirmed.
    const std::vector<Case> cases{
        {"focus on the input",
         [](Dispatch& t, const AXElement& approved) { t.tree.set(t.app, "AXFocusedUIElement", approved); },
         std::nullopt, false},
        {"focus inside the input",
         [](Dispatch& t, const AXElement& approved) {
             AXElement caret = t.tree.add(approved, "AXStaticText", "", DesktopRect{300, 300, 10, 30});
             t.tree.set(t.app, "AXFocusedUIElement", caret);
         },
         std::nullopt, false},
        {"focus brought back",
         [](Dispatch& t, const AXElement& approved) {
             t.tree.set(t.app, "AXFocusedUIElement", t.button);
             t.desktop->setSettable(approved, "AXFocused", {AXError::success, true});
             // Accepting the write is not enough; this makes the focus follow it. The last case
             // leaves it out, so there the second look still finds the button.
             t.desktop->setTakesFocus(approved);
         },
         std::nullopt, true},
        {"focus elsewhere, write refused",
         [](Dispatch& t, const AXElement& approved) {
             t.tree.set(t.app, "AXFocusedUIElement", t.button);
             t.desktop->setWriteResult(approved, "AXFocused", AXError::cannotComplete);
         },
         kFocusNotRestored, true},
        {"nothing focused, write refused",
         [](Dispatch& t, const AXElement& approved) {
             t.desktop->setWriteResult(approved, "AXFocused", AXError::attributeUnsupported);
         },
         kFocusNotRestored, true},
        {"focus in another process, write refused",
         [](Dispatch& t, const AXElement& approved) {
             t.tree.set(t.app, "AXFocusedUIElement", t.desktop->makeElement(9));
             t.desktop->setWriteResult(approved, "AXFocused", AXError::cannotComplete);
         },
         kFocusNotRestored, true},
        {"focus elsewhere, write accepted but the focus stays",
         [](Dispatch& t, const AXElement& approved) {
             t.tree.set(t.app, "AXFocusedUIElement", t.button);
             t.desktop->setSettable(approved, "AXFocused", {AXError::success, true});
         },
         kFocusNotConfirmed, true},
    };
    for (const std::string type : {"key", "hold_key"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(type + ": " + c.name);
            tree.removeChildren(window);
            // A new input for each case, because settable flags and write results stay with the
            // element they were set on.
            const AXElement approved = tree.add(window, "AXTextField", "Query", DesktopRect{300, 300, 200, 30});
            button = tree.add(window, "AXButton", "Save", DesktopRect{150, 180, 80, 30});
            // Removed before `arrange`, which is what leaves nothing focused in the case that sets
            // no focus.
            desktop->removeAttribute(app, "AXFocusedUIElement");
            c.arrange(*this, approved);
            observe();
            input->clear();
            startedCount = 0;
            Json key = keys(type, {"a"});
            key["elementId"] = idOf(approved);
            key["durationMs"] = 0;
            auto outcome = execute(key);
            std::vector<AXValue> writes;
            for (const auto& call : desktop->calls()) {
                if (call.method == "setValue" && call.attribute == "AXFocused") {
                    writes.push_back(call.written);
                    EXPECT_TRUE(call.element == approved);
                    EXPECT_FLOAT_EQ(call.timeout, 0.75f);
                }
            }
            // Compares the whole list, so a second attempt at the write would fail the test as
            // well as a missing one.
            EXPECT_EQ(writes, c.written ? std::vector<AXValue>{AXValue(true)} : std::vector<AXValue>{});
            if (c.expected) {
                expectRefused(outcome, *c.expected, false);
                EXPECT_TRUE(input->posted().empty());
                EXPECT_EQ(startedCount, 0);
            } else {
                ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
                EXPECT_FALSE(input->posted().empty());
                EXPECT_TRUE(panelPoints.empty());
            }
        }
    }
}

// A first yes is not the last word: the focus may leave between the two looks.
TEST_F(Dispatch, AKeyForAnApprovedInputLooksAtTheFocusAgainAfterAFirstYes) {
    // The button is the lasting answer, and the single queued answer names the field. The first
    // look therefore reads the field and says yes, the second reads the button, and the key is
    // refused.
    tree.set(app, "AXFocusedUIElement", button);
    observe();
    Json key = keyOnField();
    auto outcome = dispatchAfter(key, [this] {
        // The scans read the focus too: the first look's answer is queued only after them.
        desktop->queueOutcome(app, "AXFocusedUIElement", {AXError::success, AXValue(field)});
    });
    EXPECT_EQ(failureOf(outcome.error), kFocusNotConfirmed);
    // The first yes skips the attempt to restore the focus, and the second look does not start
    // one.
    EXPECT_EQ(desktop->callCount("setValue"), 0u);
    EXPECT_TRUE(input->posted().empty());
    EXPECT_EQ(startedCount, 0);
}

TEST_F(Dispatch, AHeldKeyIsHeldAtMostFiveSeconds) {
    struct Case {
        const char* name;
        std::string type;
        // An empty optional leaves the key out of the action, which is not the same as a value of
        // the wrong kind.
        std::optional<Json> duration;
        std::optional<Failure> expected;
    };
    // Both limits are inside the range. 5000.5 is refused, so the value is not rounded down to
    // 5000 before it is compared.
    const std::vector<Case> cases{
        {"5000 ms", "hold_key", Json(5000), std::nullopt},
        {"0 ms", "hold_key", Json(0), std::nullopt},
        {"5000.5 ms", "hold_key", Json(5000.5), kBadHold},
        {"-1 ms", "hold_key", Json(-1), kBadHold},
        {"missing", "hold_key", std::nullopt, kBadNumber},
        {"as text", "hold_key", Json("1500"), kBadNumber},
        {"a key ignores it", "key", Json(9999), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        observe();
        input->clear();
        Json key = keys(c.type, {"a"});
        if (c.duration) key["durationMs"] = *c.duration;
        const double start = loop.uptime();
        auto outcome = execute(key);
        if (c.expected) {
            expectRefused(outcome, *c.expected, false);
            EXPECT_TRUE(input->posted().empty());
        } else {
            ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
            EXPECT_FALSE(input->posted().empty());
            EXPECT_EQ(engine.lastExecution(), Json::object());
            if (c.type == "hold_key") {
                // For 5000 ms the loop's clock has to be at least 5 s further. It is a lower bound
                // because other steps of the action may take time too.
                EXPECT_GE(loop.uptime(), start + c.duration->get<double>() / 1000);
            }
        }
    }
}

TEST_F(Dispatch, AVisualKeyClicksItsPointFirst) {
    observe();
    auto outcome = execute(at(keys("key", {"cmd", "a"}), 40, 50));
    ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
    const auto& posted = input->posted();
    // Press, release and at least one keyboard event. It has to hold before the list is indexed.
    ASSERT_GE(posted.size(), 3u);
    const DesktopPoint point{140, 150};
    EXPECT_EQ(posted[0].event.type, Type::leftMouseDown);
    EXPECT_EQ(posted[1].event.type, Type::leftMouseUp);
    for (int i : {0, 1}) {
        EXPECT_EQ(posted[i].event.location, point);
        EXPECT_EQ(posted[i].event.button, 0);
        EXPECT_EQ(posted[i].event.clickState, 1);
        // The Command key of the chord must not colour the click that comes before it.
        EXPECT_EQ(posted[i].event.flags, 0u);
    }
    for (std::size_t i = 2; i < posted.size(); ++i) EXPECT_TRUE(isKeyboardEvent(posted[i].event.type));
    // The click and the chord are one action and report one start between them.
    EXPECT_EQ(startedCount, 1);
    EXPECT_EQ(panelPoints, std::vector<DesktopPoint>{point});
    EXPECT_EQ(engine.lastExecution(), Json::object());
}

TEST_F(Dispatch, AVisualKeyWhoseReleaseFailsStillReleasesTheButton) {
    observe();
    ComputerActionCallbacks hooks = callbacks();
    // The press goes out; then another application comes to the front.
    hooks.recordDispatchStarted = [this] {
        // This hook replaces the fixture's, so it has to count the start itself for the check at
        // the end.
        ++startedCount;
        // The target is no longer in front, so the check made before the release event fails and
        // the action ends with that error.
        desktop->setFrontmostPid(9);
    };
    expectRefused(executeWith(at(keys("key", {"cmd", "a"}), 40, 50), hooks), kForegroundLost, false);
    const auto& posted = input->posted();
    // Exactly two events: none of the keys may follow once the foreground is lost.
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].event.type, Type::leftMouseDown);
    EXPECT_EQ(posted[1].event.type, Type::leftMouseUp);
    EXPECT_EQ(posted[1].event.location, (DesktopPoint{140, 150}));
    EXPECT_EQ(posted[1].event.button, 0);
    // The plain release, not the checked click event that failed.
    EXPECT_EQ(posted[1].event.clickState, 0);
    EXPECT_FALSE(posted[1].event.flagsWritten);
    EXPECT_EQ(startedCount, 1);
}

}  // namespace
