/*
 * Answers two questions about a list of window rows: which row lies under a point, and which
 * single row belongs to a process at a given frame. Both lookups bring frames to a non-negative
 * size before comparing, and return a copy of the row or nothing. The point lookup depends on the
 * list order and stops at the first row containing the point, while the frame lookup gathers
 * matches and demands an unambiguous one.
 */
#include "Quillstar/Computer/ComputerTakeoverPolicy.h"

#include <cmath>

namespace quillstar {

namespace {

// The same rectangle with a non-negative size: a negative width or height extends the other way.
ComputerRect standardized(ComputerRect r) {
    // The origin moves before the sign flips: x 100 with width -40 becomes x 60 with width 40.
    if (r.width < 0) {
        r.x += r.width;
        r.width = -r.width;
    }
    if (r.height < 0) {
        r.y += r.height;
        r.height = -r.height;
    }
    return r;
}

bool finite(const ComputerRect& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

// The comparison is strict, so a difference of 2.9 matches and one of 3 does not.
constexpr double kFrameTolerance = 3;

}  // namespace

std::optional<ComputerTakeoverPolicy::VisibleWindow> ComputerTakeoverPolicy::window(
    ComputerPoint point, const std::vector<VisibleWindow>& frontToBack) {
    if (!std::isfinite(point.x) || !std::isfinite(point.y)) return std::nullopt;
    for (const auto& row : frontToBack) {
        // A NaN alpha is not equal to 0, so such a row is still tested and, when hit, ends the
        // search without a result.
        if (row.alpha == 0) continue;
        if (!finite(row.frame)) return std::nullopt;
        const auto f = standardized(row.frame);
        if (f.width == 0 || f.height == 0) continue;
        // The right and bottom edges lie outside, so a point on the border shared by two adjoining
        // windows belongs to just one of them.
        bool inside = point.x >= f.x && point.x < f.x + f.width && point.y >= f.y && point.y < f.y + f.height;
        if (!inside) continue;
        bool real = std::isfinite(row.alpha) && row.alpha > 0 && row.alpha <= 1 && row.identity.windowID != 0 &&
                    row.identity.pid > 0;
        if (!real) return std::nullopt;
        return row;
    }
    return std::nullopt;
}

std::optional<ComputerTakeoverPolicy::VisibleWindow> ComputerTakeoverPolicy::resolveWindow(
    std::int32_t pid, const std::vector<VisibleWindow>& windows, std::optional<std::uint32_t> preferred,
    ComputerRect frame) {
    // A negative size only says which corner the origin is: the rectangle is the same.
    const auto wanted = standardized(frame);
    // The negated comparisons also refuse a NaN size; finite then catches infinities and a broken
    // origin.
    if (pid <= 0 || !(wanted.width > 0) || !(wanted.height > 0) || !finite(wanted)) return std::nullopt;
    std::vector<const VisibleWindow*> candidates;
    for (const auto& row : windows) {
        if (row.identity.pid != pid || row.identity.windowID == 0 || row.layer != 0) continue;
        if (!std::isfinite(row.alpha) || !(row.alpha > 0)) continue;
        if (preferred && row.identity.windowID != *preferred) continue;
        const auto f = standardized(row.frame);
        // Not-a-number differences fail every comparison, so a broken frame never matches.
        if (!(std::abs(f.x - wanted.x) < kFrameTolerance && std::abs(f.y - wanted.y) < kFrameTolerance &&
              std::abs(f.width - wanted.width) < kFrameTolerance &&
              std::abs(f.height - wanted.height) < kFrameTolerance))
            continue;
        candidates.push_back(&row);
    }
    // With two matches of which one is on screen, that one wins; with two on screen the count is 2
    // and the result is none.
    if (!preferred) {
        const VisibleWindow* onScreen = nullptr;
        int count = 0;
        for (const auto* c : candidates)
            if (c->onScreen) {
                onScreen = c;
                ++count;
            }
        if (count == 1) return *onScreen;
    }
    // A lone off-screen match is accepted too.
    if (candidates.size() == 1) return *candidates.front();
    return std::nullopt;
}

}  // namespace quillstar
