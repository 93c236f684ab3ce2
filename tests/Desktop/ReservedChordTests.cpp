// The chords X11 keeps for itself: Alt+Tab (the window manager's switcher) and Control+Alt with
// a function key (the server's console switch) would leave the window, so a key action refuses
// them on this desktop; and every key of the chord table can be made on the real keyboard map.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Gtk/X11Input.h"
#include "Quillstar/Execution/ComputerActionExecution.h"

using namespace quillstar;

namespace {

constexpr const char* kLeavesWindow = "不能通过快捷键切换到未绑定应用";
constexpr const char* kNotAllowed = "该快捷键不在允许的应用内操作范围";

// The refusal of the chord, or nothing when it may be pressed.
std::optional<std::string> refusal(const std::vector<std::string>& names, DesktopInput& input) {
    try {
        ComputerActionExecution::keyChord(names, input);
    } catch (const ComputerControlError& e) {
        EXPECT_EQ(e.code(), "EXECUTION_FAILED");
        return e.errorDescription();
    }
    return std::nullopt;
}

}  // namespace

TEST(X11ReservedChords, SwitchersThatLeaveTheWindowAreRefusedAndInWindowShortcutsAreNot) {
    gtk::X11Input input;
    struct Case {
        std::vector<std::string> names;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {{"alt", "tab"}, kLeavesWindow},
        {{"Option", "Tab"}, kLeavesWindow},
        {{"shift", "alt", "tab"}, kLeavesWindow},
        {{"cmd", "tab"}, kLeavesWindow},
        {{"ctrl", "alt", "f1"}, kLeavesWindow},
        {{"control", "option", "f12"}, kLeavesWindow},
        {{"cmd", "alt", "f7"}, kLeavesWindow},  // Command holds Control here
        {{"ctrl", "alt", "shift", "f2"}, kLeavesWindow},
        {{"ctrl", "space"}, kNotAllowed},  // the shared table still comes first
        {{"ctrl", "tab"}, std::nullopt},
        {{"shift", "tab"}, std::nullopt},
        {{"alt", "f4"}, std::nullopt},
        {{"ctrl", "f1"}, std::nullopt},
        {{"ctrl", "alt", "t"}, std::nullopt},
        {{"f5"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.names));
        EXPECT_EQ(refusal(c.names, input), c.expected);
    }
}

TEST(X11ReservedChords, EveryKeyOfTheChordTableCanBeMadeOnTheKeyboard) {
    gtk::X11Input input;
    const std::vector<std::string> names{
        "enter", "return", "tab", "escape", "backspace", "delete", "left", "right", "down", "up", "space",
        "home", "end", "pageup", "pagedown", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10", "f11", "f12",
        "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r", "s", "t", "u",
        "v", "w", "x", "y", "z", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    ASSERT_EQ(names.size(), 63u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::uint16_t code = ComputerActionExecution::keyChord({name}, input).keyCode;
        EXPECT_TRUE(gtk::X11Input::keysymFor(code).has_value());
        EXPECT_TRUE(input.canMakeKey(code));
    }
    // A code the table does not have is no key here.
    EXPECT_FALSE(input.canMakeKey(0x0A));
}
