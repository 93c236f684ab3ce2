// Comparable window state: the two encodings of a scanned element list, the ordered and capped
// element list of the reply, the dialog state, the stable elements of two differing scans and
// the semantic digest.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "Observation/Support/ObservationFixture.h"
#include "Quillstar/Observation/ComputerObservationState.h"
#include "TestSupport/AppUnderTest.h"
#include "TestSupport/Requirements.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

using State = ComputerObservationState;

// The single failure that each geometry refusal in these tests is compared with, code, message and
// remaining fields together, so a refusal that differs in just one of them fails the comparison.
const Failure kGeometry =
    failure("ACCESSIBILITY_READ_FAILED", "目标控件状态无效，请重新读取", "geometry", std::nullopt);

// Builds the smallest element the tests treat as valid. The coordinates are doubles, so they are
// stored as floating JSON numbers; a test that needs an integer has to overwrite the bound
// afterwards.
Json node(std::string id, std::string role, std::string label, double x = 10, double y = 20, double width = 80,
          double height = 24) {
    return Json{{"id", std::move(id)},
                {"role", std::move(role)},
                {"label", std::move(label)},
                {"bounds", {{"x", x}, {"y", y}, {"width", width}, {"height", height}}}};
}

// The geometry error or whatever else `run` threw, in comparable form.
template <typename F>
std::optional<Failure> failureWhile(F&& run) {
    // A run that returns normally gives nullopt, which equals no Failure, so comparing the result
    // with an expected failure also catches a call that should have thrown and did not.
    try {
        run();
    } catch (...) {
        return failureOf(std::current_exception());
    }
    return std::nullopt;
}

// The pieces of a joined encoding, checking each length prefix on the way.
std::vector<std::string> splitJoined(const std::string& joined) {
    // Reads one "length:bytes" piece per turn. For "2:ab4:12:3" the first colon is at 1, the piece
    // is "ab" and `at` becomes 4; the next length is 4, so "12:3" is taken whole, its inner colon
    // included.
    std::vector<std::string> pieces;
    std::size_t at = 0;
    while (at < joined.size()) {
        const std::size_t colon = joined.find(':', at);
        if (colon == std::string::npos) {
            ADD_FAILURE() << "no length prefix at " << at;
            break;
        }
        // The prefix counts bytes, not characters: a Chinese character such as those in the labels
        // takes three in UTF-8.
        const std::size_t length = std::stoul(joined.substr(at, colon - at));
        pieces.push_back(joined.substr(colon + 1, length));
        at = colon + 1 + length;
    }
    // substr shortens a piece whose stated length runs past the end, but `at` still advances by
    // the full length, so a prefix that is too large shows up here. Leaving the loop early for a
    // missing colon does too.
    EXPECT_EQ(at, joined.size());
    return pieces;
}

// Googletest builds a new fixture object for each test, so `steps` starts at zero there and then
// adds up over every call made with counting() in that test.
class ObservationState : public ObservationTest {
protected:
    // Counts its calls and never stops anything.
    State::StepCheck counting() {
        return [this] { ++steps; };
    }
    State::Normalized normalize(const std::vector<Json>& elements) {
        return State::normalizeObservationElements(elements, counting());
    }

    int steps = 0;
};

}  // namespace

TEST_F(ObservationState, AnEmptyListGivesEmptyEncodingsAfterFourStepChecks) {
    const State::Normalized empty = normalize({});
    // Checked before the modal call below, which counts into the same `steps` and would raise the
    // total.
    EXPECT_EQ(steps, 4);
    EXPECT_EQ(empty.observation, "");
    EXPECT_EQ(empty.execution, "");
    EXPECT_TRUE(empty.elements.empty());
    EXPECT_EQ(State::normalizeRespectingModalBarrier({}, counting()), "");
    EXPECT_EQ(State::joinEncodings({}), "");
}

TEST_F(ObservationState, ElementsWithoutUsableGeometryAreRefusedWhole) {
    const Json good = node("A", "AXButton", "保存");
    // Copies the good element and replaces one bound, so each case differs from a valid element in
    // a single value.
    auto with = [&](const char* key, Json value) {
        Json element = good;
        element["bounds"][key] = std::move(value);
        return element;
    };
    Json noHeight = good;
    noHeight["bounds"].erase("height");
    Json noBounds = good;
    noBounds.erase("bounds");
    Json listBounds = good;
    listBounds["bounds"] = Json::array({10, 20, 80, 24});
    // All four bounds are valid here. The JSON library writes a NaN as null, so without a refusal
    // the element would be encoded as if it had held null.
    Json nanElsewhere = good;
    nanElsewhere["extra"] = Json::array({1, std::nan("")});

    struct Case {
        const char* name;
        Json element;
    };
    const std::vector<Case> cases{
        {"only an id", Json{{"id", "A"}}},
        {"an empty object", Json::object()},
        {"not an object", Json("AXButton")},
        {"no bounds", noBounds},
        {"bounds not an object", listBounds},
        {"no height", noHeight},
        {"text x", with("x", "10")},
        {"Boolean y", with("y", true)},
        {"null width", with("width", nullptr)},
        {"infinite width", with("width", std::numeric_limits<double>::infinity())},
        {"negative infinite x", with("x", -std::numeric_limits<double>::infinity())},
        {"NaN height", with("height", std::nan(""))},
        {"NaN outside the bounds", nanElsewhere},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // After a good element, so nothing partial can come back.
        EXPECT_EQ(failureWhile([&] { normalize({good, c.element}); }), kGeometry);
    }
    // Encoding one element directly applies the same refusal to a value that is not an object,
    // without going through the list.
    EXPECT_EQ(failureWhile([] { State::encodeElement(Json::array()); }), kGeometry);
}

TEST_F(ObservationState, BoundsAreRoundedHalfAwayFromZeroInTheObservationFormOnly) {
    // The halves are chosen to tell rounding rules apart: 10.5 gives 11 and -10.5 gives -11, where
    // rounding to even would give 10 and -10, and floor(x + 0.5) would give -10 for the second.
    // 2.49 stays below the half and gives 2.
    const Json element = node("A", "AXButton", "保存", 10.5, -10.5, 2.49, 7);
    const State::Normalized one = normalize({element});

    const auto observation = splitJoined(one.observation);
    const auto execution = splitJoined(one.execution);
    // Fatal checks, because the first piece of each list is indexed right after them.
    ASSERT_EQ(observation.size(), 1u);
    ASSERT_EQ(execution.size(), 1u);
    const Json rounded = Json::parse(observation[0]);
    const Json exact = Json::parse(execution[0]);
    EXPECT_EQ(rounded["bounds"], (Json{{"x", 11}, {"y", -11}, {"width", 2}, {"height", 7}}));
    EXPECT_EQ(exact["bounds"], element["bounds"]);
    EXPECT_FALSE(rounded.contains("id"));
    EXPECT_FALSE(exact.contains("id"));
    EXPECT_EQ(rounded["label"], "保存");
    // The same bytes the element encoding gives, length-prefixed.
    Json withoutId = element;
    withoutId.erase("id");
    EXPECT_EQ(one.execution, State::joinEncodings({State::encodeElement(withoutId)}));
    EXPECT_EQ(one.observation, std::to_string(observation[0].size()) + ":" + observation[0]);
}

TEST_F(ObservationState, EncodingsIgnoreOrderAndIdsAndCountEveryElement) {
    const std::vector<Json> scan{node("A", "AXButton", "保存"), node("B", "AXStaticText", "标题", 0, 0, 300, 20),
                                 node("C", "AXTextField", "", 10, 60, 200, 24)};
    // The same three elements in another order and under new ids, so equal encodings show that
    // neither the ids nor the scan order reach the text.
    const std::vector<Json> rescan{node("Z", "AXTextField", "", 10, 60, 200, 24), node("Y", "AXButton", "保存"),
                                   node("X", "AXStaticText", "标题", 0, 0, 300, 20)};
    const auto first = normalize(scan);
    const auto second = normalize(rescan);
    EXPECT_EQ(first.observation, second.observation);
    EXPECT_EQ(first.execution, second.execution);

    // One element twice is not the same window as that element once.
    const auto once = normalize({node("A", "AXButton", "保存")});
    // The ids differ but are left out of the encoding, so the two pieces are identical; both must
    // still be written, not merged into one.
    const auto twice = normalize({node("A", "AXButton", "保存"), node("B", "AXButton", "保存")});
    EXPECT_NE(once.observation, twice.observation);
    EXPECT_NE(once.execution, twice.execution);
    EXPECT_EQ(splitJoined(twice.observation).size(), 2u);
}

TEST_F(ObservationState, SmallMovesChangeOnlyTheExecutionEncoding) {
    // 10.2 and 10.4 both round to 10, so the observation texts match while the execution texts
    // keep the exact values. The 10.5 further down rounds to 11 and changes the observation as
    // well.
    const auto at102 = normalize({node("A", "AXButton", "保存", 10.2)});
    const auto at104 = normalize({node("A", "AXButton", "保存", 10.4)});
    EXPECT_EQ(at102.observation, at104.observation);
    EXPECT_NE(at102.execution, at104.execution);

    // Either side of zero rounds to the same zero.
    EXPECT_EQ(normalize({node("A", "AXButton", "保存", -0.3)}).observation,
              normalize({node("A", "AXButton", "保存", 0.2)}).observation);
    // A whole number is the same value however the scan stored it.
    Json integral = node("A", "AXButton", "保存");
    // Stores an integer where node() stores a double. The library prints 10 and 10.0 differently,
    // so equal encodings need whole numbers brought to one form first.
    integral["bounds"]["x"] = 10;
    EXPECT_EQ(normalize({integral}).execution, normalize({node("A", "AXButton", "保存", 10.0)}).execution);
    // Crossing a rounding boundary changes both.
    EXPECT_NE(at104.observation, normalize({node("A", "AXButton", "保存", 10.5)}).observation);
}

// Rounding can order two elements' observations one way and their executions the other; the
// execution join keeps its own order, so it does not depend on the input order either.
TEST_F(ObservationState, TheExecutionJoinHasItsOwnOrder) {
    // All three x values round to 10, so in the observation a and b are equal and c sorts last by
    // its label. In the execution text x comes before the label and is compared as characters: c
    // with 10 comes first, then a with 10.4, then b with 9.6, since "1" sorts before "9".
    const Json a = node("A", "AXButton", "保存", 10.4);
    const Json b = node("B", "AXButton", "保存", 9.6);
    Json c = node("C", "AXButton", "保存", 10.0);
    c["label"] = "另存";
    const auto forward = normalize({a, b, c});
    const auto backward = normalize({c, b, a});
    EXPECT_EQ(forward.execution, backward.execution);
    EXPECT_EQ(forward.observation, backward.observation);
    const auto pieces = splitJoined(forward.execution);
    // The pieces are compared without their length prefixes, so the order being checked is that of
    // the element encodings themselves.
    EXPECT_TRUE(std::is_sorted(pieces.begin(), pieces.end()));
}

TEST_F(ObservationState, TheReplyKeepsTheFirst350ElementsByRoleRank) {
    // Equal bounds and keys, so within a rank the labels decide the encodings' order.
    std::vector<Json> elements;
    // One list per rank, filled in input order and sorted later, to build the expected reply
    // independently of the code under test.
    std::vector<std::string> texts, buttons, links, others;
    auto add = [&](std::vector<std::string>& group, const std::string& role, const std::string& label) {
        group.push_back(label);
        elements.push_back(node("id-" + label, role, label, 5, 5, 10, 10));
    };
    for (int i = 0; i < 351; ++i) {
        char label[8];
        // 113 and 351 share no factor, so i * 113 mod 351 visits each number from 0 to 350 once.
        // Every label is therefore unique, and three digits make text order equal to number order.
        std::snprintf(label, sizeof label, "%03d", (i * 113) % 351);  // a shuffled input order
        switch (i % 7) {
        // i runs through 0, 7, 14 and so on here, so its parity alternates and both text roles
        // appear. They can share one sorted list because the key "label" precedes "role" in the
        // encoding and decides first.
        case 0: add(texts, i % 2 ? "AXTextArea" : "AXSearchField", label); break;
        case 1: add(buttons, "AXButton", label); break;
        case 2: add(buttons, "AXMenuItem", label); break;  // interactive, outside the table
        case 3: add(links, "AXLink", label); break;
        case 4: add(others, "AXStaticText", label); break;
        case 5: add(buttons, "AXCheckBox", label); break;
        default: add(others, "AXGroup", label); break;
        }
    }
    std::vector<std::string> expected;
    // Concatenates the groups in rank order, text inputs, buttons, links, then the rest, each
    // sorted by label because the encodings within a rank differ there first.
    for (auto* group : {&texts, &buttons, &links, &others}) {
        std::sort(group->begin(), group->end());
        expected.insert(expected.end(), group->begin(), group->end());
    }
    expected.pop_back();  // the last non-interactive element is the one left out

    const auto normalized = normalize(elements);
    std::vector<std::string> labels;
    for (const Json& e : normalized.elements) labels.push_back(e["label"]);
    EXPECT_EQ(labels, expected);
    EXPECT_EQ(normalized.elements.size(), State::kElementCap);
    // The encodings still hold all of them.
    EXPECT_EQ(splitJoined(normalized.observation).size(), 351u);
    // One check per element plus the four that an empty list also costs. The count covers the
    // element that the cap drops, since the cap limits only the returned list.
    EXPECT_EQ(steps, 351 + 4);
}

// Text inputs rank 0, buttons 1 and links 2 even when disabled. A role outside those groups, such
// as a menu item, ranks 1 only while it is actionable and otherwise falls to 3 with static text.
TEST_F(ObservationState, RoleRankFollowsTheRoleThenWhetherTheElementIsActionable) {
    auto disabled = [](Json element) {
        element["enabled"] = false;
        return element;
    };
    // The native mark makes an otherwise inert role actionable, and the disabled variant in the
    // table shows that `enabled: false` overrides it.
    Json nativeUnknown = node("A", "AXUnknown", "");
    nativeUnknown["_nativeActionable"] = true;
    Json noRole = node("A", "", "");
    noRole.erase("role");
    // Only a Boolean false disables an element; the text "no" leaves this menu item actionable.
    Json oddEnabled = node("A", "AXMenuItem", "");
    oddEnabled["enabled"] = "no";

    struct Case {
        const char* name;
        Json element;
        bool actionable;
        int rank;
    };
    const std::vector<Case> cases{
        {"text field", node("A", "AXTextField", ""), true, 0},
        {"disabled combo box", disabled(node("A", "AXComboBox", "")), false, 0},
        {"button", node("A", "AXButton", ""), true, 1},
        {"disabled button", disabled(node("A", "AXButton", "")), false, 1},
        {"menu button", node("A", "AXMenuButton", ""), true, 1},
        {"menu item", node("A", "AXMenuItem", ""), true, 1},
        {"disabled menu item", disabled(node("A", "AXMenuItem", "")), false, 3},
        {"menu item whose enabled is no Boolean", oddEnabled, true, 1},
        {"slider", node("A", "AXSlider", ""), true, 1},
        {"unknown, natively actionable", nativeUnknown, true, 1},
        {"disabled unknown, natively actionable", disabled(nativeUnknown), false, 3},
        {"unknown", node("A", "AXUnknown", ""), false, 3},
        {"link", node("A", "AXLink", ""), true, 2},
        {"disabled link", disabled(node("A", "AXLink", "")), false, 2},
        {"static text", node("A", "AXStaticText", ""), false, 3},
        {"no role", noRole, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(State::isActionableElement(c.element), c.actionable);
        // The item is filled by hand, with `interactive` taken from the same predicate that was
        // just checked, so rank and actionability are tested on consistent input.
        State::Item item;
        item.element = c.element;
        item.interactive = State::isActionableElement(c.element);
        EXPECT_EQ(State::roleRank(item), c.rank);
    }
    // A value that is not an object is answered with false instead of an exception, unlike in
    // normalisation, which refuses it.
    EXPECT_FALSE(State::isActionableElement(Json("AXButton")));
}

TEST_F(ObservationState, ReturnedElementsLoseThePrivateKeysThatStillCountInTheEncodings) {
    // The fractional bounds also show that the reply carries the scanned values, 10.4 and 20.6,
    // and not the rounded ones of the observation text.
    Json element = node("A", "AXButton", "保存", 10.4, 20.6);
    element["_semanticDigest"] = "digest";
    element["_unavailableMetadata"] = Json::array({"title"});
    element["_modalBarrier"] = false;
    element["_nativeActionable"] = true;
    element["_nativeIdentifier"] = "identifier";
    element["enabled"] = true;

    const auto normalized = normalize({element});
    ASSERT_EQ(normalized.elements.size(), 1u);
    EXPECT_EQ(normalized.elements[0],
              (Json{{"id", "A"},
                    {"role", "AXButton"},
                    {"label", "保存"},
                    {"enabled", true},
                    {"bounds", {{"x", 10.4}, {"y", 20.6}, {"width", 80}, {"height", 24}}}}));

    Json otherDigest = element;
    // Only a key that the reply drops changes here, yet the observation must differ: the encodings
    // are made from the element before its private keys are removed.
    otherDigest["_semanticDigest"] = "other";
    EXPECT_NE(normalize({otherDigest}).observation, normalized.observation);
}

TEST_F(ObservationState, TheModalStateIsTheExecutionEncodingOfTheDialogElements) {
    Json sheet = node("S", "AXSheet", "保存更改？", 100, 100, 400, 200);
    Json notABarrier = node("G", "AXGroup", "", 0, 0, 10, 10);
    notABarrier["_modalBarrier"] = false;
    Json barrier = node("D", "AXGroup", "对话框", 50, 50, 300, 200);
    barrier["_modalBarrier"] = true;
    const Json button = node("B", "AXButton", "保存");

    // A sheet counts without a barrier mark; a false mark on another role does not.
    const std::string sheetOnly = State::normalizeRespectingModalBarrier({button, sheet, notABarrier}, counting());
    EXPECT_NE(sheetOnly, "");
    EXPECT_EQ(sheetOnly, normalize({sheet}).execution);
    EXPECT_EQ(State::normalizeRespectingModalBarrier({button, notABarrier}, counting()), "");
    // The input order is the reverse of the order in the expected call, so the dialog elements
    // have to be sorted as in any execution encoding.
    EXPECT_EQ(State::normalizeRespectingModalBarrier({barrier, button, sheet}, counting()),
              normalize({sheet, barrier}).execution);
    // A sheet that moved slightly is another dialog state.
    Json moved = sheet;
    // 100.2 still rounds to 100, so an observation encoding would miss this move; the exact
    // execution form shows it.
    moved["bounds"]["x"] = 100.2;
    EXPECT_NE(State::normalizeRespectingModalBarrier({moved}, counting()), sheetOnly);
}

TEST_F(ObservationState, StableElementsAreTheActionableOnesUnchangedUnderTheirFirstId) {
    auto disabledButton = [](std::string id) {
        Json element = node(std::move(id), "AXButton", "停用", 300, 10);
        element["enabled"] = false;
        return element;
    };
    // Ids ending in 1 belong to the first scan and those ending in 2 to the second; the letter
    // pairs an element with its counterpart.
    const std::vector<Json> first{
        node("a1", "AXButton", "保存", 10.1),         node("t1", "AXStaticText", "标题"),
        node("b1", "AXButton", "打开"),               node("c1", "AXButton", "关闭"),
        node("e1", "AXButton", "边界", 10.4),         disabledButton("f1"),
        node("g1", "AXTextField", "", 10, 60, 200, 24),
    };
    const std::vector<Json> second{
        node("g2", "AXTextField", "", 10, 60, 200, 24),  // unchanged
        node("t2", "AXStaticText", "标题"),              // never: not actionable
        node("b2", "AXButton", "打开文件"),              // its label changed
        node("a2", "AXButton", "保存", 10.4),            // moved 0.3 inside one whole number
        node("c2", "AXButton", "关闭"),                  // no counterpart in the map
        node("e2", "AXButton", "边界", 10.6),            // moved across a rounding boundary
        disabledButton("f2"),                           // never: not actionable
        node("h2", "AXButton", "新"),                    // mapped to an id the first scan lacks
    };
    // Maps ids of the second scan to ids of the first. c2 is missing on purpose, and h2 points to
    // z1, which no element of the first scan has; neither may be kept. t2 and f2 are mapped and
    // unchanged, so only their lack of actionability excludes them.
    const std::map<std::string, std::string> idMap{{"g2", "g1"}, {"t2", "t1"}, {"b2", "b1"}, {"a2", "a1"},
                                                   {"e2", "e1"}, {"f2", "f1"}, {"h2", "z1"}};
    const auto kept = State::stableElements(first, second, idMap, counting());
    std::vector<std::string> ids;
    for (const Json& e : kept) ids.push_back(e["id"]);
    // The result follows the second scan's order and keeps its ids. a2 stays because 10.1 and 10.4
    // both round to 10, while e2 goes from 10 to 11 and is dropped.
    EXPECT_EQ(ids, (std::vector<std::string>{"g2", "a2"}));
    EXPECT_EQ(kept[1], second[3]);  // as the second scan gave it

    // With no mapping or no first scan there is nothing to compare with, so nothing counts as
    // stable, even elements that look identical.
    EXPECT_TRUE(State::stableElements(first, second, {}, counting()).empty());
    EXPECT_TRUE(State::stableElements({}, second, idMap, counting()).empty());
}

TEST_F(ObservationState, TheEnginesCheckpointEndsEveryOperation) {
    const std::vector<Json> scan{node("A", "AXButton", "保存"), node("B", "AXSheet", "保存更改？")};
    const std::map<std::string, std::string> idMap{{"A", "A"}};
    // Far enough ahead that the deadline cannot cause the failure in the cases about other
    // conditions. The deadline case uses the current uptime itself, so a deadline equal to now
    // already counts as reached.
    const double later = loop.uptime() + 60;

    struct Case {
        const char* name;
        std::function<void()> arrange;
        double deadline;
        Failure expected;
    };
    const std::vector<Case> cases{
        {"unbound", [&] { bound = false; }, later, notBound()},
        {"task stopped", [&] { cancel->cancel(); }, later, notBound()},
        {"deadline reached", [] {}, loop.uptime(), budgetSpent()},
        {"a reset during the action",
         [&] { Access::activeInputEpoch(engine) = Access::inputEpoch(engine) + 1; }, later,
         failure("TARGET_STATE_CHANGED", "目标窗口受到用户操作，旧动作已暂停；请重新观察")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what the previous case left behind. Without it the unbound or cancelled state
        // would carry over and hide the failure that the next case expects.
        bound = true;
        cancel = std::make_shared<CancelState>();
        Access::activeInputEpoch(engine).reset();
        c.arrange();
        // Made after arrange(), so binding() is called with the replaced cancel state and the
        // case's changes already in place.
        const auto step = State::stepCheck(engine, binding(), c.deadline);
        // Even an empty list has to fail, because normalisation runs its checks when there are no
        // elements too.
        EXPECT_EQ(failureWhile([&] { State::normalizeObservationElements({}, step); }), c.expected);
        EXPECT_EQ(failureWhile([&] { State::normalizeRespectingModalBarrier(scan, step); }), c.expected);
        EXPECT_EQ(failureWhile([&] { State::stableElements(scan, scan, idMap, step); }), c.expected);
    }

    // The last case left an input epoch that does not match the engine's, so the state is restored
    // once more. The run that follows succeeds with the same scan, which ties the failures above
    // to the arranged conditions.
    bound = true;
    cancel = std::make_shared<CancelState>();
    Access::activeInputEpoch(engine).reset();
    const auto step = State::stepCheck(engine, binding(), later);
    EXPECT_EQ(State::normalizeObservationElements(scan, step).elements.size(), 2u);

    // A check that fails once the elements are under way stops the whole normalisation.
    int calls = 0;
    const State::StepCheck thirdFails = [&] {
        // A deadline of 0 is long past, so remainingBudget yields the genuine budget error, and
        // throwing it imitates a real check that runs out midway.
        if (++calls == 3) throw ComputerAutomation::remainingBudget(binding(), 0).error();
    };
    EXPECT_EQ(failureWhile([&] { State::normalizeObservationElements(scan, thirdFails); }), budgetSpent());
    // Exactly three calls: after the throw no further check runs, so the work ended there and the
    // error was not swallowed and retried.
    EXPECT_EQ(calls, 3);
}

TEST_F(ObservationState, ElementEncodingIsCompactSortedJson) {
    // The keys are given out of order at both levels. Sorting is by byte, so "Z" comes before the
    // lowercase keys, and objects inside arrays are sorted as well while the array keeps its own
    // order.
    const Json element = Json::parse(R"({"role":"AXCell","bounds":{"y":2,"x":1.5,"width":3,"height":4},
        "meta":[{"b":null,"a":"\"引号\""},true],"Z":"\u0001"})");
    EXPECT_EQ(State::encodeElement(element),
              "{\"Z\":\"\\u0001\",\"bounds\":{\"height\":4,\"width\":3,\"x\":1.5,\"y\":2},"
              "\"meta\":[{\"a\":\"\\\"引号\\\"\",\"b\":null},true],\"role\":\"AXCell\"}");
    // Lengths are in bytes, so "ü" counts 2. An empty piece still writes "0:", and the colon
    // inside "12:3" needs no escaping because its length of 4 covers it.
    EXPECT_EQ(State::joinEncodings({"ab", "", "ü", "12:3"}), "2:ab0:2:ü4:12:3");
}

// Text that is not UTF-8 has no JSON form: the serialiser's own error comes through unchanged.
TEST_F(ObservationState, TheSerialisersFailurePropagatesAsItsOwn) {
    // The bytes FF and FE never occur in UTF-8, and the lone C3 in the digest call starts a
    // two-byte character that never ends; the serialiser rejects both.
    EXPECT_THROW(normalize({node("A", "AXButton", "\xff\xfe")}), nlohmann::json::type_error);
    EXPECT_THROW(State::semanticDigest("AXButton", "", "\xc3", std::nullopt), nlohmann::json::type_error);
}

// jq builds the same object on its own, writes it with sorted keys, and OpenSSL and base64
// digest and encode its bytes.
TEST(SemanticDigest, MatchesJqOpenSslAndBase64) {
    QUILLSTAR_REQUIRE_TOOL("jq");
    QUILLSTAR_REQUIRE_TOOL("openssl");
    QUILLSTAR_REQUIRE_TOOL("base64");
    // jq's text ends with "}", so the command substitution takes nothing from it.
    const std::string oracle =
        "object=$(jq -n -j -S -c --arg role \"$1\" --arg subrole \"$2\" --arg text \"$3\" --arg value \"$4\" "
        "--arg absent \"$5\" '{role: $role, subrole: $subrole, \"label\": $text, value: (if $absent == \"1\" then "
        "null else $value end)}') || exit 3; printf '%s' \"$object\" | openssl dgst -sha256 -binary | base64";

    struct Case {
        const char* name;
        std::string role, subrole, label;
        std::optional<std::string> value;
    };
    // The fifth and sixth cases differ only in their value, absent against empty, and are looked
    // up by position at the end, so a new case belongs after them.
    const std::vector<Case> cases{
        {"Chinese", "AXButton", "", "保存文件", std::nullopt},
        {"an emoji outside the basic plane", "AXStaticText", "", "📎 附件 👩‍👩‍👧", std::nullopt},
        {"quotes and a backslash", "AXLink", "", "say \"hi\" \\ now", std::string("\"")},
        {"control characters", "AXTextField", "AXSearchField", "a\x01\tb\n\x1f", std::string("line\r\n")},
        {"an absent value", "AXTextField", "", "名称", std::nullopt},
        {"an empty value", "AXTextField", "", "名称", std::string()},
        {"all empty", "", "", "", std::nullopt},
    };
    std::vector<std::string> digests;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ours = ComputerObservationState::semanticDigest(c.role, c.subrole, c.label, c.value);
        // The "sh" after the script becomes $0, which makes the role $1 and the absent flag $5, as
        // the script expects.
        const auto theirs = runCommand({"sh", "-c", oracle, "sh", c.role, c.subrole, c.label, c.value.value_or(""),
                                        c.value ? "0" : "1"});
        // Fatal, so the comparison after the loop is reached only when every case has added its
        // digest.
        ASSERT_EQ(theirs.status, 0) << theirs.output;
        // base64 ends its output with a newline, which the digest itself does not carry.
        EXPECT_EQ(ours + "\n", theirs.output);
        // A SHA-256 digest has 32 bytes, and base64 turns each group of three, the last one
        // padded, into four characters: 11 groups give 44.
        EXPECT_EQ(ours.size(), 44u);
        digests.push_back(ours);
    }
    // An absent value and an empty one are different semantics.
    EXPECT_NE(digests[4], digests[5]);
}
