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

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "Quillstar/Execution/ComputerActionExecution.h"
#include "Quillstar/Observation/ComputerAutomation.h"
#include "Support/MainLoop.h"
#include "Support/Task.h"
#include "FixtureSession.h"

using namespace quillstar;

namespace {

using namespace quillstar::bench;

// The click's height above the image's bottom edge, in image pixels: below the slider, the last
// control.
constexpr std::int64_t kClickAboveBottom = 20;

struct Bench : EngineDesktop {
    LineChild fixture;
    Scanned scanned;  // of the window grown to the target
    std::size_t elementsOffered = 0;  // in the observation's reply
    std::int64_t clickX = 0, clickY = 0;
    std::size_t clicks = 0;  // executions that ended as window-server clicks
};
Bench* gBench = nullptr;

// The fixture with `rows` rows, once its window can be scanned: what the scan found.
std::optional<Scanned> startFixture(Bench& b, int rows) {
    if (!bench::startFixture(b.fixture, rows)) return std::nullopt;
    const auto pid = static_cast<std::int32_t>(b.fixture.process->pid());
    return onceOnTheBus<Scanned>([&]() -> std::optional<Scanned> {
        auto window = findWindow(*b.ax, pid);
        Scanned scanned;
        if (!window || scanWindow(*b.engine, *window, scanned)) return std::nullopt;
        return scanned;
    });
}

// The fixture grown to the target.
bool prepare(Bench& b) {
    auto rows = rowsForTarget([&b](int rowCount) -> std::optional<std::int64_t> {
        auto scanned = startFixture(b, rowCount);
        if (!scanned) return std::nullopt;
        b.scanned = *scanned;
        return scanned->elements;
    });
    if (!rows) return false;
    // The list scrolls: rows outside the window are visited but give no node.
    std::printf("fixture: %d rows, %lld elements visited by a tree scan of the window, %zu nodes\n", *rows,
                static_cast<long long>(b.scanned.elements), b.scanned.nodes);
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
    if (outcome->error) return "observation: " + errorText(outcome->error);
    if (!b.engine->snapshot()) return "the observation left no snapshot";
    if (reply) *reply = std::move(*outcome->value);
    return std::nullopt;
}

// The click on the current snapshot; the error's text when it did not end as a window-server
// click.
std::optional<std::string> clickOnce(Bench& b) {
    if (auto failed = b.execute({{"type", "click"}, {"x", b.clickX}, {"y", b.clickY}}, kAppId, 90)) return failed;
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
    state.counters["elements"] = static_cast<double>(b.scanned.elements);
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
    state.counters["elements"] = static_cast<double>(b.scanned.elements);
}

BENCHMARK(BM_ExecuteClick)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3)->Repetitions(3);
BENCHMARK(BM_Observe)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    if (auto exit = initialize(argc, argv, "bench/execute-click.sh")) return *exit;

    Bench b;
    const bool started = b.startEngine("execute-click");
    gBench = &b;

    int status = 0;
    Json reply;
    if (!started) {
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
        } else if (auto rates = runAndCompare("BM_ExecuteClick", "BM_Observe")) {
            const auto [execute, observe] = *rates;
            std::printf("execute click %.2f actions/s (%.0f ms), observe %.2f observations/s (%.0f ms), "
                        "ratio %.2f (one scan against two)\n",
                        execute, 1000 / execute, observe, 1000 / observe, execute / observe);
        } else {
            status = 1;
        }
    }
    benchmark::Shutdown();
    gBench = nullptr;
    b.fixture.stop();
    b.close();
    return status;
}
