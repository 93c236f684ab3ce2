#pragma once
// The box's action request: how execution reads the keys of the "action" object and which
// values of one action type it refuses, with the code and message the box gets back.
//
//   auto point = actionImagePoint(action, snapshot.width, snapshot.height);  // the point step
//   switch (actionType(action)) {                                            // after it
//   case ComputerActionType::click: { auto click = clickParameters(action); ... }
//   ...
//   }
//
// The dictionary is only read. Strings and string lists of the wrong JSON type count as
// absent; numbers are strict (`numberValue`), and a default applies only to a missing key.
// Every refusal is thrown as a `ComputerControlError` with code and message and nothing else,
// like the rest of execution's synchronous steps, which run inside the execution's task. Each
// reader raises its refusals in the order the execution meets them, so a request with several
// faults gets the first one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Support/Json.h"

namespace quillstar {

enum class ComputerActionType { click, mouseMove, mouseHold, drag, scroll, key, holdKey, wait, type };

// Modifier keys held during a pointer gesture.
struct ComputerModifierFlags {
    bool command = false;
    bool shift = false;
    bool control = false;
    bool alternate = false;

    bool empty() const { return !command && !shift && !control && !alternate; }
    bool operator==(const ComputerModifierFlags&) const = default;
};

enum class ComputerMouseButton { left, right, middle };

// A point in pixels of the snapshot's image, origin at its top-left corner, y downwards.
struct ComputerImagePoint {
    double x = 0;
    double y = 0;
    bool operator==(const ComputerImagePoint&) const = default;
};

struct ComputerClickParameters {
    ComputerMouseButton button = ComputerMouseButton::left;
    int count = 1;
    ComputerModifierFlags modifiers;
};

struct ComputerMouseHoldParameters {
    double durationMs = 0;
    ComputerModifierFlags modifiers;
};

struct ComputerScrollParameters {
    double dx = 0;  // horizontal, pixels
    double dy = 0;  // vertical, pixels
    ComputerModifierFlags modifiers;
};

struct ComputerDragParameters {
    ComputerImagePoint end;
    double durationMs = 400;
    ComputerModifierFlags modifiers;

    // At least eight moves, one more per 20 ms of the gesture.
    int steps() const;
    double stepDurationMs() const { return durationMs / steps(); }
};

enum class ComputerEditMode { replace, insert, append };

struct ComputerTextParameters {
    std::string text;
    ComputerEditMode editMode = ComputerEditMode::replace;
    bool unicode = false;      // "inputMode" "unicode": typed character by character
    double intervalMs = 12;    // pause between typed characters in unicode mode
};

// The value under `key`, or nothing when the key is missing or `action` is not an object.
const Json* actionValue(const Json& action, std::string_view key);

// A string value; any other JSON type counts as absent.
std::optional<std::string> actionString(const Json& action, std::string_view key);

// An array of strings only; anything else, or an array with one non-string, is the empty list.
std::vector<std::string> actionStringList(const Json& action, std::string_view key);

// A present, finite JSON number; a Boolean counts as 1 or 0 and a numeric string is refused.
// `value` is nothing for a missing key. EXECUTION_FAILED "坐标或数值无效".
double numberValue(const Json* value);

// As numberValue, with `fallback` only when the key is missing: a present value of another
// type is still refused.
double numberValue(const Json& action, std::string_view key, double fallback);

// At most 4 names, each exactly (with case) one of "cmd", "command", "shift", "ctrl",
// "control", "alt", "option"; all names are checked before any is combined, and repeated or
// synonymous names are harmless. EXECUTION_FAILED "修饰键无效".
ComputerModifierFlags modifierFlags(const std::vector<std::string>& names);

// The action's own point in image pixels: "x" then "y", each through numberValue, within
// 0 ≤ x < width and 0 ≤ y < height (EXECUTION_FAILED "坐标超出已授权窗口"). Nothing for a
// "key", "hold_key" or "wait" without an "x" key, which aims at the window's centre instead.
// Only for an action whose target element has no readable frame: an element's frame wins.
std::optional<ComputerImagePoint> actionImagePoint(const Json& action, std::int64_t width, std::int64_t height);

// "type": one of the nine names, compared exactly. EXECUTION_FAILED "不支持的电脑操作".
ComputerActionType actionType(const Json& action);

// The edit mode the action asks for: "editMode" when it is a string, else "insert" in unicode
// mode and "replace" otherwise. Not checked here: the entry refuses "append" first.
std::string requestedEditMode(const Json& action);
// "inputMode" is the string "unicode".
bool isUnicodeInput(const Json& action);

// "clickCount" as the click reads it: a whole JSON number (a Boolean is 1 or 0), else nothing.
std::optional<double> wholeClickCount(const Json& action);

// The type parameters, read after the point step.

// "button" ("left"), "clickCount" (1, also when not a whole number): EXECUTION_FAILED
// "鼠标按键或次数无效"; then the modifiers.
ComputerClickParameters clickParameters(const Json& action);
// "durationMs" 1 to 5000: EXECUTION_FAILED "按住时长无效"; then the modifiers.
ComputerMouseHoldParameters mouseHoldParameters(const Json& action);
// "durationMs" 1 to 5000: EXECUTION_FAILED "等待时长无效".
double waitDurationMs(const Json& action);
// "dx", "dy" (0 each) at most 1200 in absolute value: EXECUTION_FAILED "滚动范围无效"; then the
// modifiers.
ComputerScrollParameters scrollParameters(const Json& action);
// The end point from "toX", "toY" (read and limited as "x", "y"), "durationMs" (400) 0 to 5000:
// EXECUTION_FAILED "拖动时长无效"; then the modifiers.
ComputerDragParameters dragParameters(const Json& action, std::int64_t width, std::int64_t height);
// "hold_key": "durationMs", 0 to 5000; "key": 0, whatever it carries. EXECUTION_FAILED
// "持键时长无效".
double keyHoldDurationMs(const Json& action, ComputerActionType type);
// "text", a string of at most 10,000 UTF-16 units (EXECUTION_FAILED
// "请输入有效文字并选择可编辑控件"); the edit mode (INVALID_ACTION
// "editMode仅允许replace/insert/append"); "intervalMs" (12) 0 to 100 and, in unicode mode,
// characters × interval at most 24,000 ms (INVALID_ACTION "逐字输入超过单步预算").
ComputerTextParameters textParameters(const Json& action);

}  // namespace quillstar
