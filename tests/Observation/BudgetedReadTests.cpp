// One attribute read under the step's deadline and binding: its per-call time-out, its one
// retry, the absence probe and the prefetched first answer.

#include <gtest/gtest.h>

#include "Observation/Support/ObservationFixture.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

// Tests script the desktop's answers for one element, build a read with `request()`, run it on the
// virtual clock, and compare the failure, the platform calls and the elapsed time. Probe calls are
// recorded in `probes`, so a test can also show that none was made.
class BudgetedRead : public ObservationTest {
protected:
    // "AXTitle" is deliberately left unset: once no scripted answer is queued, reading it gives
    // `attributeUnsupported`, which the code table uses to detect leftovers.
    BudgetedRead() { desktop->setAttribute(element, "AXRole", "AXButton"); }

    // `none` leaves the read without a probe. The other two install one that gives a fixed answer,
    // where true means the attribute is absent.
    enum class Probe { none, absent, present };

    // A read of "AXTitle" at stage "title" with `left` seconds of budget.
    ComputerAutomation::AttributeRead request(double left, bool required = false, Probe probe = Probe::none) {
        ComputerAutomation::AttributeRead r;
        r.attribute = "AXTitle";
        r.element = element;
        r.stage = "title";
        r.required = required;
        // The deadline is an absolute time counted from this call, so a request has to be built
        // right before it is run.
        r.deadline = loop.uptime() + left;
        r.isBound = isBound();
        // `probe` is captured by value because the read calls the lambda after this function has
        // returned.
        if (probe != Probe::none)
            r.absenceProbe = [this, probe](double timeout, double deadline) {
                probes.push_back({timeout, deadline});
                return probe == Probe::absent;
            };
        return r;
    }

    struct ProbeCall {
        double timeout, deadline;
    };
    AXElement element = desktop->makeElement(311);
    std::vector<ProbeCall> probes;
};

}  // namespace

TEST_F(BudgetedRead, RemainingBudgetTable) {
    // In each row either `left` or `failure` is set, never both, and that picks the branch of
    // checks below. The binding is tested before the clock: an unbound step past its deadline
    // reports `notBound()`, not `budgetSpent()`. Zero seconds left already counts as spent.
    struct Case {
        const char* name;
        bool bound, cancelled;
        double deadline;  // from now
        std::optional<double> left;
        std::optional<Failure> failure;
    } cases[] = {
        {"seconds left", true, false, 2.5, 2.5, std::nullopt},
        {"the deadline is now", true, false, 0, std::nullopt, budgetSpent()},
        {"past it", true, false, -1, std::nullopt, budgetSpent()},
        {"unbound", false, false, 2.5, std::nullopt, notBound()},
        {"unbound past it", false, false, -1, std::nullopt, notBound()},
        {"cancelled", true, true, 2.5, std::nullopt, notBound()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bound = c.bound;
        // A fresh state for every row keeps a cancellation from carrying over. It has to be in
        // place before `binding()` is called.
        cancel = std::make_shared<CancelState>();
        if (c.cancelled) cancel->cancel();
        auto left = ComputerAutomation::remainingBudget(binding(), loop.uptime() + c.deadline);
        if (c.left) {
            ASSERT_TRUE(left);
            EXPECT_DOUBLE_EQ(*left, *c.left);
        } else {
            ASSERT_FALSE(left);
            EXPECT_EQ(failureOf(left.error()), *c.failure);
        }
    }
}

// Each row scripts the desktop's answers to the read's calls and shows what the read ended
// with, the time-outs of its calls, the time it paused, and the probe's calls.
TEST_F(BudgetedRead, CodeTable) {
    using E = AXError;
    // A read makes at most two calls. `cannotComplete` and `failure` earn the one retry; every
    // other code is final at once. When there are two answers, the last one decides: `failure`
    // followed by `apiDisabled` ends as -25211. A missing value or an unsupported attribute is an
    // empty success for an optional read and a failure for a required one.
    struct Case {
        const char* name;
        std::vector<AXOutcome> answers;
        bool required;
        // Asked only for an optional read whose last answer was `failure` or `notImplemented`. An
        // absent attribute turns that failure into an empty success; a present one keeps the code.
        // Two `cannotComplete` answers are not probed.
        Probe probe;
        double left;
        AXValue value;  // when it succeeds
        std::optional<Failure> failure;
        // Each is the smaller of 0.75 s and the budget left at that moment. With 0.5 s left, the
        // first call gets 0.5; after the 0.2 s pause the second gets 0.3.
        std::vector<float> timeouts;  // one per platform call
        // The pause before the retry is 0.2 s, or the whole remaining budget if that is less.
        // Scripted answers here take no virtual time, so this is also the full duration of the
        // read.
        double paused;
        // The probe gets the smaller of 0.2 s and what is left. Starting from 0.3 s, the pause
        // takes 0.2, so the probe gets 0.1.
        std::vector<double> probeTimeouts;
    };
    const std::vector<Case> cases{
        {"a value", {{E::success, "Save"}}, false, Probe::none, 5, "Save", std::nullopt, {0.75f}, 0, {}},
        {"0.3 s left: a 0.3 s time-out", {{E::success, "Save"}}, true, Probe::none, 0.3, "Save", std::nullopt,
         {0.3f}, 0, {}},
        {"success without a value", {{E::success, {}}}, false, Probe::absent, 5, {}, readFailed("title", 0),
         {0.75f}, 0, {}},
        {"no value, optional", {{E::noValue, {}}}, false, Probe::none, 5, {}, std::nullopt, {0.75f}, 0, {}},
        {"no value, required", {{E::noValue, {}}}, true, Probe::none, 5, {}, readFailed("title", -25212), {0.75f},
         0, {}},
        {"unsupported, optional", {{E::attributeUnsupported, {}}}, false, Probe::present, 5, {}, std::nullopt,
         {0.75f}, 0, {}},
        {"unsupported, required", {{E::attributeUnsupported, {}}}, true, Probe::absent, 5, {},
         readFailed("title", -25205), {0.75f}, 0, {}},
        {"cannot complete, then a value", {{E::cannotComplete, {}}, {E::success, "Save"}}, false, Probe::none, 0.5,
         "Save", std::nullopt, {0.5f, 0.3f}, 0.2, {}},
        {"cannot complete twice: one pause", {{E::cannotComplete, {}}, {E::cannotComplete, {}}}, false,
         Probe::absent, 5, {}, readFailed("title", -25204), {0.75f, 0.75f}, 0.2, {}},
        {"failure twice, optional, absent", {{E::failure, {}}, {E::failure, {}}}, false, Probe::absent, 5, {},
         std::nullopt, {0.75f, 0.75f}, 0.2, {0.2}},
        {"failure twice, optional, present", {{E::failure, {}}, {E::failure, {}}}, false, Probe::present, 5, {},
         readFailed("title", -25200), {0.75f, 0.75f}, 0.2, {0.2}},
        {"failure twice, 0.3 s left: probe gets what is left", {{E::failure, {}}, {E::failure, {}}}, false,
         Probe::absent, 0.3, {}, std::nullopt, {0.3f, 0.1f}, 0.2, {0.1}},
        {"failure twice, required: no probe", {{E::failure, {}}, {E::failure, {}}}, true, Probe::absent, 5, {},
         readFailed("title", -25200), {0.75f, 0.75f}, 0.2, {}},
        {"failure twice, no probe", {{E::failure, {}}, {E::failure, {}}}, false, Probe::none, 5, {},
         readFailed("title", -25200), {0.75f, 0.75f}, 0.2, {}},
        {"failure, then not implemented", {{E::failure, {}}, {E::notImplemented, {}}}, false, Probe::absent, 5, {},
         std::nullopt, {0.75f, 0.75f}, 0.2, {0.2}},
        {"failure, then disabled", {{E::failure, {}}, {E::apiDisabled, {}}}, false, Probe::absent, 5, {},
         readFailed("title", -25211), {0.75f, 0.75f}, 0.2, {}},
        {"not implemented is never retried", {{E::notImplemented, {}}}, false, Probe::absent, 5, {}, std::nullopt,
         {0.75f}, 0, {0.2}},
        {"not implemented, present", {{E::notImplemented, {}}}, false, Probe::present, 5, {},
         readFailed("title", -25208), {0.75f}, 0, {0.2}},
        {"not implemented, required", {{E::notImplemented, {}}}, true, Probe::absent, 5, {},
         readFailed("title", -25208), {0.75f}, 0, {}},
        {"disabled fails at once", {{E::apiDisabled, {}}}, false, Probe::absent, 5, {}, readFailed("title", -25211),
         {0.75f}, 0, {}},
        {"invalid element fails at once", {{E::invalidUIElement, {}}}, false, Probe::absent, 5, {},
         readFailed("title", -25202), {0.75f}, 0, {}},
        {"illegal argument fails at once", {{E::illegalArgument, {}}}, false, Probe::absent, 5, {},
         readFailed("title", -25201), {0.75f}, 0, {}},
        {"a code outside the list", {{static_cast<AXError>(-1), {}}}, false, Probe::absent, 5, {},
         readFailed("title", -1), {0.75f}, 0, {}},
        // 0.125 s: a sum the clock keeps exactly, so the pause ends on the deadline itself.
        {"a pause that spends the budget", {{E::cannotComplete, {}}}, false, Probe::none, 0.125, {}, budgetSpent(),
         {0.125f}, 0.125, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls and probes are counted per row, and the leftover check at the end of the previous
        // row made calls of its own.
        desktop->clearCalls();
        probes.clear();
        for (const auto& answer : c.answers) desktop->queueOutcome(element, "AXTitle", answer);
        // Taken before the request is built, so the elapsed time and the deadline count from the
        // same instant.
        const double start = loop.uptime();
        const auto r = request(c.left, c.required, c.probe);

        auto outcome = run(engine.readAttributeValue(r));

        EXPECT_EQ(failureOf(outcome.error), c.failure);
        if (!c.failure) {
            EXPECT_EQ(*outcome.value, c.value);
        }
        EXPECT_EQ(callTimeouts(), c.timeouts);
        EXPECT_NEAR(loop.uptime() - start, c.paused, 1e-9);
        // Fatal on a mismatch, because the loop below indexes both vectors by the same position.
        ASSERT_EQ(probes.size(), c.probeTimeouts.size());
        for (std::size_t i = 0; i < probes.size(); ++i) {
            EXPECT_NEAR(probes[i].timeout, c.probeTimeouts[i], 1e-9);
            // The probe receives the read's own deadline unchanged, hence the exact comparison.
            EXPECT_EQ(probes[i].deadline, r.deadline);
        }
        // The time-out stays set on the element.
        if (!c.timeouts.empty()) {
            EXPECT_FLOAT_EQ(element.messagingTimeout(), c.timeouts.back());
        }
        // Nothing queued is left over for the next row.
        while (desktop->copyValue(element, "AXTitle").error != E::attributeUnsupported) {
            // With the queue empty, the call falls through to the element, which has no "AXTitle",
            // and `attributeUnsupported` ends the loop. Each extra pass takes one unused answer
            // off the queue, so one bad row does not spoil the next.
            ADD_FAILURE() << "an answer was not used";
        }
    }
}

TEST_F(BudgetedRead, AStoppedStepEndsTheReadWhateverTheCallGave) {
    struct Case {
        const char* name;
        double left;
        double latency;       // of the one call
        // With 0 the check before the call already fails. With 1 that check passes and the one
        // after the answer fails, which shows that the binding is tested on both sides of the
        // call.
        int unboundAfter;     // binding checks that pass; -1: all
        std::optional<Failure> failure;
        std::size_t calls;
    } cases[] = {
        {"no budget: nothing is called", 0, 0, -1, budgetSpent(), 0},
        {"unbound from the start", 5, 0, 0, notBound(), 0},
        {"unbound once the call answered: the value is dropped", 5, 0, 1, notBound(), 1},
        {"a call that times out on the deadline is no retry", 0.3, 1.0, -1, budgetSpent(), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->clearCalls();
        // The queued answer is a success in every row, so a failure can only come from the stop.
        // In the last row the answer needs 1.0 s but the time-out is 0.3 s: the call ends on the
        // deadline, and no budget is left for a retry.
        desktop->queueOutcome(element, "AXTitle", {AXError::success, "Save"}, c.latency);
        auto r = request(c.left, false, Probe::absent);
        int checks = 0;
        // `limit` is copied into the lambda, while `checks` is a reference to the local that
        // outlives the run. A negative limit passes without counting.
        r.isBound = [&checks, limit = c.unboundAfter] { return limit < 0 || checks++ < limit; };

        auto outcome = run(engine.readAttributeValue(r));

        EXPECT_EQ(failureOf(outcome.error), c.failure);
        EXPECT_EQ(desktop->calls().size(), c.calls);
        EXPECT_TRUE(probes.empty());
        // An answer the read never asked for would otherwise be served to the next row. The extra
        // call is wiped by `clearCalls()` there.
        if (c.calls == 0) desktop->copyValue(element, "AXTitle");  // use up the queued answer
    }
}

TEST_F(BudgetedRead, ACallThatSucceedsPastTheDeadlineIsABudgetFailure) {
    // Unlike the timed-out call in the table above, this one returns a real value, only too late:
    // 1.0 s against a budget of 0.5 s. The value must be dropped all the same.
    auto late = std::make_shared<LateDesktop>(desktop, loop);
    late->late = 1.0;
    auto s = services();
    // Only this copy of the services uses the late desktop; the fixture's own engine keeps the
    // plain one.
    s.accessibility = late;
    ComputerAutomation lateEngine(s);
    desktop->setAttribute(element, "AXTitle", "Save");

    auto outcome = run(lateEngine.readAttributeValue(request(0.5)));

    EXPECT_EQ(failureOf(outcome.error), budgetSpent());
    EXPECT_EQ(desktop->callCount("copyValue"), 1u);
}

TEST_F(BudgetedRead, ATaskCancelledDuringThePauseIsNotBound) {
    desktop->queueOutcome(element, "AXTitle", {AXError::cannotComplete, {}});
    // The queued failure is served first and this value afterwards. A read that carried on after
    // its pause would therefore succeed with "Save", so `notBound()` proves that it stopped.
    desktop->setAttribute(element, "AXTitle", "Save");
    std::optional<Outcome<AXValue>> outcome;
    spawn<AXValue>(engine.readAttributeValue(request(5)), [&](Outcome<AXValue> o) { outcome = std::move(o); },
                   cancel);
    loop.runUntilIdle();  // in its pause now
    ASSERT_FALSE(outcome);
    const double pausedAt = loop.uptime();
    // Half of the 0.2 s pause. The checks below expect the read to end right here, without waiting
    // out the rest and without a second call.
    loop.advance(0.1);
    cancel->cancel();
    loop.runUntilIdle();

    ASSERT_TRUE(outcome);
    EXPECT_EQ(failureOf(outcome->error), notBound());
    EXPECT_EQ(desktop->callCount("copyValue"), 1u);
    EXPECT_NEAR(loop.uptime() - pausedAt, 0.1, 1e-9);
}

TEST_F(BudgetedRead, APrefetchedOutcomeStandsForTheFirstCallOnlyWhileTheFlagIsSet) {
    using E = AXError;
    struct Case {
        const char* name;
        std::optional<AXOutcome> prefetched;
        bool flag;
        double left;
        AXValue value;
        std::optional<Failure> failure;
        std::size_t calls;
        double paused;
        bool flagAfter;
    };
    // "Cached" and "Live" tell which source was used. A prefetched `cannotComplete` counts as the
    // first attempt, so the pause follows and only one real call is made. The budget is checked
    // before the flag is touched: with none left, the flag stays set and the prefetched outcome is
    // not consumed.
    const std::vector<Case> cases{
        {"taken instead of the call", AXOutcome{E::success, "Cached"}, true, 5, "Cached", std::nullopt, 0, 0, false},
        {"a spent flag: the platform is asked", AXOutcome{E::success, "Cached"}, false, 5, "Live", std::nullopt, 1, 0,
         false},
        {"a set flag without an outcome is cleared", std::nullopt, true, 5, "Live", std::nullopt, 1, 0, false},
        {"a prefetched failure is the first attempt", AXOutcome{E::cannotComplete, {}}, true, 5, "Live", std::nullopt,
         1, 0.2, false},
        {"a prefetched no-value is final", AXOutcome{E::noValue, {}}, true, 5, {}, std::nullopt, 0, 0, false},
        {"no budget: the flag stays set", AXOutcome{E::success, "Cached"}, true, 0, {}, budgetSpent(), 0, 0, true},
    };
    // Set once for all rows: unlike a queued answer, an attribute is not used up by a read.
    desktop->setAttribute(element, "AXTitle", "Live");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->clearCalls();
        // The read clears the flag through the pointer stored below, so this local has to live
        // until the run has ended.
        bool flag = c.flag;
        auto r = request(c.left);
        r.prefetched = c.prefetched;
        r.prefetchUsable = &flag;
        const double start = loop.uptime();

        auto outcome = run(engine.readAttributeValue(r));

        EXPECT_EQ(failureOf(outcome.error), c.failure);
        if (!c.failure) {
            EXPECT_EQ(*outcome.value, c.value);
        }
        EXPECT_EQ(desktop->calls().size(), c.calls);
        EXPECT_NEAR(loop.uptime() - start, c.paused, 1e-9);
        EXPECT_EQ(flag, c.flagAfter);
    }
}

TEST_F(BudgetedRead, AbsenceProbeTable) {
    using E = AXError;
    // Absence is proved only by a readable list made up entirely of text that names "AXRole" and
    // lacks the attribute in question. Any doubt gives false.
    AXValue::List namesWithRole{"AXRole", "AXDescription"};
    AXValue::List namesWithTitle{"AXRole", "AXTitle"};
    AXValue::List namesWithoutRole{"AXDescription"};
    // "AXRole" is listed and "AXTitle" is not, so this would prove absence if the one entry that
    // is not text did not disqualify the whole list.
    AXValue::List namesNotAllText{"AXRole", 3.0};
    struct Case {
        const char* name;
        std::string stage;
        std::optional<AXOutcome> names;  // none: the element's own attributes
        bool absent;
        std::size_t calls;
    };
    // `namesWithTitle` appears with both results: it proves "AXDescription" absent but lists
    // "AXTitle". The last two rows show that the stage is checked first, since no platform call is
    // made at all.
    const std::vector<Case> cases{
        {"listed role, attribute missing", "title", AXOutcome{E::success, namesWithRole}, true, 1},
        {"stage subrole", "subrole", AXOutcome{E::success, namesWithRole}, true, 1},
        {"stage description", "description", AXOutcome{E::success, namesWithTitle}, true, 1},
        {"stage children", "children", AXOutcome{E::success, namesWithRole}, true, 1},
        {"the attribute is listed", "title", AXOutcome{E::success, namesWithTitle}, false, 1},
        {"no role listed proves nothing", "title", AXOutcome{E::success, namesWithoutRole}, false, 1},
        {"a name that is not text", "title", AXOutcome{E::success, namesNotAllText}, false, 1},
        {"names unreadable", "title", AXOutcome{E::cannotComplete, {}}, false, 1},
        {"names not a list", "title", AXOutcome{E::success, "AXRole"}, false, 1},
        {"no names at all", "title", AXOutcome{E::success, {}}, false, 1},
        {"stage role: never asked", "role", AXOutcome{E::success, namesWithRole}, false, 0},
        {"stage window_list: never asked", "window_list", AXOutcome{E::success, namesWithRole}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->clearCalls();
        // A new element for every row, so names scripted for one row cannot answer for another.
        AXElement probed = desktop->makeElement(311);
        if (c.names) desktop->setNames(probed, *c.names);
        // The stages "role" and "window_list" also fall through to "AXTitle", which their name
        // list lacks. Their false therefore comes from the stage alone, not from the list.
        const std::string attribute = c.stage == "description" ? "AXDescription"
                                      : c.stage == "subrole"   ? "AXSubrole"
                                      : c.stage == "children"  ? "AXChildren"
                                                               : "AXTitle";
        EXPECT_EQ(engine.attributeIsAbsent(attribute, probed, c.stage, 0.15), c.absent);
        // Fatal, because the checks below read the first recorded call.
        ASSERT_EQ(desktop->calls().size(), c.calls);
        if (c.calls) {
            EXPECT_EQ(desktop->calls()[0].method, "copyAttributeNames");
            EXPECT_FLOAT_EQ(desktop->calls()[0].timeout, 0.15f);
        }
    }
}
