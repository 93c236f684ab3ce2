// One plain pixel click executed on the fixture window grown to at least 1500 elements, against one
// observation of the same window, in the same run. Both are bound by the window's tree scans: the
// execution rescans the window once before it dispatches, the observation scans it twice (read,
// then verify) and captures it. Prints both median rates and the ratio of executions per second
// to observations per second. It reports the figures and never fails on them.
//
//   bench/execute-click.sh [-b BUILD_DIR] [Google Benchmark flags]
//
// An action uses its snapshot up, so every execution gets a fresh observation first, outside the
// timed part. The click goes to an empty spot near the bottom of the window, below every control,
// so nothing in the window changes from one click to the next; every click must end as a
// window-server click (record "windowserver_mouse") whose release reaches the fixture.
// The program needs the desktop session of the desktop tests (scripts/desktop-session.sh with the
// fixture's desktop file), which the script provides.

#include <benchmark/benchmark.h>
#include <glib.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "Platform/Gtk/AtspiAccessibility.h"
#include "Platform/Gtk/GLibMainLoop.h"
#include "Platform/Gtk/X11Applications.h"
#include "Platform/Gtk/X11Desktop.h"
#include "Platform/Gtk/X11Input.h"
#include "Platform/Sim/SimUserDefaults.h"
#include "Quillstar/Execution/ComputerActionExecution.h"
#include "Quillstar/Observation/ComputerAutomation.h"
#include "Support/MainLoop.h"
#include "Support/Process/ChildProcess.h"
#include "Support/Task.h"
#include "RatioReporter.h"

using namespace quillstar;

namespace {

constexpr std::int64_t kTargetElements = 1500;
// The click's height above the image's bottom edge, in image pixels: below the slider, the last
// control.
constexpr std::int64_t kClickAboveBottom = 20;
const std::string kWindowTitle = "Quillstar Fixture";
const std::string kAppId = "org.quillstar.DesktopFixture";

// Runs the default main context until `done`, within a bound. Blocks between events, so that
// no polling pause adds to what is measured; a ticking source brings the bound round.
bool spinUntil(const std::function<bool()>& done, double seconds) {
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
    const guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool reached = true;
    while (!done()) {
        if (g_get_monotonic_time() > deadline) {
            reached = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return reached;
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ComputerControlError& e) {
        return e.code() + ": " + e.errorDescription().value_or("");
    } catch (const std::exception& e) {
        return e.what();
    }
    return "unknown error";
}

// The fixture, spoken to in lines.
struct Fixture {
    std::unique_ptr<ChildProcess> process;
    std::vector<std::string> lines;
    std::string partial;

    bool start(int rows) {
        stop();
        ChildProcess::Options options;
        options.executable = QUILLSTAR_DESKTOP_FIXTURE;
        options.arguments = {"--rows", std::to_string(rows)};
        options.inheritEnvironment = true;
        // GL under Xvfb compiles its shaders first, which delays the window by seconds.
        options.environment["GSK_RENDERER"] = "cairo";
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
        return spinUntil([&] { return count("ready") > 0; }, 30);
    }
    void stop() {
        if (!process) return;
        process->kill();
        // Single instance: a new one started while this one still holds its bus name would
        // hand its window over to it and leave.
        spinUntil([&] { return !process->isRunning(); }, 10);
        process.reset();
        lines.clear();
        partial.clear();
    }
    // Lines so far that start with `prefix`.
    std::size_t count(const std::string& prefix) const {
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }
};

struct Bench {
    std::unique_ptr<gtk::GLibMainLoop> loop;
    std::shared_ptr<gtk::X11Desktop> windows;
    std::shared_ptr<gtk::AtspiAccessibility> ax;
    std::shared_ptr<gtk::X11Applications> applications;
    std::shared_ptr<gtk::X11Input> input;
    std::filesystem::path home;
    std::unique_ptr<ComputerAutomation> engine;
    Fixture fixture;
    // Of a tree scan of the window: elements visited, and nodes (the visible ones).
    std::int64_t elements = 0;
    std::size_t nodes = 0;
    std::size_t elementsOffered = 0;  // in the observation's reply
    std::int64_t clickX = 0, clickY = 0;
    std::size_t clicks = 0;  // executions that ended as window-server clicks
};
Bench* gBench = nullptr;

struct Scanned {
    std::int64_t elements = 0;
    std::size_t nodes = 0;
};

// One tree scan of the fixture's window, as the execution's rescan reads it; nothing when the
// window is not on the accessibility bus (yet) or the scan failed.
std::optional<Scanned> scanWindow(Bench& b) {
    AXElement window;
    AXElement app = b.ax->applicationElement(static_cast<std::int32_t>(b.fixture.process->pid()));
    app.setMessagingTimeout(5.0f);
    AXOutcome list = b.ax->copyValue(app, "AXWindows");
    if (auto* all = list.value.get<AXValue::List>())
        for (const auto& w : *all)
            if (auto* e = w.get<AXElement>()) {
                e->setMessagingTimeout(5.0f);
                AXOutcome t = b.ax->copyValue(*e, "AXTitle");
                if (auto* s = t.value.get<std::string>(); s && *s == kWindowTitle) window = *e;
            }
    if (!window) return std::nullopt;
    AXOutcome position = b.ax->copyValue(window, "AXPosition");
    AXOutcome size = b.ax->copyValue(window, "AXSize");
    auto* p = position.value.get<AXPoint>();
    auto* s = size.value.get<AXSize>();
    if (!p || !s) return std::nullopt;
    std::int64_t count = 0;
    ComputerAutomation::ElementTable elements;
    std::vector<Json> nodes;
    std::optional<Outcome<void>> outcome;
    spawn<void>(b.engine->readTree(window, kAppId, DesktopRect{p->x, p->y, s->width, s->height}, 1.0,
                                   [] { return true; }, MainLoop::main().uptime() + 60, 0, count, elements, nodes),
                [&outcome](Outcome<void> o) { outcome = std::move(o); });
    if (!spinUntil([&] { return outcome.has_value(); }, 90) || outcome->error) return std::nullopt;
    return Scanned{count, nodes.size()};
}

// The fixture with `rows` rows, once its window can be scanned: what the scan found.
std::optional<Scanned> startFixture(Bench& b, int rows) {
    if (!b.fixture.start(rows)) return std::nullopt;
    std::optional<Scanned> scanned;
    // The window reaches the accessibility bus a little after it is mapped.
    for (int attempt = 0; attempt < 50 && !scanned; ++attempt) {
        scanned = scanWindow(b);
        if (!scanned) spinUntil([] { return false; }, 0.2);
    }
    return scanned;
}

// Rows enough for the target, from the counts at 0 and 10 rows.
bool prepare(Bench& b) {
    auto none = startFixture(b, 0);
    auto ten = startFixture(b, 10);
    if (!none || !ten || ten->elements <= none->elements) return false;
    const double perRow = static_cast<double>(ten->elements - none->elements) / 10;
    int rows = static_cast<int>(std::ceil(static_cast<double>(kTargetElements - none->elements) / perRow));
    auto counted = startFixture(b, rows);
    for (int more = 0; counted && counted->elements < kTargetElements && more < 10; ++more)
        counted = startFixture(b, ++rows);
    if (!counted || counted->elements < kTargetElements) return false;
    b.elements = counted->elements;
    b.nodes = counted->nodes;
    // The list scrolls: rows outside the window are visited but give no node.
    std::printf("fixture: %d rows, %lld elements visited by a tree scan of the window, %zu nodes\n", rows,
                static_cast<long long>(b.elements), b.nodes);
    std::fflush(stdout);
    return true;
}

// One observation of the fixture; the reply, or the error's text.
std::optional<std::string> observeOnce(Bench& b, Json* reply = nullptr) {
    std::optional<Outcome<Json>> outcome;
    spawn<Json>(b.engine->observe(
                    kAppId, true, false, [] { return true; }, [](const std::string&) {},
                    [](const ComputerReadDiagnostic&) {}),
                [&outcome](Outcome<Json> o) { outcome = std::move(o); });
    if (!spinUntil([&] { return outcome.has_value(); }, 90)) return "the observation never ended";
    if (outcome->error) return "observation: " + describe(outcome->error);
    if (!b.engine->snapshot()) return "the observation left no snapshot";
    if (reply) *reply = std::move(*outcome->value);
    return std::nullopt;
}

// The click on the current snapshot; the error's text when it did not end as a window-server
// click.
std::optional<std::string> clickOnce(Bench& b) {
    const auto& snapshot = b.engine->snapshot();
    if (!snapshot) return "no snapshot to act on";
    Json action = {{"type", "click"}, {"x", b.clickX}, {"y", b.clickY}, {"snapshotId", snapshot->id},
                   {"appId", kAppId}};
    ComputerActionCallbacks callbacks;
    callbacks.isBound = [] { return true; };
    callbacks.recordDispatchStarted = [] {};
    callbacks.markExecutedTarget = [](const Json&) {};
    callbacks.keepPanelClear = [](DesktopPoint) {};
    std::optional<Outcome<void>> outcome;
    spawn<void>(ComputerActionExecution::execute(*b.engine, std::move(action), std::nullopt, std::nullopt,
                                                 MainLoop::main().uptime() + 60, std::move(callbacks)),
                [&outcome](Outcome<void> o) { outcome = std::move(o); });
    if (!spinUntil([&] { return outcome.has_value(); }, 90)) return "the execution never ended";
    if (outcome->error) return "execution: " + describe(outcome->error);
    const Json& record = b.engine->lastExecution();
    if (record.value("path", std::string()) != "windowserver_mouse")
        return "the click ended without a window-server click: " + record.dump();
    ++b.clicks;
    return std::nullopt;
}

// Whether every click so far reached the fixture (its releases), and none pressed a control.
std::optional<std::string> clicksArrived(Bench& b) {
    spinUntil([&] { return b.fixture.count("release 1 ") >= b.clicks; }, 10);
    if (b.fixture.count("clicked ")) return "a click pressed a control";
    if (b.fixture.count("release 1 ") != b.clicks)
        return std::to_string(b.fixture.count("release 1 ")) + " of " + std::to_string(b.clicks) +
               " clicks reached the fixture";
    return std::nullopt;
}

void BM_ExecuteClick(benchmark::State& state) {
    Bench& b = *gBench;
    for (auto _ : state) {
        state.PauseTiming();
        auto observed = observeOnce(b);
        state.ResumeTiming();
        if (observed) {
            state.SkipWithError(observed->c_str());
            return;
        }
        if (auto failed = clickOnce(b)) {
            state.SkipWithError(failed->c_str());
            return;
        }
    }
    // Past the loop: untimed.
    if (auto failed = clicksArrived(b)) {
        state.SkipWithError(failed->c_str());
        return;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["elements"] = static_cast<double>(b.elements);
}

void BM_Observe(benchmark::State& state) {
    Bench& b = *gBench;
    for (auto _ : state) {
        if (auto failed = observeOnce(b)) {
            state.SkipWithError(failed->c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["elements"] = static_cast<double>(b.elements);
}

BENCHMARK(BM_ExecuteClick)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3)->Repetitions(3);
BENCHMARK(BM_Observe)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QUILLSTAR_DESKTOP_SESSION") || !std::getenv("DISPLAY")) {
        std::fprintf(stderr, "not in a desktop session: run bench/execute-click.sh\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    Bench b;
    b.loop = std::make_unique<gtk::GLibMainLoop>();
    MainLoop::setMain(b.loop.get());
    b.windows = std::make_shared<gtk::X11Desktop>();
    b.ax = std::make_shared<gtk::AtspiAccessibility>(b.windows);
    b.applications = std::make_shared<gtk::X11Applications>(b.windows);
    b.input = std::make_shared<gtk::X11Input>();
    // The background driver is looked for here: an empty folder holds none, so every click goes
    // through the window server.
    std::string pattern = (std::filesystem::temp_directory_path() / "quillstar-execute-click-XXXXXX").string();
    if (mkdtemp(pattern.data())) b.home = pattern;
    ComputerAutomation::Services services{b.ax, std::make_shared<SimUserDefaults>(), {}, b.windows, b.applications};
    services.homeFolder = b.home;
    services.input = b.input;
    b.engine = std::make_unique<ComputerAutomation>(std::move(services));
    gBench = &b;

    int status = 0;
    Json reply;
    if (b.home.empty()) {
        std::fprintf(stderr, "no temporary folder for the engine's home\n");
        status = 1;
    } else if (!prepare(b)) {
        std::fprintf(stderr, "the fixture window did not come up on the accessibility bus\n");
        status = 1;
    } else if (auto unobserved = observeOnce(b, &reply)) {
        std::fprintf(stderr, "%s\n", unobserved->c_str());
        status = 1;
    } else {
        const std::int64_t width = b.engine->snapshot()->width, height = b.engine->snapshot()->height;
        b.clickX = width / 2;
        b.clickY = std::max<std::int64_t>(0, height - kClickAboveBottom);
        if (reply.contains("elements") && reply["elements"].is_array()) b.elementsOffered = reply["elements"].size();
        std::printf("observation: %lldx%lld image, %zu elements offered; click at (%lld, %lld)\n",
                    static_cast<long long>(width), static_cast<long long>(height), b.elementsOffered,
                    static_cast<long long>(b.clickX), static_cast<long long>(b.clickY));
        std::fflush(stdout);
        std::optional<std::string> failed = clickOnce(b);
        if (!failed) failed = clicksArrived(b);
        if (failed) {
            std::fprintf(stderr, "the first click failed: %s\n", failed->c_str());
            status = 1;
        } else {
            bench::RatioReporter reporter;
            benchmark::RunSpecifiedBenchmarks(&reporter);
            auto execute = reporter.medianRate.find("BM_ExecuteClick");
            auto observe = reporter.medianRate.find("BM_Observe");
            if (execute == reporter.medianRate.end() || observe == reporter.medianRate.end() ||
                observe->second <= 0) {
                std::printf("ratio: not measured\n");
                status = 1;
            } else {
                std::printf("execute click %.2f actions/s (%.0f ms), observe %.2f observations/s (%.0f ms), "
                            "ratio %.2f (one scan against two)\n",
                            execute->second, 1000 / execute->second, observe->second, 1000 / observe->second,
                            execute->second / observe->second);
            }
        }
    }
    benchmark::Shutdown();
    gBench = nullptr;
    b.fixture.stop();
    b.engine.reset();
    b.input->endAction();
    b.input.reset();
    b.applications.reset();
    b.ax.reset();
    b.windows.reset();
    b.loop->close();
    MainLoop::setMain(nullptr);
    std::error_code ignored;
    if (!b.home.empty()) std::filesystem::remove_all(b.home, ignored);
    return status;
}
