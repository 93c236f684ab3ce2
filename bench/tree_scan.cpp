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
#include <glib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Gtk/AtspiAccessibility.h"
#include "Platform/Gtk/GLibMainLoop.h"
#include "Platform/Gtk/X11Desktop.h"
#include "Quillstar/Observation/ComputerAutomation.h"
#include "Support/Process/ChildProcess.h"
#include "Support/Task.h"
#include "RatioReporter.h"

using namespace quillstar;

namespace {

constexpr std::int64_t kTargetElements = 1500;
const std::string kWindowTitle = "Quillstar Fixture";
const std::string kAppId = "org.quillstar.DesktopFixture";

bool spinUntil(const std::function<bool()>& done, double seconds) {
    gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
    while (!done()) {
        if (g_get_monotonic_time() > deadline) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(1000);
    }
    return true;
}

// A child process spoken to in lines.
struct LineChild {
    std::unique_ptr<ChildProcess> process;
    std::vector<std::string> lines;
    std::string partial;

    bool start(ChildProcess::Options options) {
        options.inheritEnvironment = true;
        options.error = ChildProcess::Stream::Inherit;
        auto child = ChildProcess::spawn(std::move(options), {.output = [this](std::string_view bytes) {
                                             partial.append(bytes);
                                             for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
                                                 lines.push_back(partial.substr(0, nl));
                                                 partial.erase(0, nl + 1);
                                             }
                                         }});
        if (!child) return false;
        process = std::move(*child);
        return true;
    }
    // The first line from now on that starts with `prefix`, after sending `line` (when given).
    std::optional<std::string> ask(const std::string& line, const std::string& prefix, double seconds) {
        std::size_t seen = lines.size();
        if (!line.empty() && process->write(line + "\n")) return std::nullopt;
        std::optional<std::string> found;
        spinUntil(
            [&] {
                for (std::size_t i = seen; i < lines.size(); ++i)
                    if (lines[i].rfind(prefix, 0) == 0) {
                        found = lines[i];
                        return true;
                    }
                return false;
            },
            seconds);
        return found;
    }
    void stop() {
        if (!process) return;
        process->kill();
        // The fixture is single-instance: a new one started while this one still holds its bus
        // name would hand its window over to it and leave.
        spinUntil([&] { return !process->isRunning(); }, 10);
        process.reset();
        lines.clear();
        partial.clear();
    }
};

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

struct Bench {
    std::unique_ptr<gtk::GLibMainLoop> loop;
    std::shared_ptr<gtk::X11Desktop> windows;
    std::shared_ptr<gtk::AtspiAccessibility> ax;
    std::unique_ptr<ComputerAutomation> engine;
    LineChild fixture;
    LineChild walker;
    std::int32_t pid = 0;
    AXElement window;
    DesktopRect frame;
    std::int64_t walkedElements = 0;
    std::int64_t scannedElements = 0;
    std::size_t scannedNodes = 0;
};
Bench* gBench = nullptr;

// Starts the fixture with `rows` rows and the walker on it; the window's element count, or
// nothing when either did not come up.
std::optional<std::int64_t> startFixture(Bench& b, int rows) {
    b.walker.stop();
    b.fixture.stop();
    ChildProcess::Options fixture;
    fixture.executable = QUILLSTAR_DESKTOP_FIXTURE;
    fixture.arguments = {"--rows", std::to_string(rows)};
    // GL under Xvfb compiles its shaders first, which delays the window by seconds.
    fixture.environment["GSK_RENDERER"] = "cairo";
    if (!b.fixture.start(std::move(fixture)) || !b.fixture.ask("", "ready", 30)) return std::nullopt;
    b.pid = static_cast<std::int32_t>(b.fixture.process->pid());
    ChildProcess::Options walker;
    walker.executable = "/usr/bin/python3";
    walker.arguments = {"-c", kWalker, std::to_string(b.pid), kWindowTitle};
    if (!b.walker.start(std::move(walker))) return std::nullopt;
    std::optional<std::string> counted;
    // The window reaches the accessibility bus a little after it is mapped.
    for (int attempt = 0; attempt < 50 && !counted; ++attempt) {
        counted = b.walker.ask("count", "", 60);
        if (counted && counted->rfind("count ", 0) != 0) {
            counted.reset();
            spinUntil([] { return false; }, 0.2);
        }
    }
    if (!counted) return std::nullopt;
    return std::strtoll(counted->c_str() + 6, nullptr, 10);
}

// Rows enough for the target, from the counts at 0 and 10 rows.
bool prepare(Bench& b) {
    auto none = startFixture(b, 0);
    auto ten = startFixture(b, 10);
    if (!none || !ten || *ten <= *none) return false;
    const double perRow = static_cast<double>(*ten - *none) / 10;
    int rows = static_cast<int>(std::ceil(static_cast<double>(kTargetElements - *none) / perRow));
    auto counted = startFixture(b, rows);
    while (counted && *counted < kTargetElements) counted = startFixture(b, ++rows);
    if (!counted) return false;
    b.walkedElements = *counted;

    // Our side of the same window.
    AXElement app = b.ax->applicationElement(b.pid);
    app.setMessagingTimeout(5.0f);
    AXOutcome list = b.ax->copyValue(app, "AXWindows");
    if (auto* all = list.value.get<AXValue::List>())
        for (const auto& w : *all)
            if (auto* e = w.get<AXElement>()) {
                e->setMessagingTimeout(5.0f);
                AXOutcome t = b.ax->copyValue(*e, "AXTitle");
                if (auto* s = t.value.get<std::string>(); s && *s == kWindowTitle) b.window = *e;
            }
    if (!b.window) return false;
    AXOutcome position = b.ax->copyValue(b.window, "AXPosition");
    AXOutcome size = b.ax->copyValue(b.window, "AXSize");
    auto* p = position.value.get<AXPoint>();
    auto* s = size.value.get<AXSize>();
    if (!p || !s) return false;
    b.frame = DesktopRect{p->x, p->y, s->width, s->height};
    std::printf("fixture: %d rows, %lld elements in the window by the pyatspi walk, frame %.0fx%.0f at (%.0f, %.0f)\n",
                rows, static_cast<long long>(b.walkedElements), b.frame.width, b.frame.height, b.frame.x, b.frame.y);
    return true;
}

// One full scan; the error's text when it failed.
std::optional<std::string> scanOnce(Bench& b) {
    std::int64_t count = 0;
    ComputerAutomation::ElementTable elements;
    std::vector<Json> nodes;
    std::optional<Outcome<void>> outcome;
    spawn<void>(b.engine->readTree(b.window, kAppId, b.frame, 1.0, [] { return true; },
                                   MainLoop::main().uptime() + 60, 0, count, elements, nodes),
                [&outcome](Outcome<void> o) { outcome = std::move(o); });
    if (!spinUntil([&] { return outcome.has_value(); }, 90)) return "the scan never ended";
    if (outcome->error) {
        try {
            std::rethrow_exception(outcome->error);
        } catch (const ComputerControlError& e) {
            return e.code() + ": " + e.errorDescription().value_or("");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    }
    b.scannedElements = count;
    b.scannedNodes = nodes.size();
    return std::nullopt;
}

void BM_ReadTree(benchmark::State& state) {
    Bench& b = *gBench;
    for (auto _ : state) {
        if (auto failed = scanOnce(b)) {
            state.SkipWithError(failed->c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["elements"] = static_cast<double>(b.scannedElements);
    state.counters["nodes"] = static_cast<double>(b.scannedNodes);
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
    if (!std::getenv("QUILLSTAR_DESKTOP_SESSION") || !std::getenv("DISPLAY")) {
        std::fprintf(stderr, "not in a desktop session: run bench/tree-scan.sh\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    Bench b;
    b.loop = std::make_unique<gtk::GLibMainLoop>();
    MainLoop::setMain(b.loop.get());
    b.windows = std::make_shared<gtk::X11Desktop>();
    b.ax = std::make_shared<gtk::AtspiAccessibility>(b.windows);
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
        std::printf("scan: %lld elements visited, %zu nodes\n", static_cast<long long>(b.scannedElements),
                    b.scannedNodes);
        bench::RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        auto scan = reporter.medianRate.find("BM_ReadTree");
        auto walk = reporter.medianRate.find("BM_PyatspiWalk");
        if (scan == reporter.medianRate.end() || walk == reporter.medianRate.end() || walk->second <= 0) {
            std::printf("ratio: not measured\n");
            status = 1;
        } else {
            std::printf("readTree %.2f scans/s, naive pyatspi walk %.2f walks/s, ratio %.2f (goal >= 2.0)\n",
                        scan->second, walk->second, scan->second / walk->second);
        }
    }
    benchmark::Shutdown();
    gBench = nullptr;
    b.walker.stop();
    b.fixture.stop();
    b.engine.reset();
    b.ax.reset();
    b.windows.reset();
    b.loop->close();
    MainLoop::setMain(nullptr);
    return status;
}
