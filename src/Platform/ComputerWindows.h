#pragma once
// The application's own small windows of computer control: the desktop pointer's tag, the
// control panel (with the sheet of its full input) and the permission wizard.
//
// The logic lays each window out and drives it; the view only shows what it is told and hands
// presses back. A window is described once, with every control named; later calls address a
// control by that name, which is also its widget name and accessible label:
//
//   ComputerWindowLayout layout{.kind = ComputerWindowKind::permissionWizard, .title = "...",
//                           .contentSize = {460, 306}, .controls = {...}};
//   auto window = Platform::current().computerWindows->makeWindow(layout, {.pressed = [weak](auto& name) {...}});
//   window->setText("computer-permission-feedback", "...");
//   window->present();
//
// Geometry is the original desktop's: screen coordinates with the origin at the bottom-left
// of the primary display, y upwards, and control frames from the content area's bottom-left
// corner. The types say so in their names; the view turns them into its own top-left space
// in one place.
//
// Main thread only. Events arrive on the main thread, never inside a call of the logic; the
// window holds its callbacks, which must guard what they reach.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/DesktopWindows.h"
#include "Support/Image/Bitmap.h"

namespace quillstar {

struct BottomLeftPoint {
    double x = 0, y = 0;
    bool operator==(const BottomLeftPoint&) const = default;
};
struct BottomLeftSize {
    double width = 0, height = 0;
    bool operator==(const BottomLeftSize&) const = default;
};
struct BottomLeftRect {
    double x = 0, y = 0, width = 0, height = 0;
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    bool operator==(const BottomLeftRect&) const = default;
};

// The one turn into the window system's space (origin at the primary display's top-left, y
// downwards): where the top-left corner of `frame` lies on a primary display `primaryHeight`
// high. Views place their windows through this and nothing else.
inline DesktopPoint topLeftOrigin(const BottomLeftRect& frame, double primaryHeight) {
    return {frame.x, primaryHeight - frame.maxY()};
}

// Colours by meaning; the view picks the desktop's shade of each.
enum class ComputerColor { standard, secondary, red, orange, blue, white };

// One shape of the preview overlay, in the overlay's own bottom-left coordinates.
struct ComputerOverlayShape {
    enum class Kind {
        rectangle,  // `rect` stroked
        arrow,      // the closed path through `points`, filled and stroked
        ring,       // the circle inscribed in `rect`, stroked
        crosshair,  // the segments points[0]–points[1] and points[2]–points[3]
    };
    Kind kind = Kind::rectangle;
    BottomLeftRect rect;
    std::vector<BottomLeftPoint> points;
    ComputerColor stroke = ComputerColor::standard;
    std::optional<ComputerColor> fill;
    double lineWidth = 1;
    bool operator==(const ComputerOverlayShape&) const = default;
};

enum class ComputerControlKind {
    label,          // one line
    wrappingLabel,  // wraps, up to `maxLines` (0: any)
    button,         // a plain button
    pushButton,     // a bordered button
    image,          // a picture scaled to fit, centred
    overlay,        // draws shapes over the control before it; takes no input, grows with it
    segmented,      // toggle buttons of `segments`, one selected
    textView,       // read-only, selectable, scrolling text
};

struct ComputerControlLayout {
    std::string name;  // unique in its window
    ComputerControlKind kind = ComputerControlKind::label;
    BottomLeftRect frame;  // in the content area
    std::string text;      // first text or title
    std::vector<std::string> segments;
    int maxLines = 0;
    double fontSize = 0;  // 0: the control's default
    bool bold = false;
    ComputerColor color = ComputerColor::standard;
    bool hidden = false;
};

// A control of `kind` at `frame` with its first text; the other fields keep their defaults.
inline ComputerControlLayout makeControl(std::string name, ComputerControlKind kind, BottomLeftRect frame,
                                       std::string text = {}) {
    ComputerControlLayout layout;
    layout.name = std::move(name);
    layout.kind = kind;
    layout.frame = frame;
    layout.text = std::move(text);
    return layout;
}

enum class ComputerWindowKind {
    // Borderless, never activated, takes no input, above other windows on every desktop, left
    // out of task bars and pagers.
    pointerTag,
    // Titled, not closable or resizable, kept above, never activated by a click, moved by
    // dragging its background.
    controlPanel,
    // Modal sheet on its parent; closing it only dismisses it.
    inputSheet,
    // Titled and closable (closing hides it), not resizable, activated when presented.
    permissionWizard,
};

struct ComputerWindowLayout {
    ComputerWindowKind kind = ComputerWindowKind::permissionWizard;
    std::string title;
    BottomLeftSize contentSize;
    std::vector<ComputerControlLayout> controls;
};

// What the user did, delivered on the main thread.
struct ComputerWindowEvents {
    std::function<void(const std::string& control)> pressed;
    std::function<void(const std::string& control, int segment)> segmentSelected;
    // The user closed the window (it is hidden already).
    std::function<void()> closed;
};

// One display, in bottom-left screen coordinates. The visible frame leaves out panels and
// docks.
struct ComputerScreen {
    BottomLeftRect frame;
    BottomLeftRect visibleFrame;
    bool operator==(const ComputerScreen&) const = default;
};

class ComputerWindow {
public:
    virtual ~ComputerWindow() = default;

    virtual void setText(const std::string& control, const std::string& text) = 0;
    virtual void setColor(const std::string& control, ComputerColor color) = 0;
    virtual void setEnabled(const std::string& control, bool enabled) = 0;
    virtual void setHidden(const std::string& control, bool hidden) = 0;
    virtual void setTooltip(const std::string& control, const std::string& text) = 0;
    // image controls; none shows nothing.
    virtual void setImage(const std::string& control, std::optional<Bitmap> image) = 0;
    // overlay controls: replaces the shapes and redraws.
    virtual void setShapes(const std::string& control, std::vector<ComputerOverlayShape> shapes) = 0;
    virtual void setSelectedSegment(const std::string& control, int segment) = 0;
    // text views: shows the end of the text.
    virtual void scrollToEnd(const std::string& control) = 0;

    // Shows the window in front without activating it (pointer tag, panel, sheet).
    virtual void orderFront() = 0;
    // Shows the window in front and gives it the keyboard (wizard).
    virtual void present() = 0;
    virtual void orderOut() = 0;
    virtual bool isVisible() const = 0;
    // Centres the window on its display once it is first shown.
    virtual void center() = 0;
    // The window's frame, decorations included; none before the view knows it.
    virtual std::optional<BottomLeftRect> frame() const = 0;
    // Moves the frame's bottom-left corner there.
    virtual void setFrameOrigin(BottomLeftPoint origin) = 0;
    // Puts the frame's top-left corner there, title bar included; a view that learns its frame's
    // height only when the window is first shown places it then.
    virtual void setFrameTopLeft(BottomLeftPoint topLeft) = 0;
    // The window server's number for the window (the X window id), 0 while it has none.
    virtual std::uint32_t windowNumber() const = 0;
};

class ComputerWindows {
public:
    virtual ~ComputerWindows() = default;
    // Primary display first, then the others in the desktop's order; empty without displays.
    virtual std::vector<ComputerScreen> screens() = 0;
    // A hidden window laid out as `layout`. A sheet needs its parent, which must outlive it.
    virtual std::unique_ptr<ComputerWindow> makeWindow(const ComputerWindowLayout& layout, ComputerWindowEvents events,
                                                       ComputerWindow* parent = nullptr) = 0;
};

}  // namespace quillstar
