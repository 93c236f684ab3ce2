// Foreground typing: the focusing click, the settle and the rescan before anything is typed,
// the refusals of "append" and of a "replace" whose input lacks the focus, the chunks of each
// mode, the pauses and yields between them, the checks before every chunk (the window, the
// WeChat header and approved input), the releases after a failure, and the record.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Execution/Support/ExecutionFixture.h"
#include "Platform/Sim/SimDesktopInput.h"
#include "Quillstar/Computer/ComputerAppSwitches.h"
#include "Support/ManualLoop.h"
#include "Support/Text.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

using Type = DesktopInputEventType;
using Route = SimDesktopInput::Route;

// Several of these share a code: kFocusMovedWhileTyping and kTypingUnconfirmed are both
// OUTCOME_UNKNOWN, kNoBlindAppend and kHeaderChanged are both TARGET_STATE_CHANGED. The message is
// what tells such causes apart, so a message reworded in the engine has to be reworded here too.
const Failure kNoBlindAppend = failure("TARGET_STATE_CHANGED", "追加不能回退到未知选区");
const Failure kReplaceFocusUnknown = failure("FOCUS_UNAVAILABLE", "无法确认替换目标焦点，未清空内容");
const Failure kFocusMovedWhileTyping =
    failure("OUTCOME_UNKNOWN", "输入期间窗口焦点已变化，请核对已输入内容，不要重复");
const Failure kTypingUnconfirmed = failure("OUTCOME_UNKNOWN", "文字输入结果尚未确认，请重新观察");
const Failure kKeyFailed = failure("EXECUTION_FAILED", "键盘输入投递失败");
const Failure kMouseFailed = failure("EXECUTION_FAILED", "无法创建鼠标操作");
const Failure kPassword = failure("HUMAN_REQUIRED", "密码窗口需要您亲自操作");
const Failure kHeaderChanged = failure("TARGET_STATE_CHANGED", "微信标题区域已变化，请重新核对会话");
const Failure kChatInputLost = failure("FOCUS_UNAVAILABLE", "获批微信输入框已失去焦点，已停止输入");

const std::string kWeChat = "com.tencent.xinWeChat";

// The centre is 300 + 200 / 2 = 400 and 180 + 30 / 2 = 195 in desktop points. An action gives the
// same spot in image points as (300, 95), so the two systems differ by (100, 100).
constexpr DesktopPoint kFieldCentre{400, 195};  // the text field at (300, 180), 200 × 30

// One character of 25 UTF-16 units: a heart joined to a family with skin tones, ending in a
// variation selector. Its 20th unit is the first half of a skin tone.
const std::string kLongEmoji =
    "\u2764\u200D\U0001F468\U0001F3FB\u200D\U0001F469\U0001F3FB\u200D\U0001F467\U0001F3FB\u200D\U0001F466"
    "\U0001F3FB\u200D\U0001F476\uFE0F";

// An event of the checked click: besides the tag it carries a click count of 1 and flags written
// explicitly. These two fields are what separate it from the fallback event of plainRelease().
DesktopInputEvent mouse(Type type, DesktopPoint at) {
    DesktopInputEvent event = DesktopInputEvent::mouse(type, at, 0);
    event.clickState = 1;
    event.flagsWritten = true;
    event.userData = kSyntheticEventTag;
    return event;
}

// The release sent after a checked one has failed. Click count and flags keep their defaults, so
// comparing with this proves that the fallback path was taken and not a second try of the checked
// one.
DesktopInputEvent plainRelease(DesktopPoint at) {
    DesktopInputEvent event = DesktopInputEvent::mouse(Type::leftMouseUp, at, 0);
    event.userData = kSyntheticEventTag;
    return event;
}

// A typed chunk as it goes out: key code 0, the text, no modifiers (written as none, so that
// nothing the select-all held stays down).
DesktopInputEvent textKey(Type type, std::u16string chunk, std::optional<std::uint32_t> window = std::nullopt) {
    // The window stays empty for keys sent through the system and holds the target window's id for
    // keys posted to the process by the checked delivery. Event comparisons therefore show which
    // way a key went as well as its text.
    DesktopInputEvent event;
    event.type = type;
    event.unicode = std::move(chunk);
    event.flagsWritten = true;
    event.userData = kSyntheticEventTag;
    event.windowUnderPointer = window;
    return event;
}

// Shares key code 0 with the text keys; the command flag and the missing text tell them apart.
// typedChunks() relies on the missing text to leave this pair out of the typed text.
DesktopInputEvent selectAllKey(Type type) {
    DesktopInputEvent event;
    event.type = type;
    event.keyCode = 0x00;
    event.flags = DesktopInputFlags::command;
    event.flagsWritten = true;
    event.userData = kSyntheticEventTag;
    return event;
}

// One-pixel black and white squares: a header with edges everywhere.
Bitmap checkerboard(int width, int height) {
    // Pixels next to each other in a row or column always differ: (0, 0) has an even sum and is
    // white, (1, 0) and (0, 1) have an odd one and are black.
    Bitmap image(width, height, false);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, (x + y) % 2 ? Bitmap::Rgba{0, 0, 0, 255} : Bitmap::Rgba{255, 255, 255, 255});
    return image;
}

// The first half of a UTF-16 pair. A chunk that ended in one, or began with the second half tested
// below, would have cut a character outside the basic plane in two.
bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Runs the foreground typing path on its own against the simulated desktop. typeText() observes,
// builds the action and runs the path; the tests then read the input log, the loop's clock and the
// engine's record. Changes in mid-run come from the two hooks or from jobs scheduled on the loop,
// and a table test calls restore() after each row.
class Typing : public ExecutionTest {
protected:
    // Keys go the foreground way, after the window checks, as on X11.
    Typing() {
        // Keys go through the system unless a test switches this on. restore() leaves the switch
        // alone, so a table that varies it has to set it for each row.
        input->setCanPostToProcess(false);
        // With the field focused from the start a "replace" passes its focus check, and a test
        // that wants the refusal has to take the focus away.
        tree.set(app, "AXFocusedUIElement", field);
    }

    // A "type" with `fields` on the current application's window, aimed at the text field
    // unless `withElement` is false (then at image point 300, 95, the field's centre too).
    Outcome<void> typeText(Json fields) {
        // A fresh observation for each call means that a table row never acts on the snapshot of
        // the row before it, which may have changed the window.
        observe(appId);
        Json a = action("type", appId);
        if (withElement) {
            a["elementId"] = idOf(field);
        } else {
            a["x"] = 300;
            a["y"] = 95;
        }
        // Written last, so a row can override what was set above, the target included.
        for (const auto& [key, value] : fields.items()) a[key] = value;
        // The log is emptied just before the run, so posts 0 and 1 are this run's click and the
        // indices used by the tests hold for later table rows too.
        input->clear();
        startedCount = 0;
        return runPath(a, [this](ComputerActionExecution& run) -> Task<void> {
            // Empty in all tests but the WeChat ones, which set it through chatWithHeader().
            run.draftHeaderReference = header;
            // Every step check of the path asks the session first.
            run.callbacks.isBound = [this, asked = run.callbacks.isBound] {
                // The hook runs before the answer is given. `asked` is a copy taken before the
                // assignment; reading run.callbacks.isBound here instead would call this wrapper
                // again without end.
                if (onStepCheck) onStepCheck();
                return asked();
            };
            // The run keeps the callback in a second place. Without this line, checks that go
            // through the binding would bypass the hook.
            run.binding.isBound = run.callbacks.isBound;
            // Set before the hook runs, so that a hook and the step checks after it can compute
            // times from it. Jobs the hook schedules count from the same moment: 0.17 means
            // typingStart + 0.17.
            typingStart = loop.uptime();
            if (beforeTyping) beforeTyping();
            co_await run.typeForeground();
        });
    }

    std::vector<SimDesktopInput::Posted> keysPosted() const {
        // Keeps the order of posting and includes Command+A. A test that must prove that no key at
        // all went out has to use this and not typedChunks().
        std::vector<SimDesktopInput::Posted> keys;
        for (const auto& p : input->posted())
            if (isKeyboardEvent(p.event.type)) keys.push_back(p);
        return keys;
    }
    // The texts of the typed key pairs, each checked to be a down then an up of the same text.
    std::vector<std::u16string> typedChunks() const {
        // Text keys are gathered first and then judged by position: even indices must be downs and
        // open a chunk, odd ones must be ups with the text of the down before them. A last down
        // without its up still counts as a chunk, so tests also compare the number of keys where
        // that matters.
        std::vector<std::u16string> chunks;
        std::vector<SimDesktopInput::Posted> keys;
        for (const auto& p : keysPosted())
            if (!p.event.unicode.empty()) keys.push_back(p);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const Type expected = i % 2 ? Type::keyUp : Type::keyDown;
            EXPECT_EQ(keys[i].event.type, expected) << "key " << i;
            // The googletest macro expands to a complete if and else of its own, so the else on
            // the next line belongs to the i % 2 test.
            if (i % 2) EXPECT_EQ(keys[i].event.unicode, keys[i - 1].event.unicode) << "key " << i;
            else chunks.push_back(keys[i].event.unicode);
        }
        return chunks;
    }
    // Calls on the window from `from` on: the rescan reads it.
    std::size_t windowReadsFrom(double from) const {
        std::size_t n = 0;
        // Adds 1 for each call on the window at or after `from`. Passing the end of the settle
        // leaves out the reads made for the observation and for the checks around the click.
        for (const auto& call : desktop->calls()) n += call.element == window && call.at >= from;
        return n;
    }
    void expectClickOnly(DesktopPoint at = kFieldCentre) {
        // A failed assertion leaves just this helper, not the calling test. A caller that goes on
        // to index the posts has to wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(input->posted().size(), 2u);
        EXPECT_EQ(input->posted()[0].event, mouse(Type::leftMouseDown, at));
        EXPECT_EQ(input->posted()[1].event, mouse(Type::leftMouseUp, at));
    }
    // Compared as a whole object, so a further key in the engine's record fails the tests just as
    // a wrong value does.
    Json foregroundRecord(const std::string& editMode) const {
        return Json{{"path", "foreground_input"}, {"editMode", editMode}, {"effect", "dispatched"}};
    }
    // Back to the window as observed, for the next case of a table.
    void restore() {
        // Undoes the changes that the rows make to the binding, the front application, the focus,
        // the window and the hooks. The posting route, `withElement`, `header`, the window image
        // and refused key codes are not touched here; a test that changes one of those puts it
        // back itself or makes it the last row.
        bound = true;
        desktop->setFrontmostPid(kTargetPid);
        focusWindow(window);
        tree.set(window, "AXPosition", AXPoint{kTargetFrame.x, kTargetFrame.y});
        tree.set(app, "AXFocusedUIElement", field);
        desktop->setChildren(window, {button, field});
        // Dropping the hooks matters for lifetime as well: they hold references to the current
        // table row and to locals of the loop body.
        beforeTyping = {};
        onStepCheck = {};
        // A run started through runPath() may leave its epoch active, and the next row must start
        // without one.
        engine.setActiveInputEpoch(std::nullopt);
    }

    // Makes WeChat the target with a header reference of its observed window.
    void chatWithHeader() {
        // The application has to be switched before the window is observed, because typeText()
        // observes and builds its action for `appId`.
        appId = kWeChat;
        runAs(kWeChat);
        observedImage = checkerboard(800, 600);
        // The desktop serves the very image that the reference is cut from, so the header compares
        // equal until a test replaces the image.
        desktop->setWindowImage(kTargetWindowId, observedImage);
        // The header area covers x 2 to 21 and y 2 to 9. A test that wants to change the header
        // has to alter a pixel inside it.
        const Json target{{"snapshotId", kSnapshotId}, {"bounds", {{"x", 2}, {"y", 2}, {"width", 20}, {"height", 8}}}};
        header = WechatDraftHeaderGuard::reference(kWeChat, "type", target, kSnapshotId, observedImage);
        ASSERT_TRUE(header.has_value());
    }
    // Counts since the log began, earlier observations included, so a caller takes the difference
    // of two readings around the part it measures.
    std::size_t captures() const {
        std::size_t n = 0;
        for (const auto& call : desktop->screenCalls()) n += call.read == SimDesktop::ScreenRead::captureWindow;
        return n;
    }

    std::string appId = kEditor;
    // Decides between an action that names the field and one that gives just a point. It is read
    // while the action is built, so it has to be set before typeText() is called.
    bool withElement = true;
    std::optional<WechatDraftHeaderGuard::Reference> header;
    // Kept so that a test which swaps the window's image can put the observed one back.
    Bitmap observedImage;
    std::function<void()> beforeTyping;  // right before the path starts, with `typingStart` set
    std::function<void()> onStepCheck;   // whenever the path asks whether it is still bound
    // The loop's time when the path began. The settle ends 0.15 s later, which is when the rescan
    // runs and the first key can go out.
    double typingStart = 0;
};

}  // namespace

// ---- Per-character chunks ---------------------------------------------------------------------

TEST(TypingChunks, EveryCharacterIsItsOwnChunkAndALongOneSplitsAtScalars) {
    // These two hold the sample to its description. Were it several characters, or 20 units or
    // fewer, the splits expected below would prove nothing about the limit.
    ASSERT_EQ(graphemeCount(kLongEmoji), 1u);
    ASSERT_EQ(utf16Length(kLongEmoji), 25u);
    // With 25 units and a limit of 20, the cut moves back from 20 to 19 to keep the pair whole,
    // which leaves 19 units and then 6.
    const std::u16string emoji = toUtf16(kLongEmoji);
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::u16string> chunks;
    };
    const std::vector<Case> cases{
        {"empty", "", {}},
        {"letters", "ab", {u"a", u"b"}},
        {"two Chinese characters", "你好", {u"你", u"好"}},
        {"a letter with a combining accent", "e\u0301x", {u"e\u0301", u"x"}},
        {"a flag of two regional indicators", "\U0001F1E8\U0001F1F3!", {u"\U0001F1E8\U0001F1F3", u"!"}},
        {"a line break of two characters", "a\r\nb", {u"a", u"\r\n", u"b"}},
        // The 20-unit limit falls inside a surrogate pair: the first chunk stops one unit early.
        {"25 units in one character", kLongEmoji, {emoji.substr(0, 19), emoji.substr(19)}},
        {"the long character between two others", "a" + kLongEmoji + "b",
         {u"a", emoji.substr(0, 19), emoji.substr(19), u"b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ComputerActionExecution::utf16Units(c.text), c.chunks);
    }
    // Checked apart from the table, so the rule about whole pairs still holds if the limit and the
    // expected lengths are changed together.
    for (const std::u16string& chunk : ComputerActionExecution::utf16Units(kLongEmoji)) {
        EXPECT_FALSE(isLowSurrogate(chunk.front()));
        EXPECT_FALSE(isHighSurrogate(chunk.back()));
    }
}

// ---- Before the first key -----------------------------------------------------------------------

TEST_F(Typing, AppendIsRefusedOnlyAfterTheClickTheSettleAndTheRescan) {
    // A settable value lets "append" past the entry.
    desktop->setSettable(field, "AXValue", {AXError::success, true});
    // Adds a secure field beside the observed controls. Since it is missing from the snapshot, the
    // rescan alone can notice it.
    const auto passwordField = [this] {
        AXElement secure = tree.element("AXSecureTextField", DesktopRect{300, 300, 200, 30});
        desktop->setChildren(window, {button, field, secure});
    };
    struct Case {
        const char* name;
        std::string editMode;
        std::function<void()> afterClick;  // before the rescan
        Failure expected;
    };
    // The first row gives the plain refusal; in the others something happens during the settle,
    // and its failure has to win over the refusal of "append".
    const std::vector<Case> cases{
        {"append", "append", {}, kNoBlindAppend},
        // The rescan comes before the refusal, and ends "insert" before any key likewise.
        {"append, a password field appears", "append", passwordField, kPassword},
        {"insert, a password field appears", "insert", passwordField, kPassword},
        {"append, the task is unbound during the settle", "append", [this] { bound = false; }, notBound()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->clearCalls();
        beforeTyping = [this, &c] {
            // At 0.1 s the click is out and the settle of 0.15 s is still running, so the change
            // is in place when the rescan reads the window.
            if (c.afterClick) loop.schedule(0.1, c.afterClick);
        };
        EXPECT_EQ(failureOf(typeText({{"text", "abc"}, {"editMode", c.editMode}}).error), c.expected);
        ASSERT_NO_FATAL_FAILURE(expectClickOnly());
        // The release carries the start time, so press and release go out without a pause and the
        // whole wait lies after the click.
        EXPECT_EQ(input->posted()[1].at, typingStart);
        // Just the row with the plain refusal is timed. It must end exactly when the settle does
        // and must have read the window by then, which shows that the refusal comes after the
        // rescan and not at the entry.
        if (c.expected == kNoBlindAppend) {
            EXPECT_EQ(loop.uptime(), typingStart + 0.15);
            EXPECT_GT(windowReadsFrom(typingStart + 0.15), 0u);
        }
        // The click already reached the application, so the action counts as started once even
        // though it fails, while no record of an execution is left.
        EXPECT_EQ(startedCount, 1);
        EXPECT_EQ(engine.lastExecution(), Json::object());
        restore();
    }
}

TEST_F(Typing, ReplaceWithoutTheFocusOnItsInputClearsNothing) {
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    // In the last row the field does have the focus and the click lands on it, yet the refusal
    // stands: a bare point names no input that the focus could be compared with.
    const std::vector<Case> cases{
        {"the focus is on the button", [this] { tree.set(app, "AXFocusedUIElement", button); }},
        {"the focus cannot be read",
         [this] { desktop->setAttributeOutcome(app, "AXFocusedUIElement", {AXError::cannotComplete, {}}); }},
        {"nothing is focused", [this] { desktop->removeAttribute(app, "AXFocusedUIElement"); }},
        {"no target element", [this] { withElement = false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Applied before the action is built, since `withElement` is read there.
        c.change();
        EXPECT_EQ(failureOf(typeText({{"text", "abc"}, {"editMode", "replace"}}).error), kReplaceFocusUnknown);
        // The click went out; no Command+A, no key.
        expectClickOnly();
        EXPECT_EQ(engine.lastExecution(), Json::object());
        // restore() does not reset this one.
        withElement = true;
        restore();
    }
}

TEST_F(Typing, ReplaceSelectsAllThenTypesWithOneStartedReportAndAThreeKeyRecord) {
    // The focus on another handle of the same input counts.
    tree.set(app, "AXFocusedUIElement", desktop->alias(field));
    const Outcome<void> outcome = typeText({{"text", "你好"}, {"editMode", "replace"}, {"inputMode", "unicode"}});
    ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();

    const auto& posted = input->posted();
    // The complete sequence: two click events, the Command+A pair, then a pair for each of the two
    // characters. Comparing the whole list also catches extra or reordered events.
    const std::vector<DesktopInputEvent> expected{
        mouse(Type::leftMouseDown, kFieldCentre), mouse(Type::leftMouseUp, kFieldCentre),
        selectAllKey(Type::keyDown),              selectAllKey(Type::keyUp),
        textKey(Type::keyDown, u"你"),            textKey(Type::keyUp, u"你"),
        textKey(Type::keyDown, u"好"),            textKey(Type::keyUp, u"好"),
    };
    ASSERT_EQ(posted.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(posted[i].event, expected[i]) << "event " << i;
        EXPECT_EQ(posted[i].route, Route::system) << "event " << i;
    }
    // The settle, then Command+A and the first character at once, the second 12 ms later.
    EXPECT_EQ(posted[1].at, typingStart);
    // Selecting and typing follow without a gap, so the selection made here is still the one that
    // the first character replaces. The next lines check that both carry the time at which the
    // settle ends.
    EXPECT_EQ(posted[2].at, typingStart + 0.15);
    EXPECT_EQ(posted[4].at, typingStart + 0.15);
    // Compared with a tolerance because the two times are floating-point sums; the 12 ms is the
    // pause used when the action gives no interval.
    EXPECT_NEAR(posted[6].at - posted[4].at, 0.012, 1e-9);

    // Eight events went out, but the start is reported once for the action as a whole.
    EXPECT_EQ(startedCount, 1);
    EXPECT_TRUE(markers.empty());
    EXPECT_EQ(engine.lastExecution(), foregroundRecord("replace"));
    EXPECT_EQ(engine.lastExecution().size(), 3u);
}

// ---- Chunks, pauses and yields ----------------------------------------------------------------

TEST_F(Typing, UnicodeModeTypesCharacterByCharacterOtherModesInBlocks) {
    const std::u16string emoji = toUtf16(kLongEmoji);
    // Makes blocks of 20, 20 and 5 units.
    const std::string letters(45, 'q');
    struct Case {
        const char* name;
        Json fields;
        std::vector<std::u16string> chunks;
    };
    // Unicode mode without an "editMode" is recorded as "insert", while other modes then replace;
    // the rows in blocks therefore name "insert". In the row with "xy", 2 letters and 17 units of
    // the character make 19, as unit 20 would open a pair, and the other 8 units follow in a
    // second block.
    const std::vector<Case> cases{
        {"two Chinese characters in unicode mode", {{"text", "你好"}, {"inputMode", "unicode"}}, {u"你", u"好"}},
        {"two Chinese characters otherwise", {{"text", "你好"}, {"editMode", "insert"}}, {u"你好"}},
        {"a mode other than unicode", {{"text", "你好"}, {"inputMode", "keys"}, {"editMode", "insert"}}, {u"你好"}},
        {"45 letters otherwise", {{"text", letters}, {"editMode", "insert"}},
         {std::u16string(20, u'q'), std::u16string(20, u'q'), std::u16string(5, u'q')}},
        {"a 25-unit character in unicode mode", {{"text", "x" + kLongEmoji}, {"inputMode", "unicode"}},
         {u"x", emoji.substr(0, 19), emoji.substr(19)}},
        // Blocks split at scalars as well: the 20th unit here is the first half of a pair.
        {"two letters and the character in blocks", {{"text", "xy" + kLongEmoji}, {"editMode", "insert"}},
         {u"xy" + emoji.substr(0, 17), emoji.substr(17)}},
        {"an empty text in unicode mode", {{"text", ""}, {"inputMode", "unicode"}}, {}},
        {"an empty text otherwise", {{"text", ""}, {"editMode", "insert"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome<void> outcome = typeText(c.fields);
        ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
        EXPECT_EQ(typedChunks(), c.chunks);
        // Command+A would fail this comparison, because it carries a flag and no text. The line
        // thus also proves that "insert" never selects the existing content.
        for (const auto& key : keysPosted()) EXPECT_EQ(key.event, textKey(key.event.type, key.event.unicode));
        // Two click events plus a down and an up for each chunk; an empty text leaves just the
        // click.
        EXPECT_EQ(input->posted().size(), 2 + 2 * c.chunks.size());
        EXPECT_EQ(engine.lastExecution(), foregroundRecord("insert"));
        EXPECT_EQ(startedCount, 1);
        restore();
    }
}

TEST_F(Typing, AnEmptyReplaceClicksSettlesRescansAndSelectsAllWithoutTyping) {
    desktop->clearCalls();
    // With neither mode given, the action is a "replace". An empty text does not cut the path
    // short: the settle, the rescan and the select-all still happen, and the record is written as
    // usual.
    const Outcome<void> outcome = typeText({{"text", ""}});
    ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
    const auto& posted = input->posted();
    ASSERT_EQ(posted.size(), 4u);
    EXPECT_EQ(posted[2].event, selectAllKey(Type::keyDown));
    EXPECT_EQ(posted[3].event, selectAllKey(Type::keyUp));
    EXPECT_GT(windowReadsFrom(typingStart + 0.15), 0u);
    EXPECT_EQ(engine.lastExecution(), foregroundRecord("replace"));
}

TEST_F(Typing, OnlyUnicodeModeSleepsItsIntervalAndEveryModeYieldsBetweenChunks) {
    const std::string letters(45, 'q');
    struct Case {
        const char* name;
        Json fields;
        std::size_t chunks;
        double gap;  // seconds between two chunks
    };
    // The last row gives 50 ms and still expects no gap, because typing in blocks ignores the
    // interval. An interval of 0 in unicode mode is honoured and does not fall back to 12 ms.
    const std::vector<Case> cases{
        {"unicode, interval 0", {{"text", "abc"}, {"inputMode", "unicode"}, {"intervalMs", 0}}, 3, 0},
        {"unicode, no interval", {{"text", "abc"}, {"inputMode", "unicode"}}, 3, 0.012},
        {"unicode, 40 ms", {{"text", "abc"}, {"inputMode", "unicode"}, {"intervalMs", 40}}, 3, 0.04},
        {"blocks, 50 ms", {{"text", letters}, {"editMode", "insert"}, {"intervalMs", 50}}, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Where no time passes, a turn of the loop between chunks shows the yield: a job queued
        // once the settle is over, that queues itself again, sees every count of typed chunks.
        std::vector<std::size_t> seen;
        int turns = 0;  // bounded, so a route that sleeps after all is not starved for good
        // Notes the number of typed chunks whenever it has changed and queues itself again until
        // all are out. Two chunks typed without a yield would leave a hole, such as 0, 1, 3. It
        // refers to itself by reference, so it has to outlive the jobs it queues.
        std::function<void()> watch = [this, &seen, &turns, &watch, &c] {
            const std::size_t typed = typedChunks().size();
            if (seen.empty() || seen.back() != typed) seen.push_back(typed);
            if (typed < c.chunks && ++turns < 10000) loop.post(watch);
        };
        bool watching = false;
        // Rows with a real pause are proved by the times of their keys; the watcher is needed just
        // where the clock stands still.
        if (c.gap == 0) {
            onStepCheck = [this, &watch, &watching] {
                // Starting during the settle would use up the bounded turns before the first key.
                // The first step check after the settle comes before the first chunk, so the count
                // 0 is seen as well.
                if (watching || loop.uptime() < typingStart + 0.15) return;
                watching = true;
                loop.post(watch);
            };
        }
        const Outcome<void> outcome = typeText(c.fields);
        ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();

        const auto keys = keysPosted();
        ASSERT_EQ(keys.size(), 2 * c.chunks);
        EXPECT_EQ(keys.front().at, typingStart + 0.15);
        // Steps over the ups and compares one key down with the one before it: indices 0 and 2,
        // then 2 and 4.
        for (std::size_t i = 2; i < keys.size(); i += 2) EXPECT_NEAR(keys[i].at - keys[i - 2].at, c.gap, 1e-9);
        if (c.gap == 0) {
            EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 2, 3}));
        }
        restore();
    }
}

// ---- Checks before every chunk --------------------------------------------------------------------

TEST_F(Typing, AWindowThatChangesBetweenChunksEndsTypingWithTheTypedChunksKept) {
    struct Case {
        const char* name;
        bool toProcess;
        std::function<void()> change;
    };
    // The new window in the third row has the same frame as the target, so nothing but the focus
    // gives it away. A shift by a single point is enough in either direction and on either route.
    const std::vector<Case> cases{
        {"keys to the process, the window moved by one point", true,
         [this] { tree.set(window, "AXPosition", AXPoint{kTargetFrame.x + 1, kTargetFrame.y}); }},
        {"keys to the process, another application in front", true,
         [this] { desktop->setFrontmostPid(kTargetPid + 1); }},
        {"keys through the system, another window focused", false,
         [this] { focusWindow(tree.element("AXWindow", kTargetFrame)); }},
        {"keys through the system, the window moved by one point", false,
         [this] { tree.set(window, "AXPosition", AXPoint{kTargetFrame.x, kTargetFrame.y - 1}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        input->setCanPostToProcess(c.toProcess);
        // The first chunk goes at the settle's end, the second 40 ms later.
        beforeTyping = [this, &c] { loop.schedule(0.17, c.change); };
        const Outcome<void> outcome =
            typeText({{"text", "abc"}, {"inputMode", "unicode"}, {"intervalMs", 40}});
        EXPECT_EQ(failureOf(outcome.error), kFocusMovedWhileTyping);
        EXPECT_EQ(typedChunks(), std::vector<std::u16string>{u"a"});
        const auto keys = keysPosted();
        ASSERT_EQ(keys.size(), 2u);
        // This local hides the fixture's `window`. The row functions above were written before it
        // and still refer to the element.
        const std::optional<std::uint32_t> window = c.toProcess ? std::optional(kTargetWindowId) : std::nullopt;
        EXPECT_EQ(keys[0].event, textKey(Type::keyDown, u"a", window));
        EXPECT_EQ(keys[0].route, c.toProcess ? Route::process : Route::system);
        // One character did go out, but an interrupted run leaves no record; the failure itself
        // says that the outcome has to be looked at.
        EXPECT_EQ(engine.lastExecution(), Json::object());
        restore();
    }
}

TEST_F(Typing, AFailedKeyUpIsPostedAgainUncheckedAndAFailedKeyDownReleasesNothing) {
    struct Case {
        const char* name;
        bool toProcess;
        std::function<void()> script;
        Failure expected;
        std::vector<SimDesktopInput::Posted> keys;
    };
    // The log lists what was posted with success, so a failed key up shows once, as its repeat. A
    // key down that failed holds nothing down and needs no release. An event that cannot even be
    // made gives a different failure. That row stands last because restore() does not lift the
    // refusal.
    const std::vector<Case> cases{
        {"key up to the process", true, [this] { input->failNextPostsOf(Type::keyUp); }, kKeyFailed,
         // Posted again without the window fields the checked delivery writes.
         {{Route::process, kTargetPid, textKey(Type::keyDown, u"a", kTargetWindowId)},
          {Route::process, kTargetPid, textKey(Type::keyUp, u"a")}}},
        {"key up through the system", false, [this] { input->failNextPostsOf(Type::keyUp); }, kKeyFailed,
         {{Route::system, 0, textKey(Type::keyDown, u"a")}, {Route::system, 0, textKey(Type::keyUp, u"a")}}},
        {"key down", false, [this] { input->failNextPostsOf(Type::keyDown); }, kKeyFailed, {}},
        {"no key event can be made", false, [this] { input->refuseKeyCode(0); }, kTypingUnconfirmed, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        input->setCanPostToProcess(c.toProcess);
        // Scripted before typeText(), whose clearing of the log leaves the planned failure in
        // place.
        c.script();
        const Outcome<void> outcome = typeText({{"text", "ab"}, {"inputMode", "unicode"}});
        EXPECT_EQ(failureOf(outcome.error), c.expected);
        EXPECT_EQ(keysPosted(), c.keys);
        EXPECT_EQ(engine.lastExecution(), Json::object());
        restore();
    }
}

TEST_F(Typing, AFailedClickReleaseIsPostedPlainAndNothingIsTyped) {
    // Post 1 below is the repeat of the failed release. Leaving it out would keep the button held
    // down on the user's desktop.
    input->failNextPostsOf(Type::leftMouseUp);
    EXPECT_EQ(failureOf(typeText({{"text", "ab"}, {"editMode", "insert"}}).error), kMouseFailed);
    ASSERT_EQ(input->posted().size(), 2u);
    EXPECT_EQ(input->posted()[1].event, plainRelease(kFieldCentre));
    EXPECT_TRUE(keysPosted().empty());
}

TEST_F(Typing, ATakeoverOrALostBindingBetweenChunksStopsTheTyping) {
    struct Case {
        const char* name;
        std::function<void()> change;
        Failure expected;
    };
    // Both causes come at the same moment as a window change would, 0.17 s after the start, but
    // keep their own failures and do not turn into the one for a moved focus.
    const std::vector<Case> cases{
        {"the task is no longer bound", [this] { bound = false; }, notBound()},
        {"the user took over", [this] { engine.resetObservation(); },
         failure("TARGET_STATE_CHANGED", "目标窗口受到用户操作，旧动作已暂停；请重新观察")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        beforeTyping = [this, &c] { loop.schedule(0.17, c.change); };
        EXPECT_EQ(failureOf(typeText({{"text", "abc"}, {"inputMode", "unicode"}, {"intervalMs", 40}}).error),
                  c.expected);
        EXPECT_EQ(typedChunks(), std::vector<std::u16string>{u"a"});
        restore();
    }
}

// ---- WeChat ------------------------------------------------------------------------------------

TEST_F(Typing, WeChatWithAHeaderTypesInBlocksUnlessAnIntervalIsGiven) {
    chatWithHeader();
    struct Case {
        const char* name;
        Json fields;
        bool withHeader;
        std::vector<std::u16string> chunks;
    };
    // What counts is whether an interval is present, not its value: without one the text goes out
    // as a block, while an explicit 0 brings back single characters. Without a header reference
    // the usual rule of unicode mode applies.
    const std::vector<Case> cases{
        {"unicode mode, no interval", {{"text", "你好吗"}, {"inputMode", "unicode"}}, true, {u"你好吗"}},
        {"unicode mode, interval 0", {{"text", "你好吗"}, {"inputMode", "unicode"}, {"intervalMs", 0}}, true,
         {u"你", u"好", u"吗"}},
        {"unicode mode, no interval, no header", {{"text", "你好吗"}, {"inputMode", "unicode"}}, false,
         {u"你", u"好", u"吗"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Saved because a row may clear the reference, and restore() does not bring it back.
        const std::optional<WechatDraftHeaderGuard::Reference> reference = header;
        if (!c.withHeader) header.reset();
        const std::size_t capturedBefore = captures();
        const Outcome<void> outcome = typeText(c.fields);
        ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
        EXPECT_EQ(typedChunks(), c.chunks);
        // WeChat's keys always go the system way; one header capture before every chunk.
        for (const auto& key : keysPosted()) EXPECT_EQ(key.route, Route::system);
        // The difference is 1 for the single block, 3 for three characters and 0 without a
        // reference, so the cost of the header check grows with the number of chunks.
        EXPECT_EQ(captures() - capturedBefore, c.withHeader ? c.chunks.size() : 0u);
        header = reference;
        restore();
    }
}

TEST_F(Typing, WeChatStopsWhenTheHeaderChangesOrTheApprovedInputLosesTheFocus) {
    chatWithHeader();
    Bitmap changed = observedImage;
    // One pixel inside the header area is enough. (10, 5) has an odd sum and was black, so turning
    // it to dark red is a real change.
    changed.setPixel(10, 5, {128, 0, 0, 255});
    const auto changeHeader = [this, changed] { desktop->setWindowImage(kTargetWindowId, changed); };
    const auto focusButton = [this] { tree.set(app, "AXFocusedUIElement", button); };
    struct Case {
        const char* name;
        Json fields;
        std::function<void()> change;
        double at;  // after the click
        Failure expected;
        std::vector<std::u16string> chunks;
    };
    // At 0.17 s the change falls between the first chunk at 0.15 and the second at 0.19. The last
    // row changes the header during the settle, so the check ahead of Command+A has to catch it.
    const std::vector<Case> cases{
        {"the header changes before the second chunk",
         {{"text", "abc"}, {"inputMode", "unicode"}, {"intervalMs", 40}}, changeHeader, 0.17, kHeaderChanged,
         {u"a"}},
        {"the focus leaves the approved input before the second chunk",
         {{"text", "abc"}, {"inputMode", "unicode"}, {"intervalMs", 40}}, focusButton, 0.17, kChatInputLost,
         {u"a"}},
        {"replace: the header changes before select-all", {{"text", "abc"}}, changeHeader, 0.1, kHeaderChanged, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        beforeTyping = [this, &c] { loop.schedule(c.at, c.change); };
        EXPECT_EQ(failureOf(typeText(c.fields).error), c.expected);
        EXPECT_EQ(typedChunks(), c.chunks);
        // Counts Command+A too, which typedChunks() would hide: in the last row the content must
        // not even have been selected.
        EXPECT_EQ(keysPosted().size(), 2 * c.chunks.size());
        EXPECT_EQ(startedCount, 1);
        // The next row has to start from the image that the reference was made of, and restore()
        // leaves the image alone.
        desktop->setWindowImage(kTargetWindowId, observedImage);
        restore();
    }
}

// ---- The whole action ---------------------------------------------------------------------------

TEST_F(Typing, AsTheDispatchHandsItOverTheActionEndsWithItsRecordOrErrorAndGivesItsEpochBack) {
    // Goes through execute() and not typeText(), so the hooks and `typingStart` play no part, and
    // what surrounds the typing path is covered as well.
    struct Case {
        const char* name;
        std::function<void()> change;  // 170 ms after the start: between the first two chunks
        std::optional<Failure> expected;
    };
    const std::vector<Case> cases{
        {"typed", [] {}, std::nullopt},
        {"another application comes to the front", [this] { desktop->setFrontmostPid(kTargetPid + 1); },
         kFocusMovedWhileTyping},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        observe();
        input->clear();
        startedCount = 0;
        // Points and starts add up over the rows, so both are cleared to check one action at a
        // time.
        panelPoints.clear();
        Json a = action("type");
        a["elementId"] = idOf(field);
        a["text"] = "abc";
        a["inputMode"] = "unicode";
        a["intervalMs"] = 40;
        // Counted from now, just before the action starts. With 40 ms between chunks it falls
        // between those at 0.15 s and 0.19 s.
        loop.schedule(0.17, c.change);
        const Outcome<void> outcome = execute(a);
        EXPECT_EQ(failureOf(outcome.error), c.expected);
        const std::vector<std::u16string> typed =
            c.expected ? std::vector<std::u16string>{u"a"} : std::vector<std::u16string>{u"a", u"b", u"c"};
        EXPECT_EQ(typedChunks(), typed);
        EXPECT_EQ(engine.lastExecution(), c.expected ? Json::object() : foregroundRecord("insert"));
        // Holds after the failure as well as after success; an epoch left active would outlive its
        // action.
        EXPECT_FALSE(engine.activeInputEpoch().has_value());
        EXPECT_EQ(panelPoints, std::vector<DesktopPoint>{kFieldCentre});
        EXPECT_EQ(startedCount, 1);
        EXPECT_TRUE(markers.empty());
        restore();
    }
}
