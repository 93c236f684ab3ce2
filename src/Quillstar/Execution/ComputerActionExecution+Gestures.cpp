// The drag, the foreground keys and their chords, and the watch over every held gesture.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Quillstar/Execution/ComputerActionExecution.h"
#include "Support/MainLoop.h"

namespace quillstar {

namespace {

constexpr const char* kExecutionFailed = "EXECUTION_FAILED";
constexpr const char* kNotAllowed = "该快捷键不在允许的应用内操作范围";
constexpr const char* kLeavesWindow = "不能通过快捷键切换到未绑定应用";
constexpr const char* kNoKey = "无法创建按键";
constexpr const char* kGestureChanged = "手势期间窗口已变化，请核对实际结果";

constexpr double kWatchSlice = 0.05;      // seconds at most between two window checks of a hold
constexpr double kVisualKeyPause = 0.1;   // after a visual key's focusing click
constexpr std::size_t kMaxChordNames = 4;

const std::map<std::string, std::uint64_t>& modifierTable() {
    static const std::map<std::string, std::uint64_t> table = {
        {"cmd", DesktopInputFlags::command},  {"command", DesktopInputFlags::command},
        {"shift", DesktopInputFlags::shift},  {"alt", DesktopInputFlags::alternate},
        {"option", DesktopInputFlags::alternate}, {"ctrl", DesktopInputFlags::control},
        {"control", DesktopInputFlags::control},
    };
    return table;
}

// The platform's virtual key codes, the ones DesktopInput takes.
const std::map<std::string, std::uint16_t>& keyTable() {
    static const std::map<std::string, std::uint16_t> table = {
        {"a", 0x00}, {"b", 0x0B}, {"c", 0x08}, {"d", 0x02}, {"e", 0x0E}, {"f", 0x03}, {"g", 0x05},
        {"h", 0x04}, {"i", 0x22}, {"j", 0x26}, {"k", 0x28}, {"l", 0x25}, {"m", 0x2E}, {"n", 0x2D},
        {"o", 0x1F}, {"p", 0x23}, {"q", 0x0C}, {"r", 0x0F}, {"s", 0x01}, {"t", 0x11}, {"u", 0x20},
        {"v", 0x09}, {"w", 0x0D}, {"x", 0x07}, {"y", 0x10}, {"z", 0x06},
        {"0", 0x1D}, {"1", 0x12}, {"2", 0x13}, {"3", 0x14}, {"4", 0x15}, {"5", 0x17}, {"6", 0x16},
        {"7", 0x1A}, {"8", 0x1C}, {"9", 0x19},
        {"enter", 36}, {"return", 36}, {"tab", 48}, {"space", 49}, {"backspace", 51}, {"escape", 53},
        {"delete", 117}, {"home", 115}, {"end", 119}, {"pageup", 116}, {"pagedown", 121},
        {"left", 123}, {"right", 124}, {"down", 125}, {"up", 126},
        {"f1", 122}, {"f2", 120}, {"f3", 99}, {"f4", 118}, {"f5", 96}, {"f6", 97},
        {"f7", 98}, {"f8", 100}, {"f9", 101}, {"f10", 109}, {"f11", 103}, {"f12", 111},
    };
    return table;
}

bool hasAny(const std::vector<std::string>& names, std::initializer_list<const char*> wanted) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
        return std::any_of(wanted.begin(), wanted.end(), [&](const char* w) { return name == w; });
    });
}

DesktopInputEvent keyEvent(DesktopInputEventType type, const ComputerActionExecution::KeyChord& chord) {
    DesktopInputEvent event;
    event.type = type;
    event.keyCode = chord.keyCode;
    event.flags = chord.flags;
    event.flagsWritten = true;
    return event;
}

}  // namespace

Task<void> ComputerActionExecution::drag() {
    // The end point is read the way the start point was: "toX", "toY" stand in for "x", "y".
    Json toAction = action;
    for (const auto& [from, to] : {std::pair{"toX", "x"}, std::pair{"toY", "y"}}) {
        if (const Json* value = actionValue(action, from)) toAction[to] = *value;
        else toAction.erase(to);
    }
    const DesktopPoint start = point;
    const DesktopPoint end = targetPoint(toAction, AXElement());
    const ComputerDragParameters drag = dragParameters(action, snapshot.width, snapshot.height);
    const std::uint64_t flags = eventFlags(drag.modifiers);

    postMouseEvent(DesktopInputEventType::leftMouseDown, start, 0, 1, flags);

    // From here the button is down: every failure lets it go where the pointer last was.
    const int steps = drag.steps();
    const double stepMs = drag.durationMs / steps;
    DesktopPoint last = start;
    for (int index = 1; index <= steps; ++index) {
        try {
            co_await watchWindowDuringHold(stepMs);
        } catch (...) {
            emergencyRelease(DesktopInputEventType::leftMouseUp, 0, last);
            throw;
        }
        const double fraction = static_cast<double>(index) / steps;
        const DesktopPoint at{start.x + fraction * (end.x - start.x), start.y + fraction * (end.y - start.y)};
        try {
            postMouseEvent(DesktopInputEventType::leftMouseDragged, at, 0, 1, flags);
        } catch (...) {
            emergencyRelease(DesktopInputEventType::leftMouseUp, 0, at);
            throw;
        }
        last = at;
    }
    try {
        postMouseEvent(DesktopInputEventType::leftMouseUp, end, 0, 1, flags);
    } catch (...) {
        emergencyRelease(DesktopInputEventType::leftMouseUp, 0, end);
        throw;
    }
}

Task<void> ComputerActionExecution::pressKeys(double holdMs) {
    // The names go to the chord as the box wrote them; the chord lower-cases them itself.
    const std::vector<std::string> names = actionStringList(action, "keys");
    if (visualKey) {
        // Gives the focusing click time to land before the keys follow it.
        co_await sleepChecked(kVisualKeyPause);
        co_await pressKeyChord(names, 0);
        co_return;
    }
    co_await pressKeyChord(names, holdMs);
}

ComputerActionExecution::KeyChord ComputerActionExecution::keyChord(const std::vector<std::string>& given,
                                                                    DesktopInput& input) {
    const std::vector<std::string> names = lowercasedAll(given);
    std::vector<std::string> keys;
    for (const std::string& name : names)
        if (!modifierTable().count(name)) keys.push_back(name);
    if (names.size() > kMaxChordNames || keys.size() != 1) throw ComputerControlError(kNotAllowed, kExecutionFailed);
    auto code = keyTable().find(keys.front());
    if (code == keyTable().end()) throw ComputerControlError(kNotAllowed, kExecutionFailed);
    // Command or Control with Space opens the desktop's search or switches the input source.
    if (keys.front() == "space" && hasAny(names, {"cmd", "command", "ctrl", "control"}))
        throw ComputerControlError(kNotAllowed, kExecutionFailed);
    if (keys.front() == "tab" && hasAny(names, {"cmd", "command"}))
        throw ComputerControlError(kLeavesWindow, kExecutionFailed);

    KeyChord chord;
    chord.keyCode = code->second;
    for (const std::string& name : names)
        if (auto modifier = modifierTable().find(name); modifier != modifierTable().end())
            chord.flags |= modifier->second;
    // This desktop's own switchers would take the keyboard to a window the action is not bound to.
    if (input.isReservedChord(chord.keyCode, chord.flags)) throw ComputerControlError(kLeavesWindow, kExecutionFailed);
    return chord;
}

Task<void> ComputerActionExecution::pressKeyChord(const std::vector<std::string>& names, double holdMs) {
    const KeyChord chord = keyChord(names, input());
    if (!input().canMakeKey(chord.keyCode)) throw ComputerControlError(kNoKey, kExecutionFailed);
    const DesktopInputEvent down = keyEvent(DesktopInputEventType::keyDown, chord);
    const DesktopInputEvent up = keyEvent(DesktopInputEventType::keyUp, chord);

    deliverCheckedEvent(down);
    // The key is down: every failure from here releases it unchecked first.
    if (holdMs > 0) {
        try {
            co_await watchWindowDuringHold(holdMs);
        } catch (...) {
            postEvent(up);
            throw;
        }
    }
    try {
        deliverCheckedEvent(up);
    } catch (...) {
        postEvent(up);
        throw;
    }
}

Task<void> ComputerActionExecution::watchWindowDuringHold(double durationMs) {
    const MainLoop& loop = MainLoop::main();
    const double end = loop.uptime() + durationMs / 1000;
    // Each later round's step check is the one the checked sleep runs as it resumes.
    check();
    for (;;) {
        if (!targetHasForeground()) throw ComputerControlError(kGestureChanged, "WINDOW_FOCUS_CHANGED");
        const double remaining = end - loop.uptime();
        if (remaining <= 0) co_return;
        co_await sleepChecked(std::min(kWatchSlice, remaining));
    }
}

}  // namespace quillstar
