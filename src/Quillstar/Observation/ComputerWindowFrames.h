#pragma once
// Comparing a window's frame as two sources give it (the accessibility tree, the window
// server's lists): the same window may be off by a rounding, and a negative size is the same
// rectangle read from its other corner.

#include <cmath>

#include "Platform/DesktopWindows.h"

namespace quillstar {

inline DesktopRect standardized(DesktopRect rect) {
    if (rect.width < 0) {
        rect.x += rect.width;
        rect.width = -rect.width;
    }
    if (rect.height < 0) {
        rect.y += rect.height;
        rect.height = -rect.height;
    }
    return rect;
}

// Origin and size each strictly within 3 points; a frame that is not a number never is.
inline bool sameFrame(DesktopRect a, DesktopRect b) {
    constexpr double kTolerance = 3;
    a = standardized(a);
    b = standardized(b);
    return std::abs(a.x - b.x) < kTolerance && std::abs(a.y - b.y) < kTolerance &&
           std::abs(a.width - b.width) < kTolerance && std::abs(a.height - b.height) < kTolerance;
}

}  // namespace quillstar
