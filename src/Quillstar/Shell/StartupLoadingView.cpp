/*
 * Computes where the eight loading dots stand at a given moment, from elapsed time alone, so no
 * state is kept between frames. The model's callback reads the main loop's clock, subtracts the
 * start time and asks for the dots, which blend ring and diamond positions and then rotate them.
 */
#include "Quillstar/Shell/StartupLoadingView.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "Support/MainLoop.h"

namespace quillstar {

namespace {
// Eases in and out with zero slope at both ends; 0.25 gives 0.0625 × 2.5 = 0.15625. Input outside
// 0 to 1 is clamped.
double smoothstep(double v) {
    double c = std::clamp(v, 0.0, 1.0);
    return c * c * (3 - 2 * c);
}
}  // namespace

StartupLoadingView::StartupLoadingView(double startedAt, bool reduceMotion)
    : startedAt_(startedAt), reduceMotion_(reduceMotion) {}

double StartupLoadingView::morphProgress(double t) {
    // The fraction of the 4.8 s cycle, split into holds and eased moves. At t = 0.72, u is 0.15,
    // halfway through the first rise, so the result is 0.5. The last fall ends at 0, where the
    // next cycle begins.
    double u = std::fmod(t, 4.8) / 4.8;
    if (u < 0.05) return 0;
    if (u < 0.25) return smoothstep((u - 0.05) / 0.2);
    if (u < 0.30) return 1;
    if (u < 0.50) return 1 - smoothstep((u - 0.30) / 0.2);
    if (u < 0.55) return 0;
    if (u < 0.75) return smoothstep((u - 0.55) / 0.2);
    if (u < 0.80) return 1;
    return 1 - smoothstep((u - 0.80) / 0.2);
}

std::array<Point, 8> StartupLoadingView::dots(double t, bool reduceMotion, double width, double height) {
    constexpr double pi = std::numbers::pi;
    // A clock set back before the start would give a negative time; it counts as 0.
    t = std::max(t, 0.0);
    double p = reduceMotion ? 0 : morphProgress(t);
    double theta = reduceMotion ? 0 : t / 9.6 * 2 * pi;
    static constexpr Point corners[4] = {{0, -kRadius}, {kRadius, 0}, {0, kRadius}, {-kRadius, 0}};
    std::array<Point, 8> out{};
    for (int i = 0; i < 8; ++i) {
        double a = i / 8.0 * 2 * pi - pi / 2;
        Point c{kRadius * std::cos(a), kRadius * std::sin(a)};
        // Places the dots evenly along the diamond's four sides. Dot 1 gives h = 0.5, so k = 0 and
        // f = 0.5: midway between top and right, (3.5, -3.5). Dot 7 lies on the last side, where
        // the modulo wraps back to the top corner. Even dots fall on corners.
        double h = i / 2.0;
        int k = static_cast<int>(h);
        double f = h - k;
        const Point& v0 = corners[k];
        const Point& v1 = corners[(k + 1) % 4];
        Point d{v0.x + f * (v1.x - v0.x), v0.y + f * (v1.y - v0.y)};
        Point pt{c.x + p * (d.x - c.x), c.y + p * (d.y - c.y)};
        out[static_cast<std::size_t>(i)] = {pt.x * std::cos(theta) - pt.y * std::sin(theta) + width / 2 - kDotDiameter / 2,
                                            pt.x * std::sin(theta) + pt.y * std::cos(theta) + height / 2 - kDotDiameter / 2};
    }
    return out;
}

LoadingViewModel StartupLoadingView::model() const {
    LoadingViewModel m;
    m.frameSize = kFrameSize;
    m.dotDiameter = kDotDiameter;
    m.accessibilityLabel = "正在加载";
    m.reduceMotion = reduceMotion_;
    double startedAt = startedAt_;
    bool reduce = reduceMotion_;
    // Captures values rather than the view, so the callback stays usable after the view has gone.
    m.dots = [startedAt, reduce](double width, double height) {
        double t = MainLoop::main().now() - startedAt;
        return dots(t, reduce, width, height);
    };
    return m;
}

}  // namespace quillstar
