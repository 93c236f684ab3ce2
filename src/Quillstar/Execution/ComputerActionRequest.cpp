/*
 * Turns the loosely typed action object into checked parameters for one input gesture, or throws
 * on the first value it won't accept. Values are looked up through actionValue, then go through a
 * lenient path for strings and lists or through the strict numberValue for numbers. The per-type
 * readers build on these, apply their own limits and read modifiers last where the gesture takes
 * them. Failed checks end in refuse, so a caller gets either a complete result or an exception.
 * Nothing is kept between calls, but the order of checks inside a reader decides which fault is
 * reported.
 */
#include "Quillstar/Execution/ComputerActionRequest.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "Quillstar/Computer/ComputerControlError.h"
#include "Support/Text.h"

namespace quillstar {

namespace {

constexpr std::string_view kExecutionFailed = "EXECUTION_FAILED";
constexpr std::string_view kInvalidAction = "INVALID_ACTION";

constexpr double kMaxDurationMs = 5000;
constexpr double kMaxScrollPixels = 1200;
constexpr std::size_t kMaxTextUnits = 10000;
constexpr double kMaxIntervalMs = 100;
constexpr double kMaxTypingMs = 24000;
constexpr std::size_t kMaxModifierNames = 4;

// Callers pass the code first, while the exception's constructor takes the message first. Being
// [[noreturn]], it lets readers go on without a return value after a failed check.
[[noreturn]] void refuse(std::string_view code, std::string_view message) {
    throw ComputerControlError(std::string(message), std::string(code));
}

[[noreturn]] void refuseNumber() { refuse(kExecutionFailed, "坐标或数值无效"); }

constexpr std::array<std::pair<std::string_view, ComputerActionType>, 9> kActionTypes{{
    {"click", ComputerActionType::click},
    {"mouse_move", ComputerActionType::mouseMove},
    {"mouse_hold", ComputerActionType::mouseHold},
    {"drag", ComputerActionType::drag},
    {"scroll", ComputerActionType::scroll},
    {"key", ComputerActionType::key},
    {"hold_key", ComputerActionType::holdKey},
    {"wait", ComputerActionType::wait},
    {"type", ComputerActionType::type},
}};

bool inRange(double value, double low, double high) { return value >= low && value <= high; }

// Both coordinates are converted before either is compared with the image, so a non-numeric y is
// reported as a bad number even when x is already outside. The upper bounds are exclusive and
// fractions are kept: with width 800, x = 799.5 passes and 800 is refused. A width or height of 0
// refuses every point.
ComputerImagePoint pointInImage(const Json* x, const Json* y, std::int64_t width, std::int64_t height) {
    ComputerImagePoint point{numberValue(x), 0};
    point.y = numberValue(y);
    if (!(point.x >= 0 && point.x < static_cast<double>(width) && point.y >= 0 &&
          point.y < static_cast<double>(height)))
        refuse(kExecutionFailed, "坐标超出已授权窗口");
    return point;
}

ComputerModifierFlags actionModifiers(const Json& action) {
    return modifierFlags(actionStringList(action, "modifiers"));
}

}  // namespace

// The pointer refers into `action`, so it must not outlive that object or be used after the object
// changes. A key holding JSON null still gives a non-null pointer, which is why numberValue
// refuses null instead of using its fallback.
const Json* actionValue(const Json& action, std::string_view key) {
    if (!action.is_object()) return nullptr;
    auto it = action.find(key);
    return it == action.end() ? nullptr : &*it;
}

std::optional<std::string> actionString(const Json& action, std::string_view key) {
    const Json* value = actionValue(action, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::vector<std::string> actionStringList(const Json& action, std::string_view key) {
    const Json* value = actionValue(action, key);
    if (!value || !value->is_array()) return {};
    std::vector<std::string> list;
    list.reserve(value->size());
    for (const auto& member : *value) {
        // Drops the names already collected too: modifiers ["shift", 1] gives no modifiers and no
        // refusal.
        if (!member.is_string()) return {};
        list.push_back(member.get<std::string>());
    }
    return list;
}

double numberValue(const Json* value) {
    if (!value) refuseNumber();
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    if (!value->is_number()) refuseNumber();
    double d = value->get<double>();
    if (!std::isfinite(d)) refuseNumber();
    return d;
}

double numberValue(const Json& action, std::string_view key, double fallback) {
    const Json* value = actionValue(action, key);
    return value ? numberValue(value) : fallback;
}

// The limit counts names, not distinct keys, so "shift" five times is refused, while "cmd",
// "command", "shift", "alt" passes and sets three flags.
ComputerModifierFlags modifierFlags(const std::vector<std::string>& names) {
    if (names.size() > kMaxModifierNames) refuse(kExecutionFailed, "修饰键无效");
    static constexpr std::array<std::string_view, 7> known{"cmd", "command", "shift", "ctrl", "control", "alt", "option"};
    // This check must stay ahead of the combining loop, whose last branch treats any name left
    // over as alternate.
    for (const auto& name : names)
        if (std::find(known.begin(), known.end(), name) == known.end()) refuse(kExecutionFailed, "修饰键无效");
    ComputerModifierFlags flags;
    for (const auto& name : names) {
        if (name == "cmd" || name == "command") flags.command = true;
        else if (name == "shift") flags.shift = true;
        else if (name == "ctrl" || name == "control") flags.control = true;
        else flags.alternate = true;
    }
    return flags;
}

std::optional<ComputerImagePoint> actionImagePoint(const Json& action, std::int64_t width, std::int64_t height) {
    std::string type = actionString(action, "type").value_or("");
    // Only "x" is tested: a "wait" with just "y" yields no point, while one with just "x" is
    // refused for the missing y. An unknown or absent type also goes on to the coordinate check
    // here, without being refused for its type.
    if ((type == "key" || type == "hold_key" || type == "wait") && !actionValue(action, "x")) return std::nullopt;
    return pointInImage(actionValue(action, "x"), actionValue(action, "y"), width, height);
}

ComputerActionType actionType(const Json& action) {
    if (auto name = actionString(action, "type"))
        for (const auto& [typeName, type] : kActionTypes)
            if (*name == typeName) return type;
    // Reached for an absent or non-string type as well as for an unlisted name.
    refuse(kExecutionFailed, "不支持的电脑操作");
}

std::optional<double> wholeClickCount(const Json& action) {
    // A Boolean is the number 1 or 0, as everywhere in the action.
    const Json* value = actionValue(action, "clickCount");
    if (value && value->is_boolean()) return value->get<bool>() ? 1 : 0;
    if (!value || !value->is_number()) return std::nullopt;
    if (value->is_number_integer()) return value->get<double>();
    double d = value->get<double>();
    // Fractions give nothing instead of being rounded: 2.0 returns 2, but 2.5 returns nothing and
    // clickParameters then falls back to 1.
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    return d;
}

// An empty optional compares unequal to the string, so a missing or non-string mode means false.
bool isUnicodeInput(const Json& action) { return actionString(action, "inputMode") == "unicode"; }

std::string requestedEditMode(const Json& action) {
    if (auto mode = actionString(action, "editMode")) return *mode;
    return isUnicodeInput(action) ? "insert" : "replace";
}

ComputerClickParameters clickParameters(const Json& action) {
    ComputerClickParameters click;
    std::string button = actionString(action, "button").value_or("left");
    // The fallback covers an unusable count, not one out of range: "2" as a string becomes 1,
    // while 0, false or 4 reaches the check below and is refused.
    double count = wholeClickCount(action).value_or(1);
    bool known = true;
    if (button == "left") click.button = ComputerMouseButton::left;
    else if (button == "right") click.button = ComputerMouseButton::right;
    else if (button == "middle") click.button = ComputerMouseButton::middle;
    else known = false;
    if (!known || !inRange(count, 1, 3)) refuse(kExecutionFailed, "鼠标按键或次数无效");
    // The count is whole and between 1 and 3 by now, so the cast loses nothing and can't overflow.
    click.count = static_cast<int>(count);
    click.modifiers = actionModifiers(action);
    return click;
}

ComputerMouseHoldParameters mouseHoldParameters(const Json& action) {
    ComputerMouseHoldParameters hold;
    // There is no default: a missing duration is refused as an invalid number, before the range
    // check.
    hold.durationMs = numberValue(actionValue(action, "durationMs"));
    if (!inRange(hold.durationMs, 1, kMaxDurationMs)) refuse(kExecutionFailed, "按住时长无效");
    hold.modifiers = actionModifiers(action);
    return hold;
}

double waitDurationMs(const Json& action) {
    double duration = numberValue(actionValue(action, "durationMs"));
    if (!inRange(duration, 1, kMaxDurationMs)) refuse(kExecutionFailed, "等待时长无效");
    return duration;
}

ComputerScrollParameters scrollParameters(const Json& action) {
    ComputerScrollParameters scroll;
    scroll.dx = numberValue(action, "dx", 0);
    scroll.dy = numberValue(action, "dy", 0);
    // Each axis is limited separately and its sign is kept, so dx = -1200 with dy = 1200 passes.
    // Two zero distances are accepted too.
    if (std::fabs(scroll.dx) > kMaxScrollPixels || std::fabs(scroll.dy) > kMaxScrollPixels)
        refuse(kExecutionFailed, "滚动范围无效");
    scroll.modifiers = actionModifiers(action);
    return scroll;
}

// The division is truncated and 8 is the floor: 400 ms gives 20 steps of 20 ms, while 100 ms gives
// 5, raised to 8 steps of 12.5 ms. The floor also keeps stepDurationMs from dividing by zero when
// the duration is 0.
int ComputerDragParameters::steps() const { return std::max(8, static_cast<int>(durationMs / 20)); }

ComputerDragParameters dragParameters(const Json& action, std::int64_t width, std::int64_t height) {
    ComputerDragParameters drag;
    // Only the end is read here; the width and height must describe the same image that the start
    // point was measured in.
    drag.end = pointInImage(actionValue(action, "toX"), actionValue(action, "toY"), width, height);
    drag.durationMs = numberValue(action, "durationMs", 400);
    if (!inRange(drag.durationMs, 0, kMaxDurationMs)) refuse(kExecutionFailed, "拖动时长无效");
    drag.modifiers = actionModifiers(action);
    return drag;
}

double keyHoldDurationMs(const Json& action, ComputerActionType type) {
    // Returns before "durationMs" is looked at, so a malformed duration on a plain key press
    // causes no refusal.
    if (type != ComputerActionType::holdKey) return 0;
    double hold = numberValue(actionValue(action, "durationMs"));
    if (!inRange(hold, 0, kMaxDurationMs)) refuse(kExecutionFailed, "持键时长无效");
    return hold;
}

ComputerTextParameters textParameters(const Json& action) {
    ComputerTextParameters text;
    auto value = actionString(action, "text");
    // Length is measured in UTF-16 units, not bytes or visible characters, and an empty string is
    // accepted. The check comes before the move, which leaves `value` unusable.
    if (!value || utf16Length(*value) > kMaxTextUnits) refuse(kExecutionFailed, "请输入有效文字并选择可编辑控件");
    text.text = std::move(*value);

    std::string mode = requestedEditMode(action);
    if (mode == "replace") text.editMode = ComputerEditMode::replace;
    else if (mode == "insert") text.editMode = ComputerEditMode::insert;
    else if (mode == "append") text.editMode = ComputerEditMode::append;
    else refuse(kInvalidAction, "editMode仅允许replace/insert/append");

    text.unicode = isUnicodeInput(action);
    text.intervalMs = numberValue(action, "intervalMs", 12);
    // A non-numeric interval has already been refused by numberValue with the other code. In
    // unicode mode the total is then limited by graphemes: at 12 ms, 2000 of them take exactly
    // 24000 ms and pass, while 2001 take 24012 and are refused.
    if (!inRange(text.intervalMs, 0, kMaxIntervalMs)) refuse(kInvalidAction, "逐字输入超过单步预算");
    // Outside unicode mode the interval is range-checked only: nothing is typed character by character.
    if (text.unicode && static_cast<double>(graphemeCount(text.text)) * text.intervalMs > kMaxTypingMs)
        refuse(kInvalidAction, "逐字输入超过单步预算");
    return text;
}

}  // namespace quillstar
