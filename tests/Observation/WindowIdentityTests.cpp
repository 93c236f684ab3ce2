// Which system window is the engine's window (same process, same frame within 3 points, normal
// layer, visible), read from the scripted window list, and which window is on top at a point.

#include <gtest/gtest.h>

#include <limits>

#include "Observation/Support/ObservationFixture.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int32_t kPid = 300;
const DesktopRect kFrame{100, 50, 640, 480};

// Builds a row that matches kPid and kFrame by itself: layer 0, opaque, on screen. A case that
// alters one property therefore shows what that property alone decides.
DesktopWindowRow row(std::uint32_t id, DesktopRect bounds = kFrame, bool onScreen = true) {
    DesktopWindowRow r;
    r.windowId = id;
    r.pid = kPid;
    r.layer = 0;
    r.bounds = bounds;
    r.alpha = 1;
    r.onScreen = onScreen;
    return r;
}

// Takes the row by value and returns the changed copy, so a table entry can alter or reset one
// field in place.
template <typename F>
DesktopWindowRow with(DesktopWindowRow r, F change) {
    change(r);
    return r;
}

DesktopRect moved(double dx, double dy = 0, double dw = 0, double dh = 0) {
    return {kFrame.x + dx, kFrame.y + dy, kFrame.width + dw, kFrame.height + dh};
}

class WindowIdentity : public ObservationTest {};

}  // namespace

TEST_F(WindowIdentity, MatchingTheEnginesWindowTable) {
    // Without a preferred number, a lone candidate matches even off screen, while two alike need
    // exactly one of them on screen. With a preferred number only rows carrying it count, on
    // screen or not, and there must be exactly one: 9 finds nobody, and a doubled 4 is ambiguous,
    // so both give no match.
    struct Case {
        const char* name;
        std::vector<DesktopWindowRow> rows;
        std::optional<std::uint32_t> preferred;
        std::optional<std::uint32_t> match;
        // These two have defaults so that only cases about the request itself spell them out.
        // Process 0 and width 0 fail even though row and request agree, whereas {100, 530, 640,
        // -480} is turned round first: 530 - 480 gives y 50 with height 480, which is kFrame.
        std::int32_t pid = kPid;
        DesktopRect frame = kFrame;
    } cases[] = {
        {"one on screen, one off, alike", {row(1, kFrame, false), row(2)}, std::nullopt, 2},
        {"both on screen", {row(1), row(2)}, std::nullopt, std::nullopt},
        {"both off screen", {row(1, kFrame, false), row(2, kFrame, false)}, std::nullopt, std::nullopt},
        {"a single candidate off screen", {row(1, kFrame, false)}, std::nullopt, 1},
        {"the preferred one, off screen, over an on-screen one", {row(1), row(2, kFrame, false)}, 2u, 2},
        {"a preferred number nobody has", {row(1)}, 9u, std::nullopt},
        {"two rows of the preferred number", {row(4), row(4)}, 4u, std::nullopt},
        {"origin 2.9 points away", {row(1, moved(-2.9, 2.9))}, std::nullopt, 1},
        {"x exactly 3 points away", {row(1, moved(3))}, std::nullopt, std::nullopt},
        {"y exactly 3 points away", {row(1, moved(0, -3))}, std::nullopt, std::nullopt},
        {"width exactly 3 points more", {row(1, moved(0, 0, 3))}, std::nullopt, std::nullopt},
        {"height 2.5 points less", {row(1, moved(0, 0, 0, -2.5))}, std::nullopt, 1},
        {"a negative size, read the other way",
         {row(1, {kFrame.x + kFrame.width, kFrame.y, -kFrame.width, kFrame.height})}, std::nullopt, 1},
        {"a frame that is not a number", {row(1, {kNaN, 50, 640, 480})}, std::nullopt, std::nullopt},
        {"a floating panel (layer 3)", {with(row(1), [](auto& r) { r.layer = 3; })}, std::nullopt, std::nullopt},
        {"a transparent window", {with(row(1), [](auto& r) { r.alpha = 0; })}, std::nullopt, std::nullopt},
        {"alpha not a number", {with(row(1), [](auto& r) { r.alpha = kNaN; })}, std::nullopt, std::nullopt},
        {"window number 0", {row(0)}, std::nullopt, std::nullopt},
        {"another process's window", {with(row(1), [](auto& r) { r.pid = kPid + 1; })}, std::nullopt, std::nullopt},
        {"no alpha counts as opaque", {with(row(1), [](auto& r) { r.alpha.reset(); })}, std::nullopt, 1},
        {"no on-screen flag counts as off screen",
         {with(row(1), [](auto& r) { r.onScreen.reset(); }), row(2)}, std::nullopt, 2},
        {"a row without a layer is dropped", {with(row(1), [](auto& r) { r.layer.reset(); })}, std::nullopt,
         std::nullopt},
        {"a row without bounds is dropped", {with(row(1), [](auto& r) { r.bounds.reset(); })}, std::nullopt,
         std::nullopt},
        {"a row without a process is dropped", {with(row(1), [](auto& r) { r.pid.reset(); })}, std::nullopt,
         std::nullopt},
        {"process 0", {with(row(1), [](auto& r) { r.pid = 0; })}, std::nullopt, std::nullopt, 0},
        {"a frame of width 0", {row(1, {100, 50, 0, 480})}, std::nullopt, std::nullopt, kPid, {100, 50, 0, 480}},
        {"a frame of negative height, read the other way", {row(1)}, std::nullopt, 1, kPid, {100, 530, 640, -480}},
        {"a frame that is not finite", {row(1)}, std::nullopt, std::nullopt, kPid, {100, 50, kInf, 480}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->setWindows(c.rows);
        auto match = engine.matchSystemWindow(c.pid, c.preferred, c.frame);
        // Stops the test on a mismatch, because the block below dereferences c.match as well as
        // match; the trace names the case.
        ASSERT_EQ(match.has_value(), c.match.has_value());
        if (match) {
            EXPECT_EQ(match->identity, (ComputerTakeoverPolicy::WindowIdentity{*c.match, c.pid}));
        }
    }
}

TEST_F(WindowIdentity, AnUnreadableWindowListMatchesNothing) {
    desktop->setWindows({row(1)});
    // Shows that this row does match while the list can be read, so the missing match below can
    // only come from the unreadable list.
    ASSERT_TRUE(engine.matchSystemWindow(kPid, std::nullopt, kFrame));
    desktop->setWindowListReadable(false);
    EXPECT_FALSE(engine.matchSystemWindow(kPid, std::nullopt, kFrame));
}

TEST(WindowIdentityRow, ReadingOneRow) {
    // Reading a row does not filter by layer or opacity: layer 3, which the matching above
    // rejects, comes back unchanged, as does the alpha of 0.5.
    auto full = ComputerAutomation::visibleWindow(with(row(5), [](auto& r) {
                                                      r.layer = 3;
                                                      r.alpha = 0.5;
                                                      r.onScreen = true;
                                                  }),
                                                  kPid);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->identity, (ComputerTakeoverPolicy::WindowIdentity{5, kPid}));
    EXPECT_EQ(full->frame, (ComputerRect{kFrame.x, kFrame.y, kFrame.width, kFrame.height}));
    EXPECT_EQ(full->layer, 3);
    EXPECT_EQ(full->alpha, 0.5);
    EXPECT_TRUE(full->onScreen);

    // An absent alpha reads as 1 and an absent on-screen flag as false, the same defaults the
    // matching table relies on.
    auto sparse = ComputerAutomation::visibleWindow(with(row(5), [](auto& r) {
                                                        r.alpha.reset();
                                                        r.onScreen.reset();
                                                    }),
                                                    kPid);
    ASSERT_TRUE(sparse);
    EXPECT_EQ(sparse->alpha, 1.0);
    EXPECT_FALSE(sparse->onScreen);

    // The process is compared at this step already: a row of another process yields no window.
    EXPECT_FALSE(ComputerAutomation::visibleWindow(row(5), kPid + 1));
}

TEST(WindowIdentityPoint, TopmostWindowAtAPointTable) {
    using Window = ComputerTakeoverPolicy::VisibleWindow;
    auto window = [](std::uint32_t id, ComputerRect frame, double alpha = 1, std::int32_t pid = 20) {
        return Window{{id, pid}, frame, 0, alpha, true};
    };
    // Spans 0 to 400 by 0 to 300 and so holds both (60, 60) and (390, 290). The overlay spans 50
    // to 150 both ways and holds only the first point.
    const Window approved = window(1, {0, 0, 400, 300});
    const ComputerRect overlay{50, 50, 100, 100};
    const ComputerPoint inside{60, 60};
    struct Case {
        const char* name;
        ComputerPoint point;
        // Front to back, topmost first. The walk passes over rows with alpha 0 or width 0, but
        // ends without a hit at a row it cannot use, such as number 0 or alpha 1.2, instead of
        // reporting the window beneath. An infinite width ends it even away from the point, though
        // not when alpha is 0, so transparency is judged before the frame.
        std::vector<Window> rows;
        // Edges are half open: x from 0 up to but not including 400 lies inside approved, so (0,
        // 0) hits and (400, 10) does not.
        std::optional<std::uint32_t> hit;
    } cases[] = {
        {"a transparent overlay is passed over", inside, {window(2, overlay, 0), approved}, 1},
        {"a half-transparent window is the hit", inside, {window(2, overlay, 0.5), approved}, 2},
        {"alpha above 1 is no window", inside, {window(2, overlay, 1.2), approved}, std::nullopt},
        {"alpha not a number is not passed over", inside, {window(2, overlay, kNaN), approved}, std::nullopt},
        {"window number 0 on top", inside, {window(0, overlay), approved}, std::nullopt},
        {"process 0 on top", inside, {window(2, overlay, 1, 0), approved}, std::nullopt},
        {"an infinite width anywhere before ends the walk", {390, 290},
         {window(3, {500, 500, kInf, 10}), approved}, std::nullopt},
        {"the same row, transparent, is passed over", {390, 290}, {window(3, {500, 500, kInf, 10}, 0), approved}, 1},
        {"a row of width 0 is passed over", inside, {window(2, {50, 50, 0, 100}), approved}, 1},
        {"a negative size is read the other way", inside, {window(2, {150, 150, -100, -100}), approved}, 2},
        {"the right edge is outside", {400, 10}, {approved}, std::nullopt},
        {"the bottom edge is outside", {10, 300}, {approved}, std::nullopt},
        {"the left and top edges are inside", {0, 0}, {approved}, 1},
        {"a point that is not finite", {kInf, 10}, {approved}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hit = ComputerTakeoverPolicy::window(c.point, c.rows);
        ASSERT_EQ(hit.has_value(), c.hit.has_value());
        if (hit) {
            EXPECT_EQ(hit->identity.windowID, *c.hit);
        }
    }
}
