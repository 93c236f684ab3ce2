#pragma once
// The action marker: where one action is aimed, a point (and maybe a rectangle) in the pixel
// space of one observation's screenshot, with the way the action is or was delivered. Markers
// come from the box's approval preview, the "preview" argument of a box request and the
// engine's record of a dispatched action; nothing uses one that did not pass `fromDictionary`.
//
//   if (auto marker = ComputerActionPreview::fromDictionary(json)) overlay.setMarker(*marker);
//
// The overlay draws the marker over the panel's screenshot, which is shown scaled to fit and
// centred; its shapes are plain data for the view to draw, in the view's bottom-left space.

#include <optional>
#include <string>
#include <vector>

#include "Platform/ComputerWindows.h"
#include "Quillstar/Computer/ComputerTakeoverPolicy.h"
#include "Support/Json.h"

namespace quillstar {

struct ComputerActionPreview {
    static constexpr double kMaxImageSide = 100000;

    std::string snapshotId;
    std::string appId;
    std::string taskId;
    std::string sessionId;
    double width = 0;   // of the screenshot, pixels
    double height = 0;
    double x = 0;       // from the screenshot's left edge
    double y = 0;       // from its top edge
    // The target element, top-left origin, in screenshot pixels.
    std::optional<ComputerRect> targetBounds;
    // "planned", "ax_press", "ax_write", "mouse", "native" or "cua_background".
    std::string method = "planned";

    // Nothing when a required field is missing or out of range; an unknown method reads as
    // "planned", and bounds that do not fit the image are dropped.
    static std::optional<ComputerActionPreview> fromDictionary(const Json& dictionary);

    // Not delivered yet: the only method that is a plan rather than a delivery.
    bool isPlanned() const { return method == "planned"; }
    // The panel's words for the marker, before its coordinates.
    std::string panelStatus() const;
    // The desktop pointer's status word, highlighted while the action waits for approval.
    std::string pointerStatus() const { return isPlanned() ? "待审批" : "执行目标"; }

    bool operator==(const ComputerActionPreview&) const = default;
};

// Where a screenshot lies in a view that shows it scaled to fit and centred.
struct ComputerPreviewFit {
    double scale = 0;
    BottomLeftRect fitted;  // in the view, bottom-left origin
    BottomLeftSize image;

    static ComputerPreviewFit make(BottomLeftSize view, BottomLeftSize image);
    // A screenshot pixel (top-left origin) in the view.
    BottomLeftPoint map(double x, double y) const;
    // A screenshot rectangle (top-left origin) in the view.
    BottomLeftRect map(const ComputerRect& pixels) const;
};

// What the overlay draws for a marker in a view of `viewSize`, in drawing order.
std::vector<ComputerOverlayShape> computerOverlayShapes(const ComputerActionPreview& marker, BottomLeftSize viewSize);

// The transparent layer over the panel's screenshot: one overlay control of a window.
class ComputerActionPreviewOverlay {
public:
    ComputerActionPreviewOverlay(ComputerWindow& window, std::string control, BottomLeftSize size)
        : window_(window), control_(std::move(control)), size_(size) {}

    const std::optional<ComputerActionPreview>& marker() const { return marker_; }
    // Sets the marker (none draws nothing) and redraws.
    void setMarker(std::optional<ComputerActionPreview> marker);
    void redraw();

private:
    ComputerWindow& window_;
    std::string control_;
    BottomLeftSize size_;
    std::optional<ComputerActionPreview> marker_;
};

}  // namespace quillstar
