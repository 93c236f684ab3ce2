// The children of one element: the plain read, and for the applications that refuse it, the
// indexed pages and the alternate relations, with their counts before and after.

#include <gtest/gtest.h>

#include <algorithm>

#include "Observation/Support/ObservationFixture.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

using E = AXError;

// The gating table below pins how these ids differ: kWeChat and kLark fall back unless their
// switch is off, kQQMusic falls back whatever its switch says, and kOther does not fall back.
// Tests that need the fallback therefore read as kQQMusic and set no switch.
const std::string kWeChat = "com.tencent.xinWeChat";
const std::string kLark = "com.electron.lark";
const std::string kQQMusic = "com.tencent.QQMusicMac";
const std::string kOther = "com.example.notes";

// Expected when a page call succeeds but its answer has the wrong shape. The code is 0 because
// there is no accessibility error to report, unlike a refused page, which carries the error's own
// code.
Failure pageInvalid() { return failure("ACCESSIBILITY_READ_FAILED", "子控件分片结构无效", "children_page", 0); }

// Fixture around one parent element. Answers set with the `set...` calls stand until replaced,
// while queued ones are used up one per call and come first, so a test scripts its failures on top
// of a working parent.
class ChildrenRead : public ObservationTest {
protected:
    // The body runs after the member initialisers, so `parent` already exists here, and it was
    // itself made from the base fixture's `desktop`.
    ChildrenRead() { desktop->setAttribute(parent, "AXRole", "AXGroup"); }

    // `n` fresh children of the parent, as "AXChildren" and their "AXParent" say.
    std::vector<AXElement> makeChildren(int n) {
        // Calling this again on the same parent replaces its list, which lets the paged table use
        // a different number of children in each case.
        std::vector<AXElement> children;
        for (int i = 0; i < n; ++i) children.push_back(desktop->makeElement(7));
        desktop->setChildren(parent, children);
        return children;
    }
    // Every children read and page of the parent fails with kAXErrorFailure; counts come from
    // `counts`, in order.
    void refuseChildren(const std::vector<std::int64_t>& counts) {
        // This is a standing outcome, not a queued one, so retries and smaller pages are refused
        // as well. The count still answers, which is what lets a read get past counting and run
        // into the refused pages.
        desktop->setAttributeOutcome(parent, "AXChildren", {E::failure, {}});
        for (auto count : counts) desktop->queueCount(parent, "AXChildren", {E::success, count});
    }
    void setSwitch(const std::string& appId, std::optional<bool> on) {
        // Removing the key first means a value left by an earlier case cannot survive: with `on`
        // empty the key is really missing, which is a different case from false.
        defaults->remove("FernhillDesktopV2Enabled." + appId);
        if (on) defaults->set("FernhillDesktopV2Enabled." + appId, *on);
    }

    // `left` is in seconds from now; the engine takes an absolute deadline on the loop's clock, so
    // it is added to the uptime at the moment of the call. A `prefetched` outcome stands in for
    // the first "AXChildren" read.
    Outcome<std::vector<AXElement>> read(const std::string& appId, std::optional<AXOutcome> prefetched = std::nullopt,
                                         double left = 60) {
        return run(engine.readChildren(parent, appId, std::move(prefetched), loop.uptime() + left, isBound()));
    }
    // Enters below readChildren, so there is no plain read first, no application check and no
    // change to the counters.
    Outcome<std::vector<AXElement>> readPaged(double left = 60) {
        return run(engine.readChildrenPaged(parent, loop.uptime() + left, isBound()));
    }

    // The pages asked for ("AXChildren[start+count]"), in order.
    std::vector<std::string> pages() const {
        // The plural "copyValues" is the ranged page call; "copyValue" reads a whole attribute and
        // is left out here.
        std::vector<std::string> asked;
        for (const auto& call : desktop->calls())
            if (call.method == "copyValues") asked.push_back(call.attribute);
        return asked;
    }
    // The relations read from the parent, in order.
    std::vector<std::string> relationsRead() const {
        // The test on the element drops the "AXParent" reads made on the children while a relation
        // is being confirmed, and the test on the attribute drops the plain read and its retry.
        std::vector<std::string> read;
        for (const auto& call : desktop->calls())
            if (call.method == "copyValue" && call.element == parent && call.attribute != "AXChildren")
                read.push_back(call.attribute);
        return read;
    }
    // These two return copies for comparing. The tables reset a counter by assigning through
    // Access, because the counters live in the engine and add up over the cases of one test.
    std::int64_t indexed() { return Access::indexedChildReads(engine); }
    std::int64_t alternate() { return Access::alternateChildReads(engine); }

    AXElement parent = desktop->makeElement(7);
};

}  // namespace

// The plain read: what the one "AXChildren" read gives, and that nothing falls back from it.
TEST_F(ChildrenRead, PlainReadTable) {
    // One row scripts the read and states the result, the exact calls and the time spent.
    // `answers` are used before the standing children, so a row with none gets the three real
    // children.
    struct Case {
        const char* name;
        std::optional<AXOutcome> prefetched;
        std::vector<AXOutcome> answers;   // queued "AXChildren" answers
        std::optional<AXValue::List> names;
        bool childrenExpected;            // else empty, when it succeeds
        std::optional<Failure> failure;
        std::vector<std::string> calls;
        // Seconds the loop's clock must advance during the read.
        double paused;
    };
    // Made once for the whole table. Each case has to use up what it queues, or the leftover would
    // answer the next case.
    auto children = makeChildren(3);
    const AXValue::List listed{AXValue(children[0]), AXValue(children[1]), AXValue(children[2])};
    // A prefetched failure counts as the first attempt, hence one pause of 0.2 s and a single
    // call. For "not implemented" the attribute names decide: without "AXChildren" among them the
    // element simply has no children, with it the error -25208 is reported. A malformed list is an
    // error at once, with no retry and no page.
    const std::vector<Case> cases{
        {"the children in order", std::nullopt, {}, std::nullopt, true, std::nullopt, {"copyValue AXChildren"}, 0},
        {"unsupported: empty, no fallback", std::nullopt, {{E::attributeUnsupported, {}}}, std::nullopt, false,
         std::nullopt, {"copyValue AXChildren"}, 0},
        {"prefetched no value: empty without a call", AXOutcome{E::noValue, {}}, {}, std::nullopt, false,
         std::nullopt, {}, 0},
        {"prefetched children: no call", AXOutcome{E::success, listed}, {}, std::nullopt, true, std::nullopt, {}, 0},
        {"prefetched failure: a pause and one call", AXOutcome{E::failure, {}}, {}, std::nullopt, true,
         std::nullopt, {"copyValue AXChildren"}, 0.2},
        {"not implemented, not listed: empty", std::nullopt, {{E::notImplemented, {}}},
         AXValue::List{"AXRole", "AXTitle"}, false, std::nullopt, {"copyValue AXChildren", "copyAttributeNames "}, 0},
        {"not implemented, listed: a failure", std::nullopt, {{E::notImplemented, {}}},
         AXValue::List{"AXRole", "AXChildren"}, false, readFailed("children", -25208),
         {"copyValue AXChildren", "copyAttributeNames "}, 0},
        {"one non-element: invalid, no fallback", std::nullopt,
         {{E::success, AXValue::List{AXValue(children[0]), AXValue("Save")}}}, std::nullopt, false,
         failure("ACCESSIBILITY_READ_FAILED", "目标窗口子控件结构无效，请重试", "children", 0),
         {"copyValue AXChildren"}, 0},
        {"not a list: invalid", std::nullopt, {{E::success, AXValue("Save")}}, std::nullopt, false,
         failure("ACCESSIBILITY_READ_FAILED", "目标窗口子控件结构无效，请重试", "children", 0),
         {"copyValue AXChildren"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The call log is compared whole below, so calls from the previous case must be gone.
        desktop->clearCalls();
        for (const auto& answer : c.answers) desktop->queueOutcome(parent, "AXChildren", answer);
        if (c.names) desktop->queueNames(parent, {E::success, *c.names});
        // Taken after the scripting and just before the read, so the difference holds just the
        // read's own pauses.
        const double start = loop.uptime();

        // QQ Music falls back whatever its switch says, so only the read's own rules keep it from it.
        auto outcome = read(kQQMusic, c.prefetched);

        // Compares optionals, so one line covers both outcomes: a row without a failure also
        // demands that the read reported none.
        EXPECT_EQ(failureOf(outcome.error), c.failure);
        if (!c.failure) {
            EXPECT_EQ(*outcome.value, c.childrenExpected ? children : std::vector<AXElement>{});
        }
        EXPECT_EQ(callMethods(), c.calls);
        // The tolerance leaves room for floating-point rounding alone; a pause too many or too few
        // would be off by 0.2.
        EXPECT_NEAR(loop.uptime() - start, c.paused, 1e-9);
        // Neither counter is reset in this loop, so they must stay 0 over the whole table.
        EXPECT_EQ(indexed(), 0);
        EXPECT_EQ(alternate(), 0);
    }
}

// Which applications may fall back from a children read that keeps failing, and on which code.
TEST_F(ChildrenRead, FallbackGatingTable) {
    // `fallsBack` selects between two sets of expectations: one page holding the children, or the
    // plain read's own error with no count asked for.
    struct Case {
        const char* name;
        std::string appId;
        std::optional<bool> switchOn;  // nothing: the key is missing (on)
        AXError code;
        bool fallsBack;
    };
    // Both conditions must hold: the application is let through and the code is kAXErrorFailure.
    // kQQMusic with "cannot complete" shows that being let through is not enough, and the last row
    // that ids are compared with their case.
    const std::vector<Case> cases{
        {"another application", kOther, std::nullopt, E::failure, false},
        {"WeChat, switch on", kWeChat, true, E::failure, true},
        {"WeChat, switch missing", kWeChat, std::nullopt, E::failure, true},
        {"WeChat, switch off", kWeChat, false, E::failure, false},
        {"Lark, switch on", kLark, true, E::failure, true},
        {"Lark, switch off", kLark, false, E::failure, false},
        {"QQ Music, switch on", kQQMusic, true, E::failure, true},
        {"QQ Music, switch off", kQQMusic, false, E::failure, true},
        {"QQ Music, cannot complete", kQQMusic, std::nullopt, E::cannotComplete, false},
        {"WeChat, cannot complete", kWeChat, true, E::cannotComplete, false},
        {"a differently spelt id", "com.tencent.qqmusicmac", std::nullopt, E::failure, false},
    };
    auto children = makeChildren(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->clearCalls();
        // Successful fallbacks add up in the engine, so without this reset the second row that
        // falls back would see 2 instead of 1.
        Access::indexedChildReads(engine) = 0;
        setSwitch(c.appId, c.switchOn);
        // Two answers, because a failing read is tried once more: with one queued, the retry would
        // reach the standing children and succeed. After both are used the pages find the real
        // children again.
        desktop->queueOutcome(parent, "AXChildren", {c.code, {}});
        desktop->queueOutcome(parent, "AXChildren", {c.code, {}});

        auto outcome = read(c.appId);

        if (c.fallsBack) {
            ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
            EXPECT_EQ(*outcome.value, children);
            // A page is cut to what remains: with 3 children the request is 0+3, not 0+128.
            EXPECT_EQ(pages(), std::vector<std::string>{"AXChildren[0+3]"});
            EXPECT_EQ(indexed(), 1);
        } else {
            EXPECT_EQ(failureOf(outcome.error), readFailed("children", axCode(c.code)));
            // The count is the first step of the paged read, so no count means the fallback was
            // not begun.
            EXPECT_EQ(desktop->callCount("valueCount"), 0u);
            EXPECT_EQ(indexed(), 0);
        }
    }
}

TEST_F(ChildrenRead, PagedFallbackReads300ChildrenIn128128And44) {
    // Pages start at 0, 128 and 256. The last one asks for 300 - 256 = 44, so no request reaches
    // past the count.
    auto children = makeChildren(300);
    desktop->queueOutcome(parent, "AXChildren", {E::failure, {}});
    desktop->queueOutcome(parent, "AXChildren", {E::failure, {}});

    auto outcome = read(kQQMusic);

    ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
    EXPECT_EQ(*outcome.value, children);
    EXPECT_EQ(pages(), (std::vector<std::string>{"AXChildren[0+128]", "AXChildren[128+128]", "AXChildren[256+44]"}));
    EXPECT_EQ(desktop->callCount("valueCount"), 2u);  // before and after
    // The counter goes up once per read that fell back, not once per page: three pages still give
    // 1.
    EXPECT_EQ(indexed(), 1);
    EXPECT_EQ(alternate(), 0);
}

// The paged read on its own: page sizes, halving, page shapes, limits and the recount.
TEST_F(ChildrenRead, PagedReadTable) {
    struct Page {
        std::int64_t at;  // index of the first child the scripted answer holds
        AXOutcome answer;
    };
    // `counts` and `pageAnswers` run ahead of the standing answers, so an empty list means the
    // parent answers truthfully from its real children.
    struct Case {
        const char* name;
        int children;
        std::vector<std::int64_t> counts;   // queued count answers, before the standing one
        std::vector<AXOutcome> pageAnswers;  // queued page answers, before the standing ones
        std::optional<Failure> failure;
        std::vector<std::string> pages;
    };
    const AXOutcome refused{E::failure, {}};
    // Appends the requests expected once the size has dropped to 64: 0, 64, 128 and 192, then
    // 256+44. The caller passes the refused requests that come before them.
    auto c300 = [](std::vector<std::string> head) {
        for (int at = 0; at < 256; at += 64) head.push_back("AXChildren[" + std::to_string(at) + "+64]");
        head.push_back("AXChildren[256+44]");
        return head;
    };
    // A size is tried twice before it is halved, and just for kAXErrorFailure. What is halved is
    // the size really asked for: with 2 children, 0+2 becomes 0+1, whereas halving the limit of
    // 128 would ask for 0+2 again. A page of 1 that fails twice cannot shrink, so the read ends.
    // The limit of 6000 is inclusive and is checked before any page; {3, 4} is the count before
    // and after the pages.
    const std::vector<Case> cases{
        {"128 halved to 64, and no page grows again", 300, {}, {refused, refused}, std::nullopt,
         c300({"AXChildren[0+128]", "AXChildren[0+128]"})},
        {"a failing page of 1 ends the read", 2, {}, {refused, refused, refused, refused},
         readFailed("children_page", -25200),
         {"AXChildren[0+2]", "AXChildren[0+2]", "AXChildren[0+1]", "AXChildren[0+1]"}},
        {"another code is not halved", 300, {}, {{E::invalidUIElement, {}}}, readFailed("children_page", -25202),
         {"AXChildren[0+128]"}},
        {"a page of none", 3, {}, {{E::success, AXValue::List{}}}, pageInvalid(), {"AXChildren[0+3]"}},
        {"a page longer than asked", 1, {}, {{E::success, AXValue::List{AXValue(AXElement()), AXValue(AXElement())}}},
         pageInvalid(), {"AXChildren[0+1]"}},
        {"a page holding a text", 2, {}, {{E::success, AXValue::List{AXValue("Save")}}}, pageInvalid(),
         {"AXChildren[0+2]"}},
        {"a page that is no list", 2, {}, {{E::success, AXValue(2.0)}}, pageInvalid(), {"AXChildren[0+2]"}},
        {"6000 children are read", 6000, {}, {}, std::nullopt, {}},
        {"6001 children need a person", 6001, {}, {}, failure("HUMAN_REQUIRED", "子控件数量超出完整检查范围"), {}},
        {"the count changed meanwhile", 3, {3, 4}, {}, failure("OBSERVATION_CHANGED", "读取期间子控件数量变化"),
         {"AXChildren[0+3]"}},
        {"the count cannot be read", 3, {-1}, {}, readFailed("children_count", -25202), {}},
        {"no children: no page", 0, {}, {}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->clearCalls();
        auto children = makeChildren(c.children);
        for (auto count : c.counts) {
            // A negative entry in `counts` marks a count call that itself fails; its error
            // surfaces as -25202 under "children_count", and no page is asked for.
            if (count < 0) {
                desktop->queueCount(parent, "AXChildren", {E::invalidUIElement, 0});
            } else {
                desktop->queueCount(parent, "AXChildren", {E::success, count});
            }
        }
        for (const auto& answer : c.pageAnswers) desktop->queuePage(parent, "AXChildren", answer);

        auto outcome = readPaged();

        EXPECT_EQ(failureOf(outcome.error), c.failure);
        if (!c.failure) {
            EXPECT_EQ(*outcome.value, children);
        }
        // Holds for the 6000 row alone, whose requests are not written out in the table. Rounding
        // up gives (6000 + 127) / 128 = 47 pages: 46 full ones make 5888, and the last holds 112.
        if (c.children <= 6000 && c.children > 300) {
            EXPECT_EQ(pages().size(), static_cast<std::size_t>((c.children + 127) / 128));
        } else {
            EXPECT_EQ(pages(), c.pages);
        }
        // The paged read itself counts nothing: readChildren does.
        EXPECT_EQ(indexed(), 0);
    }
}

// After a page keeps failing: the alternate relations, each confirmed child by child.
TEST_F(ChildrenRead, AlternateRelationTable) {
    // `counts` also tells how far the read gets: three entries when a relation is accepted and the
    // recount follows, two when it stops before that.
    struct Case {
        const char* name;
        std::map<std::string, AXOutcome> relations;  // the parent's relation answers
        std::vector<std::int64_t> counts;            // paged count, relation count, recount
        std::optional<std::vector<int>> result;      // indexes into the children (3 = the stranger)
        std::optional<Failure> failure;
        std::vector<std::string> read;               // relations read, in order
    };
    auto children = makeChildren(3);
    // The stranger is a readable element whose "AXParent" names something other than the parent,
    // so just the confirmation of parents can tell it from a real child.
    const AXElement stranger = desktop->makeElement(7), elsewhere = desktop->makeElement(7);
    desktop->setAttribute(stranger, "AXParent", elsewhere);
    // Builds a relation's answer from indexes: 0 to 2 are the children, 3 is the stranger and 4 is
    // the parent itself.
    auto list = [&](std::vector<int> indexes) {
        AXValue::List l;
        for (int i : indexes) {
            const AXElement& entry = i == 3 ? stranger : i == 4 ? parent : children[static_cast<std::size_t>(i)];
            l.emplace_back(entry);
        }
        AXOutcome outcome;
        outcome.value = AXValue(std::move(l));
        return outcome;
    };
    // The count before the pages, the one before the relations and the one after a relation is
    // accepted.
    const std::vector<std::int64_t> steady{3, 3, 3};
    // Ends the read when no relation passes. The code is that of kAXErrorFailure, with which the
    // pages were refused.
    const Failure noRelation = failure("ACCESSIBILITY_READ_FAILED", "索引及替代关系均无法提供可确认完整的子控件树",
                                       "children_relations", -25200);
    // The order in which the relations are tried; the reads expected in each row are a leading
    // part of it. The loop also uses it to clear the parent's relations.
    const std::vector<std::string> all{"AXContents", "AXRows", "AXVisibleChildren", "AXChildrenInNavigationOrder"};
    // To be accepted a relation must hold as many entries as the count says, all of them elements,
    // none repeated, none the parent itself, and each naming the parent as its own. {0, 1, 1} has
    // the right length of 3 but two distinct children, so the next relation is tried. An accepted
    // order is kept as it is, {2, 0, 1} included. With a relation count of 0 or 6001 no relation
    // is read, and the page's failure is reported instead.
    const std::vector<Case> cases{
        {"contents accepted", {{"AXContents", list({0, 1, 2})}}, steady, std::vector<int>{0, 1, 2}, std::nullopt,
         {"AXContents"}},
        {"in the relation's own order", {{"AXContents", list({2, 0, 1})}}, steady, std::vector<int>{2, 0, 1},
         std::nullopt, {"AXContents"}},
        {"one short: rows next", {{"AXContents", list({0, 1})}, {"AXRows", list({0, 1, 2})}}, steady,
         std::vector<int>{0, 1, 2}, std::nullopt, {"AXContents", "AXRows"}},
        {"the element itself", {{"AXContents", list({0, 4, 2})}, {"AXRows", list({0, 1, 2})}}, steady,
         std::vector<int>{0, 1, 2}, std::nullopt, {"AXContents", "AXRows"}},
        {"one child twice", {{"AXContents", list({0, 1, 1})}, {"AXVisibleChildren", list({1, 2, 0})}}, steady,
         std::vector<int>{1, 2, 0}, std::nullopt, {"AXContents", "AXRows", "AXVisibleChildren"}},
        {"a foreign parent", {{"AXContents", list({0, 3, 2})}, {"AXChildrenInNavigationOrder", list({0, 1, 2})}},
         steady, std::vector<int>{0, 1, 2}, std::nullopt, all},
        {"a text among them", {{"AXContents", {E::success, AXValue::List{children[0], "x", children[2]}}}}, {3, 3},
         std::nullopt, noRelation, all},
        {"a refused relation is not retried", {{"AXContents", {E::failure, {}}}, {"AXRows", list({0, 1, 2})}},
         steady, std::vector<int>{0, 1, 2}, std::nullopt, {"AXContents", "AXRows"}},
        {"all four passed over", {}, {3, 3}, std::nullopt, noRelation, all},
        {"the count changed meanwhile", {{"AXContents", list({0, 1, 2})}}, {3, 3, 4}, std::nullopt,
         failure("OBSERVATION_CHANGED", "替代读取期间子控件数量变化"), {"AXContents"}},
        {"a recount of 0 throws the page failure", {{"AXContents", list({0, 1, 2})}}, {3, 0}, std::nullopt,
         readFailed("children_page", -25200), {}},
        {"a recount of 6001 throws the page failure", {{"AXContents", list({0, 1, 2})}}, {3, 6001}, std::nullopt,
         readFailed("children_page", -25200), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->clearCalls();
        // Accepted relations add up in the engine over the rows, so each one starts from 0.
        Access::alternateChildReads(engine) = 0;
        refuseChildren(c.counts);
        // Relations are standing answers, so those of the previous row must go before this row's
        // are set; a removed one is then passed over.
        for (const auto& name : all) desktop->removeAttribute(parent, name);
        for (const auto& [name, answer] : c.relations) desktop->setAttributeOutcome(parent, name, answer);

        auto outcome = read(kQQMusic);

        EXPECT_EQ(failureOf(outcome.error), c.failure);
        if (c.result) {
            ASSERT_TRUE(outcome.ok());
            std::vector<AXElement> expected;
            // Turns the indexes back into elements in the relation's order, which may differ from
            // the order of "AXChildren".
            for (int i : *c.result) expected.push_back(children[static_cast<std::size_t>(i)]);
            EXPECT_EQ(*outcome.value, expected);
        }
        EXPECT_EQ(relationsRead(), c.read);
        // Counted when the read succeeds through a relation. The row whose final count is 4 had a
        // relation that passed, yet it counts 0 because the read failed.
        EXPECT_EQ(alternate(), c.result ? 1 : 0);
        // The pages were refused, so the indexed way does not count although it was tried first.
        EXPECT_EQ(indexed(), 0);
        // Every queued count was asked for.
        EXPECT_EQ(desktop->callCount("valueCount"), c.counts.size());
    }
}

TEST_F(ChildrenRead, ChildrenThatOnlyShareAHashAreNoDuplicates) {
    auto children = makeChildren(3);
    // Two different children now have equal hashes, so the duplicate check has to compare the
    // elements themselves. A check by hash alone would turn down "AXRows" too, and the read would
    // fail.
    desktop->setHash(children[1], children[0].hash());
    refuseChildren({3, 3, 3});
    // A second handle of the same child is the same child, though.
    desktop->setAttribute(parent, "AXContents", AXValue::List{children[0], children[1], desktop->alias(children[1])});
    // Three distinct children in spite of the shared hash, so this is the relation that must be
    // accepted.
    desktop->setAttribute(parent, "AXRows", AXValue::List{children[0], children[1], children[2]});

    auto outcome = read(kQQMusic);

    ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
    EXPECT_EQ(*outcome.value, children);
    EXPECT_EQ(relationsRead(), (std::vector<std::string>{"AXContents", "AXRows"}));
}

TEST_F(ChildrenRead, AParentThatCannotBeReadEndsTheRead) {
    auto children = makeChildren(3);
    refuseChildren({3, 3});
    // An unreadable parent is not the same as a foreign one: the foreign one moves on to the next
    // relation, while this error ends the whole read.
    desktop->setAttributeOutcome(children[1], "AXParent", {E::invalidUIElement, {}});
    desktop->setAttribute(parent, "AXContents", AXValue::List{children[0], children[1], children[2]});
    // A complete relation is on offer, so the missing "AXRows" read below shows that the read
    // stopped and did not merely run out of relations.
    desktop->setAttribute(parent, "AXRows", AXValue::List{children[0], children[1], children[2]});

    auto outcome = read(kQQMusic);

    // The failure is reported for the page step but carries the parent read's own code, -25202,
    // not the page's -25200.
    EXPECT_EQ(failureOf(outcome.error), readFailed("children_page", -25202));
    EXPECT_EQ(relationsRead(), std::vector<std::string>{"AXContents"});
}

// A relation holding something other than elements is passed over whole: no member is asked
// for its parent, so an unreadable parent among them cannot end the read.
TEST_F(ChildrenRead, ARelationWithANonElementIsPassedOverBeforeAnyParentRead) {
    auto children = makeChildren(3);
    refuseChildren({3, 3});
    desktop->setAttributeOutcome(children[1], "AXParent", {E::invalidUIElement, {}});
    // The child with the unreadable parent comes before the text. Confirming entries one at a time
    // would ask for its parent first and end the read with -25202.
    desktop->setAttribute(parent, "AXContents", AXValue::List{children[1], "x", children[2]});

    auto outcome = read(kQQMusic);

    EXPECT_EQ(failureOf(outcome.error),
              failure("ACCESSIBILITY_READ_FAILED", "索引及替代关系均无法提供可确认完整的子控件树",
                      "children_relations", -25200));
    EXPECT_TRUE(std::none_of(desktop->calls().begin(), desktop->calls().end(),
                             [](const auto& call) { return call.attribute == "AXParent"; }));
    EXPECT_EQ(relationsRead(),
              (std::vector<std::string>{"AXContents", "AXRows", "AXVisibleChildren", "AXChildrenInNavigationOrder"}));
}

// Each relation gets one call of at most 0.2 s, and never less than 1 ms, however little is left.
TEST_F(ChildrenRead, RelationTimeouts) {
    makeChildren(3);
    refuseChildren({3, 3});
    // Before the relations: a pause after the first children read and after each of the two
    // pages (3, then 1).
    const double before = 0.6, late = 0.1;
    // Each of the first three relations takes 0.1 s to answer, which runs the time down from one
    // call to the next.
    for (const char* name : {"AXContents", "AXRows", "AXVisibleChildren"})
        desktop->queueOutcome(parent, name, {E::attributeUnsupported, {}}, late);
    const double start = loop.uptime();
    // Leaves 0.3005 s when the first relation is read, then 0.2005, 0.1005 and 0.0005.
    const double deadline = start + before + 3 * late + 0.0005;

    auto outcome = run(engine.readChildren(parent, kQQMusic, std::nullopt, deadline, isBound()));

    EXPECT_EQ(failureOf(outcome.error),
              failure("ACCESSIBILITY_READ_FAILED", "索引及替代关系均无法提供可确认完整的子控件树",
                      "children_relations", -25200));
    std::vector<float> timeouts;
    // The relations are unsupported, so no child is asked for its parent, and what remains after
    // the filter is the four relation reads.
    for (const auto& call : desktop->calls())
        if (call.method == "copyValue" && call.attribute != "AXChildren") timeouts.push_back(call.timeout);
    ASSERT_EQ(timeouts.size(), 4u);
    // The time left is held between 0.001 and 0.2: 0.3005 and 0.2005 are cut to 0.2, 0.1005 passes
    // unchanged, and 0.0005 is raised to 0.001.
    EXPECT_NEAR(timeouts[0], 0.2, 1e-6);
    EXPECT_NEAR(timeouts[1], 0.2, 1e-6);
    EXPECT_NEAR(timeouts[2], 0.1005, 1e-5);
    EXPECT_NEAR(timeouts[3], 0.001, 1e-6);
}

TEST_F(ChildrenRead, ALostBindingStopsTheConfirmations) {
    auto children = makeChildren(3);
    refuseChildren({3, 3});
    desktop->setAttribute(parent, "AXContents", AXValue::List{children[0], children[1], children[2]});
    // Bound until the first child's parent has been asked for.
    auto boundUntilAParentIsRead = [this] {
        const auto& calls = desktop->calls();
        return std::none_of(calls.begin(), calls.end(), [](const auto& call) { return call.attribute == "AXParent"; });
    };

    auto outcome =
        run(engine.readChildren(parent, kQQMusic, std::nullopt, loop.uptime() + 60, boundUntilAParentIsRead));

    EXPECT_EQ(failureOf(outcome.error), notBound());
    // Of four reads in all, two are the children read and its retry and one is the relation, which
    // leaves a single parent read: the binding is checked again before the second child.
    EXPECT_EQ(desktop->callCount("copyValue") - 2 /* the children read */ - 1 /* contents */, 1u);
    // A relation that was only partly confirmed does not count.
    EXPECT_EQ(alternate(), 0);
}
