/*
 * Follows a marker from JSON to the screen: `fromDictionary` validates the dictionary,
 * `ComputerPreviewFit` scales screenshot pixels into the view, `computerOverlayShapes` builds the
 * drawing list, and the overlay hands that list to its control. Many cases vary one valid marker
 * by a single key, so a failure points at that key. Screenshot coordinates have y pointing down
 * and view coordinates have y pointing up, which is why the expected values flip. The usual pair
 * is a 1000 x 500 screenshot in a 388 x 200 view.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/Sim/SimComputerWindows.h"
#include "Quillstar/Computer/ComputerActionPreview.h"

using namespace quillstar;

namespace {

using Shape = ComputerOverlayShape;

// Holds the required keys and nothing else; `method` and `bounds` are optional and are added by
// the tests that need them. The point is the exact middle of the screenshot, which maps to the
// middle of the view.
Json validMarker() {
    return {{"snapshotId", "snap-1"}, {"appId", "org.example.Editor"}, {"taskId", "task-1"}, {"sessionId", "s-1"},
            {"width", 1000},          {"height", 500},                 {"x", 500},          {"y", 250}};
}

// The base is taken by value, so each case changes its own copy. An existing key is replaced and a
// new one added.
Json with(Json base, const std::string& key, Json value) {
    base[key] = std::move(value);
    return base;
}

Json without(Json base, const std::string& key) {
    base.erase(key);
    return base;
}

// "é" as e + combining acute: two code points, one character.
std::string clusters(std::size_t n) {
    std::string s;
    // Each round adds three bytes, so 128 characters are 256 code points and 384 bytes. A limit
    // that counted bytes or code points would refuse the cases that must pass.
    for (std::size_t i = 0; i < n; ++i) s += "e\xCC\x81";
    return s;
}

}  // namespace

TEST(ComputerActionPreview, ValidityTable) {
    struct Case {
        const char* name;
        Json dictionary;
        bool valid;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Sizes must be above 0 and at most 100000, and a point must lie from 0 up to but not
    // including the size: with width 1000, 999.5 is inside and 1000 is outside. Booleans and
    // numeric text do not count as numbers. NaN needs its own case because every ordered
    // comparison with it is false, so a check written as "reject if too small or too large" would
    // let it through.
    const std::vector<Case> cases{
        {"complete", validMarker(), true},
        {"not a dictionary", Json::array({validMarker()}), false},
        {"snapshotId of 128 characters", with(validMarker(), "snapshotId", clusters(128)), true},
        {"snapshotId of 129 characters", with(validMarker(), "snapshotId", clusters(129)), false},
        {"snapshotId empty", with(validMarker(), "snapshotId", ""), false},
        {"snapshotId a number", with(validMarker(), "snapshotId", 7), false},
        {"appId of 256 characters", with(validMarker(), "appId", clusters(256)), true},
        {"appId of 257 characters", with(validMarker(), "appId", clusters(257)), false},
        {"taskId of 129 characters", with(validMarker(), "taskId", clusters(129)), false},
        {"sessionId of 128 characters", with(validMarker(), "sessionId", clusters(128)), true},
        {"sessionId of 129 characters", with(validMarker(), "sessionId", clusters(129)), false},
        {"sessionId missing", without(validMarker(), "sessionId"), false},
        {"width 100000", with(validMarker(), "width", 100000), true},
        {"width 100000.5", with(validMarker(), "width", 100000.5), false},
        {"height 100000.5", with(validMarker(), "height", 100000.5), false},
        {"width true", with(validMarker(), "width", true), false},
        {"width as text", with(validMarker(), "width", "1000"), false},
        {"width 0", with(validMarker(), "width", 0), false},
        {"height negative", with(validMarker(), "height", -500), false},
        {"width NaN", with(validMarker(), "width", nan), false},
        {"width infinite", with(validMarker(), "width", inf), false},
        {"x = width", with(validMarker(), "x", 1000), false},
        {"x = width - 0.5", with(validMarker(), "x", 999.5), true},
        {"x = 0", with(validMarker(), "x", 0), true},
        {"x below 0", with(validMarker(), "x", -0.5), false},
        {"y = height", with(validMarker(), "y", 500), false},
        {"y true", with(validMarker(), "y", true), false},
        {"y missing", without(validMarker(), "y"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ComputerActionPreview::fromDictionary(c.dictionary).has_value(), c.valid);
    }
}

TEST(ComputerActionPreview, ReadsEveryField) {
    Json d = with(validMarker(), "method", "mouse");
    d["bounds"] = {{"x", 10}, {"y", 20}, {"width", 30}, {"height", 40}};
    // A fractional coordinate has to survive as it is, neither rounded nor cut to 10.
    d["x"] = 10.9;
    auto marker = ComputerActionPreview::fromDictionary(d);
    ASSERT_TRUE(marker);
    // The expected value is filled by position, so a field inserted or moved in the struct changes
    // what these numbers mean.
    EXPECT_EQ(*marker, (ComputerActionPreview{"snap-1", "org.example.Editor", "task-1", "s-1", 1000, 500, 10.9, 250,
                                              ComputerRect{10, 20, 30, 40}, "mouse"}));
}

TEST(ComputerActionPreview, MethodTable) {
    struct Case {
        Json method;  // null: no "method"
        std::string read;
        bool planned;
        std::string panel;
        std::string pointer;
    };
    // A method that is missing, unknown, in the wrong case or not text reads as "planned", so an
    // unrecognised value is not presented as a delivered action. "native" shows that the two texts
    // are chosen separately: it keeps the panel text of a plan but has the pointer text of a
    // delivery.
    const std::vector<Case> cases{
        {nullptr, "planned", true, "待执行目标", "待审批"},
        {"planned", "planned", true, "待执行目标", "待审批"},
        {"click", "planned", true, "待执行目标", "待审批"},
        {"PLANNED", "planned", true, "待执行目标", "待审批"},
        {42, "planned", true, "待执行目标", "待审批"},
        {"native", "native", false, "待执行目标", "执行目标"},
        {"mouse", "mouse", false, "实际鼠标事件落点", "执行目标"},
        {"ax_press", "ax_press", false, "实际 AX 控件目标", "执行目标"},
        // A text already written into the control is a delivery, not a plan.
        {"ax_write", "ax_write", false, "实际 AX 控件目标", "执行目标"},
        {"cua_background", "cua_background", false, "后台虚拟指针（不移动系统鼠标）", "执行目标"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method.dump());
        Json d = validMarker();
        // A null case leaves the key out altogether, so the default is tested with a missing
        // method and not with a JSON null.
        if (!c.method.is_null()) d["method"] = c.method;
        auto marker = ComputerActionPreview::fromDictionary(d);
        ASSERT_TRUE(marker);
        EXPECT_EQ(marker->method, c.read);
        EXPECT_EQ(marker->isPlanned(), c.planned);
        EXPECT_EQ(marker->panelStatus(), c.panel);
        EXPECT_EQ(marker->pointerStatus(), c.pointer);
        // Planned draws orange, everything delivered blue.
        auto shapes = computerOverlayShapes(*marker, {388, 200});
        ASSERT_FALSE(shapes.empty());
        // The last shape is the crosshair, which carries the method's colour except for
        // "cua_background", where it is white.
        if (c.read != "cua_background") {
            EXPECT_EQ(shapes.back().stroke, c.planned ? ComputerColor::orange : ComputerColor::blue);
        }
    }
}

TEST(ComputerActionPreview, BoundsTable) {
    struct Case {
        const char* name;
        Json bounds;
        std::optional<ComputerRect> taken;
    };
    // Position plus size may reach the edge but not pass it: 900 + 100 = 1000 fits the width, 901
    // + 100 = 1001 does not, and 401 + 100 = 501 is past the height of 500. Unusable bounds are
    // dropped whole, without being clipped.
    const std::vector<Case> cases{
        {"inside", {{"x", 10}, {"y", 20}, {"width", 30}, {"height", 40}}, ComputerRect{10, 20, 30, 40}},
        {"to the right edge", {{"x", 900}, {"y", 0}, {"width", 100}, {"height", 500}}, ComputerRect{900, 0, 100, 500}},
        {"one pixel past the right edge", {{"x", 901}, {"y", 0}, {"width", 100}, {"height", 10}}, std::nullopt},
        {"one pixel past the bottom edge", {{"x", 0}, {"y", 401}, {"width", 10}, {"height", 100}}, std::nullopt},
        {"negative x", {{"x", -1}, {"y", 0}, {"width", 10}, {"height", 10}}, std::nullopt},
        {"zero width", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 10}}, std::nullopt},
        {"height a Boolean", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", true}}, std::nullopt},
        {"missing y", {{"x", 0}, {"width", 10}, {"height", 10}}, std::nullopt},
        {"not a dictionary", Json::array({0, 0, 10, 10}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto marker = ComputerActionPreview::fromDictionary(with(validMarker(), "bounds", c.bounds));
        ASSERT_TRUE(marker) << "bad bounds never make the marker invalid";
        EXPECT_EQ(marker->targetBounds, c.taken);
    }
}

TEST(ComputerActionPreview, FitsTheScreenshotIntoTheView) {
    // The smaller ratio wins, so that the whole screenshot fits: 388 / 1000 = 0.388 against 200 /
    // 500 = 0.4. The height becomes 500 * 0.388 = 194, and the 6 units left over are split into 3
    // below and 3 above.
    auto fit = ComputerPreviewFit::make({388, 200}, {1000, 500});
    EXPECT_DOUBLE_EQ(fit.scale, 0.388);
    EXPECT_DOUBLE_EQ(fit.fitted.x, 0);
    EXPECT_DOUBLE_EQ(fit.fitted.y, 3);
    EXPECT_DOUBLE_EQ(fit.fitted.width, 388);
    EXPECT_DOUBLE_EQ(fit.fitted.height, 194);
    // Pixels are measured down from the fitted top at 3 + 194 = 197, so y is 197 - 250 * 0.388 =
    // 100, and x is 500 * 0.388 = 194.
    BottomLeftPoint p = fit.map(500, 250);
    EXPECT_DOUBLE_EQ(p.x, 194);
    EXPECT_DOUBLE_EQ(p.y, 100);
    // The screenshot's top-left pixel is the fitted area's top-left corner (y up in the view).
    BottomLeftPoint origin = fit.map(0, 0);
    EXPECT_DOUBLE_EQ(origin.x, 0);
    EXPECT_DOUBLE_EQ(origin.y, 197);
    // A rectangle at the top-left of the screenshot ends at the fitted area's top.
    BottomLeftRect r = fit.map(ComputerRect{0, 0, 100, 50});
    // A mapped rectangle is placed by its bottom-left corner, so its y is that of the lower edge,
    // 197 - 19.4 = 177.6, and adding the height leads back to 197.
    EXPECT_DOUBLE_EQ(r.x, 0);
    EXPECT_DOUBLE_EQ(r.y, 197 - 50 * 0.388);
    EXPECT_DOUBLE_EQ(r.width, 38.8);
    EXPECT_DOUBLE_EQ(r.height, 19.4);
    // A tall screenshot is centred horizontally.
    auto tall = ComputerPreviewFit::make({388, 200}, {100, 400});
    // Here the height decides: 200 / 400 = 0.5 against 388 / 100 = 3.88. The width becomes 50, and
    // (388 - 50) / 2 = 169 is left on each side.
    EXPECT_DOUBLE_EQ(tall.scale, 0.5);
    EXPECT_DOUBLE_EQ(tall.fitted.x, 169);
    EXPECT_DOUBLE_EQ(tall.fitted.y, 0);
}

TEST(ComputerActionPreview, DrawingListPerMethod) {
    // Marker at the middle of a 1000 x 500 screenshot, drawn at (194, 100) in a 388 x 200 view.
    const double px = 194, py = 100;
    // The ring is 12 wide and starts 6 before the marker, which centres it there. Its standard
    // colour is a placeholder that `colored` replaces for each case.
    const Shape ring{Shape::Kind::ring, {px - 6, py - 6, 12, 12}, {}, ComputerColor::standard, std::nullopt, 2};
    // The points are two pairs of ends, first the horizontal line and then the vertical one, each
    // reaching 10 to both sides of the marker.
    const Shape cross{Shape::Kind::crosshair,
                      {},
                      {{px - 10, py}, {px + 10, py}, {px, py - 10}, {px, py + 10}},
                      ComputerColor::standard,
                      std::nullopt,
                      1};
    auto colored = [](Shape s, ComputerColor c) {
        s.stroke = c;
        return s;
    };
    // The first point, the tip, is on the marker itself; the others have a smaller y and so lie
    // below it in the view.
    const Shape arrow{Shape::Kind::arrow,
                      {},
                      {{px, py}, {px + 3, py - 17}, {px + 7, py - 12}, {px + 14, py - 14}},
                      ComputerColor::white,
                      ComputerColor::blue,
                      1};
    // (100, 100, 200, 100) in pixels: its bottom edge is 200 pixels below the screenshot's top.
    const BottomLeftRect mappedBounds{100 * 0.388, 197 - 200 * 0.388, 200 * 0.388, 100 * 0.388};

    struct Case {
        std::string method;
        bool bounds;
        std::vector<Shape> shapes;
    };
    const auto orange = ComputerColor::orange, blue = ComputerColor::blue, white = ComputerColor::white;
    // The lists are compared index by index, so the order counts too: the rectangle if there are
    // bounds, then the arrow if the method has one, then the ring and the crosshair.
    const std::vector<Case> cases{
        {"planned", false, {colored(ring, orange), colored(cross, orange)}},
        {"planned",
         true,
         {{Shape::Kind::rectangle, mappedBounds, {}, orange, std::nullopt, 2}, colored(ring, orange),
          colored(cross, orange)}},
        {"mouse", false, {colored(ring, blue), colored(cross, blue)}},
        {"ax_write", true,
         {{Shape::Kind::rectangle, mappedBounds, {}, blue, std::nullopt, 2}, colored(ring, blue),
          colored(cross, blue)}},
        // Blue arrow outlined in white; the ring and crosshair turn white, the rectangle stays blue.
        {"cua_background", false, {arrow, colored(ring, white), colored(cross, white)}},
        {"cua_background", true,
         {{Shape::Kind::rectangle, mappedBounds, {}, blue, std::nullopt, 2}, arrow, colored(ring, white),
          colored(cross, white)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + (c.bounds ? " with bounds" : ""));
        Json d = with(validMarker(), "method", c.method);
        if (c.bounds) d["bounds"] = {{"x", 100}, {"y", 100}, {"width", 200}, {"height", 100}};
        auto marker = ComputerActionPreview::fromDictionary(d);
        ASSERT_TRUE(marker);
        auto shapes = computerOverlayShapes(*marker, {388, 200});
        // The sizes must agree before the loop, which indexes both lists by the length of one; a
        // mismatch would read past the end.
        ASSERT_EQ(shapes.size(), c.shapes.size());
        for (std::size_t i = 0; i < shapes.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(shapes[i].kind, c.shapes[i].kind);
            EXPECT_EQ(shapes[i].stroke, c.shapes[i].stroke);
            EXPECT_EQ(shapes[i].fill, c.shapes[i].fill);
            EXPECT_DOUBLE_EQ(shapes[i].lineWidth, c.shapes[i].lineWidth);
            // Coordinates are compared with a small rounding tolerance, because the expected ones
            // are worked out here from 0.388 in a different order of operations.
            EXPECT_DOUBLE_EQ(shapes[i].rect.x, c.shapes[i].rect.x);
            EXPECT_DOUBLE_EQ(shapes[i].rect.y, c.shapes[i].rect.y);
            EXPECT_DOUBLE_EQ(shapes[i].rect.width, c.shapes[i].rect.width);
            EXPECT_DOUBLE_EQ(shapes[i].rect.height, c.shapes[i].rect.height);
            ASSERT_EQ(shapes[i].points.size(), c.shapes[i].points.size());
            for (std::size_t k = 0; k < shapes[i].points.size(); ++k) {
                EXPECT_DOUBLE_EQ(shapes[i].points[k].x, c.shapes[i].points[k].x);
                EXPECT_DOUBLE_EQ(shapes[i].points[k].y, c.shapes[i].points[k].y);
            }
        }
    }
}

TEST(ComputerActionPreview, OverlayDrawsItsMarkerIntoItsControl) {
    SimComputerWindows windows;
    ComputerControlLayout image{"preview", ComputerControlKind::image, {16, 400, 388, 200}};
    // The overlay control has the same frame as the image control, so shapes given in the image's
    // own coordinates land on the right spot.
    ComputerControlLayout layer{"target", ComputerControlKind::overlay, {16, 400, 388, 200}};
    auto window = windows.makeWindow({ComputerWindowKind::controlPanel, "panel", {420, 620}, {image, layer}}, {});
    auto* sim = windows.last(ComputerWindowKind::controlPanel);
    // The size passed here matches the control's 388 x 200 frame; the marker is fitted to this
    // size.
    ComputerActionPreviewOverlay overlay(*window, "target", {388, 200});
    EXPECT_FALSE(overlay.marker());

    auto marker = ComputerActionPreview::fromDictionary(with(validMarker(), "method", "mouse"));
    overlay.setMarker(marker);
    // Exact equality works here because both sides come from the same function with the same
    // input.
    EXPECT_EQ(sim->control("target").shapes, computerOverlayShapes(*marker, {388, 200}));
    // Clearing the marker must also empty the control, or the old target would stay on the screen.
    overlay.setMarker(std::nullopt);
    EXPECT_TRUE(sim->control("target").shapes.empty());
}
