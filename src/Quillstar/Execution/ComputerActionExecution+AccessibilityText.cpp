// Text written through the accessibility interface or by the driver, confirmed by reading the
// whole text back.

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "Quillstar/Computer/BrowserRuntimeError.h"
#include "Quillstar/Execution/ComputerActionExecution.h"
#include "Support/MainLoop.h"
#include "Support/Paths.h"
#include "Support/Text.h"

namespace quillstar {

namespace {

// Writes text into a target element and succeeds only once the element's whole text reads back as
// expected. The choice of route comes first: a readable string value on a run that must stay off
// the foreground is edited in place, and other cases are typed. The in-place route works out the
// complete expected text from one reading, then keeps it with that reading's hash and length in
// one edit record that selecting, writing and confirming share. Refusals come before the write;
// after it, a doubtful result is reported as OUTCOME_UNKNOWN, so that the text is not entered
// twice.
constexpr const char* kNotes = "com.apple.Notes";

constexpr const char* kOverBudget = "全文超过编辑预算";
constexpr const char* kContentChanged = "正文已被修改，未派发；请重新观察";
constexpr const char* kOtherDocument = "当前文档与续接目标不符，未派发";
constexpr const char* kNoInsertion = "没有可确认的插入选区，未派发";
constexpr const char* kInsertionChanged = "插入选区已变化";
constexpr const char* kResultOverBudget = "编辑结果超过全文预算，未派发";
constexpr const char* kCapabilityChanged = "后台文本能力已变化";
constexpr const char* kInsertionUnavailable = "插入选区不可用";
constexpr const char* kSelectionFailed = "后台选区设置失败，尚未输入正文";
constexpr const char* kWriteUnconfirmed = "文字写入结果尚未确认，不重放";
constexpr const char* kDriverUnconfirmed = "cua-driver结果未确认";
constexpr const char* kChangedDuringDriver = "驱动准备期间正文已变化，不回退写入";
constexpr const char* kFallbackSelection = "后台回退选区不可用，未写入";
constexpr const char* kFallbackUnknown = "AX回退写入结果未知，不重放";
constexpr const char* kReadBackMismatch = "全文回读与预期不一致，不重放";

// Whether a UTF-16 offset falls between the two halves of a surrogate pair.
bool splitsPair(const std::u16string& units, std::int64_t offset) {
    // The ends of the text never split a pair, and this test also keeps both index reads in
    // bounds. In a text holding one emoji, stored as D83D DE00, offset 1 splits it while 0 and 2
    // do not.
    if (offset <= 0 || offset >= static_cast<std::int64_t>(units.size())) return false;
    const auto at = static_cast<std::size_t>(offset);
    return (units[at - 1] & 0xFC00) == 0xD800 && (units[at] & 0xFC00) == 0xDC00;
}

}  // namespace

// Chooses between editing the value directly and typing. A missing element, a failed read or a
// value that is not a string leads to typing.
Task<void> ComputerActionExecution::dispatchText() {
    // The parameters are refused before either route touches the element.
    textParameters(action);
    if (targetElement && foregroundFree) {
        AXOutcome value = readTargetAttribute("AXValue");
        if (value.error == AXError::success)
            if (const auto* current = value.value.get<std::string>()) {
                // An error thrown in here leaves the method, so a failed or doubtful write is
                // never followed by typing the same text.
                co_await writeTextThroughAccessibility(*current);
                co_return;
            }
    }
    // Typing checks the chat header itself only once it has clicked.
    co_await verifyChatDraftHeader(engine, draftHeaderReference, snapshot, callbacks.isBound, deadline);
    co_await typeForeground();
}

// Takes the text just read as the base of the edit, refuses a stale or oversized one, prepares the
// selection if needed, then writes directly or through the driver.
Task<void> ComputerActionExecution::writeTextThroughAccessibility(std::string currentText) {
    const ComputerTextParameters parameters = textParameters(action);
    const std::u16string current = toUtf16(currentText);
    // Budgets and offsets count UTF-16 units, the units of the selection range, so an emoji
    // outside the basic plane counts as two.
    if (current.size() > kTextBudget) throw ComputerControlError(kOverBudget, "TARGET_STATE_CHANGED");

    TextEdit edit;
    edit.text = parameters.text;
    edit.currentLength = static_cast<std::int64_t>(current.size());
    // The hash covers the UTF-8 bytes as read, and the fallback later compares against it to
    // detect a change in between.
    edit.beforeHash = ComputerAutomation::sha256Hex(currentText);
    const std::string documentId = engine.documentIdentity(snapshot.appId, snapshot.pid, targetElement, currentText);
    // Hashes are lower-case hex and compared exactly.
    if (std::optional<std::string> expectedHash = actionString(action, "expectedContentHash");
        expectedHash && *expectedHash != edit.beforeHash)
        throw ComputerControlError(kContentChanged, "TARGET_STATE_CHANGED");
    // Both expectations are optional; one that is absent is not checked.
    if (std::optional<std::string> expectedDocument = actionString(action, "expectedDocumentId");
        expectedDocument && *expectedDocument != documentId)
        throw ComputerControlError(kOtherDocument, "TARGET_STATE_CHANGED");

    // Counted in UTF-16 units like the budget, because the byte length of the UTF-8 text would be
    // larger for most scripts.
    std::size_t expectedLength = 0;
    if (editMode == "insert") {
        AXOutcome selection = readTargetAttribute("AXSelectedTextRange");
        if (selection.error != AXError::success || !selection.value.isValueObject())
            throw ComputerControlError(kNoInsertion, "FOCUS_UNAVAILABLE");
        const AXRange* range = selection.value.get<AXRange>();
        // The range is tested as a length against what remains after its start, so a huge length
        // cannot overflow a sum. The sum is formed only after that test has passed.
        const std::int64_t length = edit.currentLength;
        // A range through the middle of a character would leave half of it behind.
        if (!range || range->location < 0 || range->length < 0 || range->location > length ||
            range->length > length - range->location || splitsPair(current, range->location) ||
            splitsPair(current, range->location + range->length))
            throw ComputerControlError(kInsertionChanged, "TARGET_STATE_CHANGED");
        const std::u16string inserted = toUtf16(edit.text);
        // The inserted text replaces the selected range. With "abcd", location 1, length 2 and
        // "X", the result is "a" + "X" + "d", three units long; a length of 0 inserts without
        // removing anything.
        std::u16string expected = current.substr(0, static_cast<std::size_t>(range->location));
        expected += inserted;
        expected += current.substr(static_cast<std::size_t>(range->location + range->length));
        expectedLength = expected.size();
        edit.expected = toUtf8(expected);
    } else if (editMode == "append") {
        edit.expected = currentText + edit.text;
        expectedLength = current.size() + utf16Length(edit.text);
    } else {
        // Any mode other than insert or append replaces the whole text.
        edit.expected = edit.text;
        expectedLength = utf16Length(edit.text);
    }
    // The result needs its own check, since a text within budget can exceed it once the new text
    // is added.
    if (expectedLength > kTextBudget) throw ComputerControlError(kResultOverBudget, "TARGET_STATE_CHANGED");

    targetElement.setMessagingTimeout(static_cast<float>(kMessagingTimeout));
    const AXResult<bool> settable = accessibility().isSettable(targetElement, "AXValue");
    // A failed query counts as not settable, which leads to the selection route rather than a
    // write that may be refused.
    edit.valueSettable = settable.error == AXError::success && settable.value;
    co_await verifyChatDraftHeader(engine, draftHeaderReference, snapshot, callbacks.isBound, deadline);

    // Without a settable value the text goes in through the selection, which is set first.
    if (!edit.valueSettable) {
        targetElement.setMessagingTimeout(static_cast<float>(kMessagingTimeout));
        // With neither the value nor the selection settable there is no way to place the text, so
        // the action stops before changing anything.
        if (!engine.selectedTextRangeIsSettable(targetElement))
            throw ComputerControlError(kCapabilityChanged, "TARGET_STATE_CHANGED");
        bool selected = false;
        if (editMode == "insert") {
            AXOutcome again = readTargetAttribute("AXSelectedTextRange");
            const AXRange* range = again.error == AXError::success ? again.value.get<AXRange>() : nullptr;
            if (!range) throw ComputerControlError(kInsertionUnavailable, "FOCUS_UNAVAILABLE");
            targetElement.setMessagingTimeout(static_cast<float>(kMessagingTimeout));
            selected = accessibility().setValue(targetElement, "AXSelectedTextRange", AXValue(*range)) ==
                       AXError::success;
        } else {
            selected = selectForEdit(edit);
        }
        if (!selected) throw ComputerControlError(kSelectionFailed, "FOCUS_UNAVAILABLE");
    }
    const std::optional<DesktopRect> frame = engine.elementFrame(targetElement);
    showActionMarker("ax_write", frame, point);

    // The driver is tried only for this one application, and not for insert. It also needs the
    // element's frame and role, which go into the request; without them the direct write below is
    // used.
    if (snapshot.appId == kNotes && editMode != "insert" && frame && driverFolderListsDriver())
        if (std::optional<std::string> role = axRole(targetElement)) {
            co_await writeThroughDriver(edit, std::move(*role), *frame);
            co_return;
        }

    // The start is reported before the write, so an error from the report stops the action while
    // the text is still untouched.
    runDispatchStarted();
    // A failed call does not prove that the text stayed as it was, hence an unknown outcome and no
    // second attempt.
    if (!writeEdit(edit)) throw ComputerControlError(kWriteUnconfirmed, "OUTCOME_UNKNOWN");
    co_await confirmTextWrite("ax_write", edit);
}

// Hands the edit to the driver and falls back to a direct write only if the driver states that it
// sent nothing. Every other failure is reported as started and then passed on, since the text may
// already be in place.
Task<void> ComputerActionExecution::writeThroughDriver(const TextEdit& edit, std::string role, DesktopRect frame) {
    check();
    Json request = driverRequestHead(editMode, kDriverTextCapMs);
    request["role"] = std::move(role);
    request["bounds"] = Json{{"x", frame.x}, {"y", frame.y}, {"width", frame.width}, {"height", frame.height}};
    request["text"] = edit.text;
    request["nativeMethod"] = edit.valueSettable ? "set_value" : "selected_text";
    // Gives the driver the hash of the text that the edit was computed from.
    request["valueHash"] = edit.beforeHash;

    std::optional<Json> reply;
    std::exception_ptr failure;
    // Kept as a flag because a coroutine cannot await inside a catch block, and the fallback has
    // to await its confirmation.
    bool nothingSent = false;
    try {
        Json answer = co_await sendDriverRequest(std::move(request), kDriverTextCapMs);
        reply = std::move(answer);
    } catch (const BrowserRuntimeError& error) {
        // Only the driver's own word that no input went out allows a second writer.
        if (error.actionDispatched() == false) nothingSent = true;
        else failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        reportStartedAfterDriver();
        std::rethrow_exception(failure);
    }
    if (!nothingSent) {
        // Reported before the reply is judged, because even a reply without a true "ok" may follow
        // real input.
        reportStartedAfterDriver();
        const Json* ok = reply->is_object() && reply->contains("ok") ? &(*reply)["ok"] : nullptr;
        if (!ok || !ok->is_boolean() || !ok->get<bool>())
            throw ComputerControlError(kDriverUnconfirmed, "OUTCOME_UNKNOWN");
        // The driver's "ok" alone is not success; the text must still read back as expected.
        co_await confirmTextWrite("cua_ax", edit);
        co_return;
    }

    // The fallback writes only over the very text the checks were made against.
    check();
    std::optional<std::string> now = readTargetText();
    if (!now || ComputerAutomation::sha256Hex(*now) != edit.beforeHash)
        throw ComputerControlError(kChangedDuringDriver, "TARGET_STATE_CHANGED");
    // The earlier selection may have moved while the driver ran, so it is set again. Insert never
    // comes this way, so selecting the end or the whole text covers the modes that do.
    if (!edit.valueSettable && !selectForEdit(edit))
        throw ComputerControlError(kFallbackSelection, "FOCUS_UNAVAILABLE");
    runDispatchStarted();
    if (!writeEdit(edit)) throw ComputerControlError(kFallbackUnknown, "OUTCOME_UNKNOWN");
    co_await confirmTextWrite("ax_write", edit);
}

// Polls the element until its text equals the expected text, then records the execution. Nothing
// is recorded if the window closes first.
Task<void> ComputerActionExecution::confirmTextWrite(std::string path, const TextEdit& edit) {
    check();
    std::optional<std::string> text = readTargetText();
    // Applications may apply a write a little later; never beyond the action's deadline.
    const double windowEnd = std::min(deadline, MainLoop::main().uptime() + kReadBackWindow);
    while (!text || !canonicallyEqual(*text, edit.expected)) {
        // The time is tested only after a comparison has failed, so a text that already matches is
        // accepted even with no time left.
        if (!(windowEnd > MainLoop::main().uptime()))
            throw ComputerControlError(kReadBackMismatch, "OUTCOME_UNKNOWN");
        co_await sleepChecked(kReadBackPause);
        text = readTargetText();
    }

    Json record = Json::object();
    record["path"] = std::move(path);
    record["editMode"] = editMode;
    record["effect"] = "confirmed";
    record["textHash"] = ComputerAutomation::sha256Hex(edit.text);
    record["beforeHash"] = edit.beforeHash;
    // Hashes the text actually read, which can differ in bytes from the expected one when the two
    // are only canonically equal.
    record["afterHash"] = ComputerAutomation::sha256Hex(*text);
    record["documentId"] = engine.documentIdentity(snapshot.appId, snapshot.pid, targetElement, *text);
    engine.setLastExecution(std::move(record));
}

AXOutcome ComputerActionExecution::readTargetAttribute(std::string_view attribute) {
    targetElement.setMessagingTimeout(static_cast<float>(kMessagingTimeout));
    return accessibility().copyValue(targetElement, attribute);
}

// An empty string is a valid text and is returned as such; only a failed read or a value of
// another type gives none.
std::optional<std::string> ComputerActionExecution::readTargetText() {
    AXOutcome value = readTargetAttribute("AXValue");
    if (value.error != AXError::success) return std::nullopt;
    if (const auto* text = value.value.get<std::string>()) return *text;
    return std::nullopt;
}

// Append puts the caret at the end and other modes select everything: for a length of 5, {5, 0}
// against {0, 5}. The length comes from the edit's first reading, so it fits only while the text
// is unchanged.
bool ComputerActionExecution::selectForEdit(const TextEdit& edit) {
    const AXRange range = editMode == "append" ? AXRange{edit.currentLength, 0} : AXRange{0, edit.currentLength};
    targetElement.setMessagingTimeout(static_cast<float>(kMessagingTimeout));
    return accessibility().setValue(targetElement, "AXSelectedTextRange", AXValue(range)) == AXError::success;
}

// A settable value receives the complete expected text. Otherwise only the new text is written,
// over the current selection, which must therefore have been set beforehand.
bool ComputerActionExecution::writeEdit(const TextEdit& edit) {
    targetElement.setMessagingTimeout(static_cast<float>(kMessagingTimeout));
    if (edit.valueSettable)
        return accessibility().setValue(targetElement, "AXValue", AXValue(edit.expected)) == AXError::success;
    return accessibility().setValue(targetElement, "AXSelectedText", AXValue(edit.text)) == AXError::success;
}

// Looks for a driver by entry name alone and starts nothing. A configured home folder takes
// precedence over the user's own.
bool ComputerActionExecution::driverFolderListsDriver() const {
    const std::filesystem::path& given = engine.services().homeFolder;
    const std::filesystem::path folder = ComputerAutomation::driverFolder(given.empty() ? paths::home() : given);
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error))
        names.push_back(it->path().filename().string());
    // A folder that is missing or fails partway through counts as having no driver, even if some
    // names were already read.
    if (error) names.clear();
    return hasDriverPrefix(names);
}

// Treats composed and decomposed forms as the same text, since an application may store "é" as one
// code point or as "e" plus an accent. If normalization fails, only identical bytes count as
// equal.
bool ComputerActionExecution::canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return false;
    const auto decomposed = [&](std::string_view text) {
        return nfd->normalize(
            icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size()))),
            status);
    };
    const icu::UnicodeString left = decomposed(a);
    const icu::UnicodeString right = decomposed(b);
    return U_SUCCESS(status) && left == right;
}

}  // namespace quillstar
