// Pointer moves per second through X11Input::postToSystem against bare XTestFakeMotionEvent +
// XFlush of the same points on a connection of the benchmark's own, in the same run. Each move
// goes to the next of 64 points on a circle, so the server really moves the pointer; both
// benchmarks wait for the server (XSync) once at the end of a run, so the figures count
// deliveries the server took, not only bytes buffered. Prints both median rates, the
// ours/bare ratio, and the time of one delivery against the 20 ms of a drag step. It reports the
// figures and never fails on them.
//
//   bench_desktop_input [Google Benchmark flags]
//
// Needs an X display with XTest ($DISPLAY; scripts/virtual-display.sh gives one); without one
// it says so and does nothing.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "Platform/Gtk/GLibMainLoop.h"
#include "Platform/Gtk/X11Input.h"
#include "RatioReporter.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using namespace quillstar;

namespace {

constexpr double kDragStepMillis = 20.0;

std::vector<DesktopPoint> circle() {
    std::vector<DesktopPoint> points;
    for (int i = 0; i < 64; ++i) {
        const double angle = 2 * M_PI * i / 64;
        points.push_back({400 + 200 * std::cos(angle), 400 + 200 * std::sin(angle)});
    }
    return points;
}

struct Bench {
    std::unique_ptr<gtk::X11Input> input;
    Display* display = nullptr;  // the bare side's, and the sync of both
    std::vector<DesktopPoint> points = circle();
};
Bench* gBench = nullptr;

void BM_X11InputMove(benchmark::State& state) {
    Bench& b = *gBench;
    std::size_t i = 0;
    for (auto _ : state) {
        DesktopInputEvent move = DesktopInputEvent::mouse(DesktopInputEventType::mouseMoved, b.points[i++ % 64], 0);
        move.userData = kSyntheticEventTag;
        if (!b.input->postToSystem(move)) {
            state.SkipWithError("the move could not be posted");
            return;
        }
    }
    // The input's connection is flushed after each event; a round trip on another connection
    // comes back after the server has read what came before it.
    XSync(b.display, False);
    state.SetItemsProcessed(state.iterations());
}

void BM_BareXTestMove(benchmark::State& state) {
    Bench& b = *gBench;
    std::size_t i = 0;
    for (auto _ : state) {
        const DesktopPoint p = b.points[i++ % 64];
        XTestFakeMotionEvent(b.display, -1, static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)),
                             CurrentTime);
        XFlush(b.display);
    }
    XSync(b.display, False);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_X11InputMove)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2)->Repetitions(3);
BENCHMARK(BM_BareXTestMove)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Bench b;
    b.display = std::getenv("DISPLAY") ? XOpenDisplay(nullptr) : nullptr;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!b.display || !XTestQueryExtension(b.display, &event, &error, &major, &minor)) {
        std::printf("skipped: no X display with XTest ($DISPLAY); source scripts/virtual-display.sh and "
                    "start_virtual_display first\n");
        if (b.display) XCloseDisplay(b.display);
        return 0;
    }
    auto loop = std::make_unique<gtk::GLibMainLoop>();
    MainLoop::setMain(loop.get());
    b.input = std::make_unique<gtk::X11Input>();
    gBench = &b;

    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    int status = 0;
    auto ours = reporter.medianRate.find("BM_X11InputMove");
    auto bare = reporter.medianRate.find("BM_BareXTestMove");
    if (ours == reporter.medianRate.end() || bare == reporter.medianRate.end() || bare->second <= 0 ||
        ours->second <= 0) {
        std::printf("ratio: not measured\n");
        status = 1;
    } else {
        const double millis = 1000.0 / ours->second;
        std::printf("postToSystem %.0f moves/s, bare XTest %.0f moves/s, ratio %.2f; one delivery %.4f ms, "
                    "%.0f per %.0f ms drag step (goal >= 1)\n",
                    ours->second, bare->second, ours->second / bare->second, millis, kDragStepMillis / millis,
                    kDragStepMillis);
    }
    b.input.reset();
    XCloseDisplay(b.display);
    MainLoop::setMain(nullptr);
    loop->close();
    return status;
}
