// Text entry on the desktop tests' fixture, each against a bare tool doing the same in the same run:
//
// - Typing: 2,000 characters typed into the empty entry by `ComputerActionExecution::execute` of
//   a "type" action, once per character ("inputMode" "unicode", "intervalMs" 0) and once in
//   blocks of 20 UTF-16 units (no "inputMode", aimed at the entry's point), against
//   `xdotool type --delay 0` of the same text. Each is timed until the entry reads the whole text.
// - Accessibility write: an "append" that makes the text view's text exactly 1,000,000 UTF-16
//   units (990,000 there, 10,000 appended), which the execution writes whole and reads back whole,
//   against a python3-pyatspi `set_text_contents` of the same 1,000,000 units plus `get_text` of
//   them, timed inside the python process. An action's text is at most 10,000 units, so a
//   "replace" never writes more than that: the append is the write of the whole budget.
//
// Every typed character is ASCII, which the keymap has: neither side remaps keys. An action uses
// its snapshot up, so every execution gets a fresh observation first, outside the timed part, as
// does the reset of the control before each round. Prints the median rates and the ratios of ours
// to the tool's; it reports the figures and never fails on them.
//
//   bench/text-entry.sh [-b BUILD_DIR] [Google Benchmark flags]
//
// The program needs the desktop session of the desktop tests (scripts/desktop-session.sh with the
// fixture's desktop file), which the script provides.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

constexpr std::size_t kTypedCharacters = 2000;
constexpr int kLineUnits = 100;      // 97 ASCII characters, an emoji (two units) and a line feed
constexpr int kStartLines = 9900;    // 990,000 units in the text view before the append
constexpr int kAppendedLines = 100;  // 10,000 units appended: 1,000,000 in all

// The text view's writer. "reset" puts the starting text in; "write" answers
// "write <seconds> <1 when the text read back is the whole text, else 0>".
const char* kWriter = R"PY(
import sys, time
import pyatspi
pid, name, start_file, whole_file = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
start = open(start_file, encoding="utf-8").read()
whole = open(whole_file, encoding="utf-8").read()
def target():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.get_process_id() == pid:
            found = pyatspi.findDescendant(
                app, lambda a: a.name == name and "EditableText" in pyatspi.listInterfaces(a))
            if found is not None:
                return found
    return None
view = None
for line in sys.stdin:
    view = view or target()
    if view is None:
        print("error no text view", flush=True)
    elif line.strip() == "reset":
        ok = view.queryEditableText().setTextContents(start)
        print("reset %d" % (1 if ok else 0), flush=True)
    elif line.strip() == "write":
        begin = time.perf_counter()
        ok = view.queryEditableText().setTextContents(whole)
        text = view.queryText()
        ok = ok and text.getText(0, text.characterCount) == whole
        print("write %.9f %d" % (time.perf_counter() - begin, 1 if ok else 0), flush=True)
)PY";

// Line `n` of the text view's text, kLineUnits UTF-16 units.
std::string line(int n) {
    char number[16];
    std::snprintf(number, sizeof number, "Zeile %06d ", n);
    std::string text = number;
    for (std::size_t i = 0; text.size() < 97; ++i) text += static_cast<char>('a' + i % 26);
    return text + "\xF0\x9F\x98\x80\n";
}
std::string lines(int from, int count) {
    std::string text;
    for (int n = from; n < from + count; ++n) text += line(n);
    return text;
}

std::string typedText() {
    const std::string words = "Quillstar types text, 0123456789; ";
    std::string text;
    while (text.size() < kTypedCharacters) text += words[text.size() % words.size()];
    return text;
}

struct Bench : EngineDesktop {
    LineChild fixture;
    LineChild writer;
    std::int32_t pid = 0;
    AXElement entry;          // read by our side to see the typing arrive
    std::string typed = typedText();
    std::string appended = lines(kStartLines, kAppendedLines);
    std::string lastRecord;  // of the last execution, for a failure's text
};
Bench* gBench = nullptr;

// Depth-first, the first element under `root` with that role and title.
AXElement findElement(DesktopAccessibility& ax, const AXElement& root, const std::string& role,
                      const std::string& wanted) {
    root.setMessagingTimeout(5.0f);
    AXOutcome r = ax.copyValue(root, "AXRole");
    AXOutcome t = ax.copyValue(root, "AXTitle");
    auto* roleText = r.value.get<std::string>();
    auto* titleText = t.value.get<std::string>();
    if (roleText && *roleText == role && titleText && *titleText == wanted) return root;
    AXOutcome children = ax.copyValue(root, "AXChildren");
    if (auto* list = children.value.get<AXValue::List>())
        for (const auto& c : *list)
            if (auto* e = c.get<AXElement>())
                if (AXElement hit = findElement(ax, *e, role, wanted)) return hit;
    return {};
}

// One observation of the fixture; the reply, or the error's text.
std::optional<std::string> observeOnce(Bench& b, Json& reply) {
    std::optional<Outcome<Json>> outcome;
    spawn<Json>(b.engine->observe(
                    kAppId, true, false, [] { return true; }, [](const std::string&) {},
                    [](const ComputerReadDiagnostic&) {}),
                [&outcome](Outcome<Json> o) { outcome = std::move(o); });
    if (!spinUntil([&] { return outcome.has_value(); }, 120)) return "the observation never ended";
    if (outcome->error) return "observation: " + errorText(outcome->error);
    reply = std::move(*outcome->value);
    return std::nullopt;
}

// The observed element's id and its centre in image pixels.
struct Observed {
    std::string id;
    std::int64_t x = 0, y = 0;
};
std::optional<Observed> observedElement(const Json& reply, const std::string& role, const std::string& label) {
    if (!reply.contains("elements")) return std::nullopt;
    for (const Json& element : reply["elements"])
        if (element.value("role", std::string()) == role && element.value("label", std::string()) == label) {
            const Json b = element.value("bounds", Json::object());
            return Observed{element.value("id", std::string()),
                            static_cast<std::int64_t>(b.value("x", 0.0) + b.value("width", 0.0) / 2),
                            static_cast<std::int64_t>(b.value("y", 0.0) + b.value("height", 0.0) / 2)};
        }
    return std::nullopt;
}

// `action` on the current snapshot; the error's text when it failed or its record's path is not
// `path`.
std::optional<std::string> executeOnce(Bench& b, Json action, const std::string& path) {
    if (auto failed = b.execute(std::move(action), kAppId, 120)) return failed;
    b.lastRecord = b.engine->lastExecution().dump();
    if (b.engine->lastExecution().value("path", std::string()) != path) return "record " + b.lastRecord;
    return std::nullopt;
}

// What the entry read last, for a failure's text.
std::string lastRead;

// Until the entry reads `text`, within a bound.
bool entryReads(Bench& b, const std::string& text) {
    return spinUntil(
        [&] {
            AXOutcome value = b.ax->copyValue(b.entry, "AXValue");
            auto* got = value.value.get<std::string>();
            lastRead = got ? *got : "<unreadable>";
            return got && *got == text;
        },
        30);
}
std::string readInstead() {
    return std::to_string(lastRead.size()) + " bytes: " + lastRead.substr(0, 60);
}

std::optional<std::string> emptyEntry(Bench& b) {
    if (!b.fixture.ask("settext", "ok settext", 10)) return "the fixture did not empty the entry";
    if (!entryReads(b, "")) return "the entry did not empty";
    return std::nullopt;
}

// The entry emptied, then observed; the entry's observed element.
std::optional<std::string> emptyAndObserve(Bench& b, Observed& entry) {
    if (auto failed = emptyEntry(b)) return failed;
    Json reply;
    if (auto failed = observeOnce(b, reply)) return failed;
    auto found = observedElement(reply, "AXTextField", "Name");
    if (!found) return "no entry observed";
    entry = *found;
    return std::nullopt;
}

// Types the text by `execute` with `action` aimed at the entry, until the entry reads it.
void typeByExecution(benchmark::State& state, const std::function<Json(const Observed&)>& action) {
    Bench& b = *gBench;
    for (auto _ : state) {
        state.PauseTiming();
        Observed entry;
        auto prepared = emptyAndObserve(b, entry);
        state.ResumeTiming();
        if (prepared) {
            state.SkipWithError(prepared->c_str());
            return;
        }
        if (auto failed = executeOnce(b, action(entry), "foreground_input")) {
            state.SkipWithError(failed->c_str());
            return;
        }
        if (!entryReads(b, b.typed)) {
            state.SkipWithError(("the entry does not read the typed text but " + readInstead()).c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["characters"] = static_cast<double>(b.typed.size());
}

void BM_ExecuteTypePerCharacter(benchmark::State& state) {
    typeByExecution(state, [](const Observed& entry) {
        return Json{{"type", "type"},  {"text", gBench->typed}, {"inputMode", "unicode"},
                    {"intervalMs", 0}, {"editMode", "insert"},  {"elementId", entry.id}};
    });
}

void BM_ExecuteTypeInBlocks(benchmark::State& state) {
    // Without an element the point decides where the text goes: the entry's centre.
    typeByExecution(state, [](const Observed& entry) {
        return Json{{"type", "type"}, {"text", gBench->typed}, {"editMode", "insert"}, {"x", entry.x}, {"y", entry.y}};
    });
}

void BM_XdotoolType(benchmark::State& state) {
    Bench& b = *gBench;
    for (auto _ : state) {
        state.PauseTiming();
        // The entry has the focus: the first control's at the start, and where the executions'
        // clicks left it.
        auto prepared = emptyEntry(b);
        state.ResumeTiming();
        if (prepared) {
            state.SkipWithError(prepared->c_str());
            return;
        }
        LineChild xdotool;
        ChildProcess::Options options;
        options.executable = "/usr/bin/xdotool";
        options.arguments = {"type", "--delay", "0", "--", b.typed};
        if (!xdotool.start(std::move(options)) || !spinUntil([&] { return !xdotool.process->isRunning(); }, 60)) {
            state.SkipWithError("xdotool did not run");
            return;
        }
        if (!entryReads(b, b.typed)) {
            state.SkipWithError(("the entry does not read what xdotool typed but " + readInstead()).c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["characters"] = static_cast<double>(b.typed.size());
}

// The text view back at its 990,000 units (by the writer), then observed.
std::optional<std::string> resetAndObserve(Bench& b, Observed& notes) {
    auto reset = b.writer.ask("reset", "", 60);
    if (!reset || *reset != "reset 1") return "reset: " + reset.value_or("no answer");
    Json reply;
    if (auto failed = observeOnce(b, reply)) return failed;
    auto found = observedElement(reply, "AXTextArea", "Notes");
    if (!found) return "no text view observed";
    notes = *found;
    return std::nullopt;
}

void BM_ExecuteAccessibilityWrite(benchmark::State& state) {
    Bench& b = *gBench;
    for (auto _ : state) {
        state.PauseTiming();
        Observed notes;
        auto prepared = resetAndObserve(b, notes);
        state.ResumeTiming();
        if (prepared) {
            state.SkipWithError(prepared->c_str());
            return;
        }
        Json action{{"type", "type"}, {"text", b.appended}, {"editMode", "append"}, {"elementId", notes.id}};
        if (auto failed = executeOnce(b, std::move(action), "ax_write")) {
            state.SkipWithError(failed->c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["units"] = kLineUnits * (kStartLines + kAppendedLines);
}

void BM_PyatspiWrite(benchmark::State& state) {
    Bench& b = *gBench;
    for (auto _ : state) {
        auto reset = b.writer.ask("reset", "", 60);
        auto answer = b.writer.ask("write", "", 120);
        double seconds = 0;
        int ok = 0;
        if (!reset || *reset != "reset 1" || !answer ||
            std::sscanf(answer->c_str(), "write %lf %d", &seconds, &ok) != 2 || ok != 1) {
            state.SkipWithError(answer ? answer->c_str() : "the writer did not answer");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["units"] = kLineUnits * (kStartLines + kAppendedLines);
}

BENCHMARK(BM_ExecuteTypePerCharacter)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3)->Repetitions(3);
BENCHMARK(BM_ExecuteTypeInBlocks)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3)->Repetitions(3);
BENCHMARK(BM_XdotoolType)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3)->Repetitions(3);
BENCHMARK(BM_ExecuteAccessibilityWrite)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3)->Repetitions(3);
BENCHMARK(BM_PyatspiWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3)->Repetitions(3);

// The fixture, the writer on its text view, and our side's entry.
std::optional<std::string> prepare(Bench& b) {
    // The text view scrolled: a million units leave the window its size.
    ChildProcess::Options fixture;
    fixture.executable = QUILLSTAR_DESKTOP_FIXTURE;
    fixture.arguments = {"--scrolled-notes"};
    fixture.environment["GSK_RENDERER"] = "cairo";
    if (!b.fixture.start(std::move(fixture)) || !b.fixture.ask("", "ready", 30)) return "the fixture did not start";
    b.pid = static_cast<std::int32_t>(b.fixture.process->pid());
    auto window = onceOnTheBus<FixtureWindow>([&] { return findWindow(*b.ax, b.pid); });
    if (!window) return "the fixture window did not come up on the accessibility bus";
    b.entry = findElement(*b.ax, window->element, "AXTextField", "Name");
    if (!b.entry) return "no entry on the accessibility bus";
    b.entry.setMessagingTimeout(5.0f);
    // In front, for xdotool's keys.
    std::system(("xdotool search --all --onlyvisible --pid " + std::to_string(b.pid) + " --name '^" + kWindowTitle +
                 "$' windowactivate --sync >/dev/null 2>&1")
                    .c_str());

    const std::filesystem::path start = b.home / "start.txt", whole = b.home / "whole.txt";
    const std::string startText = lines(0, kStartLines);
    std::ofstream(start, std::ios::binary) << startText;
    std::ofstream(whole, std::ios::binary) << startText << b.appended;
    ChildProcess::Options writer;
    writer.executable = "/usr/bin/python3";
    writer.arguments = {"-c", kWriter, std::to_string(b.pid), "Notes", start.string(), whole.string()};
    if (!b.writer.start(std::move(writer))) return "the writer did not start";
    auto reset = b.writer.ask("reset", "", 60);
    if (!reset || *reset != "reset 1")
        return "the writer could not reset the text view: " + reset.value_or("no answer");
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto exit = initialize(argc, argv, "bench/text-entry.sh")) return *exit;

    Bench b;
    const bool started = b.startEngine("text-entry");
    gBench = &b;

    int status = 0;
    if (!started) {
        status = 1;
    } else if (auto failed = prepare(b)) {
        std::fprintf(stderr, "%s\n", failed->c_str());
        status = 1;
    } else {
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        const auto rate = [&](const char* name) {
            auto it = reporter.medianRate.find(name);
            return it == reporter.medianRate.end() ? 0.0 : it->second;
        };
        const auto compare = [&](const char* what, const char* ours, const char* tool, const char* unit) {
            const double a = rate(ours), t = rate(tool);
            if (a <= 0 || t <= 0) {
                std::printf("%s: ratio not measured\n", what);
                status = 1;
                return;
            }
            std::printf("%s: ours %.3f %s/s (%.0f ms), tool %.3f %s/s (%.0f ms), ratio %.2f\n", what, a, unit,
                        1000 / a, t, unit, 1000 / t, a / t);
        };
        compare("typing 2000 characters per character against xdotool type", "BM_ExecuteTypePerCharacter",
                "BM_XdotoolType", "texts");
        compare("typing 2000 characters in blocks against xdotool type", "BM_ExecuteTypeInBlocks", "BM_XdotoolType",
                "texts");
        compare("writing 1000000 units with read-back against pyatspi", "BM_ExecuteAccessibilityWrite",
                "BM_PyatspiWrite", "writes");
    }
    benchmark::Shutdown();
    gBench = nullptr;
    b.writer.stop();
    b.fixture.stop();
    b.close();
    return status;
}
