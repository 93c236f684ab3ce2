#pragma once
// Mouse presses anywhere on the desktop, not only in this application's windows: how computer
// control notices that the user takes the mouse back.

#include <functional>
#include <optional>

#include "Platform/DesktopWindows.h"
#include "Support/CallbackList.h"

namespace quillstar {

// `location` is in screen points, top-left origin; none when the system could not say where
// the pointer was. `ownInput` marks a press this application posted itself.
struct GlobalMouseEvent {
    std::optional<DesktopPoint> location;
    int button = 1;
    bool ownInput = false;
};

class GlobalMouseMonitor {
public:
    virtual ~GlobalMouseMonitor() = default;
    // Every mouse-down anywhere on the desktop, on the main thread, until the connection goes.
    virtual Connection install(std::function<void(const GlobalMouseEvent&)> onMouseDown) = 0;
};

}  // namespace quillstar
