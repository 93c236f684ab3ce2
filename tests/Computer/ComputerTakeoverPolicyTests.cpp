/*
 * Checks which visible window the takeover policy finds under a point. The rows are listed from
 * front to back, and each row does one of three things: it is passed over, it is the hit, or it
 * ends the walk with no window. One table pairs points and rows with the expected window id, and a
 * single loop runs it.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Quillstar/Computer/ComputerTakeoverPolicy.h"

using namespace quillstar;

namespace {

using Window = ComputerTakeoverPolicy::VisibleWindow;

// The defaults describe an opaque window with a process, so a case overrides only the trait it is
// about.
Window row(std::uint32_t id, ComputerRect frame, double alpha = 1, std::int32_t pid = 100) {
    return Window{{id, pid}, frame, 0, alpha, true};
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(ComputerTakeoverPolicy, TopmostWindowUnderAPoint) {
    const ComputerRect big{0, 0, 100, 100};
    const ComputerRect small{10, 10, 20, 20};
    struct Case {
        const char* name;
        ComputerPoint point;
        std::vector<Window> rows;
        std::optional<std::uint32_t> hit;
    };
    // A covering row with bad data ends the search instead of yielding to the row behind: at (15,
    // 15) alpha 1.5 gives nothing, although window 2 also covers the point, while alpha 0 is
    // merely skipped. A width of -5 from x 10 covers 5 to 10, so x 7 hits it.
    const std::vector<Case> cases{
        {"the front row wins", {15, 15}, {row(1, small), row(2, big)}, 1},
        {"a point outside the front row", {50, 50}, {row(1, small), row(2, big)}, 2},
        {"the far edges are outside", {100, 50}, {row(2, big)}, std::nullopt},
        {"the near edges are inside", {0, 0}, {row(2, big)}, 2},
        {"an invisible row is passed over", {15, 15}, {row(1, small, 0), row(2, big)}, 2},
        {"an empty row is passed over", {15, 15}, {row(1, {10, 10, 0, 20}), row(2, big)}, 2},
        {"a negative size is read the other way", {7, 15}, {row(1, {10, 10, -5, 20}), row(2, big)}, 1},
        {"an origin that is not finite ends the walk", {50, 50}, {row(1, {kNaN, 0, 5, 5}), row(2, big)}, std::nullopt},
        {"a size that is not finite ends the walk", {50, 50}, {row(1, {0, 0, kInf, 5}), row(2, big)}, std::nullopt},
        {"a hit with alpha above 1 is no window", {15, 15}, {row(1, small, 1.5), row(2, big)}, std::nullopt},
        {"a hit with alpha NaN is no window", {15, 15}, {row(1, small, kNaN), row(2, big)}, std::nullopt},
        {"a hit on window 0 is no window", {15, 15}, {row(0, small), row(2, big)}, std::nullopt},
        {"a hit without a process is no window", {15, 15}, {row(1, small, 1, 0), row(2, big)}, std::nullopt},
        {"a translucent hit counts", {15, 15}, {row(1, small, 0.2), row(2, big)}, 1},
        {"a point that is not finite", {kNaN, 15}, {row(2, big)}, std::nullopt},
        {"no rows", {15, 15}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hit = ComputerTakeoverPolicy::window(c.point, c.rows);
        // An ASSERT, so the optional is dereferenced below only when the case expects a hit.
        ASSERT_EQ(hit.has_value(), c.hit.has_value());
        if (hit) {
            EXPECT_EQ(hit->identity.windowID, *c.hit);
        }
    }
}
