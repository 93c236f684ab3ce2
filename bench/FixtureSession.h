#pragma once
// What the benchmarks on the desktop tests' fixture share: the main loop and the X11 desktop of
// the run, the fixture program started with a number of rows and spoken to in lines, its window
// found on the accessibility bus, one tree scan of that window, the rows that bring the window to
// the target size, and the two median rates compared at the end. The including program defines
// QUILLSTAR_DESKTOP_FIXTURE, the fixture's path.

#include <benchmark/benchmark.h>
#include <glib.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "Platform/DesktopAccessibility.h"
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

namespace quillstar::bench {

inline constexpr std::int64_t kTargetElements = 1500;
inline const std::string kWindowTitle = "Quillstar Fixture";
inline const std::string kAppId = "org.quillstar.DesktopFixture";

// Whether the program runs in the desktop session that `script` provides; says so when not.
inline bool inDesktopSession(const char* script) {
    if (std::getenv("QUILLSTAR_DESKTOP_SESSION") && std::getenv("DISPLAY")) return true;
    std::fprintf(stderr, "not in a desktop session: run %s\n", script);
    return false;
}

// Google Benchmark's flags taken, in the desktop session that `script` provides: the exit status
// when the run ends there.
inline std::optional<int> initialize(int& argc, char** argv, const char* script) {
    if (!inDesktopSession(script)) return 2;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    return std::nullopt;
}

// Runs the default main context until `done`, within a bound. Blocks between events, so that
// no polling pause adds to what is measured; a ticking source brings the bound round.
inline bool spinUntil(const std::function<bool()>& done, double seconds) {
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

// A failure's text, after its code when it has one.
inline std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ComputerControlError& e) {
        return e.code() + ": " + e.errorDescription().value_or("");
    } catch (const std::exception& e) {
        return e.what();
    }
    return "unknown error";
}

// The GLib main loop as the main one, and the X11 desktop with its accessibility on it.
struct Desktop {
    std::unique_ptr<gtk::GLibMainLoop> loop = std::make_unique<gtk::GLibMainLoop>();
    std::shared_ptr<gtk::X11Desktop> windows;
    std::shared_ptr<gtk::AtspiAccessibility> ax;

    Desktop() {
        MainLoop::setMain(loop.get());
        windows = std::make_shared<gtk::X11Desktop>();
        ax = std::make_shared<gtk::AtspiAccessibility>(windows);
    }
    ~Desktop() { close(); }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // Whatever uses the desktop is gone by now.
    void close() {
        if (!loop) return;
        ax.reset();
        windows.reset();
        loop->close();
        MainLoop::setMain(nullptr);
        loop.reset();
    }
};

// The desktop with the engine over it: X11 applications and input, and a home of the run's own.
struct EngineDesktop : Desktop {
    std::shared_ptr<gtk::X11Applications> applications;
    std::shared_ptr<gtk::X11Input> input;
    std::filesystem::path home;
    std::unique_ptr<ComputerAutomation> engine;

    ~EngineDesktop() { close(); }

    // The engine, at home in a new temporary folder named after `bench`: an empty folder holds no
    // background driver, so every action takes the routes measured. False, said, without the folder.
    bool startEngine(const std::string& bench) {
        applications = std::make_shared<gtk::X11Applications>(windows);
        input = std::make_shared<gtk::X11Input>();
        std::string pattern = (std::filesystem::temp_directory_path() / ("quillstar-" + bench + "-XXXXXX")).string();
        if (mkdtemp(pattern.data())) home = pattern;
        ComputerAutomation::Services services{ax, std::make_shared<SimUserDefaults>(), {}, windows, applications};
        services.homeFolder = home;
        services.input = input;
        engine = std::make_unique<ComputerAutomation>(std::move(services));
        if (home.empty()) std::fprintf(stderr, "no temporary folder for the engine's home\n");
        return !home.empty();
    }

    // `action` on the engine's current snapshot of `appId`, approved, with a minute to run and
    // `waitSeconds` of patience: the error's text, or nothing and the record in the engine.
    std::optional<std::string> execute(Json action, const std::string& appId, double waitSeconds) {
        const auto& snapshot = engine->snapshot();
        if (!snapshot) return "no snapshot to act on";
        action["snapshotId"] = snapshot->id;
        action["appId"] = appId;
        ComputerActionCallbacks callbacks;
        callbacks.isBound = [] { return true; };
        callbacks.recordDispatchStarted = [] {};
        callbacks.markExecutedTarget = [](const Json&) {};
        callbacks.keepPanelClear = [](DesktopPoint) {};
        std::optional<Outcome<void>> outcome;
        spawn<void>(ComputerActionExecution::execute(*engine, std::move(action), std::nullopt, std::nullopt,
                                                     MainLoop::main().uptime() + 60, std::move(callbacks)),
                    [&outcome](Outcome<void> o) { outcome = std::move(o); });
        if (!spinUntil([&] { return outcome.has_value(); }, waitSeconds)) return "the execution never ended";
        if (outcome->error) return "execution: " + errorText(outcome->error);
        return std::nullopt;
    }

    // The engine, the desktop and the home gone; whatever the engine acted on is stopped by now.
    void close() {
        engine.reset();
        if (input) input->endAction();
        input.reset();
        applications.reset();
        Desktop::close();
        std::error_code ignored;
        if (!home.empty()) std::filesystem::remove_all(home, ignored);
        home.clear();
    }
};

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
    // Lines so far that start with `prefix`.
    std::size_t count(const std::string& prefix) const {
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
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

// The fixture, in place of the one `fixture` ran, with `rows` rows in its list, once it is ready.
inline bool startFixture(LineChild& fixture, int rows) {
    fixture.stop();
    ChildProcess::Options options;
    options.executable = QUILLSTAR_DESKTOP_FIXTURE;
    options.arguments = {"--rows", std::to_string(rows)};
    // GL under Xvfb compiles its shaders first, which delays the window by seconds.
    options.environment["GSK_RENDERER"] = "cairo";
    return fixture.start(std::move(options)) && fixture.ask("", "ready", 30);
}

// `attempt` until it gives something, at most 50 times: the window reaches the accessibility
// bus a little after it is mapped.
template <typename T>
std::optional<T> onceOnTheBus(const std::function<std::optional<T>()>& attempt) {
    std::optional<T> got;
    for (int tries = 0; tries < 50 && !got; ++tries) {
        got = attempt();
        if (!got) spinUntil([] { return false; }, 0.2);
    }
    return got;
}

// Rows enough to bring the window to kTargetElements, from the counts at 0 and 10 rows: `start`
// runs the fixture with that many rows and counts the window's elements. The rows, with the
// fixture left running on them; nothing when a count failed or ten rows more fell short.
inline std::optional<int> rowsForTarget(const std::function<std::optional<std::int64_t>(int rows)>& start) {
    auto none = start(0);
    auto ten = start(10);
    if (!none || !ten || *ten <= *none) return std::nullopt;
    const double perRow = static_cast<double>(*ten - *none) / 10;
    int rows = static_cast<int>(std::ceil(static_cast<double>(kTargetElements - *none) / perRow));
    auto counted = start(rows);
    for (int more = 0; counted && *counted < kTargetElements && more < 10; ++more) counted = start(++rows);
    if (!counted || *counted < kTargetElements) return std::nullopt;
    return rows;
}

struct FixtureWindow {
    AXElement element;
    DesktopRect frame;
};

// The fixture's window in process `pid` and its frame; nothing while it is not on the bus.
inline std::optional<FixtureWindow> findWindow(DesktopAccessibility& ax, std::int32_t pid) {
    FixtureWindow window;
    AXElement app = ax.applicationElement(pid);
    app.setMessagingTimeout(5.0f);
    AXOutcome list = ax.copyValue(app, "AXWindows");
    if (auto* all = list.value.get<AXValue::List>())
        for (const auto& w : *all)
            if (auto* e = w.get<AXElement>()) {
                e->setMessagingTimeout(5.0f);
                AXOutcome t = ax.copyValue(*e, "AXTitle");
                if (auto* s = t.value.get<std::string>(); s && *s == kWindowTitle) window.element = *e;
            }
    if (!window.element) return std::nullopt;
    AXOutcome position = ax.copyValue(window.element, "AXPosition");
    AXOutcome size = ax.copyValue(window.element, "AXSize");
    auto* p = position.value.get<AXPoint>();
    auto* s = size.value.get<AXSize>();
    if (!p || !s) return std::nullopt;
    window.frame = DesktopRect{p->x, p->y, s->width, s->height};
    return window;
}

// Of a tree scan: elements visited, and nodes (the visible ones).
struct Scanned {
    std::int64_t elements = 0;
    std::size_t nodes = 0;
};

// One full tree scan of `window`, as an execution's rescan reads it; the error's text when it
// failed.
inline std::optional<std::string> scanWindow(ComputerAutomation& engine, const FixtureWindow& window,
                                             Scanned& scanned) {
    std::int64_t count = 0;
    ComputerAutomation::ElementTable elements;
    std::vector<Json> nodes;
    std::optional<Outcome<void>> outcome;
    spawn<void>(engine.readTree(window.element, kAppId, window.frame, 1.0, [] { return true; },
                                MainLoop::main().uptime() + 60, 0, count, elements, nodes),
                [&outcome](Outcome<void> o) { outcome = std::move(o); });
    if (!spinUntil([&] { return outcome.has_value(); }, 90)) return "the scan never ended";
    if (outcome->error) return errorText(outcome->error);
    scanned = Scanned{count, nodes.size()};
    return std::nullopt;
}

// Runs the benchmarks; the median rates of `first` and `second`, or nothing, said as "ratio: not
// measured", when either is missing or the second is not above zero.
inline std::optional<std::pair<double, double>> runAndCompare(const std::string& first, const std::string& second) {
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto a = reporter.medianRate.find(first);
    auto b = reporter.medianRate.find(second);
    if (a == reporter.medianRate.end() || b == reporter.medianRate.end() || b->second <= 0) {
        std::printf("ratio: not measured\n");
        return std::nullopt;
    }
    return std::pair{a->second, b->second};
}

}  // namespace quillstar::bench
