// How execution reads the box's action object: the lenient strings and lists, the strict
// numbers, the action's point in the image, the type name, and each type's parameters with the
// refusal (code and message, nothing else) that a bad one gets, first fault first.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "Quillstar/Computer/ComputerControlError.h"
#include "Quillstar/Execution/ComputerActionRequest.h"

using namespace quillstar;

namespace {

// A caught error reduced to two plain strings, so that a test can compare a whole refusal in one
// EXPECT_EQ. The message counts as much as the code: most of the constants below share
// EXECUTION_FAILED, and only their wording tells one fault from another.
struct Refusal {
    std::string code;
    std::string message;
    bool operator==(const Refusal&) const = default;
};

// googletest finds this overload through the argument's namespace and uses it when a comparison
// fails, also for the value inside a std::optional<Refusal>. It has to stay in the same namespace
// as Refusal to be found.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.code << " " << r.message; }

// The wording is compared byte for byte, so a changed message in the readers needs the same change
// here. Only kBadEditMode and kOverBudget carry INVALID_ACTION; the others use EXECUTION_FAILED.
const Refusal kBadNumber{"EXECUTION_FAILED", "坐标或数值无效"};
const Refusal kOutsideWindow{"EXECUTION_FAILED", "坐标超出已授权窗口"};
const Refusal kBadModifiers{"EXECUTION_FAILED", "修饰键无效"};
const Refusal kBadClick{"EXECUTION_FAILED", "鼠标按键或次数无效"};
const Refusal kBadHold{"EXECUTION_FAILED", "按住时长无效"};
const Refusal kBadWait{"EXECUTION_FAILED", "等待时长无效"};
const Refusal kBadScroll{"EXECUTION_FAILED", "滚动范围无效"};
const Refusal kBadDrag{"EXECUTION_FAILED", "拖动时长无效"};
const Refusal kBadKeyHold{"EXECUTION_FAILED", "持键时长无效"};
const Refusal kBadText{"EXECUTION_FAILED", "请输入有效文字并选择可编辑控件"};
const Refusal kBadEditMode{"INVALID_ACTION", "editMode仅允许replace/insert/append"};
const Refusal kOverBudget{"INVALID_ACTION", "逐字输入超过单步预算"};
const Refusal kUnsupported{"EXECUTION_FAILED", "不支持的电脑操作"};

// The refusal `body` raised, or nothing when it returned. A refusal carries code and message
// only.
std::optional<Refusal> refusalOf(const std::function<void()>& body) {
    // Only ComputerControlError counts as a refusal. Any other exception passes through to
    // googletest and fails the test, so a crash in a reader can't be mistaken for an expected
    // refusal.
    try {
        body();
    } catch (const ComputerControlError& e) {
        // These two checks don't end the function, so a stray diagnostic or role is reported and
        // the refusal is still returned for the caller's own comparison.
        EXPECT_FALSE(e.diagnostic().has_value()) << e.code();
        EXPECT_FALSE(e.role().has_value()) << e.code();
        // An error without a description gets an empty message, which equals none of the
        // constants, so it still shows up as a mismatch.
        return Refusal{e.code(), e.errorDescription().value_or("")};
    }
    return std::nullopt;
}

// What `read` answered, once it refused exactly as `refusal` says (nothing: not at all); nothing
// when it refused.
template <typename Read>
auto readUnlessRefused(Read read, const std::optional<Refusal>& refusal) -> std::optional<decltype(read())> {
    // Starts empty and is filled only if `read` returns; when it throws, the assignment inside the
    // lambda never happens. If `read` itself returns an optional, the result has two layers: the
    // outer one says whether it returned, the inner one what it answered.
    std::optional<decltype(read())> value;
    // A mismatch is recorded without stopping, so a table loop goes on to its next row. If a row
    // should refuse but `read` returns, the failure is noted here and the caller still gets the
    // value.
    EXPECT_EQ(refusalOf([&] { value = read(); }), refusal);
    return value;
}

// Either `read` answers `expected`, or, when nothing is expected, it refuses with `refusal`.
template <typename T, typename Read>
void expectReadOrRefused(Read read, const std::optional<T>& expected, const Refusal& refusal) {
    // `expected` decides the demand: with a value, any refusal is a failure; without one, exactly
    // `refusal` has to be raised. A row in a table therefore needs just one optional to describe
    // both outcomes.
    auto value = readUnlessRefused(read, expected ? std::nullopt : std::optional<Refusal>(refusal));
    if (expected) {
        EXPECT_EQ(value, expected);
    }
}

Json action(const char* text) { return Json::parse(text); }

// `times` counts pieces, not bytes: a four-byte emoji repeated 5,000 times gives a string of
// 20,000 bytes. Zero times gives an empty string.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string s;
    for (std::size_t i = 0; i < times; ++i) s += piece;
    return s;
}

// Size of the image used in the point and drag tests. Zero is inside and the size itself is
// outside: x may be 1279.5 but not 1280, and y may be 799.5 but not 800.
constexpr std::int64_t kWidth = 1280;
constexpr std::int64_t kHeight = 800;

}  // namespace

TEST(ActionRequestNumbers, StrictWithBooleansAsOneAndZero) {
    // An empty `read` means the value has to be refused with kBadNumber. The unsigned row holds
    // the largest 64-bit integer, which a double can't represent exactly; the literal rounds to
    // 2^64 as well, so the row asks for the nearest double and not for every digit.
    struct Case {
        const char* name;
        std::optional<Json> value;  // nothing: the key is missing
        std::optional<double> read;
    } cases[] = {
        {"missing", std::nullopt, std::nullopt},
        {"null", Json(nullptr), std::nullopt},
        {"numeric string", Json("100"), std::nullopt},
        {"array", Json::array({1}), std::nullopt},
        {"object", Json::object({{"v", 1}}), std::nullopt},
        {"infinity", Json(std::numeric_limits<double>::infinity()), std::nullopt},
        {"not a number", Json(std::nan("")), std::nullopt},
        {"true", Json(true), 1},
        {"false", Json(false), 0},
        {"fraction", Json(2.5), 2.5},
        {"negative integer", Json(-3), -3},
        {"unsigned", Json(std::uint64_t{18446744073709551615u}), 18446744073709551615.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null pointer stands for a key that isn't there, which differs from a pointer to a JSON
        // null. Both are refused by this overload, since it has no default to fall back on.
        const Json* value = c.value ? &*c.value : nullptr;
        expectReadOrRefused<double>([&] { return numberValue(value); }, c.read, kBadNumber);
    }
}

TEST(ActionRequestNumbers, DefaultOnlyForAMissingKey) {
    // The object has a "dx" but no "dy", so the default 7 is returned. In the next check "dy" is
    // present with 0, and that 0 has to win over the default.
    EXPECT_EQ(numberValue(action(R"({"dx": 4})"), "dy", 7), 7);
    EXPECT_EQ(numberValue(action(R"({"dy": 0})"), "dy", 7), 0);
    // A null counts as present, so the default doesn't cover it and the strict reading refuses it,
    // just as it refuses the numeric string below.
    EXPECT_EQ(refusalOf([] { numberValue(action(R"({"dy": null})"), "dy", 7); }), kBadNumber);
    EXPECT_EQ(refusalOf([] { numberValue(action(R"({"dy": "3"})"), "dy", 7); }), kBadNumber);
}

TEST(ActionRequestStrings, WrongTypesCountAsAbsent) {
    Json a = action(R"({"s": "x", "n": 5, "list": ["a", "b"], "mixed": ["a", 1], "text": "a", "empty": []})");
    EXPECT_EQ(actionString(a, "s"), "x");
    EXPECT_EQ(actionString(a, "n"), std::nullopt);
    EXPECT_EQ(actionString(a, "missing"), std::nullopt);
    EXPECT_EQ(actionStringList(a, "list"), (std::vector<std::string>{"a", "b"}));
    // One element that isn't a string empties the whole list; the "a" before it isn't kept.
    // Callers can't tell such a list from an empty one or from a missing key, which is why a
    // malformed modifier list in a click means no modifiers.
    EXPECT_TRUE(actionStringList(a, "mixed").empty());
    EXPECT_TRUE(actionStringList(a, "text").empty());
    EXPECT_TRUE(actionStringList(a, "empty").empty());
    // The session hands over an object; anything else has no keys at all.
    EXPECT_EQ(actionValue(Json::array({"s"}), "s"), nullptr);
    EXPECT_EQ(actionString(Json("s"), "s"), std::nullopt);
}

TEST(ActionRequestPoint, ImagePixelsWithinTheSnapshotImage) {
    // A row has one of three outcomes: a point, a refusal, or neither. Neither means that the call
    // returns normally but answers that the action names no point, as for a key or wait without
    // "x".
    struct Case {
        const char* json;
        std::optional<ComputerImagePoint> point;
        std::optional<Refusal> refusal;
    } cases[] = {
        {R"({"type": "click", "x": 0, "y": 0})", ComputerImagePoint{0, 0}, std::nullopt},
        {R"({"type": "click", "x": 1279.5, "y": 799.5})", ComputerImagePoint{1279.5, 799.5}, std::nullopt},
        {R"({"type": "click", "x": 1280, "y": 0})", std::nullopt, kOutsideWindow},
        {R"({"type": "click", "x": 0, "y": 800})", std::nullopt, kOutsideWindow},
        {R"({"type": "click", "x": -0.5, "y": 10})", std::nullopt, kOutsideWindow},
        {R"({"type": "click", "x": "100", "y": 10})", std::nullopt, kBadNumber},
        {R"({"type": "click", "x": true, "y": false})", ComputerImagePoint{1, 0}, std::nullopt},
        // Both numbers are read before the bounds are looked at.
        {R"({"type": "click", "x": 5000, "y": "1"})", std::nullopt, kBadNumber},
        {R"({"type": "click"})", std::nullopt, kBadNumber},
        {R"({"type": "mouse_move", "y": 10})", std::nullopt, kBadNumber},
        // Keys and waits without "x" aim at the window's centre, whatever "y" holds.
        {R"({"type": "key"})", std::nullopt, std::nullopt},
        {R"({"type": "hold_key", "y": "bad"})", std::nullopt, std::nullopt},
        {R"({"type": "wait", "y": 5000})", std::nullopt, std::nullopt},
        {R"({"type": "key", "x": 10})", std::nullopt, kBadNumber},
        {R"({"type": "wait", "x": null, "y": 10})", std::nullopt, kBadNumber},
        {R"({"type": "key", "x": 10, "y": 20})", ComputerImagePoint{10, 20}, std::nullopt},
        // Only the exact names skip the point; an unknown type still needs one.
        {R"({"type": "Key"})", std::nullopt, kBadNumber},
        {R"({"type": 5})", std::nullopt, kBadNumber},
        {R"({"type": "Click", "x": 3, "y": 4})", ComputerImagePoint{3, 4}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // The result is an optional inside an optional. The outer one is empty after a refusal;
        // the inner one is empty when the action needs no point.
        auto point = readUnlessRefused([&] { return actionImagePoint(action(c.json), kWidth, kHeight); }, c.refusal);
        if (point) {
            // Compares the inner optional with the row's, so a key without "x" passes only if the
            // answer is empty, and a made-up point such as 0, 0 would fail.
            EXPECT_EQ(*point, c.point);
        }
    }
}

TEST(ActionRequestType, NineExactNames) {
    struct Case {
        const char* json;
        std::optional<ComputerActionType> type;
    } cases[] = {
        {R"({"type": "click"})", ComputerActionType::click},
        {R"({"type": "mouse_move"})", ComputerActionType::mouseMove},
        {R"({"type": "mouse_hold"})", ComputerActionType::mouseHold},
        {R"({"type": "drag"})", ComputerActionType::drag},
        {R"({"type": "scroll"})", ComputerActionType::scroll},
        {R"({"type": "key"})", ComputerActionType::key},
        {R"({"type": "hold_key"})", ComputerActionType::holdKey},
        {R"({"type": "wait"})", ComputerActionType::wait},
        {R"({"type": "type"})", ComputerActionType::type},
        {R"({"type": "Click"})", std::nullopt},
        {R"({"type": "mouse-move"})", std::nullopt},
        {R"({"type": ""})", std::nullopt},
        {R"({"type": ["click"]})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // A missing type, a type that isn't a string and an unknown name all end in the same
        // kUnsupported refusal. Names are matched exactly, so "Click" and "mouse-move" are refused
        // and not corrected.
        expectReadOrRefused<ComputerActionType>([&] { return actionType(action(c.json)); }, c.type, kUnsupported);
    }
}

TEST(ActionRequestModifiers, ExactNamesAtMostFour) {
    using F = ComputerModifierFlags;
    // The flags are in the order command, shift, control, option. Two names can set the same flag,
    // as "cmd" and "command" do. The limit of four applies to the names given, not to the distinct
    // flags: "shift" twice is accepted, but five times is refused although it would set one flag.
    struct Case {
        std::vector<std::string> names;
        std::optional<F> flags;
    } cases[] = {
        {{}, F{}},
        {{"shift"}, F{false, true, false, false}},
        {{"cmd", "command"}, F{true, false, false, false}},
        {{"ctrl", "control", "alt", "option"}, F{false, false, true, true}},
        {{"command", "shift", "control", "option"}, F{true, true, true, true}},
        {{"shift", "shift"}, F{false, true, false, false}},
        {{"Shift"}, std::nullopt},
        {{"Cmd"}, std::nullopt},
        {{"meta"}, std::nullopt},
        {{"shift", "ctrl+alt"}, std::nullopt},
        {{"cmd", "shift", "ctrl", "alt", "option"}, std::nullopt},
        {{"shift", "shift", "shift", "shift", "shift"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The rows hold name lists and no JSON text, so the list itself is printed to identify the
        // failing row.
        SCOPED_TRACE(testing::PrintToString(c.names));
        expectReadOrRefused<F>([&] { return modifierFlags(c.names); }, c.flags, kBadModifiers);
    }
}

TEST(ActionRequestClick, ButtonCountAndModifiers) {
    // In rows that expect a refusal, button, count and shift are mere fillers that the loop never
    // compares. For the count, 2.5 isn't whole and falls back to one click, while 1e300 is whole,
    // so it reaches the range check of 1 to 3 and is refused.
    struct Case {
        const char* json;
        ComputerMouseButton button;
        int count;
        bool shift;
        std::optional<Refusal> refusal;
    } cases[] = {
        {R"({})", ComputerMouseButton::left, 1, false, std::nullopt},
        {R"({"button": "right", "clickCount": 2})", ComputerMouseButton::right, 2, false, std::nullopt},
        {R"({"button": "middle", "clickCount": 3.0})", ComputerMouseButton::middle, 3, false, std::nullopt},
        // Not whole, or not a number at all: one click.
        {R"({"clickCount": 2.5})", ComputerMouseButton::left, 1, false, std::nullopt},
        {R"({"clickCount": "2"})", ComputerMouseButton::left, 1, false, std::nullopt},
        {R"({"button": 2})", ComputerMouseButton::left, 1, false, std::nullopt},
        // A Boolean is the number 1 or 0.
        {R"({"clickCount": true})", ComputerMouseButton::left, 1, false, std::nullopt},
        {R"({"clickCount": false})", {}, 0, false, kBadClick},
        {R"({"modifiers": ["shift"]})", ComputerMouseButton::left, 1, true, std::nullopt},
        // Not a list of strings: no modifiers, not a refusal.
        {R"({"modifiers": ["Shift", 1]})", ComputerMouseButton::left, 1, false, std::nullopt},
        {R"({"modifiers": "Shift"})", ComputerMouseButton::left, 1, false, std::nullopt},
        {R"({"clickCount": 0})", {}, 0, false, kBadClick},
        {R"({"clickCount": 4})", {}, 0, false, kBadClick},
        {R"({"clickCount": -1})", {}, 0, false, kBadClick},
        {R"({"clickCount": 1e300})", {}, 0, false, kBadClick},
        {R"({"button": "Left"})", {}, 0, false, kBadClick},
        {R"({"button": ""})", {}, 0, false, kBadClick},
        {R"({"modifiers": ["Shift"]})", {}, 0, false, kBadModifiers},
        {R"({"modifiers": ["cmd", "shift", "ctrl", "alt", "option"]})", {}, 0, false, kBadModifiers},
        // The button and count come before the modifiers.
        {R"({"button": "Left", "modifiers": ["Shift"]})", {}, 0, false, kBadClick},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto click = readUnlessRefused([&] { return clickParameters(action(c.json)); }, c.refusal);
        // After a refusal there is nothing to compare; readUnlessRefused has already checked
        // whether it was the right one.
        if (!click) continue;
        EXPECT_EQ(click->button, c.button);
        EXPECT_EQ(click->count, c.count);
        // The whole flag set is compared, so a modifier that the row didn't ask for fails as well.
        // Shift is the only one that an accepted row here sets.
        EXPECT_EQ(click->modifiers, (ComputerModifierFlags{false, c.shift, false, false}));
    }
}

// The four durations: each its own range and message; only a drag has a default.
TEST(ActionRequestDurations, RangesPerType) {
    using T = ComputerActionType;
    // Waits and mouse holds accept 1 to 5000, held keys 0 to 5000, ends included. `duration` is
    // filled exactly when `refusal` is empty. A missing durationMs is refused as a bad number and
    // not as a bad duration, because the number is read before its range is checked.
    struct Case {
        T type;
        const char* json;
        std::optional<double> duration;
        std::optional<Refusal> refusal;
    } cases[] = {
        {T::wait, R"({"durationMs": 1})", 1, std::nullopt},
        {T::wait, R"({"durationMs": 5000})", 5000, std::nullopt},
        {T::wait, R"({"durationMs": 0})", std::nullopt, kBadWait},
        {T::wait, R"({"durationMs": 5000.5})", std::nullopt, kBadWait},
        {T::wait, R"({})", std::nullopt, kBadNumber},
        {T::wait, R"({"durationMs": "100"})", std::nullopt, kBadNumber},
        {T::wait, R"({"durationMs": true})", 1, std::nullopt},
        {T::mouseHold, R"({"durationMs": 0.5})", std::nullopt, kBadHold},
        {T::mouseHold, R"({"durationMs": 0})", std::nullopt, kBadHold},
        {T::mouseHold, R"({"durationMs": 1})", 1, std::nullopt},
        {T::mouseHold, R"({"durationMs": 5000.5})", std::nullopt, kBadHold},
        {T::mouseHold, R"({})", std::nullopt, kBadNumber},
        {T::holdKey, R"({"durationMs": 0})", 0, std::nullopt},
        {T::holdKey, R"({"durationMs": 5000})", 5000, std::nullopt},
        {T::holdKey, R"({"durationMs": 5000.5})", std::nullopt, kBadKeyHold},
        {T::holdKey, R"({"durationMs": -1})", std::nullopt, kBadKeyHold},
        {T::holdKey, R"({})", std::nullopt, kBadNumber},
        {T::key, R"({"durationMs": 9999})", 0, std::nullopt},
        {T::key, R"({"durationMs": "bad"})", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        Json a = action(c.json);
        // No accepted row expects -1, so if a reader throws where it should answer, the comparison
        // below fails too instead of matching a leftover value.
        double duration = -1;
        auto refused = refusalOf([&] {
            switch (c.type) {
            case T::wait: duration = waitDurationMs(a); break;
            case T::mouseHold: duration = mouseHoldParameters(a).durationMs; break;
            // Takes both holdKey and key. The type is passed on because a plain key press ignores
            // durationMs: 9999 gives 0, and even "bad" gives 0 without being read as a number.
            default: duration = keyHoldDurationMs(a, c.type); break;
            }
        });
        EXPECT_EQ(refused, c.refusal);
        if (c.duration) {
            EXPECT_EQ(duration, *c.duration);
        }
    }
}

TEST(ActionRequestDurations, MouseHoldModifiersAfterTheDuration) {
    // Both fields are bad here, so the refusal shows which is read first. With the duration mended
    // to 10 in the next check, the same modifier list is the one refused.
    EXPECT_EQ(refusalOf([] { mouseHoldParameters(action(R"({"durationMs": 0, "modifiers": ["x"]})")); }), kBadHold);
    EXPECT_EQ(refusalOf([] { mouseHoldParameters(action(R"({"durationMs": 10, "modifiers": ["x"]})")); }),
              kBadModifiers);
    EXPECT_EQ(mouseHoldParameters(action(R"({"durationMs": 10, "modifiers": ["alt"]})")).modifiers,
              (ComputerModifierFlags{false, false, false, true}));
}

TEST(ActionRequestScroll, AmountsUpTo1200EitherWay) {
    // A missing amount counts as 0, but a null is present and is refused. The limits themselves
    // are allowed, so 1200 passes and 1200.5 doesn't. Amounts are checked before modifiers: dy
    // 1201 with "Cmd" is a bad scroll, dy 10 with "Cmd" a bad modifier.
    struct Case {
        const char* json;
        double dx, dy;
        std::optional<Refusal> refusal;
    } cases[] = {
        {R"({})", 0, 0, std::nullopt},
        {R"({"dy": -1200, "dx": 1200})", 1200, -1200, std::nullopt},
        {R"({"dx": 3.7})", 3.7, 0, std::nullopt},
        {R"({"dy": 1200.5})", 0, 0, kBadScroll},
        {R"({"dx": -1200.5})", 0, 0, kBadScroll},
        {R"({"dx": "1"})", 0, 0, kBadNumber},
        {R"({"dy": null})", 0, 0, kBadNumber},
        {R"({"dy": 1201, "modifiers": ["Cmd"]})", 0, 0, kBadScroll},
        {R"({"dy": 10, "modifiers": ["Cmd"]})", 0, 0, kBadModifiers},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto scroll = readUnlessRefused([&] { return scrollParameters(action(c.json)); }, c.refusal);
        if (!scroll) continue;
        // Exact comparison is meant: the fraction in 3.7 has to arrive unrounded, and the JSON
        // text and the C++ literal give the same double.
        EXPECT_EQ(scroll->dx, c.dx);
        EXPECT_EQ(scroll->dy, c.dy);
    }
}

TEST(ActionRequestDrag, EndPointDurationAndSteps) {
    // The step counts fit one step per 20 ms, rounded down, with at least 8. So the default of 400
    // ms gives 20 steps, 5000 gives 250, 179 gives 8 from 8.95, and 0 still gives 8. The end point
    // needs both toX and toY and has the same bounds as a start point.
    struct Case {
        const char* json;
        ComputerImagePoint end;
        double duration;
        int steps;
        std::optional<Refusal> refusal;
    } cases[] = {
        {R"({"toX": 100, "toY": 200})", {100, 200}, 400, 20, std::nullopt},
        {R"({"toX": 0, "toY": 799.5, "durationMs": 0})", {0, 799.5}, 0, 8, std::nullopt},
        {R"({"toX": 1, "toY": 1, "durationMs": 179})", {1, 1}, 179, 8, std::nullopt},
        {R"({"toX": 1, "toY": 1, "durationMs": 5000})", {1, 1}, 5000, 250, std::nullopt},
        // The start point's keys play no part in the end point.
        {R"({"x": 5000, "toX": 1, "toY": 1})", {1, 1}, 400, 20, std::nullopt},
        {R"({"toX": 1, "toY": 1, "durationMs": -1})", {}, 0, 0, kBadDrag},
        {R"({"toX": 1, "toY": 1, "durationMs": 5000.5})", {}, 0, 0, kBadDrag},
        {R"({"toX": 1, "toY": 1, "durationMs": "400"})", {}, 0, 0, kBadNumber},
        {R"({"x": 1, "y": 1})", {}, 0, 0, kBadNumber},
        {R"({"toX": 1})", {}, 0, 0, kBadNumber},
        {R"({"toX": 1280, "toY": 1})", {}, 0, 0, kOutsideWindow},
        // The end point comes first, then the duration, then the modifiers.
        {R"({"toX": 1280, "toY": 1, "durationMs": -1})", {}, 0, 0, kOutsideWindow},
        {R"({"toX": 1, "toY": 1, "durationMs": -1, "modifiers": ["x"]})", {}, 0, 0, kBadDrag},
        {R"({"toX": 1, "toY": 1, "modifiers": ["x"]})", {}, 0, 0, kBadModifiers},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto drag = readUnlessRefused([&] { return dragParameters(action(c.json), kWidth, kHeight); }, c.refusal);
        if (!drag) continue;
        EXPECT_EQ(drag->end, c.end);
        EXPECT_EQ(drag->durationMs, c.duration);
        EXPECT_EQ(drag->steps(), c.steps);
        // The steps share the duration evenly: 400 ms over 20 steps is 20 ms each, 179 over 8 is
        // 22.375, and a duration of 0 gives steps of 0 ms. The minimum of 8 steps keeps the
        // divisor above zero.
        EXPECT_DOUBLE_EQ(drag->stepDurationMs(), c.duration / c.steps);
    }
}

TEST(ActionRequestText, EditModeDefaultsAndTheEntrysView) {
    // Without a usable editMode the default depends on the input mode: "insert" for unicode,
    // otherwise "replace". A value that isn't a string counts as absent, so editMode 3 with
    // unicode input gives "insert".
    struct Case {
        const char* json;
        std::string requested;
        bool unicode;
    } cases[] = {
        {R"({})", "replace", false},
        {R"({"inputMode": "unicode"})", "insert", true},
        {R"({"inputMode": "Unicode"})", "replace", false},
        {R"({"inputMode": 1})", "replace", false},
        {R"({"editMode": "append", "inputMode": "unicode"})", "append", true},
        {R"({"editMode": 3, "inputMode": "unicode"})", "insert", true},
        {R"({"editMode": "Replace"})", "Replace", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        Json a = action(c.json);
        // The requested mode is returned as written, without a check against the allowed names.
        // "Replace" passes here, while textParameters refuses the same value with kBadEditMode.
        EXPECT_EQ(requestedEditMode(a), c.requested);
        EXPECT_EQ(isUnicodeInput(a), c.unicode);
    }
}

TEST(ActionRequestText, TextEditModeAndTypingBudget) {
    const std::string emoji = "\xF0\x9F\x98\x80";                                    // two UTF-16 units
    // Three emoji of two units each and two joiners of one unit each make the 8 units. Repeated
    // 241 times that is 1,928 units, far below the limit of 10,000, so the family rows test the
    // typing budget alone.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // one character, 8 units
    // The text may have up to 10,000 UTF-16 units, and the interval has to lie from 0 to 100 in
    // either input mode. Unicode input also has a budget of 24,000 ms, characters times interval:
    // 240 × 100 and 2,000 × 12 just fit, while 241 × 100 = 24,100 and 2,001 × 12 = 24,012 don't.
    // The accented letters are two code points each but count once; counted twice, 240 of them
    // would need 48,000 ms.
    struct Case {
        const char* name;
        Json action;
        std::optional<Refusal> refusal;
        // Rows that leave this out expect replace, the mode for normal input without an editMode.
        // Rows with unicode input that are accepted have to name insert.
        ComputerEditMode mode = ComputerEditMode::replace;
    } cases[] = {
        {"empty text", {{"text", ""}}, std::nullopt},
        {"10,000 units", {{"text", repeated("a", 10000)}}, std::nullopt},
        {"10,001 units", {{"text", repeated("a", 10001)}}, kBadText},
        {"5,000 emoji are 10,000 units", {{"text", repeated(emoji, 5000)}}, std::nullopt},
        {"5,001 emoji", {{"text", repeated(emoji, 5001)}}, kBadText},
        {"no text", Json::object(), kBadText},
        {"text not a string", {{"text", 5}}, kBadText},
        {"unicode inserts", {{"text", "a"}, {"inputMode", "unicode"}}, std::nullopt, ComputerEditMode::insert},
        {"append passes here", {{"text", "a"}, {"editMode", "append"}}, std::nullopt, ComputerEditMode::append},
        {"insert", {{"text", "a"}, {"editMode", "insert"}}, std::nullopt, ComputerEditMode::insert},
        {"edit mode in other case", {{"text", "a"}, {"editMode", "Replace"}}, kBadEditMode},
        {"edit mode empty", {{"text", "a"}, {"editMode", ""}}, kBadEditMode},
        {"edit mode not a string", {{"text", "a"}, {"editMode", false}}, std::nullopt},
        {"interval a string", {{"text", "a"}, {"intervalMs", "12"}}, kBadNumber},
        {"interval null", {{"text", "a"}, {"intervalMs", nullptr}}, kBadNumber},
        {"interval 0", {{"text", "a"}, {"intervalMs", 0}}, std::nullopt},
        {"interval negative", {{"text", "a"}, {"intervalMs", -0.5}}, kOverBudget},
        {"interval 101", {{"text", "a"}, {"intervalMs", 101}}, kOverBudget},
        {"240 × 100 ms", {{"text", repeated("a", 240)}, {"inputMode", "unicode"}, {"intervalMs", 100}}, std::nullopt,
         ComputerEditMode::insert},
        {"241 × 100 ms", {{"text", repeated("a", 241)}, {"inputMode", "unicode"}, {"intervalMs", 100}}, kOverBudget},
        {"241 × 100 ms, normal mode", {{"text", repeated("a", 241)}, {"intervalMs", 100}}, std::nullopt},
        {"2,001 × default 12 ms", {{"text", repeated("a", 2001)}, {"inputMode", "unicode"}}, kOverBudget},
        {"2,000 × default 12 ms", {{"text", repeated("a", 2000)}, {"inputMode", "unicode"}}, std::nullopt,
         ComputerEditMode::insert},
        // Characters, not UTF-16 units, count against the budget.
        {"240 families", {{"text", repeated(family, 240)}, {"inputMode", "unicode"}, {"intervalMs", 100}},
         std::nullopt, ComputerEditMode::insert},
        {"241 families", {{"text", repeated(family, 241)}, {"inputMode", "unicode"}, {"intervalMs", 100}}, kOverBudget},
        {"240 accented letters", {{"text", repeated("e\xCC\x81", 240)}, {"inputMode", "unicode"}, {"intervalMs", 100}},
         std::nullopt, ComputerEditMode::insert},
        // First fault first: text, then edit mode, then the interval.
        {"bad text and edit mode", {{"text", 1}, {"editMode", "x"}}, kBadText},
        {"bad edit mode and interval", {{"text", "a"}, {"editMode", "x"}, {"intervalMs", "x"}}, kBadEditMode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = readUnlessRefused([&] { return textParameters(c.action); }, c.refusal);
        if (!text) continue;
        // The text has to come back unchanged, neither trimmed nor cut to a limit. This lookup on
        // a const object needs the key to exist; the row without a text expects a refusal, which
        // skips this check.
        EXPECT_EQ(text->text, c.action["text"].get<std::string>());
        EXPECT_EQ(text->editMode, c.mode);
    }
}

TEST(ActionRequestText, IntervalAndModeAsRead) {
    // The interval is kept as a fraction and not rounded to whole milliseconds. Two characters at
    // 40.5 ms take 81 ms, well within the budget.
    auto text = textParameters(action(R"({"text": "hi", "inputMode": "unicode", "intervalMs": 40.5})"));
    EXPECT_TRUE(text.unicode);
    EXPECT_EQ(text.intervalMs, 40.5);
    text = textParameters(action(R"({"text": "hi"})"));
    EXPECT_FALSE(text.unicode);
    // The default interval of 12 ms is filled in for normal input too, although the typing budget
    // isn't applied there.
    EXPECT_EQ(text.intervalMs, 12);
}
