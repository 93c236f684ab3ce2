// Full tree scans per second of the fixture window against a naive python3-pyatspi walk of the
// same window in the same run. The fixture's list gets as many rows as bring the window's tree
// to at least 1500 elements, counted by the pyatspi walk. The naive walk makes one call per
// attribute of each element (role, name, description, states, extents, then the child count and
// each child), with libatspi's cache off as ours is; it runs in a python3 process of its own,
// which times each walk itself. Prints both median rates and the scan/walk ratio, whose goal is
// at least 2.0. It reports the figures and never fails on them.
//
//   bench/tree-scan.sh [-b BUILD_DIR] [Google Benchmark flags]
//
// The program needs the desktop session of the desktop tests (scripts/desktop-session.sh with
// the fixture's desktop file), which the script provides.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "Quillstar/Observation/ComputerAutomation.h"
#include "Support/Process/ChildProcess.h"
#include "FixtureSession.h"

using namespace quillstar;

namespace {

using namespace quillstar::bench;

// The naive walk. "count" answers "count <elements>"; "walk" answers "walk <seconds> <elements>".
const char* kWalker = R"PY(
import os, sys, time
os.environ["ATSPI_NO_CACHE"] = "1"  # before libatspi starts: every read goes to the application
import pyatspi
pid, title = int(sys.argv[1]), sys.argv[2]
def window():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.get_process_id() == pid:
            for w in app:
                if w is not None and w.name == title:
                    return w
    return None
def walk(a):
    a.getRole()
    a.name
    a.description
    a.getState()
    try:
        a.queryComponent().getExtents(pyatspi.WINDOW_COORDS)  # as ours: GTK 4 has no screen coordinates
    except NotImplementedError:
        pass
    n = 1
    for i in range(a.childCount):
        child = a.getChildAtIndex(i)
        if child is not None:
            n += walk(child)
    return n
sys.setrecursionlimit(10000)
for line in sys.stdin:
    w = window()
    if w is None:
        print("error no window", flush=True)
        continue
    if line.strip() == "count":
        print("count %d" % walk(w), flush=True)
    elif line.strip() == "walk":
        start = time.perf_counter()
        n = walk(w)
        print("walk %.9f %d" % (time.perf_counter() - start, n), flush=True)
)PY";

struct Bench : bench::Desktop {
    std::unique_ptr<ComputerAutomation> engine;
    LineChild fixture;
    LineChild walker;
    std::int32_t pid = 0;
    FixtureWindow window;
    std::int64_t walkedElements = 0;
    Scanned scanned;
};
Bench* gBench = nullptr;

// Starts the fixture with `rows` rows and the walker on it; the window's element count, or
// nothing when either did not come up.
std::optional<std::int64_t> startFixture(Bench& b, int rows) {
    b.walker.stop();
    if (!bench::startFixture(b.fixture, rows)) return std::nullopt;
    b.pid = static_cast<std::int32_t>(b.fixture.process->pid());
    ChildProcess::Options walker;
    walker.executable = "/usr/bin/python3";
    walker.arguments = {"-c", kWalker, std::to_string(b.pid), kWindowTitle};
    if (!b.walker.start(std::move(walker))) return std::nullopt;
    auto counted = onceOnTheBus<std::string>([&]() -> std::optional<std::string> {
        auto answer = b.walker.ask("count", "", 60);
        if (answer && answer->rfind("count ", 0) != 0) return std::nullopt;
        return answer;
    });
    if (!counted) return std::nullopt;
    return std::strtoll(counted->c_str() + 6, nullptr, 10);
}

// The fixture grown to the target, and our side of its window.
bool prepare(Bench& b) {
    auto rows = rowsForTarget([&b](int rowCount) {
        auto counted = startFixture(b, rowCount);
        if (counted) b.walkedElements = *counted;
        return counted;
    });
    if (!rows) return false;
    auto window = findWindow(*b.ax, b.pid);
    if (!window) return false;
    b.window = *window;
    const DesktopRect& frame = b.window.frame;
    std::printf("fixture: %d rows, %lld elements in the window by the pyatspi walk, frame %.0fx%.0f at (%.0f, %.0f)\n",
                *rows, static_cast<long long>(b.walkedElements), frame.width, frame.height, frame.x, frame.y);
    return true;
}

// One full scan; the error's text when it failed.
std::optional<std::string> scanOnce(Bench& b) { return scanWindow(*b.engine, b.window, b.scanned); }

void BM_ReadTree(benchmark::State& state) {
    Bench& b = *gBench;
    for (auto _ : state) {
        if (auto failed = scanOnce(b)) {
            state.SkipWithError(failed->c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["elements"] = static_cast<double>(b.scanned.elements);
    state.counters["nodes"] = static_cast<double>(b.scanned.nodes);
}

void BM_PyatspiWalk(benchmark::State& state) {
    Bench& b = *gBench;
    std::int64_t walked = 0;
    for (auto _ : state) {
        auto answer = b.walker.ask("walk", "", 120);
        double seconds = 0;
        long long n = 0;
        if (!answer || std::sscanf(answer->c_str(), "walk %lf %lld", &seconds, &n) != 2) {
            state.SkipWithError(answer ? answer->c_str() : "the walker did not answer");
            return;
        }
        walked = n;
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["elements"] = static_cast<double>(walked);
}

BENCHMARK(BM_ReadTree)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3)->Repetitions(3);
BENCHMARK(BM_PyatspiWalk)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    if (!inDesktopSession("bench/tree-scan.sh")) return 2;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    Bench b;
    b.engine = std::make_unique<ComputerAutomation>(ComputerAutomation::Services{
        b.ax, nullptr, [] { return std::optional<BrowserRuntimeProcess::Locations>(); }});
    gBench = &b;

    int status = 0;
    if (!prepare(b)) {
        std::fprintf(stderr, "the fixture window did not come up on the accessibility bus\n");
        status = 1;
    } else if (auto failed = scanOnce(b)) {
        std::fprintf(stderr, "the tree scan failed: %s\n", failed->c_str());
        status = 1;
    } else {
        std::printf("scan: %lld elements visited, %zu nodes\n", static_cast<long long>(b.scanned.elements),
                    b.scanned.nodes);
        if (auto rates = runAndCompare("BM_ReadTree", "BM_PyatspiWalk")) {
            const auto [scan, walk] = *rates;
            std::printf("readTree %.2f scans/s, naive pyatspi walk %.2f walks/s, ratio %.2f (goal >= 2.0)\n", scan,
                        walk, scan / walk);
        } else {
            status = 1;
        }
    }
    benchmark::Shutdown();
    gBench = nullptr;
    b.walker.stop();
    b.fixture.stop();
    b.engine.reset();
    b.close();
    return status;
}
