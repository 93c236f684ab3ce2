// Five files of 200 MiB dropped onto the page, from the drop to the page's drop event, against
// `cp` of the same five files into a folder beside them, in the same run. Prints the median
// time of each and the ratio drop/cp, and the longest lateness of a 10 ms timer on the main
// loop while the drops ran (goal: under 50 ms; the copies run on the staging queue's thread,
// so the loop should stay free).
//
//   bench_file_drop [--folder=PATH] [--rounds=N] [Google Benchmark flags]
//
// The drop is the application's own path on the real GLib main loop: a scripted drag of the
// five files played on a simulated web view whose drop delegate is the drop view, the drop
// bridge with a paste-file store of its own, a page that accepts every handshake. It is timed
// from the drop (prepare and perform) until the page's drop event has been evaluated: the
// batch folder, five verified copies on the staging queue, their registration and the event.
// Each run's batch is released afterwards, untimed, which deletes its copies; `cp`'s copies
// are deleted the same way. Source and copies share one folder (default: a new folder under
// /var/tmp, on disk where /tmp may be in memory), so both sides copy within one file system.
//
// Order: each of the N rounds (default 3) runs the drop and cp once, and the side that goes
// first alternates from round to round, so a change in the machine's load falls on both.
// The sources are written once before the runs and stay in the page cache if memory allows,
// for both sides alike.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Gtk/GLibMainLoop.h"
#include "Platform/Sim/SimDropPasteboard.h"
#include "Platform/Sim/SimPlatform.h"
#include "Platform/Sim/SimPlatformWebView.h"
#include "Quillstar/Staging/NativePasteFileStore.h"
#include "Quillstar/Transfer/FileDropWebView.h"
#include "Quillstar/Transfer/NativeFileDropBridge.h"
#include "Support/Json.h"
#include "TestSupport/ShellFixture.h"
#include "TestSupport/TempDir.h"
#include "BenchSupport.h"

using namespace quillstar;
namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 5;
constexpr std::int64_t kFileBytes = std::int64_t(200) << 20;
constexpr const char* kEntryURL = "http://127.0.0.1:49372/index.html";
constexpr std::string_view kDropEventPrefix = "window.dispatchEvent(new CustomEvent(\"fernhill-native-file-drop\",{detail:";
constexpr double kTimerSeconds = 0.010;

struct Page {
    std::unique_ptr<NativePasteFileStore> store;
    std::shared_ptr<NativeFileDropBridge> bridge;
    std::shared_ptr<SimPlatformWebView> view;
    std::shared_ptr<FileDropWebView> dropView;
};

struct Run {
    gtk::GLibMainLoop* loop = nullptr;
    Page* page = nullptr;
    std::vector<fs::path> sources;
    fs::path cpDestination;
    std::string cp;  // the binary, found on PATH before any fork
    double longestLateness = 0;  // seconds, over every drop run
};
Run gRun;

std::string messageFromPage(const Json& body, SimPlatformWebView& view) {
    ScriptMessage message;
    message.body = body;
    message.isMainFrame = true;
    message.frameURL = kEntryURL;
    message.origin = {"http", "127.0.0.1", 49372};
    return view.postMessage(NativeFileDropBridge::kMessageName, message) ? "" : "the bridge refused the message";
}

// The detail of the first drop event among the view's scripts from `from` on.
std::optional<Json> dropEvent(const SimPlatformWebView& view, std::size_t from) {
    const auto& scripts = view.scripts();
    for (std::size_t i = from; i < scripts.size(); ++i) {
        std::string_view script = scripts[i];
        if (!script.starts_with(kDropEventPrefix) || !script.ends_with("}));")) continue;
        script.remove_prefix(kDropEventPrefix.size());
        script.remove_suffix(4);
        return json::parse(script);
    }
    return std::nullopt;
}

// A 10 ms timer that keeps rescheduling itself and records how late each firing came.
class LatenessProbe {
public:
    explicit LatenessProbe(MainLoop& loop) : loop_(loop) { arm(); }
    ~LatenessProbe() { timer_.cancel(); }
    double longest() const { return longest_; }

private:
    void arm() {
        due_ = loop_.uptime() + kTimerSeconds;
        timer_ = loop_.schedule(kTimerSeconds, [this] {
            longest_ = std::max(longest_, loop_.uptime() - due_);
            arm();
        });
    }
    MainLoop& loop_;
    TimerHandle timer_;
    double due_ = 0;
    double longest_ = 0;
};

void BM_Drop(benchmark::State& state) {
    Page& page = *gRun.page;
    SimDropPasteboardBuilder builder;
    for (const auto& source : gRun.sources) builder.file(source);
    const auto drag = SimDrag::of(builder.build());
    double longest = 0;
    for (auto _ : state) {
        const std::size_t before = page.view->scripts().size();
        std::optional<Json> detail;
        {
            LatenessProbe probe(*gRun.loop);
            page.view->dragEnter(drag);
            page.view->dragMove(drag);
            if (!page.view->drop(drag)) {
                state.SkipWithError("the drop was refused");
                break;
            }
            while (!(detail = dropEvent(*page.view, before))) g_main_context_iteration(nullptr, TRUE);
            longest = std::max(longest, probe.longest());
        }

        state.PauseTiming();
        std::vector<std::string> urls;
        const Json& files = (*detail)["files"];
        for (const auto& file : files) urls.push_back(file.value("url", ""));
        const bool whole = files.size() == std::size_t(kFiles) && (*detail)["errors"].empty() &&
                           std::all_of(files.begin(), files.end(), [](const Json& f) { return f.value("size", std::int64_t(-1)) == kFileBytes; });
        messageFromPage({{"action", "release"}, {"batchId", (*detail)["batchId"]}, {"urls", urls}}, *page.view);
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (!whole) {
            state.SkipWithError(("the batch did not arrive whole: " + json::compact(*detail)).c_str());
            break;
        }
        state.ResumeTiming();
    }
    gRun.longestLateness = std::max(gRun.longestLateness, longest);
    state.SetBytesProcessed(state.iterations() * kFiles * kFileBytes);
    state.counters["timer_lateness_ms"] = longest * 1000;
}

// cp of the five sources into the destination folder; its exit code.
int runCp() {
    std::vector<std::string> arguments{"cp"};
    for (const auto& source : gRun.sources) arguments.push_back(source.string());
    arguments.push_back(gRun.cpDestination.string() + "/");
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec: other threads may hold locks.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execv(gRun.cp.c_str(), argv.data());
        ::_exit(127);
    }
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void BM_Cp(benchmark::State& state) {
    for (auto _ : state) {
        const int exitCode = runCp();
        state.PauseTiming();
        std::error_code error;
        const bool whole = std::all_of(gRun.sources.begin(), gRun.sources.end(), [&](const fs::path& source) {
            return fs::file_size(gRun.cpDestination / source.filename(), error) == std::uintmax_t(kFileBytes);
        });
        for (const auto& entry : fs::directory_iterator(gRun.cpDestination, error)) fs::remove(entry.path(), error);
        if (exitCode != 0 || !whole) {
            state.SkipWithError(("cp failed (" + std::to_string(exitCode) + ")").c_str());
            break;
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kFiles * kFileBytes);
}

// Writes `size` bytes that differ from file to file (xorshift), 1 MiB at a time.
bool writeSource(const fs::path& path, std::uint64_t seed) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    bool ok = true;
    for (std::int64_t written = 0; ok && written < kFileBytes;) {
        for (auto& word : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        const auto bytes = block.size() * sizeof(std::uint64_t);
        ok = ::write(fd, block.data(), bytes) == ssize_t(bytes);
        written += std::int64_t(bytes);
    }
    return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Flags flags;
    if (auto exitCode = bench::initialize(argc, argv, flags)) return *exitCode;
    const int rounds = flags.rounds;

    gRun.cp = bench::findOnPath("cp");
    if (gRun.cp.empty()) {
        std::fprintf(stderr, "cp is not on PATH\n");
        return 1;
    }
    const fs::path folder = bench::makeRunFolder(flags.folder, "bench-file-drop");
    if (folder.empty()) return 1;
    fs::create_directories(folder / "sources");
    fs::create_directories(folder / "cp");
    fs::create_directories(folder / "store");
    ::chmod((folder / "store").c_str(), 0700);
    gRun.cpDestination = folder / "cp";
    for (int i = 0; i < kFiles; ++i) {
        const auto path = folder / "sources" / ("file-" + std::to_string(i + 1) + ".bin");
        if (!writeSource(path, std::uint64_t(i + 1))) {
            std::perror("writing a source file");
            fs::remove_all(folder);
            return 1;
        }
        gRun.sources.push_back(path);
    }
    std::printf("files: %d x %lld bytes\n", kFiles, static_cast<long long>(kFileBytes));

    int exitCode = 0;
    {
        gtk::GLibMainLoop loop;
        MainLoop::setMain(&loop);
        quillstar::test::TempDir bundleDir;
        quillstar::test::writeBundle(bundleDir, false);
        SimPlatform platform(bundleDir.path());

        Page page;
        NativePasteFileStore::Options options;
        options.temporaryDirectory = folder / "store";
        options.typeRegistry = platform.typeRegistry;
        page.store = std::make_unique<NativePasteFileStore>(std::move(options));
        page.bridge = std::make_shared<NativeFileDropBridge>(kEntryURL, *page.store);
        WebViewConfiguration configuration;
        configuration.addScriptMessageHandler(NativeFileDropBridge::kMessageName, page.bridge,
                                              SenderPolicy::mainFrameOf({"http", "127.0.0.1", 49372}));
        page.view = std::make_shared<SimPlatformWebView>(configuration);
        page.view->setURL(kEntryURL);
        // The page accepts every batch.
        page.view->setEvaluationResult(ScriptResult::success(true));
        page.dropView = std::make_shared<FileDropWebView>(page.view);
        page.bridge->install(page.dropView);
        if (auto refused = messageFromPage({{"action", "setEnabled"}, {"generation", 1}, {"enabled", true}}, *page.view);
            !refused.empty() || !page.bridge->enabled()) {
            std::fprintf(stderr, "the receiver did not switch on\n");
            fs::remove_all(folder);
            return 1;
        }
        gRun.loop = &loop;
        gRun.page = &page;

        for (int round = 1; round <= rounds; ++round) {
            const std::string suffix = "/round:" + std::to_string(round);
            // One drop a run: the copies run on another thread.
            auto addDrop = [&] { bench::registerOneRun("BM_Drop" + suffix, BM_Drop); };
            auto addCp = [&] { bench::registerOneRun("BM_Cp" + suffix, BM_Cp); };
            if (round % 2 == 1) addDrop(), addCp();
            else addCp(), addDrop();
        }

        bench::RoundsReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();

        const double drop = reporter.median("BM_Drop", "seconds");
        const double cp = reporter.median("BM_Cp", "seconds");
        const double mib = double(kFiles * kFileBytes) / 1048576;
        std::printf("\nmedian over %d rounds:\n", rounds);
        if (drop <= 0 || cp <= 0) {
            std::printf("not measured\n");
            exitCode = 1;
        } else {
            std::printf("drop %.0f ms (%.0f MiB/s), cp %.0f ms (%.0f MiB/s), ratio drop/cp %.2f\n", drop * 1000,
                        mib / drop, cp * 1000, mib / cp, drop / cp);
        }
        std::printf("longest lateness of the 10 ms main-loop timer during the drops: %.1f ms (goal < 50 ms)\n",
                    gRun.longestLateness * 1000);

        // The bridge first: its tear-down ends what the store still holds.
        page.bridge.reset();
        page.dropView.reset();
        page.view.reset();
        page.store.reset();
        gRun = Run();
        loop.close();
        MainLoop::setMain(nullptr);
    }
    fs::remove_all(folder);
    return exitCode;
}
