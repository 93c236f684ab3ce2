// The entry of an action: the refusals before and after the snapshot is used up and what each
// leaves behind, the delivery decisions, the action deadline, and the step checks at the
// suspensions with the epoch the action holds.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Execution/Support/ExecutionFixture.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

const std::string kWeChat = "com.tencent.xinWeChat";
const std::string kNotes = "com.apple.Notes";
const std::string kQQMusic = "com.tencent.QQMusicMac";

// One error covers a missing snapshot, a missing or wrongly typed id, an older id and an action
// for another application.
Failure stale() { return failure("STALE_SNAPSHOT", "画面引用已失效，请重新读取目标窗口"); }
Failure processChanged() { return failure("WINDOW_GEOMETRY_CHANGED", "目标进程、窗口引用或几何已变化，未派发动作"); }
// Expected for an append on anything but a control whose whole text can be set. It comes before
// the snapshot is used up, so the caller can try another action on the same snapshot.
Failure noAppend() {
    return failure("TARGET_STATE_CHANGED", "当前控件未提供可靠全文追加能力，未派发；不能重写截断原文");
}
Failure noHeader() { return failure("TARGET_IDENTITY_UNRESOLVED", "缺少可辨认的同帧微信标题，未派发输入"); }
// What a step check reports once the observation was reset while the action was suspended.
Failure userInput() { return failure("TARGET_STATE_CHANGED", "目标窗口受到用户操作，旧动作已暂停；请重新观察"); }

// The tests stop an action at three depths: entered() runs the plain entry without the loop,
// throughRescan() goes on to the comparison with the snapshot, and execute() runs the whole
// action. The first two leave the working state open to inspection.
class Entry : public ExecutionTest {
public:
    // The working state after the entry alone.
    std::unique_ptr<ComputerActionExecution> entered(Json actionObject, std::optional<double> deadline = std::nullopt) {
        auto run = std::make_unique<ComputerActionExecution>(engine, std::move(actionObject), std::nullopt,
                                                             std::nullopt, callbacks());
        // The entry is called directly here, so the binding has to be put in place by hand before
        // it.
        run->binding = binding();
        run->enter(deadline);
        return run;
    }
    // A "type" that appends to the text field.
    Json appendToField() {
        // Refused with noAppend() as it stands; a test that wants to get past the entry also has
        // to make the field's "AXValue" settable.
        Json a = action("type");
        a["elementId"] = idOf(field);
        a["text"] = "x";
        a["editMode"] = "append";
        return a;
    }
    // The working state after the rescan and its comparisons.
    Outcome<void> throughRescan(ComputerActionExecution& run) {
        // `this->` is needed because the parameter hides the fixture's method of the same name.
        // The closure captures nothing and gets the execution as an argument, so the coroutine
        // does not depend on the lifetime of the closure.
        return this->run([](ComputerActionExecution& r) -> Task<void> {
            // The cancel state is read inside the task, because it can be awaited only there, and
            // it has to be in the binding before the first step that may suspend.
            r.binding.cancel = co_await currentCancelState();
            r.enter(std::nullopt);
            co_await r.readWindowList();
            co_await r.bindAndActivate();
            co_await r.rescanAndCompare();
        }(run));
    }
};

// ---- Refusals -------------------------------------------------------------------------------

struct RefusalCase {
    const char* name;
    // May change or replace the action and the header as well as the desktop. It runs after the
    // observation, so its changes count as having happened since the snapshot.
    std::function<void(Entry&, Json&, std::optional<Json>&)> arrange;
    Failure expected;
    // True for the append and header refusals alone. A stale reference or a changed process leaves
    // no snapshot behind, and neither does a refusal after the snapshot has been used up.
    bool snapshotKept;
};

// Joins the parameter to the existing fixture, so the table can use its helpers through the Entry
// reference.
class EntryRefusals : public Entry, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(EntryRefusals, EndWithTheirErrorAndLeaveTheSnapshotAsTheyShould) {
    observe();
    Json click = action("click");
    click["elementId"] = idOf(button);
    std::optional<Json> header;
    GetParam().arrange(*this, click, header);
    // Read after `arrange`, because one case observes a second time; a value taken earlier would
    // not belong to the snapshot under test.
    const std::int64_t epochBefore = engine.inputEpoch();
    expectRefused(execute(click, std::nullopt, header), GetParam().expected, GetParam().snapshotKept);
    // A refusal before the consumption changes no epoch; a consumption raises it once.
    if (GetParam().snapshotKept) {
        EXPECT_EQ(engine.inputEpoch(), epochBefore);
    }
}

std::vector<RefusalCase> refusalCases() {
    return {

        RefusalCase{"NoSnapshot", [](Entry& f, Json&, auto&) { ComputerAutomationTestAccess::snapshot(f.engine).reset(); }, stale(), false},
        RefusalCase{"SnapshotIdMissing", [](Entry&, Json& a, auto&) { a.erase("snapshotId"); }, stale(), false},
        RefusalCase{"SnapshotIdNumber", [](Entry&, Json& a, auto&) { a["snapshotId"] = 7; }, stale(), false},
        RefusalCase{"OlderSnapshot", [](Entry&, Json& a, auto&) { a["snapshotId"] = "older"; }, stale(), false},
        RefusalCase{"AnotherApplication", [](Entry&, Json& a, auto&) { a["appId"] = "org.example.Other"; }, stale(),
                    false},
        RefusalCase{"ProcessGone", [](Entry& f, Json&, auto&) { f.applications->setRunning(kEditor, {}); },
                    processChanged(), false},
        RefusalCase{"ProcessTerminated", [](Entry& f, Json&, auto&) { f.applications->setTerminated(kTargetPid); },
                    processChanged(), false},
        RefusalCase{"PidOfAnotherApplication", [](Entry& f, Json&, auto&) { f.runAs("org.example.Other"); },
                    processChanged(), false},
        RefusalCase{"ClickAppend", [](Entry&, Json& a, auto&) { a["editMode"] = "append"; }, noAppend(), true},
        RefusalCase{"TypeAppendUnsettable",
                    [](Entry& f, Json& a, auto&) { a = f.appendToField(); }, noAppend(), true},
        RefusalCase{"HeaderOnOtherApplication",
                    [](Entry& f, Json& a, std::optional<Json>& h) {
                        a = f.action("type");
                        a["elementId"] = f.idOf(f.field);
                        // Makes the field fit for setting its text, so the application is what is
                        // left for the header to be refused for.
                        f.desktop->setSettable(f.field, "AXValue", {AXError::success, true});
                        h = Json{{"snapshotId", kSnapshotId}, {"x", 0}, {"y", 0}, {"width", 200}, {"height", 40}};
                    },
                    noHeader(), true},
        RefusalCase{"HeaderOnWeChatClick",
                    [](Entry& f, Json& a, std::optional<Json>& h) {
                        f.runAs(kWeChat);
                        f.observe(kWeChat);
                        // The frame carries the id of the current snapshot, so a missing or older
                        // frame cannot be the reason. What remains wrong is that the action is a
                        // click.
                        ComputerAutomationTestAccess::visualFrame(f.engine) = ComputerAutomation::VisualFrame{kSnapshotId, Bitmap(800, 600, false)};
                        a = f.action("click", kWeChat);
                        h = Json{{"snapshotId", kSnapshotId}, {"x", 0}, {"y", 0}, {"width", 200}, {"height", 40}};
                    },
                    noHeader(), true},
        RefusalCase{"HeaderNull",
                    [](Entry&, Json&, std::optional<Json>& h) { h = Json(); }, noHeader(), true},
        RefusalCase{"NoWindows", [](Entry& f, Json&, auto&) { f.listWindows({}); },
                    failure("WINDOW_NOT_AVAILABLE", "目标应用窗口列表为空，未派发动作"), false},
        RefusalCase{"WindowListOfTexts",
                    [](Entry& f, Json&, auto&) { f.tree.set(f.app, "AXWindows", AXValue::List{AXValue("Editor")}); },
                    failure("WINDOW_NOT_AVAILABLE", "目标应用窗口列表为空，未派发动作"), false},
        RefusalCase{"WindowListUnreadable",
                    [](Entry& f, Json&, auto&) {
                        f.desktop->setAttributeOutcome(f.app, "AXWindows", {AXError::apiDisabled, {}});
                    },
                    readFailed("window_list", axCode(AXError::apiDisabled)), false},
        RefusalCase{"DialogOpenedSince",
                    [](Entry& f, Json&, auto&) { f.tree.add(f.window, "AXSheet", "Save changes?"); },
                    failure("OBSERVATION_CHANGED", "执行前对话框状态已变化，未派发动作"), false},
        RefusalCase{"TypeAppendOnSettableValue",
                    [](Entry& f, Json& a, auto&) {
                        a = f.appendToField();
                        f.desktop->setSettable(f.field, "AXValue", {AXError::success, true});
                    },
                    // Past the entry: a value that reads as no text sends it to typing, which
                    // cannot append.
                    failure("TARGET_STATE_CHANGED", "追加不能回退到未知选区"), false},
        // A changed window is no refusal of its own: the wait passes verification and reaches its
        // own check of the duration.
        RefusalCase{"RescanDiffersElsewhere",
                    [](Entry& f, Json& a, auto&) {
                        f.tree.set(f.button, "AXTitle", "Store");
                        a = f.action("wait");
                        a["durationMs"] = 0;
                    },
                    failure("EXECUTION_FAILED", "等待时长无效"), false}};
}

// The names become part of the test names, so each has to be unique and made of letters, digits or
// underscores, without spaces.
INSTANTIATE_TEST_SUITE_P(Table, EntryRefusals, ::testing::ValuesIn(refusalCases()),
                         [](const ::testing::TestParamInfo<RefusalCase>& p) { return std::string(p.param.name); });

// ---- What the rescan decides ----------------------------------------------------------------

TEST_F(Entry, OnlyAChangedOrUnstableObservationRequiresTheTargetCheck) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool required;
    };
    // The second case differs from the snapshot; the third matches it but has the snapshot marked
    // as holding stable controls only. Either is enough to require the check.
    const std::vector<Case> cases{
        {"unchanged", [] {}, false},
        {"a title changed", [this] { tree.set(button, "AXTitle", "Store"); }, true},
        {"stable controls only", [this] { Access::snapshot(engine)->stableOnly = true; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts back the title that one of the cases changes, before the snapshot that is compared
        // with it.
        tree.set(button, "AXTitle", "Save");
        observe();
        c.arrange();
        ComputerActionExecution run(engine, action("wait"), std::nullopt, std::nullopt, callbacks());
        run.binding = binding();
        auto outcome = throughRescan(run);
        ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
        EXPECT_EQ(run.targetCheckRequired, c.required);
        // The rescan comes after the snapshot has been used up, so by now the action holds the
        // active epoch.
        EXPECT_EQ(engine.activeInputEpoch(), run.actionEpoch);
        // There is no execute() here to give the epoch back, so it is cleared by hand before the
        // next case.
        engine.setActiveInputEpoch(std::nullopt);
    }
}

// ---- Delivery flags -------------------------------------------------------------------------

TEST_F(Entry, TheBackgroundDriverCountsOnlyWithTheSwitchOnAndAUsableBuild) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool usable;
    };
    // Installs a good driver with each stored value, so the switch is the one thing that differs.
    // The value is copied into the closure, which is called long after this function has returned.
    const auto switchStored = [this](PropertyValue value) {
        return [this, value] {
            installDriver();
            defaults->set("FernhillBackgroundCuaEnabled", value);
        };
    };
    const std::filesystem::path tools = home.path() / ".rovuzu/tools";
    // Just a stored Boolean false turns the driver off; an absent switch and the text "false" both
    // leave it on. The folder entry needs the "cua-driver-" prefix and the ending of this
    // platform, and the driver inside has to be an executable file.
    const std::vector<Case> cases{
        {"switch stored as Boolean false", switchStored(false), false},
        {"switch stored as the text false", switchStored("false"), true},
        {"switch stored as Boolean true", switchStored(true), true},
        {"switch absent, right entry", [this] { installDriver(); }, true},
        {"file not executable", [this] { installDriver("cua-driver-1.2.0-linux-x64", false); }, false},
        {"empty folder", [&] { std::filesystem::create_directories(tools); }, false},
        {"no folder", [] {}, false},
        {"entry of another platform", [this] { installDriver("cua-driver-1.2.0-darwin-x64"); }, false},
        {"entry without the prefix", [this] { installDriver("driver-1.2.0-linux-x64"); }, false},
        {"driver is a folder",
         [&] { std::filesystem::create_directories(tools / "cua-driver-1.2.0-linux-x64/cua-driver"); }, false},
        {"tools is a file, not a folder", [this] { home.write(".rovuzu/tools", "x"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        defaults->remove("FernhillBackgroundCuaEnabled");
        // Removes what the case before installed; otherwise a good build left there would make the
        // later cases usable. Removing a folder that does not exist is no error.
        std::filesystem::remove_all(home.path() / ".rovuzu");
        c.arrange();
        observe();
        // The temporary execution lives until the end of the statement, long enough for its flag
        // to be read.
        EXPECT_EQ(entered(action("wait"))->driverUsable, c.usable);
    }
}

TEST_F(Entry, DeliveryDecisions) {
    struct Case {
        const char* name;
        std::string appId;
        std::function<Json(Entry&)> make;
        // A pointer to the flag under test, so that one table can cover three different decisions.
        bool ComputerActionExecution::*flag;
        bool expected;
    };
    installDriver();
    // Set before the observations below, since a click is free of the foreground here only if the
    // button can be pressed.
    desktop->setActionNames(button, {AXError::success, AXValue::List{AXValue("AXPress")}});
    const auto key = [](std::string appId, std::vector<std::string> keys, bool onField, bool point) {
        // Captures by copy, because the closure is called after the parameters of the outer
        // function are gone.
        return [=](Entry& t) {
            Json a = t.action("key", appId);
            a["keys"] = keys;
            if (onField) a["elementId"] = t.idOf(t.field);
            if (point) {
                a["x"] = 10;
                a["y"] = 10;
            }
            return a;
        };
    };
    const auto pressClick = [](std::string appId, std::optional<Json> count = std::nullopt) {
        return [=](Entry& t) {
            Json a = t.action("click", appId);
            a["elementId"] = t.idOf(t.button);
            // Left out when no count is given, so the cases cover an absent count as well as
            // counts written as 1.0 and 2.0.
            if (count) a["clickCount"] = *count;
            return a;
        };
    };
    using X = ComputerActionExecution;
    // Key names are compared without regard to case, as "Cmd" and "A" show. A count goes by its
    // value and not by how the number is written: 1.0 is a single click and 2.0 a double one.
    const std::vector<Case> cases{
        {"Enter in a Notes text field goes to the driver", kNotes, key(kNotes, {"Enter"}, true, false),
         &X::backgroundKey, true},
        {"a chord in a Notes text field does not", kNotes, key(kNotes, {"cmd", "a"}, true, false), &X::backgroundKey,
         false},
        {"Enter elsewhere does not", kEditor, key(kEditor, {"Enter"}, true, false), &X::backgroundKey, false},
        {"Cmd+A at a point is a visual key", kEditor, key(kEditor, {"Cmd", "A"}, false, true), &X::visualKey, true},
        {"three keys are not", kEditor, key(kEditor, {"cmd", "shift", "a"}, false, true), &X::visualKey, false},
        {"Cmd+A without a point is not", kEditor, key(kEditor, {"cmd", "a"}, false, false), &X::visualKey, false},
        {"a pressable click in QQ Music needs the foreground", kQQMusic, pressClick(kQQMusic), &X::foregroundFree,
         false},
        {"the same click elsewhere does not", kEditor, pressClick(kEditor), &X::foregroundFree, true},
        {"the same click counted 1.0 does not", kEditor, pressClick(kEditor, 1.0), &X::foregroundFree, true},
        {"the same click counted 2.0 is a double click that needs it", kEditor, pressClick(kEditor, 2.0),
         &X::foregroundFree, false},
        {"a wait never does", kQQMusic, [](Entry& t) { return t.action("wait", kQQMusic); }, &X::foregroundFree,
         true},
        {"a pixel click needs it", kEditor, [](Entry& t) { return t.action("click"); }, &X::foregroundFree, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runAs(c.appId);
        observe(c.appId);
        // The dereference binds tighter than `.*`, so the flag is read from the execution and not
        // from the pointer that owns it.
        EXPECT_EQ((*entered(c.make(*this)).*c.flag), c.expected);
    }
}

TEST_F(Entry, BackgroundPixelClicksNeedTheirSwitchAndAPlainClick) {
    installDriver();
    struct Case {
        const char* name;
        std::string appId;
        std::function<void()> settings;
        Json clickFields;  // added to a plain click
        bool expected;
    };
    const auto perApplication = [this] { defaults->set("FernhillDesktopBackgroundPixel." + kEditor, true); };
    // The switch for one application has no effect while desktop v2 is off. A count of 2.0 is a
    // double click and rules the background out, but 2.5 is no whole number and counts as one
    // click, so it is not cut down to 2.
    const std::vector<Case> cases{
        {"WeChat with the experimental switch", kWeChat,
         [this] { defaults->set("FernhillExperimentalBackgroundPixelInputEnabled", true); }, Json::object(), true},
        {"WeChat without it", kWeChat, [] {}, Json::object(), false},
        {"per application switch", kEditor, perApplication, Json::object(), true},
        {"per application switch with desktop v2 off", kEditor,
         [&] {
             perApplication();
             defaults->set("FernhillDesktopV2Enabled", false);
         },
         Json::object(), false},
        {"a right click", kEditor, perApplication, {{"button", "right"}}, false},
        {"a double click", kEditor, perApplication, {{"clickCount", 2}}, false},
        {"a double click written 2.0", kEditor, perApplication, {{"clickCount", 2.0}}, false},
        {"a count of 2.5 clicks once", kEditor, perApplication, {{"clickCount", 2.5}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stored settings outlast a case, so all three switches are removed before the next one
        // sets its own.
        for (const char* key : {"FernhillExperimentalBackgroundPixelInputEnabled", "FernhillDesktopV2Enabled"})
            defaults->remove(key);
        defaults->remove("FernhillDesktopBackgroundPixel." + kEditor);
        runAs(c.appId);
        observe(c.appId);
        c.settings();
        Json click = action("click", c.appId);
        click.update(c.clickFields);
        auto run = entered(click);
        EXPECT_EQ(run->backgroundPixelClick, c.expected);
        // The click has no element to press, so delivery in the background is the one thing that
        // can free it from the foreground; the two flags have to agree.
        EXPECT_EQ(run->foregroundFree, c.expected);
    }
}

// ---- Deadlines ------------------------------------------------------------------------------

TEST_F(Entry, TheActionDeadlineIsAtMostSixtySecondsAway) {
    // No deadline and one 90 s away both give 60 s: the cap applies to a missing value and to one
    // that is too far off.
    for (std::optional<double> given : {std::optional<double>(), std::optional<double>(loop.uptime() + 90)}) {
        observe();
        // An exact comparison works because the loop's clock does not move during the plain entry.
        EXPECT_EQ(entered(action("wait"), given)->deadline, loop.uptime() + 60);
    }
    observe();
    // A deadline nearer than the cap is kept as it is.
    EXPECT_EQ(entered(action("wait"), loop.uptime() + 10)->deadline, loop.uptime() + 10);
}

TEST_F(Entry, TheCapEndsALongActionWithTheBudgetErrorAndTheSessionsDeadlineWithTheBinding) {
    struct Case {
        const char* name;
        double sessionSeconds;
        Failure expected;
    };
    // The wait lasts 70 s in both cases. With 500 s the session is still alive and the 60 s cap
    // has run out; with 10 s both have run out, and the lost binding is reported ahead of the
    // spent budget.
    const std::vector<Case> cases{
        {"cap", 500, budgetSpent()},
        {"session deadline", 10, notBound()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        observe();
        // The same window recreated: re-binding waits 70 s for the window server's list.
        listWindows({tree.element("AXWindow", kTargetFrame)});
        desktop->queueScreenAnswer(SimDesktop::ScreenRead::shareableWindows, SimDesktop::ScreenScript::after(70));
        const double entry = loop.uptime();
        // Kept in the fixture for the binding and also passed to the action below, where the entry
        // cuts it down to 60 s if it is further away.
        sessionDeadline = entry + c.sessionSeconds;
        expectRefused(execute(action("wait"), sessionDeadline), c.expected, false);
        // The action does not end at the deadline itself: the expiry is noticed when the answer
        // arrives, 70 s after the entry.
        EXPECT_EQ(loop.uptime(), entry + 70);
        // Puts the original window back, because the next case observes it again.
        listWindows({window});
    }
}

// ---- Step checks at the suspensions ---------------------------------------------------------

TEST_F(Entry, AResetWhileSuspendedEndsTheActionAtTheNextStep) {
    struct Case {
        const char* name;
        std::function<void()> arrange;  // makes the action wait somewhere
    };
    // A different wait for each case: the pause before the window list is read again, the answer
    // of the window server, which takes 1 s, and the polling for the target to come to the front.
    const std::vector<Case> cases{
        {"window list retry",
         [this] { desktop->queueOutcome(app, "AXWindows", {AXError::cannotComplete, {}}); }},
        {"shareable list",
         [this] {
             // A new element with the same frame cannot be matched by identity, which sends the
             // action to the shareable list.
             listWindows({tree.element("AXWindow", kTargetFrame)});
             desktop->queueScreenAnswer(SimDesktop::ScreenRead::shareableWindows,
                                        SimDesktop::ScreenScript::after(1));
         }},
        {"focus poll", [this] { desktop->setFrontmostPid(1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both lines undo what the cases change, so that the observation starts from the target
        // window in front.
        listWindows({window});
        desktop->setFrontmostPid(kTargetPid);
        observe();
        c.arrange();
        // 0.05 s after the start falls inside each of the three waits.
        loop.schedule(0.05, [this] { engine.resetObservation(); });
        expectRefused(execute(action("click")), userInput(), false);
    }
}

TEST_F(Entry, AResetDuringTheYieldBeforeTheDispatchEndsTheAction) {
    observe();
    // Everything after the geometry read runs without a pause up to the yield.
    bool posted = false;
    sessionDeadline.reset();
    ComputerActionCallbacks hooks = callbacks();
    // Used as a probe: the action asks whether it is still bound as it goes along, and the first
    // time it does so after "AXMinimized" has been read, the reset is queued.
    hooks.isBound = [this, &posted] {
        if (!posted && desktop->callCount("copyValue") > 0) {
            for (const auto& call : desktop->calls())
                if (call.attribute == "AXMinimized") {
                    posted = true;
                    // Posted and not called directly, so it runs when the action next gives the
                    // loop a turn, which is at the yield.
                    loop.post([this] { engine.resetObservation(); });
                    break;
                }
        }
        // The binding stays good throughout, so the error at the end can come from the reset
        // alone.
        return true;
    };
    auto outcome = run(ComputerActionExecution::execute(engine, action("wait"), std::nullopt, std::nullopt,
                                                        std::nullopt, hooks));
    expectRefused(outcome, userInput(), false);
    // Shows that the probe was triggered; if the geometry read changes and this fails, the hook
    // has to look for another sign.
    EXPECT_TRUE(posted);
}

TEST_F(Entry, TheEpochIsGivenBackOnlyWhileTheActionStillHoldsIt) {
    observe();
    listWindows({tree.element("AXWindow", kTargetFrame)});
    // The answer takes 1 s, so the newer epoch at 0.5 s arrives while this action is suspended and
    // already holds its own.
    desktop->queueScreenAnswer(SimDesktop::ScreenRead::shareableWindows, SimDesktop::ScreenScript::after(1));
    // Another action took a newer epoch meanwhile.
    loop.schedule(0.5, [this] {
        Access::inputEpoch(engine) += 5;
        engine.setActiveInputEpoch(engine.inputEpoch());
    });
    Json wait = action("wait");
    wait["durationMs"] = 1;
    auto outcome = execute(wait);
    // A newer epoch does not by itself end the older action, unlike a reset of the observation.
    EXPECT_TRUE(outcome.ok()) << outcome.errorDescription();
    // If the action cleared the active epoch without comparing it with its own, this would be
    // empty and the newer action would have lost its hold.
    EXPECT_EQ(engine.activeInputEpoch(), engine.inputEpoch());
}

TEST_F(Entry, AnActionThatReachesTheDispatchHasUsedUpItsSnapshotAndGivenBackItsEpoch) {
    observe();
    const std::int64_t before = engine.inputEpoch();
    // A type no route takes, refused at the very end of the dispatch.
    Json unknown = action("");
    // With a point given, the action gets past the coordinate check and is refused for its type.
    unknown["x"] = 40;
    unknown["y"] = 50;
    expectRefused(execute(unknown), failure("EXECUTION_FAILED", "不支持的电脑操作"), false);
    // Using up the snapshot raises the epoch by exactly one, and the refusal that follows does not
    // raise it again.
    EXPECT_EQ(engine.inputEpoch(), before + 1);
    // Whatever the action held down or remapped is given back as it ends.
    EXPECT_EQ(input->endActions(), 1);
}

}  // namespace
