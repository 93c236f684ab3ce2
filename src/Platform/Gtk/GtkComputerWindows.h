#pragma once
// Computer control's own windows on X11 with GTK 4: the pointer tag, the control panel with its
// input sheet, and the permission wizard. Each control is a widget at its frame in a GtkFixed,
// named after the control (widget name and accessible label).
//
// The tag and the panel never take the keyboard: they are mapped with the no-input focus model
// (WM_HINTS input False, no WM_TAKE_FOCUS, user time 0), kept above and on every desktop. GTK
// writes its own WM_HINTS and _NET_WM_STATE when it maps a window, so those are written again
// right after, inside a server grab: the window manager reads only ours.
//
// Geometry: the interface's bottom-left coordinates are X's root coordinates mirrored at the
// primary monitor's height, in X pixels; `topLeftOrigin` is the one turn between them. Placing
// a frame is asynchronous, as anything the window manager does: frame() reads where the
// window is now.
//
//   Platform::current().computerWindows = std::make_shared<GtkComputerWindows>();

#include <memory>
#include <vector>

#include "Platform/ComputerWindows.h"

namespace quillstar::gtk {

class GtkComputerWindows final : public ComputerWindows {
public:
    // Primary monitor first (gdk_x11_display_get_primary_monitor), then GDK's order; the
    // visible frame is the monitor's work area. Empty without an X display.
    std::vector<ComputerScreen> screens() override;
    std::unique_ptr<ComputerWindow> makeWindow(const ComputerWindowLayout& layout, ComputerWindowEvents events,
                                               ComputerWindow* parent = nullptr) override;
};

}  // namespace quillstar::gtk
