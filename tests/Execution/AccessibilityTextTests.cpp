// Text entered through the accessibility interface on the simulated desktop, and through the
// driver (a real runtime child, the node fixture) for Notes: the route, the checks before
// anything is written, the writes each edit mode makes, the driver's text request and its
// fallback, the read-back and the record.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Execution/Support/ExecutionFixture.h"
#include "Quillstar/Computer/BrowserRuntimeError.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

// The route depends on the application: appending or replacing in Notes asks the driver first,
// unicode input into a Calendar text field goes through accessibility, and kQQMusic is typed on
// the foreground even where its value is settable.
const std::string kNotes = "com.apple.Notes";
const std::string kCalendar = "com.apple.iCal";
const std::string kQQMusic = "com.tencent.QQMusicMac";
// In screen coordinates. Its centre, (500, 350), is where foreground typing clicks; the driver's
// request carries the frame unchanged, while the marker has it 100 less on both axes, at (200,
// 150).
constexpr DesktopRect kBodyFrame{300, 250, 400, 200};

// The end of a write that was accepted but that the read-back did not find in time. The write may
// still land, so the action is not repeated.
const Failure kUnconfirmed = failure("OUTCOME_UNKNOWN", "全文回读与预期不一致，不重放");
const std::string kReportFailed = "电脑操作记录无法保存，已暂停电脑控制";

std::string sha(const std::string& text) { return ComputerAutomation::sha256Hex(text); }

// The code a runtime failure carries; another error's description in angle brackets.
std::string runtimeCodeOf(const std::exception_ptr& error) {
    // An empty pointer must be answered here, because rethrowing a null exception_ptr is undefined
    // behaviour.
    if (!error) return "<none>";
    try {
        std::rethrow_exception(error);
    } catch (const BrowserRuntimeError& e) {
        // Only this branch returns a bare code. The brackets around the other results keep them
        // from being mistaken for one, so a comparison with an expected code fails and prints what
        // really came.
        return e.code();
    } catch (const std::exception& e) {
        return std::string("<") + e.what() + ">";
    }
}

// Comparing whole key sets makes a test fail on an unexpected key as well as on a missing one,
// whatever their order.
std::set<std::string> keysOf(const Json& object) {
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
    return keys;
}

// A text area "Body" holding "Dear diary", its value settable, in the editor's window.
class AccessibilityText : public ExecutionTest {
public:
    // The limit is real time, not the loop's virtual time: the driver tests wait for an actual
    // child process. By default the value takes writes and the selection does not, so a test that
    // wants the selection route has to call settable().
    AccessibilityText() {
        loop.realTimeLimit = std::chrono::seconds(15);
        body = tree.add(window, "AXTextArea", "Body", kBodyFrame);
        tree.set(body, "AXValue", "Dear diary");
        settable(body, true, false);
    }
    // The child is stopped first, then the loop runs what is still queued, so that no callback
    // capturing this fixture is left for after its members are gone.
    void TearDown() override {
        engine.cuaRuntime().stop();
        loop.runUntilIdle();
    }

    // Which of the element's text attributes take writes.
    void settable(const AXElement& e, bool value, bool selection) {
        // The query itself succeeds in either case; the flag is its answer. The two selection
        // attributes change together because the selection route needs both: the range to select
        // with and the text to write.
        desktop->setSettable(e, "AXValue", {AXError::success, value});
        desktop->setSettable(e, "AXSelectedText", {AXError::success, selection});
        desktop->setSettable(e, "AXSelectedTextRange", {AXError::success, selection});
    }
    Json typeInto(const AXElement& target, const std::string& text, const std::string& mode,
                  const std::string& appId = kEditor) {
        // Tests call this after observe(), and after arranging the element, so that the action
        // refers to the element as it was observed.
        Json a = action("type", appId);
        a["elementId"] = idOf(target);
        a["text"] = text;
        a["editMode"] = mode;
        return a;
    }
    // The writes the desktop was asked for, in order.
    std::vector<std::pair<std::string, AXValue>> writes() const {
        // Counts what went through the desktop's setValue. Changes a test makes with tree.set() do
        // not show up here, so arranging the text leaves the list as it is.
        std::vector<std::pair<std::string, AXValue>> list;
        for (const auto& call : desktop->calls())
            if (call.method == "setValue") list.emplace_back(call.attribute, call.written);
        return list;
    }
    // Those of them that carry text.
    std::size_t textWrites() const {
        // A write of AXSelectedTextRange is left out: it moves the selection but changes no text.
        // The refusal table relies on this, since SelectionRefused does try to set the range
        // before it ends.
        std::size_t count = 0;
        for (const auto& [attribute, value] : writes())
            count += attribute == "AXValue" || attribute == "AXSelectedText";
        return count;
    }
    AXValue textOf(const AXElement& e) { return desktop->copyValue(e, "AXValue").value; }
    // The seven keys of a confirmed write of `text` that found `before` and read back `after`.
    Json confirmedRecord(const std::string& path, const std::string& mode, const std::string& text,
                         const std::string& before, const std::string& after, const std::string& appId = kEditor) {
        // The identity is computed from `after`, the text read back, and from `body`; the record
        // therefore fits writes into that element and no other.
        return Json{{"path", path},
                    {"editMode", mode},
                    {"effect", "confirmed"},
                    {"textHash", sha(text)},
                    {"beforeHash", sha(before)},
                    {"afterHash", sha(after)},
                    {"documentId", engine.documentIdentity(appId, kTargetPid, body, after)}};
    }

    // ---- Actions that meet the driver ---------------------------------------------------------

    // Notes, with a driver folder entry that only begins "cua-driver-" and the driver switched
    // off: the text route still asks the driver.
    void notesWithDriverEntry() {
        // The folder is there but nothing is installed in it, and the setting is off. Appending
        // and replacing must reach the driver all the same, which the tests see by counting its
        // requests.
        std::filesystem::create_directories(home.path() / ".rovuzu/tools/cua-driver-preview");
        defaults->set("FernhillBackgroundCuaEnabled", false);
        runAs(kNotes);
        observe(kNotes);
    }
    // Shared by the test and the completion callback, because the action may end long after
    // start() has returned. The outcome stays empty until then.
    struct Pending {
        std::optional<Outcome<void>> outcome;
    };
    // The action under way; the driver's write, when it makes one, lands in the body when the
    // started report comes (right after the driver's reply).
    std::shared_ptr<Pending> start(Json a, std::optional<double> deadline = std::nullopt) {
        // The wrapped callback changes the body before it passes the report on. The order matters
        // when the report fails: the text has then already been written, and the action must end
        // as unknown rather than as not done.
        auto pending = std::make_shared<Pending>();
        ComputerActionCallbacks c = callbacks();
        c.recordDispatchStarted = [this, inner = c.recordDispatchStarted] {
            if (driverWrites) tree.set(body, "AXValue", *driverWrites);
            inner();
        };
        // A leftover record from an earlier action. Tests that expect an empty object afterwards
        // thereby prove that the execution cleared it, not merely that none was ever set.
        Access::lastExecution(engine) = Json{{"status", "earlier"}};
        spawn<void>(ComputerActionExecution::execute(engine, std::move(a), std::nullopt, std::nullopt, deadline, c),
                    [pending](Outcome<void> o) { pending->outcome = std::move(o); }, cancel);
        return pending;
    }
    // The child answers: virtual time stands still until it has.
    Outcome<void> answered(const std::shared_ptr<Pending>& pending) {
        // Used when the child is going to reply. If virtual time ran on during the wait, the
        // request could time out before a real process had the chance to answer.
        EXPECT_TRUE(CuaRuntime::runUntil(loop, engine.cuaRuntime(), [&] { return pending->outcome.has_value(); }));
        return outcomeOf(pending);
    }
    // The child keeps request number `requests`: once it has it, virtual time goes on.
    Outcome<void> unanswered(const std::shared_ptr<Pending>& pending, std::size_t requests) {
        // The request has to arrive before time moves. Otherwise the timeout could come first, and
        // the test would not show what happens to a request the child already holds.
        EXPECT_TRUE(cua.waitForRequests(loop, requests));
        EXPECT_TRUE(loop.runUntil([&] { return pending->outcome.has_value(); }));
        return outcomeOf(pending);
    }
    // An action that did not end yields an error instead of an empty optional, so the caller's
    // comparison fails with a readable text rather than reading a value that is not there.
    static Outcome<void> outcomeOf(const std::shared_ptr<Pending>& pending) {
        if (pending->outcome) return *pending->outcome;
        return Outcome<void>{std::make_exception_ptr(TextError("never ended"))};
    }

    AXElement body;
    // What the body holds after the driver's write; empty when the driver writes nothing. The test
    // makes the change itself, and the read-back then finds it as if the driver had made it.
    std::optional<std::string> driverWrites;
};

// ---- Edit modes -------------------------------------------------------------------------------

TEST_F(AccessibilityText, ReplaceWritesTheWholeValueOnceAndConfirmsIt) {
    observe();
    const auto outcome = execute(typeInto(body, "Zürich 東京", "replace"));
    ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
    // One write of the whole text, with no selection set beforehand: a settable value is enough by
    // itself.
    EXPECT_EQ(writes(), (std::vector<std::pair<std::string, AXValue>>{{"AXValue", "Zürich 東京"}}));
    EXPECT_EQ(engine.lastExecution(),
              confirmedRecord("ax_write", "replace", "Zürich 東京", "Dear diary", "Zürich 東京"));
    EXPECT_EQ(startedCount, 1);
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_EQ(markers[0]["method"], "ax_write");
    EXPECT_EQ(markers[0]["bounds"], (Json{{"x", 200.0}, {"y", 150.0}, {"width", 400.0}, {"height", 200.0}}));
    EXPECT_TRUE(input->posted().empty()) << "no click, no key";
    EXPECT_TRUE(panelPoints.empty());
    EXPECT_FALSE(engine.activeInputEpoch().has_value());
}

// The text is written into whatever is selected, so the range has to be right first. Each mode
// comes down to a different range followed by the same kind of write.
TEST_F(AccessibilityText, WithOnlyTheSelectionSettableTheTextGoesInThroughTheSelection) {
    struct Case {
        const char* name;
        std::string mode;
        std::string text;
        std::optional<AXRange> selection;  // the element's before the action
        AXRange selected;                  // what the execution selects
        std::string expected;
    };
    // "Dear diary" is 10 units long. Append selects {10, 0}, the empty range at its end; replace
    // selects {0, 10}, all of it; insert keeps {2, 3}, which covers "ar ", so "De" + "XY" +
    // "diary" gives "DeXYdiary".
    const std::vector<Case> cases{
        {"append: the caret after the text, only the new text written", "append", " 😀 entry", std::nullopt,
         AXRange{10, 0}, "Dear diary 😀 entry"},
        {"replace: all of it selected", "replace", "Notes", std::nullopt, AXRange{0, 10}, "Notes"},
        {"insert: the selection read again and written unchanged", "insert", "XY", AXRange{2, 3}, AXRange{2, 3},
         "DeXYdiary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settable(body, false, true);
        tree.set(body, "AXValue", "Dear diary");
        if (c.selection) tree.set(body, "AXSelectedTextRange", *c.selection);
        observe();
        const auto outcome = execute(typeInto(body, c.text, c.mode));
        ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
        // The order is part of the check: range first, then text. The text written is just the new
        // piece, not the whole result that the value route would write.
        EXPECT_EQ(writes(), (std::vector<std::pair<std::string, AXValue>>{{"AXSelectedTextRange", c.selected},
                                                                          {"AXSelectedText", c.text}}));
        EXPECT_EQ(engine.lastExecution(), confirmedRecord("ax_write", c.mode, c.text, "Dear diary", c.expected));
        EXPECT_EQ(textOf(body), AXValue(c.expected));
    }
}

// The value is settable here, so the execution works out the result itself and writes it whole;
// the selection is read but not written.
TEST_F(AccessibilityText, InsertReplacesTheSelectionInUtf16Units) {
    // Seven units, the emoji two of them: "ab😀cde" with units 2 to 5 selected ("😀c").
    tree.set(body, "AXValue", "ab😀cde");
    // The units are a=0, b=1, the emoji 2 and 3, c=4, d=5, e=6, so {2, 3} ends before "d" and
    // leaves "de". Counted in code points the same range would take "d" as well and leave "ab東京e".
    tree.set(body, "AXSelectedTextRange", AXRange{2, 3});
    observe();
    const auto outcome = execute(typeInto(body, "東京", "insert"));
    ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
    EXPECT_EQ(writes(), (std::vector<std::pair<std::string, AXValue>>{{"AXValue", "ab東京de"}}));
    EXPECT_EQ(engine.lastExecution(), confirmedRecord("ax_write", "insert", "東京", "ab😀cde", "ab東京de"));
}

// ---- Refusals before anything is written ----------------------------------------------------------

struct RefusalCase {
    // Also the name of the generated test, so it must be unique in the table and made of letters,
    // digits or underscores.
    const char* name;
    // Prepares the desktop and fills in the action. It does both because the action can be built
    // only once the element has been arranged and observed.
    std::function<void(AccessibilityText&, Json&)> arrange;
    Failure expected;
};

class AccessibilityTextRefusals : public AccessibilityText, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(AccessibilityTextRefusals, EndTheActionBeforeAnyWriteOrReport) {
    Json a;
    GetParam().arrange(*this, a);
    expectRefused(execute(a), GetParam().expected, false);
    // Text writes alone are counted, since a refusal may come after an attempt to set the
    // selection.
    EXPECT_EQ(textWrites(), 0u);
    EXPECT_EQ(startedCount, 0);
    EXPECT_TRUE(markers.empty());
    EXPECT_TRUE(input->posted().empty());
}

// `text` as the body's whole text, observed; the action inserts "XY" at `selection`.
void insertInto(AccessibilityText& t, Json& a, const std::string& text, AXValue selection) {
    // The selection is a plain AXValue so that a case can store something that is not a range.
    // Text and selection are in place before the observation, which means the refusal comes from
    // the selection itself and not from a change after it.
    t.tree.set(t.body, "AXValue", text);
    t.tree.set(t.body, "AXSelectedTextRange", std::move(selection));
    t.observe();
    a = t.typeInto(t.body, "XY", "insert");
}

std::vector<RefusalCase> refusalCases() {
    // Two different refusals. One is for a selection that was read but does not fit the text, or
    // is a value of another kind such as a size; the other is for a selection that is plain text
    // or cannot be read.
    const Failure changedSelection = failure("TARGET_STATE_CHANGED", "插入选区已变化");
    const Failure noSelection = failure("FOCUS_UNAVAILABLE", "没有可确认的插入选区，未派发");
    // {5, 3} ends at unit 8 of a text of 7. In "a😀b" the emoji takes units 1 and 2, so {2, 1}
    // would start in its middle and cut the surrogate pair.
    return {
        {"SelectionPastTheEnd", [](auto& t, Json& a) { insertInto(t, a, "abcdefg", AXRange{5, 3}); }, changedSelection},
        {"NegativeLength", [](auto& t, Json& a) { insertInto(t, a, "abcdefg", AXRange{2, -1}); }, changedSelection},
        {"SelectionThroughAnEmoji", [](auto& t, Json& a) { insertInto(t, a, "a😀b", AXRange{2, 1}); },
         changedSelection},
        {"SelectionOfAnotherKind", [](auto& t, Json& a) { insertInto(t, a, "abc", AXSize{1, 2}); }, changedSelection},
        {"SelectionAsText", [](auto& t, Json& a) { insertInto(t, a, "abc", "{1, 0}"); }, noSelection},
        {"SelectionUnreadable",
         [](auto& t, Json& a) {
             // The stored selection is valid, so the read error set next is the sole reason for
             // the refusal.
             insertInto(t, a, "abc", AXRange{0, 0});
             t.desktop->setAttributeOutcome(t.body, "AXSelectedTextRange", {AXError::cannotComplete, {}});
         },
         noSelection},
        {"UpperCaseContentHash",
         [](auto& t, Json& a) {
             t.observe();
             a = t.typeInto(t.body, "x", "append");
             // sha256 of "Dear diary", upper case.
             a["expectedContentHash"] = "F8DF593FA665B6B49985E6BAA70122613A57D7216B5E4ACD818C23816A570AC3";
         },
         failure("TARGET_STATE_CHANGED", "正文已被修改，未派发；请重新观察")},
        {"AnotherDocument",
         [](auto& t, Json& a) {
             t.observe();
             a = t.typeInto(t.body, "x", "append");
             a["expectedContentHash"] = "f8df593fa665b6b49985e6baa70122613a57d7216b5e4acd818c23816a570ac3";
             // The content hash matches, so the action gets as far as the document check. The
             // identity depends on the text, which is why the same element with another text
             // counts as another document.
             a["expectedDocumentId"] = t.engine.documentIdentity(kEditor, kTargetPid, t.body, "Another diary");
         },
         failure("TARGET_STATE_CHANGED", "当前文档与续接目标不符，未派发")},
        {"CurrentTextOverBudget",
         [](auto& t, Json& a) {
             // One unit over the budget of 1000000. Replacing would leave a single letter, yet the
             // action is refused: the limit holds for the text that is there as well as for the
             // result.
             t.tree.set(t.body, "AXValue", std::string(1000001, 'a'));
             t.observe();
             a = t.typeInto(t.body, "x", "replace");
         },
         failure("TARGET_STATE_CHANGED", "全文超过编辑预算")},
        {"AppendPastTheBudget",
         [](auto& t, Json& a) {
             // The current text is exactly at the limit and passes; the one appended letter makes
             // the result 1000001, which does not.
             t.tree.set(t.body, "AXValue", std::string(1000000, 'a'));
             t.observe();
             a = t.typeInto(t.body, "x", "append");
         },
         failure("TARGET_STATE_CHANGED", "编辑结果超过全文预算，未派发")},
        {"SelectionRefused",
         [](auto& t, Json& a) {
             // Without a settable value, appending has to place the caret first. When that fails
             // the text must not follow, because it would go in wherever the selection happens to
             // be.
             t.settable(t.body, false, true);
             t.desktop->setWriteResult(t.body, "AXSelectedTextRange", AXError::failure);
             t.observe();
             a = t.typeInto(t.body, "x", "append");
         },
         failure("FOCUS_UNAVAILABLE", "后台选区设置失败，尚未输入正文")},
    };
}

INSTANTIATE_TEST_SUITE_P(Table, AccessibilityTextRefusals, ::testing::ValuesIn(refusalCases()),
                         [](const ::testing::TestParamInfo<RefusalCase>& p) { return std::string(p.param.name); });

// The boundary from the accepted side: 1000000 units may be edited, where the refusal table shows
// that 1000001 may not.
TEST_F(AccessibilityText, AWholeTextOfExactlyTheBudgetIsReplaced) {
    tree.set(body, "AXValue", std::string(1000000, 'a'));
    observe();
    const auto outcome = execute(typeInto(body, "short", "replace"));
    ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
    EXPECT_EQ(textOf(body), AXValue("short"));
}

// What divides the cases is whether the text write was attempted. Before it the failure names what
// changed and nothing is reported as started; once it was attempted, even an error leaves the
// result unknown and the start is reported.
TEST_F(AccessibilityText, WritesThatMayHaveHappenedEndAsUnknownAndCapabilitiesLostAtDispatchAsChanged) {
    struct Case {
        const char* name;
        std::function<void(AccessibilityText&)> duringDispatch;  // after the entry decided the route
        Failure expected;
        int started;
    };
    const std::vector<Case> cases{
        {"neither value nor selection settable any more", [](auto& t) { t.settable(t.body, false, false); },
         failure("TARGET_STATE_CHANGED", "后台文本能力已变化"), 0},
        {"the insertion selection gone when it is set",
         [](auto& t) {
             // With the value no longer settable, the insertion goes through the selection, which
             // is read twice. Queued outcomes answer one read each, in order, so the range is
             // there for the check and gone for the setting.
             t.settable(t.body, false, true);
             // The first read checks it, the second one sets it.
             t.desktop->queueOutcome(t.body, "AXSelectedTextRange", {AXError::success, AXRange{0, 0}});
             t.desktop->queueOutcome(t.body, "AXSelectedTextRange", {AXError::noValue, {}});
         },
         failure("FOCUS_UNAVAILABLE", "插入选区不可用"), 0},
        // Last: the scripted result answers every later write.
        {"the value write refused",
         [](auto& t) { t.desktop->setWriteResult(t.body, "AXValue", AXError::cannotComplete); },
         failure("OUTCOME_UNKNOWN", "文字写入结果尚未确认，不重放"), 1},
    };
    // A valid caret at the start, so that insert mode does not fail on the selection before the
    // arranged change takes effect.
    tree.set(body, "AXSelectedTextRange", AXRange{0, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startedCount = 0;
        observe();
        // The change is made inside the callback, after the route was chosen, and the text write
        // is then called directly with the text the dispatch had read. Made earlier, it could lead
        // to another route or another refusal.
        const auto outcome = runPath(typeInto(body, "x", "insert"), [&c, this](ComputerActionExecution& e) {
            c.duringDispatch(*this);
            return e.writeTextThroughAccessibility("Dear diary");
        });
        EXPECT_EQ(failureOf(outcome.error), c.expected);
        EXPECT_EQ(startedCount, c.started);
        EXPECT_EQ(engine.lastExecution(), Json::object());
        // Gives the body back its settable value; the next case starts from the observation of a
        // normal text area.
        settable(body, true, false);
    }
}

// ---- The route --------------------------------------------------------------------------------

TEST_F(AccessibilityText, ANumberValueOrQQMusicIsTypedOnTheForeground) {
    struct Case {
        const char* name;
        std::string appId;
        AXValue value;
    };
    // In the first case the value is settable but holds a number, not text; in the second the
    // value would do and the application alone decides.
    const std::vector<Case> cases{
        {"a value that reads as a number", kEditor, 5.0},
        {"QQ Music with a settable text value", kQQMusic, "Dear diary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runAs(c.appId);
        tree.set(body, "AXValue", c.value);
        observe(c.appId);
        // Drops the events of the case before, so that the first one found below belongs to this
        // action.
        input->clear();
        (void)execute(typeInto(body, "x", "insert", c.appId));
        // Typing starts with the click that puts the caret in the element.
        ASSERT_FALSE(input->posted().empty());
        const DesktopInputEvent& first = input->posted().front().event;
        EXPECT_EQ(first.type, DesktopInputEventType::leftMouseDown);
        // The middle of the body: 300 + 400 / 2 = 500 and 250 + 200 / 2 = 350.
        EXPECT_EQ(first.location,
                  (DesktopPoint{kBodyFrame.x + kBodyFrame.width / 2, kBodyFrame.y + kBodyFrame.height / 2}));
        EXPECT_TRUE(writes().empty());
    }
}

TEST_F(AccessibilityText, UnicodeInputOnACalendarTextFieldIsWrittenThroughAccessibility) {
    runAs(kCalendar);
    settable(field, true, false);
    tree.set(field, "AXValue", "Lunch");
    // "Lunch" has five units, so {5, 0} is the caret at its end and the inserted text follows the
    // word.
    tree.set(field, "AXSelectedTextRange", AXRange{5, 0});
    observe(kCalendar);
    // Built by hand because typeInto() sets an edit mode, and this test needs an action without
    // one.
    Json a = action("type", kCalendar);
    a["elementId"] = idOf(field);
    a["text"] = " 🍜";
    a["inputMode"] = "unicode";
    const auto outcome = execute(a);
    ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
    // Unicode input inserts unless told otherwise.
    EXPECT_EQ(writes(), (std::vector<std::pair<std::string, AXValue>>{{"AXValue", "Lunch 🍜"}}));
    EXPECT_EQ(engine.lastExecution()["path"], "ax_write");
    EXPECT_EQ(engine.lastExecution()["editMode"], "insert");
    EXPECT_TRUE(input->posted().empty());
}

// ---- The read-back ------------------------------------------------------------------------------

TEST_F(AccessibilityText, TheReadBackWaitsUpToASecondForALateWrite) {
    // The write is accepted at once but the value changes later, so success of the call alone
    // proves nothing. The read-back polls until the text matches or a second has passed.
    struct Case {
        const char* name;
        double applyAfter;
        std::optional<Failure> expected;
        double endedAfter;  // seconds after the write, up to one poll later
    };
    const std::vector<Case> cases{
        {"applied 300 ms late: confirmed on a later poll", 0.3, std::nullopt, 0.3},
        {"never applied", INFINITY, kUnconfirmed, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tree.set(body, "AXValue", "Dear diary");
        // Set anew for each case and replaces the delay of the one before; INFINITY means that the
        // value does not change at all.
        desktop->setWriteDelay(body, "AXValue", c.applyAfter);
        observe();
        const auto outcome = execute(typeInto(body, "Late", "replace"));
        EXPECT_EQ(failureOf(outcome.error), c.expected);
        // The time is taken from the desktop's own log, so the limits below measure from the write
        // itself and not from the start of the action.
        double writtenAt = 0;
        for (const auto& call : desktop->calls())
            if (call.method == "setValue") writtenAt = call.at;
        EXPECT_GE(loop.uptime() - writtenAt, c.endedAfter - 1e-9);
        // The end may fall up to one pause after the moment it became possible, because the text
        // is looked at only between pauses. The 1e-9 allows for rounding in the sums of times.
        EXPECT_LE(loop.uptime() - writtenAt, c.endedAfter + ComputerActionExecution::kReadBackPause + 1e-9);
        EXPECT_EQ(writes().size(), 1u) << "a write is never repeated";
        EXPECT_EQ(engine.lastExecution(),
                  c.expected ? Json::object() : confirmedRecord("ax_write", "replace", "Late", "Dear diary", "Late"));
    }
}

TEST_F(AccessibilityText, ADeadlineInsideTheReadBackWindowEndsTheActionWithTheStepCheck) {
    desktop->setWriteDelay(body, "AXValue", INFINITY);
    observe();
    // 0.35 s is past the write but well inside the one-second read-back. The spent budget must
    // therefore be reported, not the unconfirmed text that waiting the full second would give.
    const double deadline = loop.uptime() + 0.35;
    const auto outcome = execute(typeInto(body, "Late", "replace"), deadline);
    EXPECT_EQ(failureOf(outcome.error), budgetSpent());
    EXPECT_EQ(writes().size(), 1u);
    EXPECT_EQ(startedCount, 1);
    EXPECT_EQ(engine.lastExecution(), Json::object());
}

// The expected digests come from an outside tool, not from sha256Hex, so a mistake in the hashing
// itself would show. Appending "b" to "a" makes the three texts, and with them the three hashes,
// all different.
TEST_F(AccessibilityText, TheRecordHashesTheTextTheTextBeforeAndTheTextReadBack) {
    tree.set(body, "AXValue", "a");
    observe();
    const auto outcome = execute(typeInto(body, "b", "append"));
    ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
    const Json& record = engine.lastExecution();
    EXPECT_EQ(keysOf(record), (std::set<std::string>{"path", "editMode", "effect", "textHash", "beforeHash",
                                                     "afterHash", "documentId"}));
    // printf b | sha256sum; printf a | sha256sum; printf ab | sha256sum
    EXPECT_EQ(record["textHash"], "3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d");
    EXPECT_EQ(record["beforeHash"], "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
    EXPECT_EQ(record["afterHash"], "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603");
    // The identity follows the text after the write, so a later action can name the document as
    // this one left it; the identity for the old text no longer fits.
    EXPECT_EQ(record["documentId"], engine.documentIdentity(kEditor, kTargetPid, body, "ab"));
    EXPECT_NE(record["documentId"], engine.documentIdentity(kEditor, kTargetPid, body, "a"));
    EXPECT_EQ(record["path"], "ax_write");
    EXPECT_EQ(record["editMode"], "append");
    EXPECT_EQ(record["effect"], "confirmed");
}

TEST_F(AccessibilityText, TextReadBackInAnotherNormalFormConfirms) {
    // The same word in two spellings: the composed form ends in one code point, the decomposed one
    // in "e" and a combining accent. Their bytes differ, so a plain comparison would not confirm
    // the write.
    const std::string composed = "Caf\u00e9";     // NFC
    const std::string decomposed = "Cafe\u0301";  // NFD
    observe();
    const auto outcome = runPath(typeInto(body, composed, "replace"), [&](ComputerActionExecution& e) {
        // The application keeps its text decomposed.
        desktop->queueOutcome(body, "AXValue", {AXError::success, decomposed});
        return e.writeTextThroughAccessibility("Dear diary");
    });
    ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
    // The comparison ignores the normal form but the record does not: it hashes the text exactly
    // as the application returned it. The last check makes sure that the two hashes can be told
    // apart.
    EXPECT_EQ(engine.lastExecution()["afterHash"], sha(decomposed));
    EXPECT_NE(sha(decomposed), sha(composed));
}

// ---- The driver (Notes) ---------------------------------------------------------------------------

TEST_F(AccessibilityText, NotesInsertsWithoutTheDriver) {
    // The driver is present, so the count of zero requests shows that insert mode does not ask it,
    // not that there was nothing to ask.
    installDriver();
    // The caret after "Dear", unit 4, where the comma goes in.
    tree.set(body, "AXSelectedTextRange", AXRange{4, 0});
    notesWithDriverEntry();
    const auto outcome = answered(start(typeInto(body, ",", "insert", kNotes)));
    ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
    EXPECT_EQ(cua.requestCount(), 0u);
    EXPECT_EQ(writes(), (std::vector<std::pair<std::string, AXValue>>{{"AXValue", "Dear, diary"}}));
    EXPECT_EQ(engine.lastExecution()["path"], "ax_write");
}

// The execution keeps the preparation and the confirmation for itself and leaves the text to the
// driver. With a settable value it writes nothing; on the selection route it first selects units 0
// to 10, and the driver replaces them.
TEST_F(AccessibilityText, NotesHandsTheTextToTheDriverWhichWritesIt) {
    struct Case {
        const char* name;
        std::string mode;
        bool valueSettable;
        std::string nativeMethod;
        std::vector<std::pair<std::string, AXValue>> writesBefore;  // by the execution, before the request
        std::string expected;
    };
    const std::vector<Case> cases{
        {"append, the value settable", "append", true, "set_value", {}, "Dear diary, today"},
        {"replace through the selection", "replace", false, "selected_text", {{"AXSelectedTextRange", AXRange{0, 10}}},
         ", today"},
    };
    notesWithDriverEntry();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly one of the two routes is open, which decides the nativeMethod the driver is told
        // to use.
        settable(body, c.valueSettable, !c.valueSettable);
        tree.set(body, "AXValue", "Dear diary");
        observe(kNotes);
        markers.clear();
        startedCount = 0;
        driverWrites = c.expected;
        // The child lives through all the cases and its count goes on rising, so each case is
        // measured against the count before it.
        const std::size_t before = cua.requestCount();
        const auto outcome = answered(start(typeInto(body, ", today", c.mode, kNotes)));
        ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
        EXPECT_EQ(writes(), c.writesBefore) << "the text itself is the driver's to write";
        ASSERT_EQ(cua.requestCount(), before + 1);
        const Json request = cua.requests().back();
        EXPECT_EQ(keysOf(request), (std::set<std::string>{"op", "pid", "windowId", "role", "bounds", "mode", "text",
                                                          "nativeMethod", "valueHash", "expiresAt", "requestId"}));
        EXPECT_EQ(request["op"], "cua_action");
        EXPECT_EQ(request["pid"], kTargetPid);
        EXPECT_EQ(request["windowId"], kTargetWindowId);
        EXPECT_EQ(request["role"], "AXTextArea");
        EXPECT_EQ(request["bounds"], (Json{{"x", 300.0}, {"y", 250.0}, {"width", 400.0}, {"height", 200.0}}));
        EXPECT_EQ(request["mode"], c.mode);
        // The new piece alone, in append mode too; the request's mode and nativeMethod say how it
        // is to be put in.
        EXPECT_EQ(request["text"], ", today");
        EXPECT_EQ(request["nativeMethod"], c.nativeMethod);
        // The hash of the text before the write, which ties the request to the content it was made
        // for.
        EXPECT_EQ(request["valueHash"], sha("Dear diary"));
        EXPECT_EQ(engine.lastExecution(),
                  confirmedRecord("cua_ax", c.mode, ", today", "Dear diary", c.expected, kNotes));
        EXPECT_EQ(startedCount, 1);
        // The marker names the accessibility write the driver stands in for.
        ASSERT_EQ(markers.size(), 1u);
        EXPECT_EQ(markers[0]["method"], "ax_write");
    }
}

// The second argument of fail() decides. Only a failure that says outright that nothing was sent
// lets the execution write the text itself; one that says it was sent, or does not say, ends the
// action, because a second write could enter the text twice.
TEST_F(AccessibilityText, WhatTheDriversFailureLeadsTo) {
    struct Case {
        const char* name;
        Json step;
        std::function<void(AccessibilityText&)> arrange;
        std::string expectedCode;  // a runtime code, or a computer-control failure's code
        std::optional<Failure> expected;
        int started;
        std::vector<std::pair<std::string, AXValue>> writes;
    };
    const std::vector<Case> cases{
        {"nothing sent: the fallback writes", CuaRuntime::fail("CUA_DRIVER_UNAVAILABLE", false), {}, "", std::nullopt,
         1, {{"AXValue", "Dear diary!"}}},
        {"sent", CuaRuntime::fail("CUA_DISPATCH_FAILED", true), {}, "CUA_DISPATCH_FAILED", std::nullopt, 1, {}},
        {"maybe sent", CuaRuntime::fail("CUA_DISPATCH_FAILED"), {}, "CUA_DISPATCH_FAILED", std::nullopt, 1, {}},
        {"written, but the started report fails", CuaRuntime::reply(),
         [](auto& t) {
             t.driverWrites = "Dear diary!";
             t.startedError = ComputerControlError(kReportFailed, "COMPUTER_LOG_UNAVAILABLE");
         },
         "", failure("OUTCOME_UNKNOWN", kReportFailed), 1, {}},
    };
    notesWithDriverEntry();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tree.set(body, "AXValue", "Dear diary");
        // What the fourth case arranges must not reach another one, so the driver's write and the
        // report's error are cleared before each arrangement.
        driverWrites.reset();
        startedError.reset();
        startedCount = 0;
        if (c.arrange) c.arrange(*this);
        observe(kNotes);
        // The child picks its step by the number of the request, counted from its start. After two
        // requests the list is reply, reply, then this case's step, so the step meets the third
        // request.
        std::vector<Json> steps(cua.requestCount(), CuaRuntime::reply());
        steps.push_back(c.step);
        cua.writeSteps(steps);
        const std::size_t before = cua.requestCount();
        const auto outcome = answered(start(typeInto(body, "!", "append", kNotes)));
        EXPECT_EQ(cua.requestCount(), before + 1);
        // A case states either a full failure, a runtime code, or neither; neither means that the
        // fallback must succeed with the accessibility path on record.
        if (c.expected) {
            EXPECT_EQ(failureOf(outcome.error), c.expected);
        } else if (!c.expectedCode.empty()) {
            EXPECT_EQ(runtimeCodeOf(outcome.error), c.expectedCode);
        } else {
            ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
            EXPECT_EQ(engine.lastExecution(),
                      confirmedRecord("ax_write", "append", "!", "Dear diary", "Dear diary!", kNotes));
        }
        if (!outcome.ok()) {
            EXPECT_EQ(engine.lastExecution(), Json::object());
        }
        EXPECT_EQ(startedCount, c.started);
        EXPECT_EQ(writes(), c.writes);
    }
}

// This failure would otherwise allow the fallback. It must not happen here, since the result was
// worked out from the older text and writing it whole would wipe out the change.
TEST_F(AccessibilityText, NoFallbackOverATextThatChangedWhileTheDriverHadIt) {
    notesWithDriverEntry();
    cua.writeSteps(Json::array({CuaRuntime::fail("CUA_DRIVER_UNAVAILABLE", false)}));
    const auto outcome = runPath(typeInto(body, "!", "append", kNotes), [this](ComputerActionExecution& e) {
        // What the dispatch read, and what the body holds by the time the driver answers.
        tree.set(body, "AXValue", "Dear diary, changed");
        // Passes the text from before the change, so the execution can notice the difference only
        // by reading the body again after the driver's answer.
        return e.writeTextThroughAccessibility("Dear diary");
    });
    EXPECT_EQ(failureOf(outcome.error),
              failure("TARGET_STATE_CHANGED", "驱动准备期间正文已变化，不回退写入"));
    EXPECT_EQ(cua.requestCount(), 1u);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(startedCount, 0);
}

// Silence is not a statement that nothing was sent. The driver may hold the text and still write
// it, so the action counts as started and ends with the timeout, without a write of its own.
TEST_F(AccessibilityText, ADriverThatNeverAnswersIsReportedAndNotFollowedByAFallback) {
    notesWithDriverEntry();
    cua.writeSteps(Json::array({CuaRuntime::silence()}));
    const auto outcome = unanswered(start(typeInto(body, "!", "append", kNotes)), 1);
    EXPECT_EQ(runtimeCodeOf(outcome.error), "BROWSER_RUNTIME_TIMEOUT");
    EXPECT_EQ(startedCount, 1);
    EXPECT_TRUE(writes().empty());
    // The record seeded by start() is gone and no new one has taken its place, since nothing was
    // confirmed.
    EXPECT_EQ(engine.lastExecution(), Json::object());
    EXPECT_EQ(textOf(body), AXValue("Dear diary"));
}

}  // namespace
