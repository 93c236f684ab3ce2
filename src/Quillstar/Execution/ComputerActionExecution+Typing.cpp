// Text typed as key events into the focused input of the frontmost target window.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "Quillstar/Computer/ComputerAppSwitches.h"
#include "Quillstar/Execution/ComputerActionExecution.h"

namespace quillstar {

namespace {

constexpr const char* kNoBlindAppend = "追加不能回退到未知选区";
constexpr const char* kReplaceFocusUnknown = "无法确认替换目标焦点，未清空内容";
constexpr const char* kFocusMovedWhileTyping = "输入期间窗口焦点已变化，请核对已输入内容，不要重复";
constexpr const char* kTypingUnconfirmed = "文字输入结果尚未确认，请重新观察";
constexpr const char* kNotBound = "当前电脑任务已停止或连接已变化";

// The typed key: code 0 with the chunk as its text, flags left as the system gives them.
DesktopInputEvent textKey(DesktopInputEventType type, const std::u16string& chunk) {
    DesktopInputEvent event;
    event.type = type;
    event.keyCode = 0;
    event.unicode = chunk;
    // Written as none: a modifier still held from the select-all before it would turn the text
    // into shortcuts.
    event.flags = 0;
    event.flagsWritten = true;
    return event;
}

}  // namespace

std::vector<std::u16string> ComputerActionExecution::utf16Units(std::string_view text) {
    std::vector<std::u16string> chunks;
    if (text.empty()) return chunks;
    const icu::UnicodeString units =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const auto append = [&chunks, &units](int32_t start, int32_t end) {
        std::string character;
        units.tempSubStringBetween(start, end).toUTF8String(character);
        for (std::u16string& chunk : keyEventTextChunks(character)) chunks.push_back(std::move(chunk));
    };

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !characters) {
        // Without break data every scalar stands alone, which still never splits one.
        for (int32_t start = 0; start < units.length(); start = units.moveIndex32(start, 1))
            append(start, units.moveIndex32(start, 1));
        return chunks;
    }
    characters->setText(units);
    int32_t start = characters->first();
    for (int32_t end = characters->next(); end != icu::BreakIterator::DONE; start = end, end = characters->next())
        append(start, end);
    return chunks;
}

Task<void> ComputerActionExecution::typeForeground() {
    // The dispatch has validated these; a path run on its own is refused the same way.
    const ComputerTextParameters parameters = textParameters(action);
    const bool unicode = parameters.unicode;
    const double intervalMs = parameters.intervalMs;

    // A click at the point puts the caret in the input the keys are meant for.
    postFocusingClick();

    // Gives the click time to move the focus before the window is read again.
    co_await sleepChecked(kTypingSettle);

    // Only whether the window can still be read matters here: a password field or a system
    // dialog that the click brought up ends the typing before any key.
    {
        std::vector<Json> nodes;
        ComputerAutomation::ElementTable elements;
        std::int64_t count = 0;
        co_await checked(engine.readTree(snapshot.window, snapshot.appId, snapshot.frame, snapshot.scale,
                                         callbacks.isBound, deadline, 0, count, elements, nodes));
    }

    if (editMode == "append") {
        // Where the click left the caret is unknown, so typing could land anywhere in the text.
        throw ComputerControlError(kNoBlindAppend, "TARGET_STATE_CHANGED");
    }
    if (editMode == "replace") {
        co_await verifyChatDraftHeader(engine, draftHeaderReference, snapshot, callbacks.isBound, deadline);
        // Select-all clears whatever has the focus: only the approved input may have it.
        if (!targetElement) throw ComputerControlError(kReplaceFocusUnknown, "FOCUS_UNAVAILABLE");
        applicationElement.setMessagingTimeout(static_cast<float>(kMessagingTimeout));
        const AXOutcome focused = accessibility().copyValue(applicationElement, "AXFocusedUIElement");
        const AXElement* focus = focused.error == AXError::success ? focused.value.get<AXElement>() : nullptr;
        if (!focus || !*focus || !(*focus == targetElement))
            throw ComputerControlError(kReplaceFocusUnknown, "FOCUS_UNAVAILABLE");
        const std::vector<std::string> selectAll{"cmd", "a"};
        co_await pressKeyChord(selectAll, 0);
    }

    // A chat header is captured before every chunk: without an explicit interval it goes in
    // blocks, so a long message costs few captures.
    const bool perCharacter = unicode && !(draftHeaderReference && !actionValue(action, "intervalMs"));
    const std::vector<std::u16string> chunks =
        perCharacter ? utf16Units(parameters.text) : keyEventTextChunks(parameters.text);

    for (const std::u16string& chunk : chunks) {
        co_await verifyChatDraftHeader(engine, draftHeaderReference, snapshot, callbacks.isBound, deadline);
        if (auto focused = approvedChatInputIsFocused(engine, snapshot, targetElement, applicationElement, binding,
                                                      deadline);
            !focused)
            throw focused.error();
        check();
        // Checked for every application, also where keys go to the process: part of the text
        // may already be in place, so the box must look before it types again.
        if (!targetHasForeground()) throw ComputerControlError(kFocusMovedWhileTyping, "OUTCOME_UNKNOWN");
        if (!input().canMakeKey(0)) throw ComputerControlError(kTypingUnconfirmed, "OUTCOME_UNKNOWN");
        const DesktopInputEvent down = textKey(DesktopInputEventType::keyDown, chunk);
        const DesktopInputEvent up = textKey(DesktopInputEventType::keyUp, chunk);

        deliverCheckedEvent(down);
        try {
            deliverCheckedEvent(up);
        } catch (...) {
            postEvent(up);
            throw;
        }

        // Unchecked: the next chunk's checks follow, and after the last one everything is typed.
        if (unicode && intervalMs > 0) {
            try {
                co_await sleepFor(intervalMs / 1000);
            } catch (const CancelledError&) {
                throw ComputerControlError(kNotBound, "COMPUTER_NOT_BOUND");
            }
        }
        // The next chunk's checks run right after; the work queued meanwhile (a takeover, a
        // reset) goes first so they can see it.
        co_await yieldNow();
    }

    Json record = Json::object();
    record["path"] = "foreground_input";
    record["editMode"] = editMode;
    record["effect"] = "dispatched";
    engine.setLastExecution(std::move(record));
}

}  // namespace quillstar
