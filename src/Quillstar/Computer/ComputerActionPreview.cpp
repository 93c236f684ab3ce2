/*
 * Turns a JSON description of a pointer action on an image into overlay shapes and a status text.
 * fromDictionary() yields a marker only when its ids, image size and point all pass;
 * ComputerPreviewFit then centres the image in the view and flips top-left pixel coordinates into
 * bottom-left view coordinates. computerOverlayShapes() builds the drawing around the mapped
 * point, and the overlay rebuilds it from the stored marker at each redraw().
 */
#include "Quillstar/Computer/ComputerActionPreview.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace quillstar {

namespace {

// A number that is not a Boolean, and finite.
std::optional<double> finiteNumber(const Json& object, std::string_view key) {
    auto value = json::readNumber(object, key);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

// Empty text counts as missing, so an id given as "" rejects the whole marker.
std::optional<std::string> requiredText(const Json& object, std::string_view key, std::size_t maxCharacters) {
    auto text = json::readString(object, key, maxCharacters);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

// "ax_write" is a delivery too (the text is already in the control), not a plan.
constexpr std::array<const char*, 6> kMethods{"planned", "ax_press", "ax_write", "mouse", "native", "cua_background"};

}  // namespace

std::optional<ComputerActionPreview> ComputerActionPreview::fromDictionary(const Json& dictionary) {
    ComputerActionPreview marker;
    auto snapshotId = requiredText(dictionary, "snapshotId", 128);
    if (!snapshotId) return std::nullopt;
    auto appId = requiredText(dictionary, "appId", 256);
    if (!appId) return std::nullopt;
    auto taskId = requiredText(dictionary, "taskId", 128);
    if (!taskId) return std::nullopt;
    auto sessionId = requiredText(dictionary, "sessionId", 128);
    if (!sessionId) return std::nullopt;

    auto width = finiteNumber(dictionary, "width");
    auto height = finiteNumber(dictionary, "height");
    // Zero sides must be refused here because the fit later divides by both.
    if (!width || !height || *width <= 0 || *height <= 0 || *width > kMaxImageSide || *height > kMaxImageSide)
        return std::nullopt;
    auto x = finiteNumber(dictionary, "x");
    auto y = finiteNumber(dictionary, "y");
    // The far edges are excluded: with a width of 800, x = 799.5 passes and x = 800 does not.
    if (!x || !y || *x < 0 || *y < 0 || *x >= *width || *y >= *height) return std::nullopt;

    marker.snapshotId = std::move(*snapshotId);
    marker.appId = std::move(*appId);
    marker.taskId = std::move(*taskId);
    marker.sessionId = std::move(*sessionId);
    marker.width = *width;
    marker.height = *height;
    marker.x = *x;
    marker.y = *y;

    // An unknown method does not reject the marker; it keeps the default method.
    if (auto method = json::readString(dictionary, "method")) {
        if (std::find(kMethods.begin(), kMethods.end(), *method) != kMethods.end()) marker.method = *method;
    }

    // The box is optional, and a bad one is dropped while the marker survives. Its far edge may
    // touch the image's: at width 800, x 700 with width 100 passes, with 101 it does not.
    if (const Json* bounds = json::readObject(dictionary, "bounds")) {
        auto bx = finiteNumber(*bounds, "x");
        auto by = finiteNumber(*bounds, "y");
        auto bw = finiteNumber(*bounds, "width");
        auto bh = finiteNumber(*bounds, "height");
        if (bx && by && bw && bh && *bx >= 0 && *by >= 0 && *bw > 0 && *bh > 0 && *bx + *bw <= *width &&
            *by + *bh <= *height)
            marker.targetBounds = ComputerRect{*bx, *by, *bw, *bh};
    }
    return marker;
}

std::string ComputerActionPreview::panelStatus() const {
    if (method == "cua_background") return "后台虚拟指针（不移动系统鼠标）";
    if (method == "ax_press" || method == "ax_write") return "实际 AX 控件目标";
    if (method == "mouse") return "实际鼠标事件落点";
    return "待执行目标";
}

// The smaller ratio keeps the whole image visible. An 800×400 image in a 400×400 view gets scale
// 0.5 and the fitted rectangle (0, 100, 400, 200), leaving bands of 100 above and below. Both
// image sides must be above zero.
ComputerPreviewFit ComputerPreviewFit::make(BottomLeftSize view, BottomLeftSize image) {
    ComputerPreviewFit fit;
    fit.image = image;
    fit.scale = std::min(view.width / image.width, view.height / image.height);
    double w = image.width * fit.scale;
    double h = image.height * fit.scale;
    fit.fitted = {(view.width - w) / 2, (view.height - h) / 2, w, h};
    return fit;
}

// In that example pixel (200, 100) lands at x = 400 × 0.25 = 100 and y = 300 − 200 × 0.25 = 250;
// subtracting from the top edge does the flip.
BottomLeftPoint ComputerPreviewFit::map(double x, double y) const {
    return {fitted.x + fitted.width * (x / image.width), fitted.maxY() - fitted.height * (y / image.height)};
}

BottomLeftRect ComputerPreviewFit::map(const ComputerRect& pixels) const {
    // A bottom-left rectangle starts at its lower edge, which is the pixel box's y plus its
    // height, hence the sum before the flip.
    return {fitted.x + pixels.x * scale, fitted.maxY() - (pixels.y + pixels.height) * scale, pixels.width * scale,
            pixels.height * scale};
}

std::vector<ComputerOverlayShape> computerOverlayShapes(const ComputerActionPreview& marker, BottomLeftSize viewSize) {
    using Shape = ComputerOverlayShape;
    auto fit = ComputerPreviewFit::make(viewSize, {marker.width, marker.height});
    BottomLeftPoint p = fit.map(marker.x, marker.y);
    ComputerColor stroke = marker.isPlanned() ? ComputerColor::orange : ComputerColor::blue;

    std::vector<Shape> shapes;
    if (marker.targetBounds)
        shapes.push_back({Shape::Kind::rectangle, fit.map(*marker.targetBounds), {}, stroke, std::nullopt, 2});
    if (marker.method == "cua_background") {
        // The arrow's tip is the action point itself; the negative y offsets make its body hang
        // below, since y grows upwards here.
        shapes.push_back({Shape::Kind::arrow,
                          {},
                          {{p.x, p.y}, {p.x + 3, p.y - 17}, {p.x + 7, p.y - 12}, {p.x + 14, p.y - 14}},
                          ComputerColor::white,
                          ComputerColor::blue,
                          1});
        // Affects only the ring and crosshair that follow; a target box already added keeps its
        // earlier colour.
        stroke = ComputerColor::white;
    }
    // Offsets are in view units and are not multiplied by the fit's scale, so the mark keeps its
    // size for any image. The crosshair's arms of 10 reach 4 beyond the ring's radius of 6.
    shapes.push_back({Shape::Kind::ring, {p.x - 6, p.y - 6, 12, 12}, {}, stroke, std::nullopt, 2});
    shapes.push_back({Shape::Kind::crosshair,
                      {},
                      {{p.x - 10, p.y}, {p.x + 10, p.y}, {p.x, p.y - 10}, {p.x, p.y + 10}},
                      stroke,
                      std::nullopt,
                      1});
    return shapes;
}

void ComputerActionPreviewOverlay::setMarker(std::optional<ComputerActionPreview> marker) {
    marker_ = std::move(marker);
    redraw();
}

void ComputerActionPreviewOverlay::redraw() {
    // Without a marker an empty list replaces the earlier shapes. The size is read at this moment,
    // so a changed size_ takes effect only with another redraw().
    window_.setShapes(control_, marker_ ? computerOverlayShapes(*marker_, size_) : std::vector<ComputerOverlayShape>{});
}

}  // namespace quillstar
