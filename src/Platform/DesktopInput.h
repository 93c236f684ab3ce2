#pragma once
// Synthetic pointer, keyboard and scroll input for other applications' windows, the way action
// execution delivers an approved action:
//
//   DesktopInput& input = *Platform::current().desktopInput;
//   DesktopInputEvent down = DesktopInputEvent::mouse(DesktopInputEventType::leftMouseDown, point, 1);
//   down.userData = kSyntheticEventTag;
//   if (!input.postToSystem(down)) ...;
//   input.endAction();  // after the action: nothing stays held
//
// The checks that decide whether an event may go (frontmost process, focused window, unmoved
// frame) are the caller's; this interface only posts. Every press it posts through the system
// is noted in the process's own-input ledger first (OwnInputLedger), so the desktop-wide mouse
// monitor can tell it from the user's. Main thread only.

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/DesktopWindows.h"

namespace quillstar {

// The value every synthetic event carries in its user-data field; the takeover monitor ignores
// events that carry it.
inline constexpr std::uint32_t kSyntheticEventTag = 0x5153544bu;  // "QSTK"

// Event types, numbered as the box and the action rules know them.
enum class DesktopInputEventType : int {
    leftMouseDown = 1,
    leftMouseUp = 2,
    rightMouseDown = 3,
    rightMouseUp = 4,
    mouseMoved = 5,
    leftMouseDragged = 6,
    keyDown = 10,
    keyUp = 11,
    flagsChanged = 12,
    scrollWheel = 22,
    otherMouseDown = 25,
    otherMouseUp = 26,
};

// Keyboard events only may go to a process directly.
constexpr bool isKeyboardEvent(DesktopInputEventType type) {
    return type == DesktopInputEventType::keyDown || type == DesktopInputEventType::keyUp ||
           type == DesktopInputEventType::flagsChanged;
}

// Modifier flags as masks.
namespace DesktopInputFlags {
inline constexpr std::uint64_t command = 0x100000;
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t alternate = 0x80000;
}  // namespace DesktopInputFlags

// One event. Fields a type does not use stay at their defaults.
struct DesktopInputEvent {
    DesktopInputEventType type = DesktopInputEventType::mouseMoved;
    DesktopPoint location;          // screen points; mouse and scroll events
    int button = 0;                 // 0 left, 1 right, 2 centre/other
    std::int64_t clickState = 0;    // the click's ordinal within a multiple click; 0: not written
    std::uint64_t flags = 0;        // DesktopInputFlags; the modifiers held for the event
    bool flagsWritten = false;      // false: the event keeps whatever the system gives it
    std::uint16_t keyCode = 0;      // virtual key code of a key event
    std::u16string unicode;         // typed text of a key event (at most 20 UTF-16 units)
    std::int32_t scrollDy = 0;      // pixels, vertical (wheel 1)
    std::int32_t scrollDx = 0;      // pixels, horizontal (wheel 2)
    std::uint32_t userData = 0;     // kSyntheticEventTag once tagged
    std::optional<std::uint32_t> windowUnderPointer;  // the target window, for keys sent to a process

    static DesktopInputEvent mouse(DesktopInputEventType type, DesktopPoint location, int button) {
        DesktopInputEvent event;
        event.type = type;
        event.location = location;
        event.button = button;
        return event;
    }
    bool operator==(const DesktopInputEvent&) const = default;
};

class DesktopInput {
public:
    virtual ~DesktopInput() = default;

    // Whether events can be handed to one process without going through the focus (false on
    // X11: every keyboard event then goes the system way, after the foreground checks).
    virtual bool canPostToProcess() = 0;
    // To the process `pid` only. False when it could not be posted.
    virtual bool postToProcess(std::int32_t pid, const DesktopInputEvent& event) = 0;
    // To whatever window has the pointer or the keyboard focus, as the user's own input would
    // go. False when it could not be posted.
    virtual bool postToSystem(const DesktopInputEvent& event) = 0;
    // Whether a key event of this virtual key code can be made here at all.
    virtual bool canMakeKey(std::uint16_t keyCode) = 0;
    // Whether the desktop itself answers this key with these flags by leaving the window (a
    // window switcher, a console switch), so the keys would reach another window than the one
    // the action was checked against.
    virtual bool isReservedChord(std::uint16_t keyCode, std::uint64_t flags) = 0;
    // Moves the pointer there without a motion event of its own. False on failure.
    virtual bool warp(DesktopPoint point) = 0;
    // The action is over: modifier keys still held are released (those releases carry no flags)
    // and keyboard remappings made for typing are undone. Never fails.
    virtual void endAction() = 0;
};

}  // namespace quillstar
