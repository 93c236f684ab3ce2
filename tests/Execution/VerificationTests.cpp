// Whether input would land where the user approved it: the window re-check, the named control
// re-found in the rescan, the preview exemption of desktop-v2 applications, and the focus or
// point verification before anything is sent.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Execution/Support/ExecutionFixture.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

const std::string kChrome = "com.google.Chrome";
const DesktopRect kButtonFrame{150, 180, 80, 30};
// Starts at y 220, below the button's lower edge at 210, so the two controls never overlap.
const DesktopRect kTwinFrame{150, 220, 80, 30};

Failure windowChanged() { return failure("WINDOW_CHANGED", "目标窗口已变化，请重新读取"); }
Failure unresolved() {
    return failure("TARGET_IDENTITY_UNRESOLVED", "原控件身份已失效，且未找到唯一同身份同状态控件，未派发动作");
}
// Used for key actions that name no control, whether they go by the focus or by a point.
Failure focusUnavailable() { return failure("FOCUS_UNAVAILABLE", "未确认稳定的键盘焦点或目标控件，未派发动作"); }
// The same sentence under another code: clicks, and keys that name a control, fail with this one.
// The code alone shows which kind of target was not confirmed.
Failure stateChanged() { return failure("TARGET_STATE_CHANGED", "未确认稳定的键盘焦点或目标控件，未派发动作"); }

// A table row's name as the test's name.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& row) {
    // googletest accepts just letters, digits and underscores here and needs each name to be
    // unique within its table, so a row's name must have no spaces.
    return row.param.name;
}

// Sets up a window with a button and a field that both have identifiers, and offers ways to change
// it between the observation and the check. The members are public because the functions in the
// case tables stand outside the class and receive the fixture as an argument.
class Verification : public ExecutionTest {
public:
    Verification() {
        // Set before any observation, so that the snapshot stores them and a control that was
        // drawn anew can be matched by them.
        tree.set(button, "AXIdentifier", "save");
        tree.set(field, "AXIdentifier", "name");
    }

    // The snapshot an observation of the window leaves, with the stored state of every actionable
    // element and the native identifiers.
    void observeTargets(const std::string& appId = kEditor) {
        // The callback completes the snapshot from the nodes of the observation. The stored states
        // are what the later checks compare with the live controls, and the identifiers are what
        // finds a control again once its object is gone.
        observe(appId, [](ComputerAutomation::Snapshot& s, const std::vector<Json>& nodes,
                          const ComputerObservationState::StepCheck& step) {
            for (const Json& node : nodes) {
                const std::string id = node["id"];
                // Keeps the order of the nodes and leaves out those for which the snapshot holds
                // no element.
                if (s.elements.contains(id)) s.elementOrder.push_back(id);
                // Groups and other passive nodes get no stored state, so they cannot confirm a
                // target. The walk test builds on this: the groups between the point and the
                // button have to be passed over.
                if (ComputerObservationState::isActionableElement(node))
                    s.targetStates[id] = ComputerObservationState::normalizeObservationElements({node}, step).execution;
                // Not all nodes have an identifier; one without it has no entry at all, not an
                // empty one.
                if (auto native = node.find("_nativeIdentifier"); native != node.end())
                    s.targetIdentifiers[id] = native->get<std::string>();
            }
        });
    }

    // The window's children from now on.
    void showInWindow(const std::vector<AXElement>& children) { desktop->setChildren(window, children); }
    // A button as the application draws it anew or beside the others.
    AXElement makeButton(const std::string& title, const std::string& identifier, DesktopRect frame) {
        // The element is made but not placed in the window. It becomes visible to a rescan once it
        // is passed to showInWindow().
        AXElement made = tree.element("AXButton", frame);
        tree.set(made, "AXTitle", title);
        tree.set(made, "AXIdentifier", identifier);
        return made;
    }
    // The application replaced the save button with a new object; the old one is gone.
    AXElement recreateButton(const std::string& title = "Save") {
        // The new object takes the identifier and frame of the old one. Since the old handle is
        // destroyed, it can no longer be matched as the same element, and the identifier has to do
        // the work.
        AXElement made = makeButton(title, "save", kButtonFrame);
        showInWindow({made, field});
        desktop->destroy(button);
        return made;
    }
    // Changes the horizontal position alone; the size and y stay as they were.
    void moveButton(double x) { tree.set(button, "AXPosition", AXPoint{x, kButtonFrame.y}); }
    // Accepts an element of another process too, which is how the tests put the focus outside the
    // target.
    void focusOn(const AXElement& e) { tree.set(app, "AXFocusedUIElement", e); }

    AXElement made;  // a control the application made after the observation
    AXElement twin;  // a second control under the save button's identifier

    // An action aiming at the image point (x, y).
    Json actionAt(const std::string& type, double x, double y, const std::string& appId = kEditor) {
        Json a = action(type, appId);
        a["x"] = x;
        a["y"] = y;
        return a;
    }

    // Counts since the last clearCalls(), which the tests call right before the step they measure.
    std::size_t reads(const std::string& attribute) const {
        std::size_t n = 0;
        for (const auto& call : desktop->calls()) n += call.method == "copyValue" && call.attribute == attribute;
        return n;
    }
    // Every call the verification made waited at most 0.75 s for the application.
    void expectBoundedCalls() const {
        for (const auto& call : desktop->calls())
            EXPECT_EQ(call.timeout, 0.75f) << call.method << " " << call.attribute;
    }
};

// ---- Window re-check -----------------------------------------------------------------------------

struct WindowCase {
    const char* name;
    // An empty function stands for the row in which nothing happens.
    std::function<void(Verification&)> change;  // after the entry, before the re-check
    bool changed;
};

class VerificationWindow : public Verification, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(VerificationWindow, OnlyTheObservedFrameAndApplicationPass) {
    observeTargets();
    // The change is made inside the path, so the entry has already accepted the window and a
    // failure can come just from the re-check.
    auto outcome = runPath(actionAt("click", 10, 10), [&](ComputerActionExecution& run) -> Task<void> {
        if (GetParam().change) GetParam().change(*this);
        // Forgets the calls of the observation and the entry, so the loop at the end sees the
        // re-check alone.
        desktop->clearCalls();
        run.recheckWindow();
        // Nothing is awaited here; this statement is what makes the lambda a coroutine, as its
        // return type requires.
        co_return;
    });
    if (GetParam().changed) {
        EXPECT_EQ(failureOf(outcome.error), windowChanged());
    } else {
        EXPECT_TRUE(outcome.ok()) << outcome.errorDescription();
    }
    // The re-check reads nothing but the window's frame.
    for (const auto& call : desktop->calls()) EXPECT_TRUE(call.element == window) << call.attribute;
}

// There is no tolerance: one point in position or size counts as a change. A frame that cannot be
// read counts as changed too and not as unknown. The last three rows leave the window as it was
// and change just the process behind it.
std::vector<WindowCase> windowCases() {
    return {
        WindowCase{"Unchanged", {}, false},
        WindowCase{"MovedByOnePoint",
                   [](Verification& t) {
                       t.tree.set(t.window, "AXPosition", AXPoint{kTargetFrame.x, kTargetFrame.y + 1});
                   },
                   true},
        WindowCase{"OnePointNarrower",
                   [](Verification& t) {
                       t.tree.set(t.window, "AXSize", AXSize{kTargetFrame.width - 1, kTargetFrame.height});
                   },
                   true},
        WindowCase{"FrameUnreadable",
                   [](Verification& t) {
                       t.desktop->setAttributeOutcome(t.window, "AXPosition", {AXError::cannotComplete, {}});
                   },
                   true},
        WindowCase{"ProcessTerminated", [](Verification& t) { t.applications->setTerminated(kTargetPid); }, true},
        WindowCase{"ProcessRunsAsAnotherApplication", [](Verification& t) { t.runAs("org.example.Other"); }, true},
        WindowCase{"ProcessNoLongerListed", [](Verification& t) { t.applications->setRunning(kEditor, {}); }, true}};
}

// The full names read like
// Verification/VerificationWindow.OnlyTheObservedFrameAndApplicationPass/MovedByOnePoint, which is
// the form to give a test filter.
INSTANTIATE_TEST_SUITE_P(Verification, VerificationWindow, ::testing::ValuesIn(windowCases()), caseName<WindowCase>);

// ---- Re-resolution of the named control ------------------------------------------------------------

struct ResolveCase {
    const char* name;
    // The three stages decide what can notice a change: one before the observation is part of the
    // snapshot, one after it shows in the rescan, and one before the resolution shows just in a
    // live read.
    std::function<void(Verification&)> beforeObservation;
    std::function<void(Verification&)> afterObservation;
    std::function<void(Verification&)> beforeResolution;  // in the live window, after the rescan
    std::function<Json(Verification&)> elementId;          // null: the action names none
    std::optional<Failure> refused;
    std::function<AXElement(Verification&)> target;  // else the control it resolves to (none: empty)
};

class VerificationResolve : public Verification, public ::testing::WithParamInterface<ResolveCase> {};

// Brings the snapshot, the rescan and the live window apart as the row asks, then lets the run
// look for the named control. The outcome is a refusal, one control or none.
TEST_P(VerificationResolve, NamedControlResolvesOnlyToOneUnchangedCounterpartInTheWindow) {
    const ResolveCase& c = GetParam();
    if (c.beforeObservation) c.beforeObservation(*this);
    observeTargets();
    if (c.afterObservation) c.afterObservation(*this);
    Json a = actionAt("click", 10, 10);
    const Json elementId = c.elementId(*this);
    // For a null id the key is left out altogether. A number is passed on, because how an id that
    // is not text is treated is a case of its own.
    if (!elementId.is_null()) a["elementId"] = elementId;

    AXElement resolved;
    std::map<std::string, std::string> carried;
    auto outcome = runPath(a, [&](ComputerActionExecution& run) -> Task<void> {
        if (c.beforeResolution) c.beforeResolution(*this);
        run.resolveTarget();
        // Copied out of the run so that the checks can be made after the path has ended.
        resolved = run.targetElement;
        carried = run.carriedElementIds;
        co_return;
    });

    if (c.refused) {
        EXPECT_EQ(failureOf(outcome.error), *c.refused);
        return;
    }
    ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
    // A row that succeeds without a target function expects an empty element: the action named no
    // control and none was made up for it.
    const AXElement expected = c.target ? c.target(*this) : AXElement();
    EXPECT_TRUE(resolved == expected);
    // No snapshot control ever stands under two rescan ids.
    std::set<std::string> snapshotIds;
    // insert() reports false for an id it already holds, so a snapshot control carried over twice
    // fails here.
    for (const auto& [rescanId, snapshotId] : carried) EXPECT_TRUE(snapshotIds.insert(snapshotId).second) << snapshotId;
    if (elementId.is_string()) {
        // Looks the map up by its value: the snapshot id goes in, and the pair of rescan id and
        // snapshot id comes out. Ids unknown to the snapshot do not get here, since their row is
        // refused above.
        auto entry = ComputerActionExecution::firstKey(elementId.get<std::string>(), carried);
        ASSERT_TRUE(entry.has_value());
        EXPECT_NE(entry->first, entry->second);  // the rescan gave it an id of its own
    }
}

Json saveId(Verification& t) { return t.idOf(t.button); }

// A match by object comes first; failing that, the identifier must be unique in the snapshot and
// in the rescan, and the state must be the same. The control must also still overlap the window:
// at the right edge the shared width is 0 and it is refused, one point further left it is 1 and it
// passes. The number 42 counts as no name, so the button moved to x 950 does not matter.
std::vector<ResolveCase> resolveCases() {
    return {
        ResolveCase{"SameElementUnderANewId", {}, {}, {}, saveId, std::nullopt,
                    [](Verification& t) { return t.button; }},
        ResolveCase{"RecreatedWithAUniqueIdentifier",
                    {},
                    [](Verification& t) { t.made = t.recreateButton(); },
                    {},
                    saveId,
                    std::nullopt,
                    [](Verification& t) { return t.made; }},
        ResolveCase{"RecreatedButTheIdentifierNamesTwoSnapshotControls",
                    [](Verification& t) {
                        // Present during the observation alone. The snapshot then holds the
                        // identifier twice and cannot tell which control a later match belongs to.
                        t.twin = t.makeButton("Save", "save", kTwinFrame);
                        t.showInWindow({t.button, t.field, t.twin});
                    },
                    // The twin is gone, so the rescan carries the identifier once.
                    [](Verification& t) { t.recreateButton(); },
                    {},
                    saveId,
                    unresolved(),
                    {}},
        ResolveCase{"RecreatedButTwoRescanNodesCarryTheIdentifier",
                    {},
                    [](Verification& t) {
                        // The second button has another title but the same identifier. That alone
                        // makes the match ambiguous; the state is not used to choose between the
                        // two.
                        AXElement made = t.recreateButton();
                        t.showInWindow({made, t.field, t.makeButton("Save as", "save", kTwinFrame)});
                    },
                    {},
                    saveId,
                    unresolved(),
                    {}},
        ResolveCase{"RecreatedWithAnotherState", {}, [](Verification& t) { t.recreateButton("Saved"); }, {}, saveId,
                    unresolved(), {}},
        // The button keeps its object but changes its identifier; a lookalike takes the old one.
        ResolveCase{"IdentityWinsOverANativeMatch",
                    {},
                    [](Verification& t) {
                        // The lookalike has the old title, frame and identifier, so a search by
                        // identifier would pick it. The expected target is the original object all
                        // the same.
                        t.tree.set(t.button, "AXIdentifier", "kept");
                        t.showInWindow({t.button, t.field, t.makeButton("Save", "save", kButtonFrame)});
                    },
                    {},
                    saveId,
                    std::nullopt,
                    [](Verification& t) { return t.button; }},
        ResolveCase{"FrameOutsideTheWindow", {}, {}, [](Verification& t) { t.moveButton(950); }, saveId,
                    unresolved(), {}},
        ResolveCase{"FrameOnlyTouchingTheWindowsEdge", {}, {},
                    [](Verification& t) { t.moveButton(kTargetFrame.x + kTargetFrame.width); }, saveId, unresolved(),
                    {}},
        ResolveCase{"FrameOverlappingByOnePoint", {}, {},
                    [](Verification& t) { t.moveButton(kTargetFrame.x + kTargetFrame.width - 1); }, saveId,
                    std::nullopt, [](Verification& t) { return t.button; }},
        ResolveCase{"FrameUnreadable", {}, {},
                    [](Verification& t) {
                        // The position can still be read, but without a size no overlap with the
                        // window can be shown, so the control is refused.
                        t.desktop->setAttributeOutcome(t.button, "AXSize", {AXError::cannotComplete, {}});
                    },
                    saveId, unresolved(), {}},
        ResolveCase{"IdUnknownToTheSnapshot", {}, {}, {}, [](Verification&) { return Json("E-NOT-OBSERVED"); },
                    unresolved(), {}},
        ResolveCase{"NonStringIdWithTheControlGone", {}, {}, [](Verification& t) { t.moveButton(950); },
                    [](Verification&) { return Json(42); }, std::nullopt, {}},
        ResolveCase{"NoId", {}, {}, {}, [](Verification&) { return Json(); }, std::nullopt, {}}};
}

INSTANTIATE_TEST_SUITE_P(Verification, VerificationResolve, ::testing::ValuesIn(resolveCases()),
                         caseName<ResolveCase>);

// ---- Preview exemption -----------------------------------------------------------------------------

TEST(VerificationPreview, BoundsHoldOnlyAWholeRectangleInsideTheImageAndItsHalfOpenInterior) {
    // Infinity passes a plain "at least 1" comparison, so it needs a row of its own.
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        Json bounds;
        double px, py;
        bool holds;
    };
    // For the usual rectangle x runs from 10 up to but not including 110, and y from 10 up to 60.
    // The narrow row holds its point, 10.2 lying between 10 and 10.5, and fails for being under 1
    // wide. 750 + 60 = 810 passes the image's 800, while 700 + 100 = 800 still fits. The Boolean
    // row has a point that would fit a height of 1, so the refusal can come just from the type.
    const std::vector<Case> cases{
        {"inside", {{"x", 10}, {"y", 10}, {"width", 100}, {"height", 50}}, 50, 30, true},
        {"point on the minimum edges", {{"x", 10}, {"y", 10}, {"width", 100}, {"height", 50}}, 10, 10, true},
        {"point on the right edge", {{"x", 10}, {"y", 10}, {"width", 100}, {"height", 50}}, 110, 30, false},
        {"point on the bottom edge", {{"x", 10}, {"y", 10}, {"width", 100}, {"height", 50}}, 50, 60, false},
        {"width 0.5", {{"x", 10}, {"y", 10}, {"width", 0.5}, {"height", 50}}, 10.2, 30, false},
        {"width exactly 1", {{"x", 10}, {"y", 10}, {"width", 1}, {"height", 50}}, 10.5, 30, true},
        {"reaching past the image", {{"x", 750}, {"y", 10}, {"width", 60}, {"height", 50}}, 760, 30, false},
        {"ending at the image's width", {{"x", 700}, {"y", 10}, {"width", 100}, {"height", 50}}, 799.5, 30, true},
        {"ending at the image's height", {{"x", 10}, {"y", 500}, {"width", 100}, {"height", 100}}, 50, 599.5, true},
        {"negative origin", {{"x", -1}, {"y", 10}, {"width", 100}, {"height", 50}}, 50, 30, false},
        {"infinite width", {{"x", 10}, {"y", 10}, {"width", inf}, {"height", 50}}, 50, 30, false},
        {"a number as text", {{"x", "10"}, {"y", 10}, {"width", 100}, {"height", 50}}, 50, 30, false},
        {"a Boolean", {{"x", 10}, {"y", 10}, {"width", 100}, {"height", true}}, 50, 10.5, false},
        {"no height", {{"x", 10}, {"y", 10}, {"width", 100}}, 50, 30, false},
        {"not an object", Json::array({10, 10, 100, 50}), 50, 30, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ComputerActionExecution::previewBoundsHold(c.bounds, 800, 600, c.px, c.py), c.holds) << c.name;
}

class VerificationExemption : public Verification {};

// A click at an image point over nothing the snapshot knows: without the exemption the
// verification refuses it.
TEST_F(VerificationExemption, AppliesOnlyToAnUnnamedPointInsideTheApprovedPreviewOfThisSnapshot) {
    // The usual point (10, 10) lies inside; x = 100 lies on the right edge, which no longer
    // belongs to the rectangle.
    const Json approved{{"x", 0}, {"y", 0}, {"width", 100}, {"height", 50}};
    // The defaults meet the conditions for the flag, the frame and the point. Each row can then
    // break one condition, so a wrong result points to the condition that was not checked.
    struct Case {
        const char* name;
        bool desktopV2 = true;
        std::optional<std::string> frameId = kSnapshotId;
        std::optional<Json> bounds;
        double x = 10;
        bool namesChangedButton = false;
        bool exempt = false;
    };
    const std::vector<Case> cases{
        {.name = "applies", .bounds = approved, .exempt = true},
        {.name = "point on the preview's right edge", .bounds = approved, .x = 100},
        {.name = "desktop v2 off", .desktopV2 = false, .bounds = approved},
        {.name = "visual frame of another snapshot", .frameId = "4F1C2A70-0000-4000-8000-000000000002",
         .bounds = approved},
        {.name = "no visual frame", .frameId = std::nullopt, .bounds = approved},
        {.name = "no approved preview"},
        {.name = "a named control", .bounds = approved, .namesChangedButton = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row with the named control leaves the button renamed, so its title is put back
        // before the next observation.
        tree.set(button, "AXTitle", "Save");
        // The switch belongs to one application: its key ends in the application's id.
        defaults->set("FernhillDesktopV2Enabled." + kEditor, c.desktopV2);
        // The visual frame is set after this, so whatever the observation leaves there is replaced
        // by the row's choice.
        observeTargets();
        if (c.frameId)
            Access::visualFrame(engine) = ComputerAutomation::VisualFrame{*c.frameId, Bitmap(800, 600, false)};
        else
            Access::visualFrame(engine).reset();
        previewBounds = c.bounds;
        Json a = actionAt("click", c.x, 10);
        // Renamed after the observation, so the stored state no longer fits. The control is still
        // found by its object, and the refusal therefore comes from the verification and not from
        // the resolution.
        if (c.namesChangedButton) {
            a["elementId"] = idOf(button);
            tree.set(button, "AXTitle", "Saved");
        }
        auto outcome = runPath(a, [&](ComputerActionExecution& run) -> Task<void> {
            run.resolveTarget();
            // Without this flag the verification lets the action pass unchecked, and the rows that
            // expect a refusal would prove nothing.
            run.targetCheckRequired = true;
            desktop->clearCalls();
            // Asked before the verification, so a failure shows whether the exemption or its use
            // went wrong.
            EXPECT_EQ(run.previewExemptionApplies(), c.exempt);
            run.verifyTargetAndFocus();
            co_return;
        });
        if (c.exempt) {
            EXPECT_TRUE(outcome.ok()) << outcome.errorDescription();
            // An exempt action is settled from stored data alone; neither the question nor the
            // verification asks the application anything.
            EXPECT_TRUE(desktop->calls().empty());
        } else {
            EXPECT_EQ(failureOf(outcome.error), stateChanged());
        }
    }
}

// ---- Verification rule ------------------------------------------------------------------------------

enum class Focus { none, otherProcess, field };

struct FocusCase {
    const char* name;
    std::string appId = kEditor;
    std::string type = "key";
    Json keys;                        // null: none
    std::optional<ComputerImagePoint> at;  // "x", "y"
    // A pointer to a member, because the table is built before any fixture exists. It is applied
    // to the running fixture in the test.
    const AXElement Verification::*named = nullptr;  // "elementId"
    std::function<void(Verification&)> change;  // after the observation
    // By default the focus is where it must not be. A row that passes with this default passes
    // without relying on the focus.
    Focus focus = Focus::otherProcess;
    bool required = true;
    std::optional<Failure> refused;
    // Shows which way the decision took: 1 when the focus was asked for, 0 when the name, the
    // point or the keys had settled it.
    std::size_t focusReads = 0;
};

class VerificationFocus : public Verification, public ::testing::WithParamInterface<FocusCase> {};

// Covers the three ways to confirm a target, namely a named control, a point or the keyboard
// focus, together with the actions that need no confirmation.
TEST_P(VerificationFocus, InputGoesOnlyWhereAnUnchangedSnapshotControlReceivesIt) {
    const FocusCase& c = GetParam();
    if (c.appId != kEditor) runAs(c.appId);
    observeTargets(c.appId);
    // Made after the observation, so the stored state is the old one and the live control shows
    // the new one.
    if (c.change) c.change(*this);
    // An element whose process id is one above the target's, so it cannot belong to the observed
    // application.
    if (c.focus == Focus::otherProcess) focusOn(desktop->makeElement(kTargetPid + 1));
    if (c.focus == Focus::field) focusOn(field);

    Json a = c.at ? actionAt(c.type, c.at->x, c.at->y, c.appId) : action(c.type, c.appId);
    if (!c.keys.is_null()) a["keys"] = c.keys;
    if (c.named) a["elementId"] = idOf(this->*c.named);
    auto outcome = runPath(a, [&](ComputerActionExecution& run) -> Task<void> {
        run.resolveTarget();
        // Set by hand, since the test calls the verification directly.
        run.targetCheckRequired = c.required;
        desktop->clearCalls();
        run.verifyTargetAndFocus();
        co_return;
    });

    if (c.refused) {
        EXPECT_EQ(failureOf(outcome.error), *c.refused);
    } else {
        EXPECT_TRUE(outcome.ok()) << outcome.errorDescription();
    }
    EXPECT_EQ(reads("AXFocusedUIElement"), c.focusReads);
    // These must not touch the application at all, not even to read the focus.
    if (!c.required || c.type == "wait") {
        EXPECT_TRUE(desktop->calls().empty());
    }
    expectBoundedCalls();
}

// A new title is enough to change the stored state, while the object and its identifier remain;
// the control is found again but no longer confirmed.
void renameButton(Verification& t) { t.tree.set(t.button, "AXTitle", "Saved"); }
void renameField(Verification& t) { t.tree.set(t.field, "AXTitle", "Full name"); }
// The button's centre on the desktop is (150 + 40, 180 + 15) = (190, 195), which is 100 more on
// both axes.
const ComputerImagePoint kOnButton{90, 95};  // the button's centre in image pixels
const ComputerImagePoint kOnNothing{10, 10};  // the bare window

// Cmd+L in Chrome passes with the focus elsewhere, joined or split and in upper or lower case, but
// not with a further key after it or in another application. Keys with a point are judged by the
// control under it, and the focus is not read. A named control that has changed is refused before
// the focus is asked for.
std::vector<FocusCase> focusCases() {
    return {
        FocusCase{.name = "CmdLInChrome", .appId = kChrome, .keys = {"cmd+l"}},
        FocusCase{.name = "CommandLInChrome", .appId = kChrome, .keys = {"Command", "L"}},
        FocusCase{.name = "HoldCmdLInChrome", .appId = kChrome, .type = "hold_key", .keys = {"CMD+L"}},
        FocusCase{.name = "CmdLThenLInChrome", .appId = kChrome, .keys = {"cmd+l", "l"}, .refused = focusUnavailable(),
                  .focusReads = 1},
        FocusCase{.name = "CmdLOutsideABrowser", .keys = {"cmd+l"}, .refused = focusUnavailable(), .focusReads = 1},
        FocusCase{.name = "KeyWithFocusInAnotherProcess", .keys = {"enter"}, .refused = focusUnavailable(),
                  .focusReads = 1},
        FocusCase{.name = "HoldKeyWithoutFocus", .type = "hold_key", .keys = {"shift"}, .focus = Focus::none,
                  .refused = focusUnavailable(), .focusReads = 1},
        FocusCase{.name = "KeyWithFocusOnAnUnchangedField", .keys = {"tab"}, .focus = Focus::field, .focusReads = 1},
        FocusCase{.name = "KeyWithFocusOnAChangedField", .keys = {"tab"}, .change = renameField,
                  .focus = Focus::field, .refused = focusUnavailable(), .focusReads = 1},
        FocusCase{.name = "KeyOnANamedChangedField", .keys = {"tab"}, .named = &Verification::field,
                  .change = renameField, .focus = Focus::field, .refused = stateChanged()},
        FocusCase{.name = "ClickOnANamedUnchangedButton", .type = "click", .at = kOnNothing,
                  .named = &Verification::button},
        FocusCase{.name = "ClickWhereNothingIsKnown", .type = "click", .at = kOnNothing, .refused = stateChanged()},
        FocusCase{.name = "ClickOnAnUnchangedButton", .type = "click", .at = kOnButton},
        FocusCase{.name = "ClickOnAChangedButton", .type = "click", .at = kOnButton, .change = renameButton,
                  .refused = stateChanged()},
        FocusCase{.name = "VisualKeyOnAnUnchangedButton", .keys = {"cmd", "a"}, .at = kOnButton},
        FocusCase{.name = "VisualKeyWhereNothingIsKnown", .keys = {"enter"}, .at = kOnNothing,
                  .refused = focusUnavailable()},
        FocusCase{.name = "Wait", .type = "wait"},
        FocusCase{.name = "ClickWithoutACheckRequired", .type = "click", .at = kOnNothing, .required = false}};
}

INSTANTIATE_TEST_SUITE_P(Verification, VerificationFocus, ::testing::ValuesIn(focusCases()), caseName<FocusCase>);

// ---- The point walk's bound ---------------------------------------------------------------------------

// Nested groups under the window, the innermost under the point; the one actionable control sits
// `GetParam()` levels above it.
class VerificationWalk : public Verification, public ::testing::WithParamInterface<int> {};

// Two runs sit on either side of the limit: a button seven levels up is found, one at level eight
// is not, though both lie under the point.
TEST_P(VerificationWalk, ReachesTheSeventhAncestorAndNoFurther) {
    const int buttonLevel = GetParam();
    // Nine levels, so that one remains beyond the reach of the walk.
    std::vector<AXElement> chain(9);  // chain[k]: k levels above the start
    AXElement parent = window;
    // Built from the outside in, because a parent has to exist before its child is added.
    for (int level = 8; level >= 0; --level) {
        // Each level is 10 points further in on all sides. Level 8 is 400 × 300 at (200, 300);
        // level 0 is 240 × 140 at (280, 380). The image point (300, 350) is (400, 450) on the
        // desktop, the centre of all nine.
        const double inset = (8 - level) * 10;
        const DesktopRect frame{200 + inset, 300 + inset, 400 - 2 * inset, 300 - 2 * inset};
        // Just one level is a button; the groups are not actionable and cannot confirm the click.
        chain[level] = tree.add(parent, level == buttonLevel ? "AXButton" : "AXGroup", "Level", frame);
        parent = chain[level];
    }
    observeTargets();

    auto outcome = runPath(actionAt("click", 300, 350), [&](ComputerActionExecution& run) -> Task<void> {
        run.resolveTarget();
        run.targetCheckRequired = true;
        desktop->clearCalls();
        run.verifyTargetAndFocus();
        co_return;
    });

    if (buttonLevel <= 7) {
        EXPECT_TRUE(outcome.ok()) << outcome.errorDescription();
    } else {
        EXPECT_EQ(failureOf(outcome.error), stateChanged());
    }
    std::vector<AXElement> asked;
    // Collects the elements whose parent was read, which is the path of the walk in order.
    for (const auto& call : desktop->calls())
        if (call.attribute == "AXParent") asked.push_back(call.element);
    // Seven parent reads, from chain[0] to chain[6], lead to chain[7]. The number is the same in
    // both runs: in one the button is found there, in the other the walk gives up there.
    ASSERT_EQ(asked.size(), 7u);
    for (int level = 0; level < 7; ++level) EXPECT_TRUE(asked[level] == chain[level]) << level;
    expectBoundedCalls();
}

// Numbers have no name of their own to use, so the level is turned into a readable one.
std::string levelName(const ::testing::TestParamInfo<int>& level) {
    return "ControlAtLevel" + std::to_string(level.param);
}

INSTANTIATE_TEST_SUITE_P(Verification, VerificationWalk, ::testing::Values(7, 8), levelName);

}  // namespace
