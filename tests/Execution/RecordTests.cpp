// What an action leaves behind: the execution record the session returns to the box, and the
// marker of where the action was aimed, in pixels of the snapshot's image.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Execution/Support/ExecutionFixture.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

// A window of 800 × 500 points at (100, 50), captured as 1600 × 1000 pixels.
ComputerAutomation::Snapshot retinaSnapshot() {
    // With this frame and size one point is two pixels on both axes, so a marker's x is (x - 100)
    // * 2 and its y is (y - 50) * 2.
    ComputerAutomation::Snapshot s;
    s.id = kSnapshotId;
    s.appId = kEditor;
    s.frame = {100, 50, 800, 500};
    s.width = 1600;
    s.height = 1000;
    return s;
}

Json bounds(double x, double y, double width, double height) {
    return Json{{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

// Bounds are the element cut to the window, for either method; only ax_press also moves the point,
// to the centre of that cut. An element spanning x 850 to 950 is visible up to 900, so its centre
// 875 gives pixel 1550, while the mouse keeps 900 and gives 1600. When the cut has no area, there
// are no bounds and even a press keeps its point.
TEST(ActionMarker, MapsScreenPointsIntoImagePixelsWithoutClamping) {
    struct Case {
        const char* name;
        std::string method;
        // In screen points, like the point below; nullopt when the action names no element.
        std::optional<DesktopRect> target;
        DesktopPoint point;
        double x, y;                 // expected, image pixels
        // nullopt means the marker must lack the key altogether, since the whole object is
        // compared.
        std::optional<Json> bounds;  // expected
    };
    const std::vector<Case> cases{
        {"a point 10 right and 20 down", "mouse", std::nullopt, {110, 70}, 20, 40, std::nullopt},
        {"a point left of and above the window", "mouse", std::nullopt, {90, 40}, -20, -20, std::nullopt},
        {"an element inside", "mouse", DesktopRect{200, 100, 50, 20}, {225, 110}, 250, 120, bounds(200, 100, 100, 40)},
        // A press aims at the visible part of its element, whatever point it was given.
        {"a press on a half-visible element", "ax_press", DesktopRect{850, 100, 100, 40}, {900, 120}, 1550, 140,
         bounds(1500, 100, 100, 80)},
        {"a press on an element of negative size", "ax_press", DesktopRect{950, 140, -100, -40}, {900, 120}, 1550,
         140, bounds(1500, 100, 100, 80)},
        {"a mouse click on the same element keeps its point", "mouse", DesktopRect{850, 100, 100, 40}, {900, 120},
         1600, 140, bounds(1500, 100, 100, 80)},
        {"a press on an element outside keeps its point", "ax_press", DesktopRect{950, 100, 100, 40}, {1000, 120},
         1800, 140, std::nullopt},
        {"an element that only touches the edge", "ax_press", DesktopRect{900, 100, 100, 40}, {950, 120}, 1700, 140,
         std::nullopt},
        {"an element without width", "ax_press", DesktopRect{200, 100, 0, 40}, {200, 120}, 200, 140, std::nullopt},
        {"a driver request with its element", "cua_background", DesktopRect{100, 50, 800, 500}, {500, 300}, 800, 500,
         bounds(0, 0, 1600, 1000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json marker = ComputerActionExecution::actionMarker(c.method, c.target, retinaSnapshot(), c.point);
        Json expected{{"snapshotId", kSnapshotId}, {"appId", kEditor}, {"width", 1600},  {"height", 1000},
                      {"x", c.x},                  {"y", c.y},         {"method", c.method}};
        if (c.bounds) expected["bounds"] = *c.bounds;
        EXPECT_EQ(marker, expected);
        // Json equality compares numbers by value, so 1600 and 1600.0 would match above; the
        // integer and floating kinds need checks of their own.
        EXPECT_TRUE(marker["width"].is_number_integer());
        EXPECT_TRUE(marker["x"].is_number_float());
    }
}

class Record : public ExecutionTest {};

TEST_F(Record, APressOnAHalfVisibleElementMarksItsVisiblePart) {
    // The button reaches 50 points beyond the window's right edge.
    tree.set(button, "AXPosition", AXPoint{850, 180});
    // The button now spans x 850 to 950 and the window ends at 900. At one pixel per point from
    // origin (100, 100), the visible part is x 750 to 800 and y 80 to 110, with its centre at
    // (775, 95).
    tree.set(button, "AXSize", AXSize{100, 30});
    desktop->setActionNames(button, {AXError::success, AXValue::List{AXValue("AXPress")}});
    // Must follow the changes to the tree, which it scans into the snapshot, and precede idOf,
    // which looks the button up there.
    observe();
    Json click = action("click");
    click["elementId"] = idOf(button);
    auto outcome = execute(click);
    ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
    // Fatal, because the checks below index the first marker.
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_EQ(markers[0]["method"], "ax_press");
    EXPECT_EQ(markers[0]["x"], 775.0);
    EXPECT_EQ(markers[0]["y"], 95.0);
    EXPECT_EQ(markers[0]["bounds"], bounds(750, 80, 50, 30));
    // The whole record, written at once over the emptied one.
    EXPECT_EQ(engine.lastExecution(), (Json{{"path", "ax_press"}, {"effect", "dispatched"}}));
}

TEST_F(Record, PathsWithoutARecordLeaveItEmpty) {
    struct Case {
        const char* name;
        Json fields;  // of an action at (40, 50)
        // Methods of the markers reported, in order; empty when the action reports none.
        std::vector<std::string> markerMethods;
    };
    const std::vector<Case> cases{
        {"mouse move", {{"type", "mouse_move"}}, {}},
        {"mouse hold", {{"type", "mouse_hold"}, {"durationMs", 1}}, {}},
        {"drag", {{"type", "drag"}, {"toX", 200}, {"toY", 100}, {"durationMs", 0}}, {}},
        {"scroll", {{"type", "scroll"}, {"dy", 10}}, {}},
        {"wait", {{"type", "wait"}, {"durationMs", 1}}, {}},
        {"key", {{"type", "key"}, {"keys", Json::array({"a"})}}, {}},
        {"held key", {{"type", "hold_key"}, {"keys", Json::array({"a"})}, {"durationMs", 10}}, {}},
        {"visual key", {{"type", "key"}, {"keys", Json::array({"cmd", "a"})}}, {"mouse"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so each starts from a new snapshot and an empty marker
        // list.
        observe();
        markers.clear();
        Json a = action("");
        // Replaces the empty type and adds the case's fields, keeping the snapshot and app ids.
        a.update(c.fields);
        a["x"] = 40;
        a["y"] = 50;
        auto outcome = execute(a);
        ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
        // The execute helper plants a record with a status beforehand, so an empty object shows
        // that it was cleared, not merely never written.
        EXPECT_EQ(engine.lastExecution(), Json::object());
        std::vector<std::string> methods;
        for (const Json& marker : markers) {
            methods.push_back(marker.value("method", ""));
            // The focusing click of a visual key names no element.
            EXPECT_FALSE(marker.contains("bounds"));
            EXPECT_EQ(marker["x"], 40.0);
            EXPECT_EQ(marker["y"], 50.0);
        }
        // Comparing the full list also catches a missing, extra or reordered marker, which the
        // loop above would let through.
        EXPECT_EQ(methods, c.markerMethods);
    }
}

}  // namespace
