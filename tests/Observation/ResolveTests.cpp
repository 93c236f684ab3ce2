// Finding a snapshot's approved targets again in the rescan before an action: their new ids by
// native identifier, and whether the focus lies on or inside one that is unchanged.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "Observation/Support/ObservationFixture.h"
#include "Quillstar/Observation/ComputerObservationState.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

using E = AXError;
using IdMap = std::map<std::string, std::string>;

const Failure kGeometry = failure("ACCESSIBILITY_READ_FAILED", "目标控件状态无效，请重新读取", "geometry", std::nullopt);

Json button(const std::string& id, const std::string& nativeId, const std::string& label = "Save") {
    return Json{{"id", id},
                {"role", "AXButton"},
                {"label", label},
                {"bounds", {{"x", 10.0}, {"y", 20.0}, {"width", 80.0}, {"height", 24.0}}},
                {"_nativeIdentifier", nativeId}};
}

Json with(Json element, const std::string& key, Json value) {
    element[key] = std::move(value);
    return element;
}

// The target state a snapshot stores for an element.
std::string stateOf(const Json& element) {
    return ComputerObservationState::normalizeObservationElements({element}, [] {}).execution;
}

template <typename F>
std::optional<Failure> failureFrom(F&& call) {
    try {
        call();
    } catch (...) {
        return failureOf(std::current_exception());
    }
    return std::nullopt;
}

class Resolve : public ObservationTest {
protected:
    // A step check that always lets the step go on.
    static std::function<void()> budget() {
        return [] {};
    }
};

}  // namespace

TEST_F(Resolve, TargetsAreReFoundUniquelyAndUnchangedUnderTheirRescanIds) {
    // The snapshot's two targets; their rescanned counterparts carry new ids.
    const Json save = button("S-1", "save"), open = button("S-2", "open", "Open");
    const IdMap identifiers{{"S-1", "save"}, {"S-2", "open"}};
    const IdMap states{{"S-1", stateOf(save)}, {"S-2", stateOf(open)}};
    const Json saveAgain = button("R-7", "save"), openAgain = button("R-9", "open", "Open");

    struct Case {
        const char* name;
        IdMap identifiers, states;
        std::vector<Json> rescan;
        IdMap expected;  // rescan id → snapshot id
    };
    const std::vector<Case> cases{
        {"both re-found", identifiers, states, {openAgain, saveAgain}, {{"R-7", "S-1"}, {"R-9", "S-2"}}},
        {"two targets with one identifier are both left out",
         {{"S-1", "save"}, {"S-2", "open"}, {"S-3", "save"}},
         {{"S-1", stateOf(save)}, {"S-2", stateOf(open)}, {"S-3", stateOf(save)}},
         {saveAgain, openAgain},
         {{"R-9", "S-2"}}},
        {"an identifier on two rescanned elements is left out", identifiers, states,
         {saveAgain, openAgain, button("R-8", "save")}, {{"R-9", "S-2"}}},
        {"a changed value is left out", identifiers, states, {with(saveAgain, "value", "draft"), openAgain},
         {{"R-9", "S-2"}}},
        {"exact bounds count: moved by a fifth of a pixel", identifiers, states,
         {with(saveAgain, "bounds", {{"x", 10.2}, {"y", 20.0}, {"width", 80.0}, {"height", 24.0}}), openAgain},
         {{"R-9", "S-2"}}},
        {"a target without a stored state is left out", identifiers, {{"S-2", stateOf(open)}},
         {saveAgain, openAgain}, {{"R-9", "S-2"}}},
        {"a disabled element is left out", identifiers,
         {{"S-1", stateOf(with(save, "enabled", false))}, {"S-2", stateOf(open)}},
         {with(saveAgain, "enabled", false), openAgain}, {{"R-9", "S-2"}}},
        {"an element actions cannot target is left out", identifiers,
         {{"S-1", stateOf(with(save, "role", "AXStaticText"))}, {"S-2", stateOf(open)}},
         {with(saveAgain, "role", "AXStaticText"), openAgain}, {{"R-9", "S-2"}}},
        {"an element without a text id is left out", identifiers, states, {with(saveAgain, "id", 7), openAgain},
         {{"R-9", "S-2"}}},
        {"an identifier that is no text names nothing", identifiers, states,
         {saveAgain, openAgain, with(button("R-8", "x"), "_nativeIdentifier", Json::array({"save"}))},
         {{"R-7", "S-1"}, {"R-9", "S-2"}}},
        {"nothing to find", {}, {}, {saveAgain}, {}},
        {"an empty rescan", identifiers, states, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ComputerAutomation::collectNativeIdentifiers(c.identifiers, c.states, c.rescan, budget()),
                  c.expected);
    }
}

TEST_F(Resolve, ReResolutionEndsAtTheFirstErrorWithoutAPartialMap) {
    const Json save = button("S-1", "save");
    const IdMap identifiers{{"S-1", "save"}};
    const IdMap states{{"S-1", stateOf(save)}};

    // A re-found element that cannot be encoded.
    Json noBounds = button("R-7", "save");
    noBounds.erase("bounds");
    EXPECT_EQ(failureFrom([&] {
                  ComputerAutomation::collectNativeIdentifiers(identifiers, states, {noBounds}, budget());
              }),
              kGeometry);

    // The step check stops it before anything is examined.
    auto stopped = [] { throw ComputerControlError(kNotBound, "COMPUTER_NOT_BOUND"); };
    EXPECT_EQ(failureFrom([&] {
                  ComputerAutomation::collectNativeIdentifiers(identifiers, states, {button("R-7", "save")}, stopped);
              }),
              notBound());
}

namespace {

// A window whose button holds a label, all of process 7, scanned again: the rescan's table and
// list, the id map and the snapshot's stored state of the button.
class FocusWalk : public Resolve {
protected:
    FocusWalk() { build(); }

    // A fresh window with its rescan, nothing asked yet.
    void build() {
        application = desktop->makeElement(7);
        window = desktop->makeElement(7);
        group = desktop->makeElement(7);
        buttonElement = desktop->makeElement(7);
        label = desktop->makeElement(7);
        desktop->setChildren(application, {window});
        desktop->setChildren(window, {group});
        desktop->setChildren(group, {buttonElement});
        desktop->setChildren(buttonElement, {label});
        // The rescan's handles are other reads of the same elements.
        table = {{"R-window", desktop->alias(window)},
                 {"R-group", desktop->alias(group)},
                 {"R-button", desktop->alias(buttonElement)},
                 {"R-label", desktop->alias(label)}};
        rescan = {Json{{"id", "R-group"}, {"role", "AXGroup"}, {"bounds", bounds()}}, button("R-button", "save")};
        idMap = {{"R-button", "S-button"}};
        states = {{"S-button", stateOf(button("S-button", "save"))}};
        examined.clear();
        desktop->clearCalls();
    }

    static Json bounds() { return {{"x", 0.0}, {"y", 0.0}, {"width", 400.0}, {"height", 300.0}}; }

    bool focusOn(const AXElement& start) {
        return engine.readAncestorChain(start, staysInside(), table, idMap, states, rescan, budget());
    }
    // The test action execution passes: the element belongs to the target process.
    std::function<bool(const AXElement&)> staysInside() {
        return [this](const AXElement& element) {
            examined.push_back(element);
            return element.pid() == 7;
        };
    }
    std::vector<AXElement> parentReads() const {
        std::vector<AXElement> read;
        for (const auto& call : desktop->calls()) {
            EXPECT_EQ(call.attribute, "AXParent");
            EXPECT_FLOAT_EQ(call.timeout, 0.75f);
            read.push_back(call.element);
        }
        return read;
    }

    AXElement application, window, group, buttonElement, label;
    ComputerAutomation::ElementTable table;
    std::vector<Json> rescan;
    IdMap idMap, states;
    std::vector<AXElement> examined;
};

}  // namespace

TEST_F(FocusWalk, FocusOnOrInsideAnUnchangedTarget) {
    // On the target itself: no parent read.
    EXPECT_TRUE(focusOn(buttonElement));
    EXPECT_TRUE(parentReads().empty());

    // Inside it: one level up.
    EXPECT_TRUE(focusOn(label));
    EXPECT_EQ(parentReads(), std::vector<AXElement>{label});

    // The first matching level decides, whatever lies above: here the group maps to a target
    // whose state has changed, and the window to nothing.
    idMap["R-group"] = "S-group";
    states["S-group"] = "changed";
    desktop->clearCalls();
    EXPECT_TRUE(focusOn(label));
    EXPECT_EQ(parentReads(), std::vector<AXElement>{label});
}

TEST_F(FocusWalk, FocusWalkAnswersFalse) {
    struct Case {
        const char* name;
        std::function<AXElement()> setUp;  // answers the focused element
        std::size_t examined;              // elements the walk looked at
    };
    const std::vector<Case> cases{
        {"no focused element", [] { return AXElement(); }, 0},
        {"focus in another process", [this] { return desktop->makeElement(8); }, 1},
        {"a parent of another process",
         [this] {
             AXElement foreign = desktop->makeElement(8), inner = desktop->makeElement(7);
             desktop->setChildren(foreign, {inner});
             return inner;
         },
         2},
        {"the target has changed",
         [this] {
             rescan[1]["label"] = "Save as";
             return label;
         },
         5},  // label, button, group, window, application (whose parent is unreadable)
        {"a parent that cannot be read",
         [this] {
             desktop->setAttributeOutcome(label, "AXParent", {E::cannotComplete, {}});
             return label;
         },
         1},
        {"a parent that is no element",
         [this] {
             desktop->setAttribute(label, "AXParent", "AXButton");
             return label;
         },
         1},
        {"a map from snapshot ids to rescan ids",
         [this] {
             idMap = {{"S-button", "R-button"}};
             return label;
         },
         5},
        {"no rescanned element under the matched id",
         [this] {
             rescan.pop_back();
             return label;
         },
         5},
        {"only the first table entry of an element counts",
         [this] {
             // "R-a" comes first and maps to nothing; "R-button" is not looked at.
             table["R-a"] = desktop->alias(buttonElement);
             return label;
         },
         5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build();
        EXPECT_FALSE(focusOn(c.setUp()));
        EXPECT_EQ(examined.size(), c.examined);
    }
}

TEST_F(FocusWalk, FocusWalkLooksAtEightElementsAtMost) {
    // Seven groups between the label and the button: the button is the ninth element up.
    AXElement below = label;
    std::vector<AXElement> chain;
    for (int i = 0; i < 7; ++i) {
        AXElement level = desktop->makeElement(7);
        desktop->setChildren(level, {below});
        chain.push_back(level);
        below = level;
    }
    desktop->setChildren(buttonElement, {below});
    EXPECT_FALSE(focusOn(label));
    EXPECT_EQ(examined.size(), 8u);
    EXPECT_TRUE(std::find(examined.begin(), examined.end(), buttonElement) == examined.end());

    // From one level higher the button is the eighth element, still looked at.
    examined.clear();
    EXPECT_TRUE(focusOn(chain.front()));
    EXPECT_EQ(examined.size(), 8u);
    EXPECT_EQ(examined.back(), buttonElement);
}

TEST_F(FocusWalk, FocusWalkEndsAtTheFirstError) {
    // The step check comes first: nothing is asked.
    auto stopped = [] { throw ComputerControlError(kNotBound, "COMPUTER_NOT_BOUND"); };
    EXPECT_EQ(failureFrom([&] {
                  engine.readAncestorChain(label, staysInside(), table, idMap, states, rescan, stopped);
              }),
              notBound());
    EXPECT_TRUE(desktop->calls().empty());
    EXPECT_TRUE(examined.empty());

    // A matched element that cannot be encoded.
    rescan[1].erase("bounds");
    EXPECT_EQ(failureFrom([&] { focusOn(label); }), kGeometry);
}

TEST_F(FocusWalk, ReResolvedIdsServeTheFocusWalk) {
    // The map re-resolution makes is the map the focus walk takes.
    const IdMap identifiers{{"S-button", "save"}};
    idMap = ComputerAutomation::collectNativeIdentifiers(identifiers, states, rescan, budget());
    EXPECT_EQ(idMap, (IdMap{{"R-button", "S-button"}}));
    EXPECT_TRUE(focusOn(label));
}
