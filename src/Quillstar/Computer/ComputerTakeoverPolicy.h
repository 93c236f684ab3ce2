#pragma once
// Which window a desktop click landed on, for telling a user's takeover of the controlled window
// from a click somewhere else.
//
// Points and frames are in global display coordinates (origin at the top-left corner of the
// primary display, y downwards), the space of the window list and of posted input events:
//
//   auto hit = ComputerTakeoverPolicy::window({120, 80}, rowsFrontToBack);
//   if (hit && hit->identity == approvedWindow) { /* the user clicked into it */ }

#include <cstdint>
#include <optional>
#include <vector>

namespace quillstar {

struct ComputerPoint {
    double x = 0;
    double y = 0;
    bool operator==(const ComputerPoint&) const = default;
};

struct ComputerRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const ComputerRect&) const = default;
};

struct ComputerTakeoverPolicy {
    // A window server's window and the process that owns it.
    struct WindowIdentity {
        std::uint32_t windowID = 0;
        std::int32_t pid = 0;
        bool operator==(const WindowIdentity&) const = default;
    };

    // One row of the on-screen window list.
    struct VisibleWindow {
        WindowIdentity identity;
        ComputerRect frame;
        std::int64_t layer = 0;
        double alpha = 1;
        bool onScreen = true;
    };

    // The topmost row under `point` in a front-to-back list, or none. Invisible rows (alpha 0)
    // are passed over; a row with a broken frame ends the walk, since nothing behind it can be
    // trusted to be in order; a hit on a row that names no real window (window 0, no process,
    // an alpha outside (0, 1]) counts as no hit rather than as the window behind it.
    static std::optional<VisibleWindow> window(ComputerPoint point, const std::vector<VisibleWindow>& frontToBack);

    // The one row that is the process's window at `frame`: same process, a real window number,
    // the normal layer, visible, the preferred number when given, and origin and size each
    // within 3 points. Without a preferred number a single on-screen candidate wins over
    // off-screen ones; otherwise exactly one candidate must remain.
    static std::optional<VisibleWindow> resolveWindow(std::int32_t pid, const std::vector<VisibleWindow>& windows,
                                                      std::optional<std::uint32_t> preferred, ComputerRect frame);
};

}  // namespace quillstar
