#pragma once
// Mouse presses anywhere on the desktop, not only in this application's windows: how computer
// control notices that the user takes the mouse back.

#include <functional>

#include "Support/CallbackList.h"

namespace quillstar {

// Screen points, top-left origin. `ownInput` marks a press this application posted itself.
struct GlobalMouseEvent {
    double x = 0, y = 0;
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
