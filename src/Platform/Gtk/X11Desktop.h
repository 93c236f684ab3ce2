#pragma once
// The desktop's windows on X11, read the way window managers publish them (EWMH) over
// connections of our own, never GDK's: the stacking list, each window's process, type, state,
// opacity and GTK's drawn shadow. Captures run on a worker with a connection each and answer on
// the main thread within 10 s.
//
// This is also the one place that turns accessibility geometry into screen points. GTK 4
// answers element extents relative to its window's content, which sits inside the X window by a
// margin (GTK's drawn shadow, or its resize border when nothing composites); `matchToplevel`
// finds the X window of an accessible window and that margin, `locate` follows it afterwards.
// A margin measured that way also trims the window's row, so the window list, element frames
// and window matches agree on every window.
//
//   auto placement = desktop.matchToplevel(pid, "Quillstar Fixture", 800, 600);
//   // an element at window-relative (x, y) is at (placement->x + x, placement->y + y)
//
// X11 headers stay inside the sources. Main thread only, except the captures' workers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/DesktopWindows.h"

namespace quillstar::gtk {

// Where the content of a top-level window sits on screen.
struct X11WindowPlacement {
    std::uint32_t windowId = 0;
    double x = 0, y = 0;  // screen position of the content's top-left corner
    double marginLeft = 0, marginTop = 0;
};

class X11Desktop final : public DesktopWindows {
public:
    // Connects to $DISPLAY on first use; without a display every read answers nothing.
    X11Desktop();
    ~X11Desktop() override;
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    std::optional<std::vector<DesktopWindowRow>> windowList(bool onScreenOnly) override;
    std::optional<std::int32_t> frontmostPid() override;
    std::optional<DesktopPoint> pointerLocation() override;
    bool activateWindow(std::uint32_t windowId) override;
    // `windowId` above every other window without the focus: asked of the window manager as a
    // pager when it takes _NET_RESTACK_WINDOW, else a plain raise. False when the request failed
    // (a window gone meanwhile) or there is no display.
    bool raiseWindow(std::uint32_t windowId);
    void shareableWindows(std::function<void(ScreenAnswer<std::vector<DesktopWindowRow>>)> done) override;
    void captureWindow(std::uint32_t windowId, int width, int height,
                       std::function<void(ScreenAnswer<Bitmap>)> done) override;
    void captureWindowServerImage(std::uint32_t windowId, std::function<void(ScreenAnswer<Bitmap>)> done) override;

    // The X window of process `pid` that shows an accessible top-level window titled `title`
    // (any title when empty) whose content is `width` × `height`: among the process's windows,
    // one with that title whose size leaves a plausible margin, the front-most of the closest.
    std::optional<X11WindowPlacement> matchToplevel(std::int32_t pid, const std::string& title, double width,
                                                    double height);
    // Where a window matched before has its content now; nothing once the window is gone.
    std::optional<X11WindowPlacement> locate(std::uint32_t windowId, double marginLeft, double marginTop);
    // Minimized (hidden, or iconic for the window manager); nothing when the window is gone.
    std::optional<bool> isMinimized(std::uint32_t windowId);
    // The managed windows, front to back.
    std::vector<std::uint32_t> stacking();
    // The window that has the input focus, as the window manager says.
    std::optional<std::uint32_t> activeWindow();

    // How long a worker read may take before it is answered as timed out.
    static constexpr double kWorkerTimeLimit = 10.0;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace quillstar::gtk
