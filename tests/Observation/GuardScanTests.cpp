// The two scans behind an unreadable window: whether it may be shown as a bare screenshot, and
// which attribute reads fail in it.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "Observation/Support/ObservationFixture.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

using E = AXError;
using Diagnostics = std::vector<ComputerReadDiagnostic>;

// The diagnostic scan words a lost binding with this message under the code COMPUTER_NOT_BOUND;
// the secure field scan is compared with notBound().
const std::string kDiagnosticNotBound = "任务已停止";

// The result of make is dereferenced without a check, so pass only a stage, status and role from
// which it does build a diagnostic.
ComputerReadDiagnostic diagnostic(const char* stage, std::int32_t status, std::optional<std::string> role) {
    return *ComputerReadDiagnostic::make(stage, status, std::move(role));
}

// Fixture that builds element trees and runs either scan over them. The helpers produce trees in
// which every read succeeds, so a test spoils one attribute and can put a changed verdict or a new
// diagnostic down to that alone.
class GuardScan : public ObservationTest {
protected:
    // An element whose role, subrole and children all read, the children being `children`.
    AXElement node(const std::string& role, const std::string& subrole, const std::vector<AXElement>& children = {}) {
        AXElement element = desktop->makeElement(7);
        desktop->setAttribute(element, "AXRole", role);
        desktop->setAttribute(element, "AXSubrole", subrole);
        // Set even when the list is empty: an element without a children attribute counts as
        // unreadable in the secure field scan and would spoil every tree built from it.
        desktop->setChildren(element, children);
        return element;
    }
    // The subrole is given because a missing one is itself a reason for refusal.
    AXElement group(const std::vector<AXElement>& children = {}) { return node("AXGroup", "AXUnknown", children); }
    // A chain of `depth` + 1 groups from the root down; `deepest` is the element at the bottom.
    AXElement chain(int depth, AXElement* deepest = nullptr) {
        // Built from the bottom up, as an element needs its children when it is made. With depth
        // 32 the loop wraps the first group 32 times, giving 33 elements at depths 0 to 32.
        AXElement below = group();
        if (deepest) *deepest = below;
        for (int level = 0; level < depth; ++level) below = group({below});
        return below;
    }
    // A root group with `count` leaf groups.
    AXElement wide(std::size_t count) {
        // The tree has `count` + 1 elements, since the root counts too; the limits below are set
        // with that in mind.
        std::vector<AXElement> children;
        for (std::size_t i = 0; i < count; ++i) children.push_back(group());
        return group(children);
    }

    // True means that the whole tree was read and nothing in it speaks against a screenshot; false
    // covers both a find and a doubt. An error is left for a task that has lost its binding.
    // `left` is the time in seconds from now to the deadline.
    Outcome<bool> verify(const AXElement& root, double left = 60, const std::string& appId = "org.example.Editor") {
        return run(engine.verifySubtreeFreeOfSecureFields(root, appId, loop.uptime() + left, isBound()));
    }
    Outcome<Diagnostics> diagnose(const AXElement& root, double left = 3) {
        return run(engine.scanRolesForDiagnostic(root, loop.uptime() + left, isBound()));
    }
    // Whether any call was made on the element.
    bool wasRead(const AXElement& element) const {
        // Matches on the element alone, so a read of any attribute counts.
        for (const auto& call : desktop->calls())
            if (call.element == element) return true;
        return false;
    }
    // The elements whose role was read, in the order read.
    std::vector<AXElement> roleReads() const {
        // The role is the first thing either scan reads from an element, so these reads give the
        // order in which the elements were visited.
        std::vector<AXElement> read;
        for (const auto& call : desktop->calls())
            if (call.attribute == "AXRole") read.push_back(call.element);
        return read;
    }
};

}  // namespace

// The application id decides before anything else is looked at. The window itself would pass, and
// the binding is not even checked.
TEST_F(GuardScan, TerminalApplicationsAreRefusedWithoutAnyCall) {
    const AXElement window = node("AXWindow", "AXStandardWindow");
    for (const char* appId : {"com.apple.Terminal", "com.googlecode.iterm2"}) {
        SCOPED_TRACE(appId);
        auto outcome = verify(window, 60, appId);
        ASSERT_FALSE(outcome.error);
        EXPECT_FALSE(*outcome.value);
    }
    EXPECT_TRUE(desktop->calls().empty());
    EXPECT_EQ(bindingChecks, 0);
}

// The scan has to prove that the tree is harmless, so whatever it cannot read counts against the
// window just like a password field.
TEST_F(GuardScan, SecureFieldScanVerdicts) {
    struct Case {
        const char* name;
        // A function, so that each tree is built only when its case runs.
        std::function<AXElement()> tree;
        bool free;
    };
    // One element below two levels of groups, built by `make` from its role and subrole.
    auto deepInside = [this](std::function<AXElement()> make) {
        // The element under test sits between two good siblings, so it alone can change the
        // verdict, and it is found only if the scan goes below the window's own children.
        return [this, make] { return node("AXWindow", "AXStandardWindow", {group({group(), make(), group()})}); };
    };
    auto with = [this](const char* role, const char* subrole) { return [=, this] { return node(role, subrole); }; };
    // Role and subrole are judged separately, so either one is enough for a refusal. Missing,
    // failed and wrongly typed answers are each covered for the reads. Two limits complete the
    // table: depth 32 passes and 33 does not, and 5999 children plus the root make 6000 elements,
    // the largest tree allowed.
    const std::vector<Case> cases{
        {"a lone standard window", with("AXWindow", "AXStandardWindow"), true},
        {"a window of ordinary controls", deepInside(with("AXButton", "AXUnknown")), true},
        {"a password field by subrole", deepInside(with("AXTextField", "AXSecureTextField")), false},
        {"a password field by role", deepInside(with("AXSecureTextField", "AXUnknown")), false},
        {"a sheet", deepInside(with("AXSheet", "AXUnknown")), false},
        {"a system dialog by role", deepInside(with("AXSystemDialog", "AXUnknown")), false},
        {"a dialog by subrole", deepInside(with("AXWindow", "AXDialog")), false},
        {"a system dialog by subrole", deepInside(with("AXWindow", "AXSystemDialog")), false},
        {"a terminal widget", deepInside(with("AXTextArea", "AXTerminal")), false},
        {"depth 5: subrole without value",
         [this] {
             AXElement deepest;
             AXElement root = chain(5, &deepest);
             desktop->setAttributeOutcome(deepest, "AXSubrole", {E::noValue, {}});
             return root;
         },
         false},
        {"no subrole attribute",
         deepInside([this] {
             AXElement e = group();
             desktop->removeAttribute(e, "AXSubrole");
             return e;
         }),
         false},
        {"role read times out",
         deepInside([this] {
             AXElement e = group();
             desktop->setAttributeOutcome(e, "AXRole", {E::cannotComplete, {}});
             return e;
         }),
         false},
        {"role that is no text",
         deepInside([this] {
             AXElement e = group();
             desktop->setAttribute(e, "AXRole", 3.0);
             return e;
         }),
         false},
        {"subrole that is no text",
         deepInside([this] {
             AXElement e = group();
             desktop->setAttribute(e, "AXSubrole", AXNull{});
             return e;
         }),
         false},
        {"children read fails",
         deepInside([this] {
             AXElement e = group();
             desktop->setAttributeOutcome(e, "AXChildren", {E::failure, {}});
             return e;
         }),
         false},
        {"no children attribute",
         deepInside([this] {
             AXElement e = group();
             desktop->removeAttribute(e, "AXChildren");
             return e;
         }),
         false},
        {"children holding a non-element",
         deepInside([this] {
             AXElement e = group();
             // The list starts with a good group, so one entry that is no element is enough to
             // reject the whole answer.
             desktop->setAttribute(e, "AXChildren", AXValue::List{group(), "text"});
             return e;
         }),
         false},
        {"children that are no list",
         deepInside([this] {
             AXElement e = group();
             desktop->setAttribute(e, "AXChildren", group());
             return e;
         }),
         false},
        {"deepest elements at depth 32", [this] { return chain(32); }, true},
        {"an element at depth 33", [this] { return chain(33); }, false},
        {"5999 children", [this] { return wide(5999); }, true},
        {"6000 children", [this] { return wide(6000); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = verify(c.tree());
        // Failed reads must show up as a verdict of false, not as an error, or a caller could take
        // them for a task that was stopped.
        ASSERT_FALSE(outcome.error) << failureOf(outcome.error)->code;
        EXPECT_EQ(*outcome.value, c.free);
    }
}

TEST_F(GuardScan, SecureFieldScanGoesBreadthFirstAndStopsAtTheFirstDoubt) {
    // root → (a → (a1), b → (b1), c); b1 is a password field, c a sheet: c is met first.
    const AXElement a1 = group(), b1 = node("AXTextField", "AXSecureTextField");
    const AXElement a = group({a1}), b = group({b1}), c = node("AXSheet", "AXUnknown");
    const AXElement root = node("AXWindow", "AXStandardWindow", {a, b, c});
    auto outcome = verify(root);
    ASSERT_FALSE(outcome.error);
    EXPECT_FALSE(*outcome.value);
    EXPECT_EQ(roleReads(), (std::vector<AXElement>{root, a, b, c}));
    EXPECT_FALSE(wasRead(a1));
    EXPECT_FALSE(wasRead(b1));
}

TEST_F(GuardScan, SecureFieldScanLimitsStopBeforeTheElementIsAsked) {
    // The element at depth 33 is refused on its depth alone.
    AXElement deepest;
    // Depths 0 to 32 are read, which makes the 33 role reads expected below; the element at depth
    // 33 adds none.
    auto outcome = verify(chain(33, &deepest));
    ASSERT_FALSE(outcome.error);
    EXPECT_FALSE(*outcome.value);
    EXPECT_FALSE(wasRead(deepest));
    EXPECT_EQ(roleReads().size(), 33u);

    // 6000 children are refused once the root's children are known, before any child is asked.
    desktop->clearCalls();
    outcome = verify(wide(6000));
    ASSERT_FALSE(outcome.error);
    EXPECT_FALSE(*outcome.value);
    // The root's three reads are the only calls: with the root, 6000 children make 6001 elements,
    // and the count is checked as soon as the list is known.
    EXPECT_EQ(callMethods(), (std::vector<std::string>{"copyValue AXRole", "copyValue AXSubrole",
                                                       "copyValue AXChildren"}));
}

TEST_F(GuardScan, SecureFieldScanTimeOutsAndDeadline) {
    const AXElement window = node("AXWindow", "AXStandardWindow", {group(), group()});

    // Plenty of time: 0.1 s per call; 0.04 s left: 0.04 s.
    auto outcome = verify(window, 60);
    ASSERT_FALSE(outcome.error);
    EXPECT_TRUE(*outcome.value);
    // Three elements with three reads each make nine calls.
    EXPECT_EQ(callTimeouts(), std::vector<float>(9, 0.1f));
    desktop->clearCalls();
    // A call's time-out is the smaller of 0.1 s and the time left. No latency is set yet, so the
    // 0.04 s are still whole at each of the three reads.
    outcome = verify(node("AXWindow", "AXStandardWindow"), 0.04);
    ASSERT_FALSE(outcome.error);
    EXPECT_TRUE(*outcome.value);
    EXPECT_EQ(callTimeouts(), std::vector<float>(3, 0.04f));

    // A deadline already passed: false, nothing asked.
    desktop->clearCalls();
    outcome = verify(window, 0);
    ASSERT_FALSE(outcome.error);
    EXPECT_FALSE(*outcome.value);
    EXPECT_TRUE(desktop->calls().empty());

    // The deadline passes while the window itself is read: its children are never asked.
    desktop->setLatency(0.05);
    outcome = verify(window, 0.12);
    ASSERT_FALSE(outcome.error);
    EXPECT_FALSE(*outcome.value);
    EXPECT_EQ(roleReads(), std::vector<AXElement>{window});
}

TEST_F(GuardScan, ScansStopWhenTheBindingGoesBetweenElements) {
    const AXElement root = node("AXWindow", "AXStandardWindow", {group(), group()});
    // Posted before the scan starts, so it runs when the scan yields after the first element.
    loop.post([this] { bound = false; });
    // The scan has to yield between elements for the posted change to take effect. Without that
    // yield it would hold the loop and go on reading after the binding was gone.
    auto verdict = verify(root);
    EXPECT_EQ(failureOf(verdict.error), notBound());
    EXPECT_EQ(roleReads(), std::vector<AXElement>{root});

    bound = true;
    desktop->clearCalls();
    loop.post([this] { bound = false; });
    auto diagnostics = diagnose(root);
    EXPECT_EQ(failureOf(diagnostics.error), failure("COMPUTER_NOT_BOUND", kDiagnosticNotBound));
    EXPECT_EQ(roleReads(), std::vector<AXElement>{root});

    // A stopped task counts as a lost binding.
    bound = true;
    desktop->clearCalls();
    // The binding itself stays in place here, so only the cancellation can end the scan.
    loop.post([this] { cancel->cancel(); });
    verdict = verify(root);
    EXPECT_EQ(failureOf(verdict.error), notBound());
    // The first state is already cancelled and would stop the next scan before it reads the root.
    cancel = std::make_shared<CancelState>();
    loop.post([this] { cancel->cancel(); });
    diagnostics = diagnose(root);
    EXPECT_EQ(failureOf(diagnostics.error), failure("COMPUTER_NOT_BOUND", kDiagnosticNotBound));
    // One root read from each of the two scans, as the calls are not cleared between them.
    EXPECT_EQ(roleReads().size(), 2u);
}

// This scan explains an unreadable window, so it goes on past a failed read and lists it, where
// the secure field scan would stop. Attributes that are merely absent are left out.
TEST_F(GuardScan, DiagnosticScanRecordsFailedReads) {
    struct Case {
        const char* name;
        std::function<AXElement()> tree;
        Diagnostics expected;
    };
    // A diagnostic is stage, status and the element's role, kept in the order met and only once.
    // The role is empty when it could not be read or was no text.
    const std::vector<Case> cases{
        {"everything reads", [this] { return node("AXWindow", "AXStandardWindow", {group()}); }, {}},
        {"root role cannot complete, subrole without value",
         [this] {
             AXElement root = group();
             // The failed role read does not end the work on this element: its subrole is still
             // asked, and noValue there adds nothing.
             desktop->setAttributeOutcome(root, "AXRole", {E::cannotComplete, {}});
             desktop->setAttributeOutcome(root, "AXSubrole", {E::noValue, {}});
             return root;
         },
         {diagnostic("role", -25204, std::nullopt)}},
        {"missing attributes are no failures",
         [this] {
             AXElement root = group({group()});
             desktop->removeAttribute(root, "AXSubrole");
             // A success without a value counts as a missing role, not as a failed read.
             desktop->setAttributeOutcome(root, "AXRole", {E::success, {}});
             return root;
         },
         {}},
        {"each stage with the element's role, in the order met",
         [this] {
             AXElement button = node("AXButton", "AXUnknown"), list = node("AXList", "AXUnknown");
             desktop->setAttributeOutcome(button, "AXSubrole", {E::failure, {}});
             desktop->setAttributeOutcome(list, "AXChildren", {E::invalidUIElement, {}});
             return node("AXWindow", "AXStandardWindow", {button, list});
         },
         {diagnostic("subrole", -25200, "AXButton"), diagnostic("children", -25202, "AXList")}},
        {"a role that is no text counts as none",
         [this] {
             AXElement odd = group();
             // The wrong type is not recorded as a failure of the role stage; it only leaves the
             // later diagnostic without a role.
             desktop->setAttribute(odd, "AXRole", 1.0);
             desktop->setAttributeOutcome(odd, "AXSubrole", {E::failure, {}});
             return node("AXWindow", "AXStandardWindow", {odd});
         },
         {diagnostic("subrole", -25200, std::nullopt)}},
        {"the same failure twice is kept once",
         [this] {
             AXElement first = group(), second = group();
             desktop->setAttributeOutcome(first, "AXChildren", {E::cannotComplete, {}});
             desktop->setAttributeOutcome(second, "AXChildren", {E::cannotComplete, {}});
             return node("AXWindow", "AXStandardWindow", {first, second});
         },
         {diagnostic("children", -25204, "AXGroup")}},
        {"children holding a non-element are not followed",
         [this] {
             AXElement hidden = group();
             // Were this element visited, its role failure would appear in the result. The empty
             // expectation therefore shows that the whole list was passed over because of its one
             // odd entry.
             desktop->setAttributeOutcome(hidden, "AXRole", {E::failure, {}});
             AXElement root = group();
             desktop->setAttribute(root, "AXChildren", AXValue::List{hidden, "text"});
             return root;
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = diagnose(c.tree());
        ASSERT_FALSE(outcome.error) << failureOf(outcome.error)->code;
        EXPECT_EQ(*outcome.value, c.expected);
    }
}

TEST_F(GuardScan, DiagnosticScanReadsAtMostAThousandElementsBreadthFirst) {
    // 989 children make 990 queued elements; the first child's 20 children fit 10 more.
    std::vector<AXElement> grandchildren;
    for (int i = 0; i < 20; ++i) grandchildren.push_back(group());
    std::vector<AXElement> children{group(grandchildren)};
    // Each of these children has a child of its own that would also be queued if there were room.
    // The first child's offspring fill the queue before any of these are opened.
    for (int i = 1; i < 989; ++i) children.push_back(group({group()}));
    const AXElement root = group(children);

    auto outcome = diagnose(root, 60);
    ASSERT_FALSE(outcome.error);
    // Reaching the limit is no failure: the scan ends normally, and what was left out is not
    // reported.
    EXPECT_TRUE(outcome.value->empty());
    const auto read = roleReads();
    // Asserted first, because the lines below index into the list and step back ten from its end.
    ASSERT_EQ(read.size(), 1000u);
    EXPECT_EQ(read.front(), root);
    EXPECT_EQ(read[1], children.front());
    const std::vector<AXElement> lastRead(read.end() - 10, read.end());
    // The root and its 989 children take 990 places, so grandchildren 0 to 9 are the last ten
    // elements read.
    EXPECT_EQ(lastRead, std::vector<AXElement>(grandchildren.begin(), grandchildren.begin() + 10));
    EXPECT_FALSE(wasRead(grandchildren[10]));
}

TEST_F(GuardScan, DiagnosticScanStopsAtThirtyTwoDiagnostics) {
    // Forty children, each failing its subrole in its own way.
    const std::vector<std::string> roles{"AXButton", "AXStaticText", "AXTextField", "AXTextArea", "AXCheckBox"};
    // Five roles times eight codes give forty different diagnostics, so dropping duplicates cannot
    // shorten the list. noValue is not among the codes, as it would not be recorded.
    const std::vector<AXError> codes{E::failure, E::cannotComplete, E::invalidUIElement, E::notImplemented,
                                     E::apiDisabled, E::illegalArgument, E::notEnoughPrecision, E::actionUnsupported};
    std::vector<AXElement> children;
    Diagnostics expected;
    for (const auto& role : roles)
        for (AXError code : codes) {
            AXElement child = node(role, "AXUnknown");
            desktop->setAttributeOutcome(child, "AXSubrole", {code, {}});
            children.push_back(child);
            // The first 32 in child order are expected; the scan keeps the earliest and does not
            // replace them with later ones.
            if (expected.size() < 32) expected.push_back(diagnostic("subrole", axCode(code), role));
        }
    ASSERT_EQ(children.size(), 40u);

    auto outcome = diagnose(node("AXWindow", "AXStandardWindow", children));
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(*outcome.value, expected);
    EXPECT_TRUE(wasRead(children[31]));
    // The scan ends with the 32nd diagnostic, so the next child is not asked even for its role.
    EXPECT_FALSE(wasRead(children[32]));
}

// Running out of time is no error for this scan: it returns what it has, since a partial diagnosis
// is still of use. The deadline is checked between the reads of one element as well as between
// elements.
TEST_F(GuardScan, DiagnosticScanEndsQuietlyAtTheDeadline) {
    AXElement root = group({group()});
    desktop->setAttributeOutcome(root, "AXRole", {E::cannotComplete, {}});

    // Already passed: nothing asked.
    auto outcome = diagnose(root, 0);
    ASSERT_FALSE(outcome.error);
    EXPECT_TRUE(outcome.value->empty());
    EXPECT_TRUE(desktop->calls().empty());

    // Passed during the role read, which runs out of its time-out (cut to the 0.0625 s left):
    // what was recorded so far, and no further read.
    desktop->setLatency(0.1);
    outcome = diagnose(root, 0.0625);
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(*outcome.value, Diagnostics{diagnostic("role", -25204, std::nullopt)});
    EXPECT_EQ(callMethods(), std::vector<std::string>{"copyValue AXRole"});
    EXPECT_EQ(callTimeouts(), std::vector<float>{0.0625f});

    // Passed during the subrole read: its answer is recorded, the children are not asked.
    desktop->clearCalls();
    // The role read takes 0.04 s of the 0.0625 s, leaving 0.0225 s for the subrole read, which
    // uses them up.
    desktop->setLatency(0.04);
    desktop->setAttributeOutcome(root, "AXSubrole", {E::failure, {}});
    outcome = diagnose(root, 0.0625);
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(*outcome.value, (Diagnostics{diagnostic("role", -25204, std::nullopt),
                                           diagnostic("subrole", -25200, std::nullopt)}));
    EXPECT_EQ(callMethods(), (std::vector<std::string>{"copyValue AXRole", "copyValue AXSubrole"}));
}
