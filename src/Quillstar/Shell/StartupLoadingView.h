#pragma once
// Eight dots that turn once every 9.6 s and ease from a ring into a diamond and back twice
// every 4.8 s; with reduced motion they stand still on the ring.

#include <array>

#include "Platform/Window.h"

namespace quillstar {

class StartupLoadingView {
public:
    static constexpr double kFrameSize = 28;
    static constexpr double kDotDiameter = 3;
    static constexpr double kRadius = 7;

    // `startedAt` in wall-clock seconds (the view's first installation).
    StartupLoadingView(double startedAt, bool reduceMotion);

    // 0 (ring) to 1 (diamond) at `t` seconds after the start.
    static double morphProgress(double t);
    // The dots' top-left corners in a canvas of `width` × `height` at elapsed time `t`.
    static std::array<Point, 8> dots(double t, bool reduceMotion, double width, double height);

    // The platform view's model; its dots follow the main loop's wall clock.
    LoadingViewModel model() const;

private:
    double startedAt_;
    bool reduceMotion_;
};

}  // namespace quillstar
