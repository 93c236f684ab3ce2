// The pointer paths (click, move, hold), the scroll and the wait.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "Quillstar/Execution/ComputerActionExecution.h"
#include "Support/MainLoop.h"

namespace quillstar {

namespace {

constexpr double kClickGap = 0.06;   // seconds between the clicks of a multiple click
constexpr double kWaitSlice = 0.05;  // longest sleep of a wait between two step checks

struct ButtonEvents {
    int button = 0;
    DesktopInputEventType down = DesktopInputEventType::leftMouseDown;
    DesktopInputEventType up = DesktopInputEventType::leftMouseUp;
};

ButtonEvents buttonEvents(ComputerMouseButton button) {
    switch (button) {
    case ComputerMouseButton::right:
        return {1, DesktopInputEventType::rightMouseDown, DesktopInputEventType::rightMouseUp};
    case ComputerMouseButton::middle:
        return {2, DesktopInputEventType::otherMouseDown, DesktopInputEventType::otherMouseUp};
    case ComputerMouseButton::left:
        break;
    }
    return {};
}

}  // namespace

void ComputerActionExecution::emergencyRelease(DesktopInputEventType upType, int button, DesktopPoint at) {
    postEvent(DesktopInputEvent::mouse(upType, at, button));
}

Task<void> ComputerActionExecution::clickThroughWindowServer(const ComputerClickParameters& click) {
    const ButtonEvents events = buttonEvents(click.button);
    const std::uint64_t flags = eventFlags(click.modifiers);
    const DesktopPoint at = point;

    std::optional<DesktopRect> bounds;
    if (targetElement) bounds = engine.elementFrame(targetElement);
    showActionMarker("mouse", bounds, at);

    for (int index = 1; index <= click.count; ++index) {
        postMouseEvent(events.down, at, events.button, index, flags);
        try {
            postMouseEvent(events.up, at, events.button, index, flags);
        } catch (...) {
            emergencyRelease(events.up, events.button, at);
            throw;
        }
        // Checked, so a takeover between two clicks ends the click with nothing more posted.
        if (index < click.count) co_await sleepChecked(kClickGap);
    }
    recordExecution("windowserver_mouse", "dispatched");
}

Task<void> ComputerActionExecution::moveMouse() {
    const DesktopPoint at = point;
    postMouseEvent(DesktopInputEventType::mouseMoved, at, 0, 1, 0);
    check();
    // The moved event is out already; a failed warp is not retried.
    if (!input().warp(at)) throw ComputerControlError("鼠标移动结果尚未确认", "OUTCOME_UNKNOWN");
    co_return;
}

Task<void> ComputerActionExecution::holdMouse() {
    const ComputerMouseHoldParameters hold = mouseHoldParameters(action);
    const std::uint64_t flags = eventFlags(hold.modifiers);
    const DesktopPoint at = point;

    postMouseEvent(DesktopInputEventType::leftMouseDown, at, 0, 1, flags);
    try {
        co_await watchWindowDuringHold(hold.durationMs);
    } catch (...) {
        emergencyRelease(DesktopInputEventType::leftMouseUp, 0, at);
        throw;
    }
    try {
        postMouseEvent(DesktopInputEventType::leftMouseUp, at, 0, 1, flags);
    } catch (...) {
        emergencyRelease(DesktopInputEventType::leftMouseUp, 0, at);
        throw;
    }
}

void ComputerActionExecution::scroll() {
    const ComputerScrollParameters deltas = scrollParameters(action);
    DesktopInputEvent event;
    event.type = DesktopInputEventType::scrollWheel;
    event.location = point;
    // Within ±1200, so the conversion truncates toward zero without overflow.
    event.scrollDy = static_cast<std::int32_t>(deltas.dy);
    event.scrollDx = static_cast<std::int32_t>(deltas.dx);
    event.flags = eventFlags(deltas.modifiers);
    event.flagsWritten = true;
    deliverCheckedEvent(std::move(event));
}

Task<void> ComputerActionExecution::waitFor() {
    const double durationMs = waitDurationMs(action);
    const MainLoop& loop = MainLoop::main();
    const double end = loop.uptime() + durationMs / 1000;
    // Each slice resumes through the step check, which is also the check before the next slice.
    if (end > loop.uptime()) check();
    for (double now = loop.uptime(); end > now; now = loop.uptime())
        co_await sleepChecked(std::min(kWaitSlice, std::max(0.0, end - now)));
}

}  // namespace quillstar
