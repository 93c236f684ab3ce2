// The reads the tree scan makes for each element (eight attributes in one call, tolerant text
// reads), the plain read of an application's windows, and the element helpers.

#include <gtest/gtest.h>

#include <cstdio>
#include <tuple>

#include "Observation/Support/ObservationFixture.h"
#include "TestSupport/Requirements.h"
#include "TestSupport/TempDir.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

using E = AXError;
using Table = ComputerAutomation::AttributeTable;

// Every failure expected in the tolerant read table carries this text, the spent budget included;
// a lost binding is checked against notBound() instead.
const std::string kElementReadFailed = "目标控件辅助属性读取失败";
// The expectations lean on this application's own rule: a title that cannot be read is recorded as
// unavailable instead of failing the read, except on a window or a sheet.
const std::string kWeChat = "com.tencent.xinWeChat";

// (name, code, value) per entry, comparable as a whole.
std::vector<std::tuple<std::string, std::int32_t, AXValue>> entries(const Table& table) {
    // Error and value are both kept in a row, so an entry that failed with the right code but
    // still carries a value does not compare equal to an empty failed one.
    std::vector<std::tuple<std::string, std::int32_t, AXValue>> rows;
    for (const auto& [name, outcome] : table) rows.emplace_back(name, axCode(outcome.error), outcome.value);
    return rows;
}

// Fixture for reads on one element of a scripted desktop. A test queues outcomes, runs one engine
// call on the loop's own clock, then compares the result, the recorded calls with their time-outs,
// and the time that passed. bulkAnswer() and decodedBulk() are the two sides of one decoding and
// must be changed together.
class ElementRead : public ObservationTest {
protected:
    // The member initialiser of `element` runs before this body, so the element exists here
    // although it is declared further down. Only the role is set, and the probe test depends on
    // that: a title must be missing from the element's attribute names.
    ElementRead() {
        child = desktop->makeElement(311);
        desktop->setAttribute(element, "AXRole", "AXButton");
    }

    // A whole bulk answer: every kind of entry the system gives.
    AXValue::List bulkAnswer() const {
        // Position is the only link between a value and its attribute: role, subrole, title,
        // description, children, position, size, identifier. An AXNull or an error code stands in
        // a slot whose attribute could not be given, here in slots two to four.
        return {"AXButton", AXNull{}, E::success, E::cannotComplete, AXValue::List{child}, AXPoint{10, 20},
                AXSize{30, 40}, "save-button"};
    }
    // What bulkAnswer() must decode to. AXNull becomes noValue and an error code becomes that
    // entry's error, but a code of success in a slot brings no value and therefore turns into
    // failure. The tolerant read cases also start from this table and overwrite one entry.
    Table decodedBulk() const {
        return {{"AXRole", {E::success, "AXButton"}},
                {"AXSubrole", {E::noValue, {}}},
                {"AXTitle", {E::failure, {}}},
                {"AXDescription", {E::cannotComplete, {}}},
                {"AXChildren", {E::success, AXValue::List{child}}},
                {"AXPosition", {E::success, AXPoint{10, 20}}},
                {"AXSize", {E::success, AXSize{30, 40}}},
                {"AXIdentifier", {E::success, "save-button"}}};
    }

    AXElement element = desktop->makeElement(311);
    AXElement child;
};

}  // namespace

TEST_F(ElementRead, BulkReadTable) {
    struct Case {
        const char* name;
        // Taken in order: the first answers the first attempt, the second the retry.
        std::vector<AXOutcome> answers;
        // Seconds from the start of the read to its deadline; 0 means the budget is spent before
        // the first call.
        double left;
        bool full;  // the whole decoded table; else empty (when it succeeds)
        std::optional<Failure> failure;
        // One entry per call made, so the length also fixes the number of attempts.
        std::vector<float> timeouts;
        // Time the clock moved during the read. The scripted calls take none here, so this is the
        // pause between attempts alone.
        double paused;
    };
    const AXValue::List full = bulkAnswer();
    // Drops the identifier. The decoder itself would accept a shorter list, so it is the bulk read
    // that must insist on one value per requested name.
    const AXValue::List seven(full.begin(), full.begin() + 7);
    AXValue::List nine = bulkAnswer();
    nine.emplace_back("extra");
    // The status is 0 because the call itself succeeded and only its answer has the wrong shape.
    const Failure badStructure = failure("ACCESSIBILITY_READ_FAILED", "目标窗口辅助属性结构无效", "role", 0);
    // A call's time-out is the smaller of 0.75 s and the time left, so 0.3 s left gives 0.3 s.
    // After a 0.2 s pause out of 5 s, 4.8 s remain and the retry gets 0.75 s again. When the two
    // attempts fail differently, the second one decides: cannotComplete and then invalidUIElement
    // reports -25202.
    const std::vector<Case> cases{
        {"eight entries, each its own code", {{E::success, bulkAnswer()}}, 5, true, std::nullopt, {0.75f}, 0},
        {"0.3 s left: a 0.3 s time-out", {{E::success, bulkAnswer()}}, 0.3, true, std::nullopt, {0.3f}, 0},
        {"failure, then the answer", {{E::failure, {}}, {E::success, bulkAnswer()}}, 5, true, std::nullopt,
         {0.75f, 0.75f}, 0.2},
        {"cannot complete twice: one by one", {{E::cannotComplete, {}}, {E::cannotComplete, {}}}, 5, false,
         std::nullopt, {0.75f, 0.75f}, 0.2},
        {"failure twice: one by one", {{E::failure, {}}, {E::failure, {}}}, 5, false, std::nullopt, {0.75f, 0.75f},
         0.2},
        {"unsupported: one by one at once", {{E::attributeUnsupported, {}}}, 5, false, std::nullopt, {0.75f}, 0},
        {"not implemented: one by one at once", {{E::notImplemented, {}}}, 5, false, std::nullopt, {0.75f}, 0},
        {"no value as a whole", {{E::noValue, {}}}, 5, false, readFailed("role", -25212), {0.75f}, 0},
        {"an element gone", {{E::invalidUIElement, {}}}, 5, false, readFailed("role", -25202), {0.75f}, 0},
        {"disabled", {{E::apiDisabled, {}}}, 5, false, readFailed("role", -25211), {0.75f}, 0},
        {"success without an answer", {{E::success, {}}}, 5, false, readFailed("role", 0), {0.75f}, 0},
        {"cannot complete, then gone", {{E::cannotComplete, {}}, {E::invalidUIElement, {}}}, 5, false,
         readFailed("role", -25202), {0.75f, 0.75f}, 0.2},
        {"cannot complete, then no value", {{E::cannotComplete, {}}, {E::noValue, {}}}, 5, false,
         readFailed("role", -25212), {0.75f, 0.75f}, 0.2},
        {"seven entries", {{E::success, seven}}, 5, false, badStructure, {0.75f}, 0},
        {"nine entries", {{E::success, nine}}, 5, false, badStructure, {0.75f}, 0},
        {"an answer that is no list", {{E::success, "AXButton"}}, 5, false, badStructure, {0.75f}, 0},
        {"no budget", {}, 0, false, budgetSpent(), {}, 0},
        // 0.125 s: a sum the clock keeps exactly, so the pause ends on the deadline itself.
        {"a pause that spends the budget", {{E::cannotComplete, {}}}, 0.125, false, budgetSpent(), {0.125f}, 0.125},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->clearCalls();
        for (const auto& answer : c.answers) desktop->queueBulk(element, answer);
        // The clock is shared by the cases and has moved with each earlier pause, so deadline and
        // elapsed time are measured from here.
        const double start = loop.uptime();

        auto outcome = run(engine.readMultipleAttributes(element, start + c.left, isBound()));

        EXPECT_EQ(failureOf(outcome.error), c.failure);
        // Success with an empty table is a result of its own and must not be confused with a
        // failure: it means that the attributes are still to be read one by one.
        if (!c.failure) {
            EXPECT_EQ(entries(*outcome.value), entries(c.full ? decodedBulk() : Table{}));
        }
        EXPECT_EQ(callTimeouts(), c.timeouts);
        // A retry must ask for the same eight names in the same order, since the values in the
        // answer can be matched to them by position only.
        for (const auto& call : desktop->calls())
            EXPECT_EQ(call.attribute, "AXRole,AXSubrole,AXTitle,AXDescription,AXChildren,AXPosition,AXSize,AXIdentifier");
        EXPECT_NEAR(loop.uptime() - start, c.paused, 1e-9);
    }
}

// A read must end when its step does, at each point where that can happen: before the first call,
// in the pause before the retry, and on the return of a call that outlasted the deadline.
TEST_F(ElementRead, BulkReadStopsWithTheStep) {
    // Unbound: nothing is asked.
    bound = false;
    // Five seconds are left, so the missing binding alone stops the read, and it does so before
    // the system is asked.
    auto outcome = run(engine.readMultipleAttributes(element, loop.uptime() + 5, isBound()));
    EXPECT_EQ(failureOf(outcome.error), notBound());
    EXPECT_TRUE(desktop->calls().empty());
    bound = true;

    // Cancelled in the pause.
    desktop->queueBulk(element, {E::cannotComplete, {}});
    // Stays empty until the callback has run, which lets the test tell a read that is still
    // waiting from one that has ended.
    std::optional<Outcome<Table>> cancelled;
    // Spawned and not run to its end, so that the test can step in while the read waits for its
    // retry.
    spawn<Table>(engine.readMultipleAttributes(element, loop.uptime() + 5, isBound()),
                 [&](Outcome<Table> o) { cancelled = std::move(o); }, cancel);
    loop.runUntilIdle();
    // Proves that the read is parked in the pause; had it already finished, the cancellation below
    // would test nothing.
    ASSERT_FALSE(cancelled);
    cancel->cancel();
    loop.runUntilIdle();
    ASSERT_TRUE(cancelled);
    // Cancellation is reported just like a lost binding, so callers have one outcome to handle for
    // a step that is over.
    EXPECT_EQ(failureOf(cancelled->error), notBound());
    // The retry was given up. The unbound read above made no call, so this one is the first
    // attempt.
    EXPECT_EQ(desktop->callCount("copyMultipleValues"), 1u);

    // An answer that comes past the deadline is dropped.
    auto late = std::make_shared<LateDesktop>(desktop, loop);
    // The answer arrives 1 s late while the read below has 0.5 s, so it comes back after the
    // deadline although nothing in it is wrong.
    late->late = 1.0;
    auto s = services();
    // Only the accessibility service is exchanged. The wrapper passes calls on to the fixture's
    // desktop, so answers are still queued there.
    s.accessibility = late;
    ComputerAutomation lateEngine(s);
    // The earlier state stays cancelled and would end this read as not bound, hiding the outcome
    // under test.
    cancel = std::make_shared<CancelState>();
    desktop->queueBulk(element, {E::success, bulkAnswer()});
    outcome = run(lateEngine.readMultipleAttributes(element, loop.uptime() + 0.5, isBound()));
    EXPECT_EQ(failureOf(outcome.error), budgetSpent());
}

// The decoder is lenient about length and pairs values with names until either list ends; refusing
// a wrong count is left to the bulk read.
TEST_F(ElementRead, DecodingPairsByPositionAsFarAsTheShorterList) {
    const std::vector<std::string> names{"AXRole", "AXSubrole", "AXTitle"};
    using D = ComputerAutomation::DecodedEntry;
    // Two values for three names: "AXTitle" gets no entry at all, not a failed one.
    EXPECT_EQ(ComputerAutomation::decodeAttributeValues({"AXButton", AXNull{}}, names),
              (std::vector<D>{{"AXRole", "AXButton", E::success}, {"AXSubrole", {}, E::noValue}}));
    // Four values for three names: the trailing 1.0 has no name and is dropped. A value of a kind
    // the engine has no type for still counts as success and is passed on as it is.
    EXPECT_EQ(ComputerAutomation::decodeAttributeValues({E::notImplemented, E::success, AXOther{"range"}, 1.0}, names),
              (std::vector<D>{{"AXRole", {}, E::notImplemented},
                              {"AXSubrole", {}, E::failure},
                              {"AXTitle", AXOther{"range"}, E::success}}));
    EXPECT_TRUE(ComputerAutomation::decodeAttributeValues({}, names).empty());
}

// A frame needs both entries present, successful and of the right kind. There is no half result
// and no default for a missing part.
TEST_F(ElementRead, FrameFromTheTable) {
    struct Case {
        const char* name;
        Table table;
        std::optional<DesktopRect> frame;
    };
    // In "size failed" the entry holds a usable size beside its error, which shows that the error
    // decides and the value is not looked at.
    const std::vector<Case> cases{
        {"both", decodedBulk(), DesktopRect{10, 20, 30, 40}},
        {"an empty table", {}, std::nullopt},
        {"size failed", {{"AXPosition", {E::success, AXPoint{1, 2}}}, {"AXSize", {E::cannotComplete, AXSize{3, 4}}}},
         std::nullopt},
        {"position missing", {{"AXSize", {E::success, AXSize{3, 4}}}}, std::nullopt},
        {"kinds swapped", {{"AXPosition", {E::success, AXSize{1, 2}}}, {"AXSize", {E::success, AXPoint{3, 4}}}},
         std::nullopt},
        {"size without a value", {{"AXPosition", {E::success, AXPoint{1, 2}}}, {"AXSize", {E::success, {}}}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ComputerAutomation::positionAndSize(c.table), c.frame);
    }
    // The frame comes from the table alone; a gap in it does not lead to a live read.
    EXPECT_TRUE(desktop->calls().empty());
}

// A tolerant read has three endings besides a text: an absent attribute gives no value and records
// nothing, a failure that a rule for the application accepts gives no value and records the stage,
// and any other failure is returned as an error.
TEST_F(ElementRead, TolerantReadTable) {
    struct Case {
        const char* name;
        std::string appId;
        // With nothing stored WeChat's rule still applies; a stored false switches it off, and the
        // same two refusals then become an error.
        std::optional<bool> desktopV2;  // stored per application; none: nothing stored
        std::string role, attribute, stage;
        // A failed entry counts as the first attempt, so only one live read follows it; a
        // successful or absent one settles the read without a call.
        std::optional<AXOutcome> tableEntry;  // none: an empty table
        std::vector<AXOutcome> answers;
        double left;
        // Empty together with no failure means that the read succeeded and found no text.
        std::optional<std::string> value;
        std::optional<Failure> failure;
        // Stages that this read adds to the caller's list. They set a tolerated failure apart from
        // a plain absence, which gives the same empty value.
        std::vector<std::string> unavailable;
        // Every call counts, the probe for attribute names included. Two refusals with `failure`
        // cost three calls because the probe follows them; two with cannotComplete cost two, as no
        // probe is made.
        std::size_t calls;
    };
    // Unlike the plain read's failure, this one carries the element's role. The status is empty
    // when no system call is to blame, as with a spent budget.
    auto elementFailure = [](std::string stage, std::optional<std::int32_t> status, std::string role) {
        return failure("ACCESSIBILITY_READ_FAILED", kElementReadFailed, std::move(stage), status, std::move(role));
    };
    const AXOutcome cannot{E::cannotComplete, {}}, fail{E::failure, {}};
    // The rules depend on application, stage, role and error code together. For Notes, `failure`
    // on a group's subrole is tolerated while cannotComplete on the same read is not. A value of
    // the wrong type fails with status 0 and no rule accepts it. A passed deadline wins even over
    // a text that is ready in the table.
    const std::vector<Case> cases{
        {"from the table", "org.gnome.TextEditor", {}, "AXButton", "AXTitle", "title", AXOutcome{E::success, "Save"},
         {}, 5, "Save", std::nullopt, {}, 0},
        {"no value in the table: nothing, nothing recorded", "org.gnome.TextEditor", {}, "AXButton", "AXTitle", "title",
         AXOutcome{E::noValue, {}}, {}, 5, std::nullopt, std::nullopt, {}, 0},
        {"unsupported in the table", "org.gnome.TextEditor", {}, "AXButton", "AXDescription", "description",
         AXOutcome{E::attributeUnsupported, {}}, {}, 5, std::nullopt, std::nullopt, {}, 0},
        {"an empty table asks the system", "org.gnome.TextEditor", {}, "AXButton", "AXTitle", "title", std::nullopt,
         {{E::success, "Live"}}, 5, "Live", std::nullopt, {}, 1},
        {"a table failure is the first attempt", "org.gnome.TextEditor", {}, "AXButton", "AXTitle", "title", cannot,
         {{E::success, "Live"}}, 5, "Live", std::nullopt, {}, 1},
        {"WeChat, title of a button", kWeChat, {}, "AXButton", "AXTitle", "title", std::nullopt, {cannot, cannot}, 5,
         std::nullopt, std::nullopt, {"title"}, 2},
        {"WeChat, title of a sheet", kWeChat, {}, "AXSheet", "AXTitle", "title", std::nullopt, {cannot, cannot}, 5,
         std::nullopt, elementFailure("title", -25204, "AXSheet"), {}, 2},
        {"WeChat, title of a window", kWeChat, true, "AXWindow", "AXTitle", "title", cannot, {cannot}, 5,
         std::nullopt, elementFailure("title", -25204, "AXWindow"), {}, 1},
        {"WeChat switched off", kWeChat, false, "AXButton", "AXTitle", "title", std::nullopt, {cannot, cannot}, 5,
         std::nullopt, elementFailure("title", -25204, "AXButton"), {}, 2},
        {"WeChat, a disabled desktop is no gap", kWeChat, {}, "AXButton", "AXTitle", "title", std::nullopt,
         {{E::apiDisabled, {}}}, 5, std::nullopt, elementFailure("title", -25211, "AXButton"), {}, 1},
        {"Lark, description refused", "com.electron.lark", true, "AXGroup", "AXDescription", "description",
         std::nullopt, {fail, fail}, 5, std::nullopt, std::nullopt, {"description"}, 3},
        {"QQ Music, subrole is no gap", "com.tencent.QQMusicMac", {}, "AXGroup", "AXSubrole", "subrole", std::nullopt,
         {cannot, cannot}, 5, std::nullopt, elementFailure("subrole", -25204, "AXGroup"), {}, 2},
        {"Notes, subrole of a group refused", "com.apple.Notes", {}, "AXGroup", "AXSubrole", "subrole", fail, {fail},
         5, std::nullopt, std::nullopt, {"subrole"}, 2},
        {"Notes, subrole of a group not complete", "com.apple.notes", {}, "AXGroup", "AXSubrole", "subrole",
         std::nullopt, {cannot, cannot}, 5, std::nullopt, elementFailure("subrole", -25204, "AXGroup"), {}, 2},
        {"a number is no text", "org.gnome.TextEditor", {}, "AXButton", "AXTitle", "title",
         AXOutcome{E::success, 3.0}, {}, 5, std::nullopt, elementFailure("title", 0, "AXButton"), {}, 0},
        {"a number is no text, even for WeChat", kWeChat, {}, "AXButton", "AXTitle", "title", std::nullopt,
         {{E::success, 3.0}}, 5, std::nullopt, elementFailure("title", 0, "AXButton"), {}, 1},
        {"the deadline: no rule takes a failure without a status", kWeChat, {}, "AXButton", "AXTitle", "title",
         AXOutcome{E::success, "Save"}, {}, 0, std::nullopt, elementFailure("budget", std::nullopt, "AXButton"), {},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->clearCalls();
        // The defaults outlive a case. Without this, the false stored for WeChat would still be in
        // force in the WeChat cases after it.
        defaults->remove("FernhillDesktopV2Enabled." + c.appId);
        if (c.desktopV2) defaults->set("FernhillDesktopV2Enabled." + c.appId, *c.desktopV2);
        // Its names list every attribute, so the probe never calls a refusal an absence.
        AXElement read = desktop->makeElement(311);
        desktop->setNames(read, {E::success, AXValue::List{"AXRole", "AXSubrole", "AXTitle", "AXDescription"}});
        for (const auto& answer : c.answers) desktop->queueOutcome(read, c.attribute, answer);
        Table table;
        if (c.tableEntry) {
            table = decodedBulk();
            // The entry is replaced in a full table, so the outcome under test is the only thing
            // that differs from an ordinary bulk read.
            table[c.attribute] = *c.tableEntry;
        }
        // Starts with an entry to show that the read appends to the caller's list and keeps what
        // earlier reads recorded.
        std::vector<std::string> unavailable{"earlier"};

        auto outcome = run(engine.readAttributeBudgeted(c.attribute, c.stage, read, table, isBound(),
                                                        loop.uptime() + c.left, c.appId, c.role, unavailable));

        EXPECT_EQ(failureOf(outcome.error), c.failure);
        if (!c.failure) {
            EXPECT_EQ(*outcome.value, c.value);
        }
        std::vector<std::string> recorded{"earlier"};
        recorded.insert(recorded.end(), c.unavailable.begin(), c.unavailable.end());
        EXPECT_EQ(unavailable, recorded);
        EXPECT_EQ(desktop->calls().size(), c.calls);
    }
}

// The application rules cover failures of the system, not the end of the step. Were a lost binding
// tolerated, the scan would carry on for a task that is no longer allowed to look.
TEST_F(ElementRead, TolerantReadNeverToleratesALostBinding) {
    const Table table;
    // Notes tolerates a refused subrole on a group, so "AXGroup" is the role where a lost binding
    // could be mistaken for such a gap; "AXButton" is there for comparison.
    for (const std::string role : {"AXButton", "AXGroup"}) {
        SCOPED_TRACE(role);
        bound = false;
        std::vector<std::string> unavailable;
        auto outcome = run(engine.readAttributeBudgeted("AXSubrole", "subrole", element, table, isBound(),
                                                        loop.uptime() + 5, "com.apple.notes", role, unavailable));
        EXPECT_EQ(failureOf(outcome.error), notBound());
        EXPECT_TRUE(unavailable.empty());
    }

    bound = true;
    // A second cannotComplete would make this a tolerated gap for WeChat. The read is cancelled in
    // the pause before it, so no rule may be applied yet.
    desktop->queueOutcome(element, "AXTitle", {E::cannotComplete, {}});
    std::vector<std::string> unavailable;
    std::optional<Outcome<std::optional<std::string>>> cancelled;
    // The read writes to `unavailable` while it runs in the loop, so the list is declared before
    // the spawn and outlives the read.
    spawn<std::optional<std::string>>(
        engine.readAttributeBudgeted("AXTitle", "title", element, table, isBound(), loop.uptime() + 5, kWeChat,
                                     "AXButton", unavailable),
        [&](Outcome<std::optional<std::string>> o) { cancelled = std::move(o); }, cancel);
    loop.runUntilIdle();
    cancel->cancel();
    loop.runUntilIdle();
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(failureOf(cancelled->error), notBound());
    EXPECT_TRUE(unavailable.empty());
}

// The probe the tolerant and plain reads hand over is the engine's own, on the same element.
TEST_F(ElementRead, TheEnginesProbeTurnsARefusedTitleIntoAnAbsence) {
    // Two refusals use up both attempts. The fixture gave the element nothing but a role, so its
    // names do not contain "AXTitle" and the probe can call the refusal an absence.
    desktop->queueOutcome(element, "AXTitle", {E::failure, {}});
    desktop->queueOutcome(element, "AXTitle", {E::failure, {}});
    std::vector<std::string> unavailable;
    // 0.3 s are left for the first call. The 0.2 s pause leaves 0.1 s, which bounds the retry and,
    // since scripted calls take no time, the probe as well.
    auto outcome = run(engine.readAttributeBudgeted("AXTitle", "title", element, {}, isBound(), loop.uptime() + 0.3,
                                                    "org.gnome.TextEditor", "AXButton", unavailable));
    ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
    EXPECT_EQ(*outcome.value, std::nullopt);
    EXPECT_TRUE(unavailable.empty());  // an absence is no failure
    // The probe comes last, after the retry, so an attribute that recovers on the second attempt
    // costs no extra call.
    EXPECT_EQ(callMethods(), (std::vector<std::string>{"copyValue AXTitle", "copyValue AXTitle", "copyAttributeNames "}));
    EXPECT_EQ(callTimeouts(), (std::vector<float>{0.3f, 0.1f, 0.1f}));
}

// How action execution reads an application's windows.
TEST_F(ElementRead, PlainReadOfTheWindowList) {
    const AXElement app = desktop->makeElement(311);
    const AXValue windows = AXValue::List{desktop->makeElement(311)};
    desktop->setAttribute(app, "AXRole", "AXApplication");  // names list the role, not "AXWindows"
    struct Case {
        const char* name;
        std::vector<AXOutcome> answers;
        // An outcome the caller already holds. It takes the place of the first call, so a
        // successful one is returned without asking the system.
        std::optional<AXOutcome> prefetched;
        AXValue value;
        std::optional<Failure> failure;
        std::size_t calls;
        double paused;
    };
    // The value is handed on without a check of its kind, so text comes back as text and the
    // caller must test for a list. A success that brings no value is still a failure, with status
    // 0. After a retry the second code is reported: `failure` and then noValue gives -25212.
    const std::vector<Case> cases{
        {"the list as given", {{E::success, windows}}, std::nullopt, windows, std::nullopt, 1, 0},
        {"any value as given", {{E::success, "not a list"}}, std::nullopt, "not a list", std::nullopt, 1, 0},
        {"success without a value", {{E::success, {}}}, std::nullopt, {}, readFailed("window_list", 0), 1, 0},
        {"no value", {{E::noValue, {}}}, std::nullopt, {}, readFailed("window_list", -25212), 1, 0},
        {"unsupported", {{E::attributeUnsupported, {}}}, std::nullopt, {}, readFailed("window_list", -25205), 1, 0},
        {"not implemented", {{E::notImplemented, {}}}, std::nullopt, {}, readFailed("window_list", -25208), 1, 0},
        {"gone", {{E::invalidUIElement, {}}}, std::nullopt, {}, readFailed("window_list", -25202), 1, 0},
        {"cannot complete, then the list", {{E::cannotComplete, {}}, {E::success, windows}}, std::nullopt, windows,
         std::nullopt, 2, 0.2},
        {"failure twice", {{E::failure, {}}, {E::failure, {}}}, std::nullopt, {}, readFailed("window_list", -25200),
         2, 0.2},
        {"cannot complete twice", {{E::cannotComplete, {}}, {E::cannotComplete, {}}}, std::nullopt, {},
         readFailed("window_list", -25204), 2, 0.2},
        {"failure, then no value", {{E::failure, {}}, {E::noValue, {}}}, std::nullopt, {},
         readFailed("window_list", -25212), 2, 0.2},
        {"a prefetched outcome is the first attempt", {}, AXOutcome{E::success, windows}, windows, std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->clearCalls();
        for (const auto& answer : c.answers) desktop->queueOutcome(app, "AXWindows", answer);
        const double start = loop.uptime();

        auto outcome = run(engine.readAttribute(app, "AXWindows", "window_list", true, c.prefetched, isBound(),
                                                start + 5));

        EXPECT_EQ(failureOf(outcome.error), c.failure);
        if (!c.failure) {
            EXPECT_EQ(*outcome.value, c.value);
        }
        EXPECT_EQ(desktop->callCount("copyValue"), c.calls);
        // The application's names do not list "AXWindows", so a probe after two refusals would
        // have turned the failure into an absence. The plain read must not make one on this path.
        EXPECT_EQ(desktop->callCount("copyAttributeNames"), 0u);
        EXPECT_NEAR(loop.uptime() - start, c.paused, 1e-9);
    }
}

// Two scans give the same element different ids and different handles. The carried map leads from
// each new id to the old one, and it has to rest on equality of elements, because a hash can be
// shared by several.
TEST_F(ElementRead, CarryingIdsFindsEqualElementsAmongEqualHashes) {
    const AXElement a = desktop->makeElement(311), b = desktop->makeElement(311), c = desktop->makeElement(311);
    const AXElement onlySecond = desktop->makeElement(311), twice = desktop->makeElement(311);
    // Distinct elements in one hash bucket.
    desktop->setHash(c, b.hash());
    desktop->setHash(onlySecond, b.hash());
    // "id-p" and "id-q" name one element through two handles, which puts a duplicate into the
    // older table.
    const ComputerAutomation::ElementTable first{
        {"id-a", a}, {"id-b", b}, {"id-c", c}, {"id-p", twice}, {"id-q", desktop->alias(twice)}};
    // The aliases are equal to the first table's elements without being the same handles.
    // `onlySecond` shares b's hash but has no equal in the first table.
    const ComputerAutomation::ElementTable second{{"new-a", desktop->alias(a)},
                                                  {"new-c", desktop->alias(c)},
                                                  {"new-b", desktop->alias(b)},
                                                  {"new-only", onlySecond},
                                                  {"new-twice", desktop->alias(twice)}};
    // "new-only" is left out and not given the id of a neighbour with the same hash. Of the two
    // old ids for one element, "id-p" is carried.
    EXPECT_EQ(ComputerAutomation::carryElementIds(first, second),
              (std::map<std::string, std::string>{
                  {"new-a", "id-a"}, {"new-b", "id-b"}, {"new-c", "id-c"}, {"new-twice", "id-p"}}));
    EXPECT_TRUE(ComputerAutomation::carryElementIds({}, second).empty());
    // Matching works on the handles already held, so it asks the applications nothing.
    EXPECT_TRUE(desktop->calls().empty());
}

// A field counts as editable when its value can be set, or else when both its selected text and
// its selected range can. Each question is a call to the application, so the order and the early
// ends are checked along with the answers.
TEST_F(ElementRead, SettableAndPressHelpers) {
    struct Settable {
        const char* name;
        std::optional<AXResult<bool>> value, text, range;  // none: not scripted
        // Has three states: an element that does not exist gives no answer at all, while one that
        // refuses gives false.
        std::optional<bool> valueSettable;
        bool rangeSettable;
        std::size_t calls;  // by valueIsSettable
    };
    // `broken` carries true beside an error, so a helper that looked at the value before the error
    // would wrongly report the attribute as settable.
    const AXResult<bool> yes{E::success, true}, no{E::success, false}, broken{E::cannotComplete, true};
    // One call is enough when the value is settable. Otherwise the selected text is asked second,
    // and the range third only if the text said yes. An unreadable value does not end the search,
    // but an unreadable range does make the result false.
    const std::vector<Settable> cases{
        {"value settable", yes, no, no, true, false, 1},
        {"selection instead", no, yes, yes, true, true, 3},
        {"text settable, range not", no, yes, no, false, false, 3},
        {"text not settable: range never asked", no, no, yes, false, false, 2},
        {"value unreadable, selection settable", broken, yes, yes, true, true, 3},
        {"nothing scripted", std::nullopt, std::nullopt, std::nullopt, false, false, 2},
        {"selection unreadable", no, yes, broken, false, false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AXElement field = desktop->makeElement(311);
        if (c.value) desktop->setSettable(field, "AXValue", *c.value);
        if (c.text) desktop->setSettable(field, "AXSelectedText", *c.text);
        if (c.range) desktop->setSettable(field, "AXSelectedTextRange", *c.range);
        // Cleared after the scripting and counted before the range helper below, so that the
        // number belongs to valueIsSettable alone.
        desktop->clearCalls();
        EXPECT_EQ(engine.valueIsSettable(field), c.valueSettable);
        EXPECT_EQ(desktop->callCount("isSettable"), c.calls);
        // This helper needs the selected text to be settable too: where only the range is, the
        // expected answer is false.
        EXPECT_EQ(engine.selectedTextRangeIsSettable(field), c.rangeSettable);
    }
    desktop->clearCalls();
    EXPECT_EQ(engine.valueIsSettable(AXElement()), std::nullopt);
    EXPECT_TRUE(desktop->calls().empty());

    struct Press {
        const char* name;
        AXOutcome actions;
        bool press;
    };
    // Names are accepted only from a successful call and only if the whole list is text. One
    // number in it discards the list, "AXPress" included, so a doubtful answer does not lead to a
    // press.
    const std::vector<Press> presses{
        {"press listed", {E::success, AXValue::List{"AXShowMenu", "AXPress"}}, true},
        {"no press", {E::success, AXValue::List{"AXShowMenu"}}, false},
        {"no actions", {E::success, AXValue::List{}}, false},
        {"a list with a number counts as empty", {E::success, AXValue::List{"AXPress", 1.0}}, false},
        {"not a list", {E::success, "AXPress"}, false},
        {"the call failed", {E::cannotComplete, AXValue::List{"AXPress"}}, false},
    };
    for (const auto& p : presses) {
        SCOPED_TRACE(p.name);
        AXElement button = desktop->makeElement(311);
        desktop->setActionNames(button, p.actions);
        EXPECT_EQ(engine.supportsPress(button), p.press);
    }
}

// The live counterpart of positionAndSize: two calls instead of a lookup, and the size is not
// asked for once the position is missing or plainly unusable.
TEST_F(ElementRead, ElementFrameReadsPositionThenSize) {
    struct Case {
        const char* name;
        std::optional<AXOutcome> position, size;  // none: absent
        std::optional<DesktopRect> frame;
        std::size_t calls;
    };
    // Text as a position ends the read after one call, but a size given as the position still lets
    // the second call go ahead. The result is no frame either way, so only the call count shows
    // where the kind is checked.
    const std::vector<Case> cases{
        {"both", AXOutcome{E::success, AXPoint{5, 6}}, AXOutcome{E::success, AXSize{70, 80}}, DesktopRect{5, 6, 70, 80},
         2},
        {"position unreadable", AXOutcome{E::cannotComplete, {}}, AXOutcome{E::success, AXSize{70, 80}}, std::nullopt,
         1},
        {"position absent", std::nullopt, AXOutcome{E::success, AXSize{70, 80}}, std::nullopt, 1},
        {"position is text", AXOutcome{E::success, "5,6"}, AXOutcome{E::success, AXSize{70, 80}}, std::nullopt, 1},
        {"position of the wrong kind still asks for the size", AXOutcome{E::success, AXSize{5, 6}},
         AXOutcome{E::success, AXSize{70, 80}}, std::nullopt, 2},
        {"size unreadable", AXOutcome{E::success, AXPoint{5, 6}}, AXOutcome{E::invalidUIElement, {}}, std::nullopt, 2},
        {"size of the wrong kind", AXOutcome{E::success, AXPoint{5, 6}}, AXOutcome{E::success, AXPoint{70, 80}},
         std::nullopt, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AXElement shown = desktop->makeElement(311);
        if (c.position) desktop->setAttributeOutcome(shown, "AXPosition", *c.position);
        if (c.size) desktop->setAttributeOutcome(shown, "AXSize", *c.size);
        // A very short time-out is left on the element beforehand. The 0.75 s seen below therefore
        // come from elementFrame itself, which must not rely on what an earlier read has set.
        shown.setMessagingTimeout(0.01f);
        desktop->clearCalls();
        EXPECT_EQ(engine.elementFrame(shown), c.frame);
        // An assertion, not an expectation, because the next lines index into the recorded calls.
        ASSERT_EQ(desktop->calls().size(), c.calls);
        EXPECT_EQ(callMethods()[0], "copyValue AXPosition");
        if (c.calls == 2) {
            EXPECT_EQ(callMethods()[1], "copyValue AXSize");
        }
        for (float timeout : callTimeouts()) EXPECT_FLOAT_EQ(timeout, 0.75f);
    }
}

// Each of the 32 bytes must give two digits, with a leading zero where needed: the sixth byte of
// the digest of "abc" is 01, and printing it as 1 would shorten the text and shift the rest.
TEST_F(ElementRead, Sha256HexIsLowerCaseHexOfTheUtf8Bytes) {
    EXPECT_EQ(ComputerAutomation::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(ComputerAutomation::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The identity must equal what any SHA-256 tool makes of "appId:pid:document:first line".
TEST_F(ElementRead, DocumentIdentityIsTheDigestOfTheJoinedFirstLine) {
    QUILLSTAR_REQUIRE_TOOL("sha256sum");
    const std::string app = "org.gnome.TextEditor";
    const std::string doc = "file:///home/wen/笔记.txt";
    struct Case {
        const char* name;
        std::string text;
        // Written out by hand for each case, so the expected digest does not depend on the
        // engine's own way of splitting lines.
        std::string firstLine;
        std::optional<AXOutcome> document;  // none: the element has no "AXDocument"
        // The document part of the joined text. It is empty when the attribute is missing,
        // unreadable or no text, but its colons stay: "org.gnome.TextEditor:4242::first".
        std::string documentText;
    };
    // The first line ends before the first newline character of any kind, so "\r\n" leaves no "\r"
    // behind. U+2027 is the neighbour of U+2028, and their UTF-8 forms differ in the last byte
    // alone, so a test of the leading bytes would cut the line too early. "stale" stands beside an
    // error and must be ignored.
    const std::vector<Case> cases{
        {"two lines", "第一行\n第二行", "第一行", AXOutcome{E::success, doc}, doc},
        {"crlf", "first\r\nsecond", "first", AXOutcome{E::success, doc}, doc},
        {"carriage return", "first\rsecond", "first", AXOutcome{E::success, doc}, doc},
        {"vertical tab", "first\vsecond", "first", AXOutcome{E::success, doc}, doc},
        {"form feed", "first\fsecond", "first", AXOutcome{E::success, doc}, doc},
        {"next line U+0085", "first\u0085second", "first", AXOutcome{E::success, doc}, doc},
        {"line separator U+2028", "first\u2028second", "first", AXOutcome{E::success, doc}, doc},
        {"paragraph separator U+2029", "first\u2029second", "first", AXOutcome{E::success, doc}, doc},
        {"U+2027 and a tab are no newlines", "a\u2027b\tc é", "a\u2027b\tc é", AXOutcome{E::success, doc}, doc},
        {"one line", "只有一行", "只有一行", AXOutcome{E::success, doc}, doc},
        {"empty text", "", "", AXOutcome{E::success, doc}, doc},
        {"a newline first", "\nafter", "", AXOutcome{E::success, doc}, doc},
        {"no document", "first\nsecond", "first", std::nullopt, ""},
        {"a document that is no text", "first", "first", AXOutcome{E::success, 4.0}, ""},
        {"a document unreadable", "first", "first", AXOutcome{E::cannotComplete, "stale"}, ""},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AXElement area = desktop->makeElement(311);
        if (c.document) desktop->setAttributeOutcome(area, "AXDocument", *c.document);
        desktop->clearCalls();

        const std::string identity = engine.documentIdentity(app, 4242, area, c.text);

        // The file holds the UTF-8 bytes that the engine is expected to hash, so the two digests
        // agree only if order, colons and encoding all do.
        const auto file = dir.write("joined", app + ":4242:" + c.documentText + ":" + c.firstLine);
        std::string digest;
        // If the tool cannot be started or prints nothing, the digest stays empty and the
        // comparison below fails instead of passing unnoticed.
        if (FILE* pipe = ::popen(("sha256sum '" + file.string() + "'").c_str(), "r")) {
            char line[256] = {};
            // The tool prints 64 hex digits and then the file name. The buffer is zeroed and
            // larger than 64, so taking that many characters stays inside it even when the line is
            // shorter.
            if (std::fgets(line, sizeof line, pipe)) digest.assign(line, 64);
            ::pclose(pipe);
        }
        EXPECT_EQ(identity, digest);
        // The first line alone is the same document.
        EXPECT_EQ(engine.documentIdentity(app, 4242, area, c.firstLine), identity);
        ASSERT_GE(desktop->calls().size(), 1u);
        EXPECT_EQ(callMethods()[0], "copyValue AXDocument");
        EXPECT_FLOAT_EQ(callTimeouts()[0], 0.75f);
    }
    // Process and application count.
    AXElement area = desktop->makeElement(311);
    // One part is changed at a time: first the process id, then the application. Equal text in two
    // processes must not pass for one document.
    EXPECT_NE(engine.documentIdentity(app, 4242, area, "x"), engine.documentIdentity(app, 4243, area, "x"));
    EXPECT_NE(engine.documentIdentity(app, 4242, area, "x"), engine.documentIdentity("org.other", 4242, area, "x"));
}
