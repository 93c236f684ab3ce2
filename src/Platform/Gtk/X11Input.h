#pragma once
// Synthetic input on X11 through the XTest extension, on a connection of our own.
//
// Pointer events move the pointer to the point (rounded to the pixel), then press or release
// the button (left 1, middle 2, right 3). X keeps no click state: applications count clicks by
// time and distance, so callers space them as a user would. Every button press is noted in
// OwnInputLedger before it is posted.
//
// Event flags are modifier keys held on the keyboard: Command and Control hold Control_L,
// Shift Shift_L, Alternate Alt_L, pressed and released as the flags of written events change.
// Key codes are the virtual key codes of the box's key table (keysymFor). Typed text goes whole
// at the key-down, one press and release per character; characters the keymap lacks are put on
// spare keycodes for the rest of the action. Wheel events are steps of buttons 4 to 7, one per
// 50 pixels. Nothing can go to one process only.
//
// Reserved chords: Alt with Tab is the window manager's window switcher, Control and Alt with
// F1 to F12 the server's console switch; both leave the window (Command counts as Control here).
//
// endAction releases what is still held and gives the spare keycodes back. Main thread only.

#include <cstdint>
#include <memory>
#include <optional>

#include "Platform/DesktopInput.h"

namespace quillstar::gtk {

class X11Input final : public DesktopInput {
public:
    // Pixels of scrolling per wheel step.
    static constexpr int kPixelsPerStep = 50;

    // Connects to $DISPLAY on first use; without a display (or XTest) nothing is posted.
    X11Input();
    ~X11Input() override;
    X11Input(const X11Input&) = delete;
    X11Input& operator=(const X11Input&) = delete;

    bool canPostToProcess() override { return false; }
    bool postToProcess(std::int32_t, const DesktopInputEvent&) override { return false; }
    bool postToSystem(const DesktopInputEvent& event) override;
    bool warp(DesktopPoint point) override;
    // A key of the table whose keysym the keyboard has; false without a display.
    bool canMakeKey(std::uint16_t keyCode) override;
    bool isReservedChord(std::uint16_t keyCode, std::uint64_t flags) override;
    void endAction() override;

    // The X keysym of a virtual key code; nothing for a code outside the table.
    static std::optional<unsigned long> keysymFor(std::uint16_t keyCode);
    // Wheel steps for a scroll of `pixels` (either sign): none for 0, else at least one.
    static int wheelSteps(std::int32_t pixels);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace quillstar::gtk
