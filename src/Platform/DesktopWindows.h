#pragma once
// The desktop's windows as the window server sees them: every application's top-level windows
// front to back, which process is in front, where the pointer is, bringing a window forward, and
// images of one window.
//
//   DesktopWindows& desktop = *Platform::current().desktopWindows;
//   for (const DesktopWindowRow& row : desktop.windowList(false).value_or({})) ...
//   desktop.captureWindow(row.windowId, 1440, 900, [](ScreenAnswer<Bitmap> answer) { ... });
//
// The synchronous calls belong to the main thread. The screen reads (shareable windows, the two
// window images) work elsewhere and answer once, on the main thread through MainLoop::post,
// never inside the call; a real desktop answers within 10 s. A completion may arrive after
// its caller gave up; the caller guards what it reaches.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Support/Image/Bitmap.h"

namespace quillstar {

// Screen points, top-left origin of the screen, y downwards (the same space as AXPosition).
struct DesktopPoint {
    double x = 0, y = 0;
    bool operator==(const DesktopPoint&) const = default;
};
struct DesktopRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const DesktopRect&) const = default;
};

// One window of the window list. A value the window server did not give is left empty, so
// rules that tell a missing value from a present one can.
struct DesktopWindowRow {
    std::uint32_t windowId = 0;
    std::optional<std::int32_t> pid;  // 0 on X11 for a window that names no process
    // 0 normal and dialog windows, 3 windows kept above (and utility windows), 20 docks.
    std::optional<int> layer;
    // The window as its user sees it, without the window manager's frame or a drawn shadow.
    std::optional<DesktopRect> bounds;
    std::optional<double> alpha;  // 0 transparent .. 1 opaque
    std::optional<bool> onScreen;
    bool operator==(const DesktopWindowRow&) const = default;
};

// Why a screen read failed: the window system's error code (an X error code on X11) and a
// sentence for the log.
struct DesktopScreenError {
    std::int32_t code = 0;
    std::string message;
    bool operator==(const DesktopScreenError&) const = default;

    // Codes of failures that are not the window system's own errors.
    static constexpr std::int32_t kTimedOut = -1;     // no answer within the read's time limit
    static constexpr std::int32_t kNoDisplay = -2;    // the window system cannot be reached
    static constexpr std::int32_t kNoSuchWindow = -3;  // the window is not (or no longer) there
};

// The answer of a screen read: a value, an error, both (a value that came with a warning counts
// as a value), or neither (the system answered with nothing).
template <typename T>
struct ScreenAnswer {
    std::optional<T> value;
    std::optional<DesktopScreenError> error;
};

class DesktopWindows {
public:
    virtual ~DesktopWindows() = default;

    // Every top-level window of every process, front to back, minimized ones included (off
    // screen); the desktop's own background window is left out. With `onScreenOnly`, only the
    // windows on screen. Nothing when the window server cannot be read.
    virtual std::optional<std::vector<DesktopWindowRow>> windowList(bool onScreenOnly) = 0;
    // The process of the active window.
    virtual std::optional<std::int32_t> frontmostPid() = 0;
    // Where the pointer is.
    virtual std::optional<DesktopPoint> pointerLocation() = 0;
    // Asks the window manager to raise and focus the window (showing it again when minimized).
    // False when the request could not be sent.
    virtual bool activateWindow(std::uint32_t windowId) = 0;

    // The windows that can be captured: the same rows as windowList(false).
    virtual void shareableWindows(std::function<void(ScreenAnswer<std::vector<DesktopWindowRow>>)> done) = 0;
    // The window's content, without frame, shadow or pointer, even where other windows cover
    // it, resampled to exactly `width` × `height` pixels.
    virtual void captureWindow(std::uint32_t windowId, int width, int height,
                               std::function<void(ScreenAnswer<Bitmap>)> done) = 0;
    // The window server's own image of the window at the size of its bounds (frame and shadow
    // left out).
    virtual void captureWindowServerImage(std::uint32_t windowId, std::function<void(ScreenAnswer<Bitmap>)> done) = 0;
};

}  // namespace quillstar
