// A 256 MiB PUT through PrinterLanHTTP (the file read and sent in 64 KiB pieces on the printer
// queue, each progress count posted to the main loop) to nginx storing it (`dav_methods PUT`)
// on 192.168.77.2:18910 in the printer test network, against `curl -T` of the same file to the
// same URL in the same run. Prints the median throughput of each, the ratio ours/curl (goal: 0.7
// or better) and how far this process's peak resident memory rose during an upload of ours
// (goal: under 8 MiB).
//
//   tests/Printer/printer-net.sh bench_printer_lan_upload [--folder=PATH] [--rounds=N] [flags]
//
// bench/printer-upload.sh builds it and runs it that way (root: network namespaces). curl runs
// as a child of this process, so from the same namespace and address as ours. Needs nginx and
// curl.
//
// The file is patterned bytes (a lost, doubled or moved piece shows), written to the run's
// folder (default: a new one under /var/tmp) and synced before the runs. Before every upload,
// untimed, the stored copy is deleted and the disks synced, so neither side pays for the
// other's write-back; after it, the stored copy is compared with the file byte for byte.
//
// Order: each of the N rounds (default 3) runs ours and curl once each, the side that goes
// first alternating from round to round; the medians are over a side's runs.
//
// Memory: before each upload of ours the peak is reset (`5` to /proc/self/clear_refs: VmHWM
// becomes VmRSS), and the growth is VmHWM after it minus VmRSS before it. The first upload
// also pays for the printer queue's thread coming up. curl's pages never count here.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Quillstar/Printer/PrinterLanHTTP.h"
#include "Support/ManualLoop.h"
#include "Support/Task.h"
#include "TestSupport/PrinterNet.h"
#include "TestSupport/RealTimeWait.h"
#include "BenchSupport.h"

using namespace quillstar;
namespace fs = std::filesystem;
namespace pn = quillstar::test::printernet;

namespace {

constexpr std::int64_t kFileBytes = std::int64_t(256) << 20;
constexpr std::uint16_t kPort = 18910;
constexpr const char* kUrlPath = "/upload.bin";

struct Run {
    ManualLoop* loop = nullptr;
    pn::NginxPrinterPeer* nginx = nullptr;
    fs::path file;
    fs::path folder;
    std::string curl;                   // the binary, found on PATH before any spawn
    std::vector<double> growthMiB;      // ours, in the order of the runs
};
Run gRun;

fs::path stored() { return gRun.nginx->root() / fs::path(kUrlPath).relative_path(); }

std::string url() { return std::string("http://") + pn::kPrinter + ":" + std::to_string(kPort) + kUrlPath; }

// A field of /proc/self/status ("VmHWM:", "VmRSS:") in KiB, -1 when unreadable.
long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0) return std::strtol(line.c_str() + length, nullptr, 10);
    return -1;
}

// VmHWM down to the present VmRSS.
bool resetPeak() {
    std::ofstream refs("/proc/self/clear_refs");
    refs << "5";
    refs.flush();
    return bool(refs);
}

double mib(long kib) { return double(kib) / 1024.0; }

double cpuSeconds(const rusage& usage) {
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double processCpuSeconds() {
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return cpuSeconds(usage);
}

// Bytes that differ from their neighbours and from a shifted copy.
bool writePatternedFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::vector<std::uint32_t> block((1 << 20) / sizeof(std::uint32_t));
    std::uint32_t state = 2463534242u;
    bool ok = true;
    for (std::int64_t written = 0; ok && written < kFileBytes;) {
        for (auto& word : block) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            word = state;
        }
        const auto bytes = static_cast<std::size_t>(std::min<std::int64_t>(kFileBytes - written, 1 << 20));
        ok = ::write(fd, block.data(), bytes) == static_cast<ssize_t>(bytes);
        written += static_cast<std::int64_t>(bytes);
    }
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Whether the stored copy holds exactly the file's bytes; read in blocks, so it adds nothing
// lasting to this process's memory.
bool storedWhole() {
    const int a = ::open(gRun.file.c_str(), O_RDONLY | O_CLOEXEC);
    const int b = ::open(stored().c_str(), O_RDONLY | O_CLOEXEC);
    bool same = a >= 0 && b >= 0;
    std::vector<char> left(1 << 20), right(1 << 20);
    std::int64_t total = 0;
    while (same) {
        const ssize_t got = ::read(a, left.data(), left.size());
        if (got < 0) {
            same = false;
            break;
        }
        if (got == 0) {
            char extra;
            same = ::read(b, &extra, 1) == 0;
            break;
        }
        ssize_t have = 0;
        while (have < got) {
            const ssize_t more = ::read(b, right.data() + have, static_cast<std::size_t>(got - have));
            if (more <= 0) break;
            have += more;
        }
        same = have == got && std::memcmp(left.data(), right.data(), static_cast<std::size_t>(got)) == 0;
        total += got;
    }
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
    return same && total == kFileBytes;
}

// The stored copy deleted and everything written back, so each upload starts alike.
bool prepareTarget(benchmark::State& state) {
    std::error_code error;
    fs::remove(stored(), error);
    if (error || fs::exists(stored())) {
        state.SkipWithError(("cannot delete the stored copy: " + error.message()).c_str());
        return false;
    }
    ::sync();
    return true;
}

const char* kindName(PrinterLanError::Kind kind) {
    switch (kind) {
    case PrinterLanError::Kind::stopped: return "stopped";
    case PrinterLanError::Kind::invalid: return "invalid";
    case PrinterLanError::Kind::network: return "network";
    case PrinterLanError::Kind::response: return "response";
    case PrinterLanError::Kind::file: return "file";
    }
    return "?";
}

// How one upload of ours ended, read on the main thread.
struct Ended {
    bool done = false;
    std::optional<PrinterLanReply> reply;
    std::string failure = "no end";
    std::int64_t lastProgress = -1;

    void take(const Outcome<PrinterLanReply>& outcome) {
        done = true;
        if (outcome.ok()) {
            reply = *outcome.value;
            return;
        }
        try {
            std::rethrow_exception(outcome.error);
        } catch (const PrinterLanError& e) {
            failure = kindName(e.kind());
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "an unknown error";
        }
    }
};

void BM_PrinterLanUpload(benchmark::State& state) {
    double growth = -1;
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!prepareTarget(state)) break;
        if (!resetPeak()) {
            state.SkipWithError("cannot reset the peak: /proc/self/clear_refs");
            break;
        }
        const long before = statusKiB("VmRSS:");
        const double cpuBefore = processCpuSeconds();
        state.ResumeTiming();

        // Shared with the callbacks, which may outlive this iteration when it fails.
        auto ended = std::make_shared<Ended>();
        TaskHandle task;
        try {
            // As a caller following the upload would: every count goes to the main loop.
            auto progress = [ref = gRun.loop->ref(), ended](std::int64_t sent) {
                ref.post([ended, sent] { ended->lastProgress = sent; });
            };
            auto http = PrinterLanHTTP::make(pn::kPrinter, kPort, "PUT", kUrlPath,
                                             {{"Content-Type", "application/octet-stream"}}, "", "", gRun.file,
                                             kFileBytes, 0, 720, progress);
            auto onEnd = [ended](Outcome<PrinterLanReply> outcome) { ended->take(outcome); };
            task = spawn(http->run(), std::function<void(Outcome<PrinterLanReply>)>(onEnd));
            test::waitForReal(*gRun.loop, [&] { return ended->done; });
            gRun.loop->runUntilIdle();
        } catch (const std::exception& e) {
            task.cancel();
            state.SkipWithError(e.what());
            break;
        }

        state.PauseTiming();
        cpu += processCpuSeconds() - cpuBefore;
        const long peak = statusKiB("VmHWM:");
        if (before >= 0 && peak >= 0) {
            growth = std::max(growth, mib(peak - before));
            gRun.growthMiB.push_back(mib(peak - before));
        }
        const auto& reply = ended->reply;
        if (!reply || (reply->status != 201 && reply->status != 204)) {
            const std::string why = reply ? "status " + std::to_string(reply->status) : "ended with " + ended->failure;
            state.SkipWithError(("the upload failed: " + why + "\n" + gRun.nginx->log()).c_str());
            break;
        }
        if (ended->lastProgress != kFileBytes || !storedWhole()) {
            const std::string why = "last progress " + std::to_string(ended->lastProgress);
            state.SkipWithError(("the upload did not arrive whole (" + why + ")").c_str());
            break;
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
    state.counters["growth_MiB"] = growth;
    state.counters["cpu_s"] = cpu;
}

struct CurlRun {
    int exitCode = -1;
    double cpuSeconds = 0;
    std::string err;
};

// curl without a shell: its error output into a file of the run, everything else of ours closed.
CurlRun runCurl(std::vector<std::string> arguments) {
    CurlRun result;
    arguments.insert(arguments.begin(), gRun.curl);
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    const fs::path errFile = gRun.folder / "curl.err";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        result.err = std::strerror(spawned);
        return result;
    }
    int status = 0;
    rusage usage {};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            result.err = std::strerror(errno);
            return result;
        }
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.cpuSeconds = cpuSeconds(usage);
    std::ifstream err(errFile);
    result.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    return result;
}

void BM_CurlUpload(benchmark::State& state) {
    // -q first: no ~/.curlrc changes what is compared. No "Expect: 100-continue" wait: ours
    // sends the body straight after the head too.
    const std::vector<std::string> arguments = {"-q", "-sS", "--fail", "-T", gRun.file.string(), "-H", "Expect:",
                                                "-o", "/dev/null", url()};
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!prepareTarget(state)) break;
        state.ResumeTiming();
        const CurlRun run = runCurl(arguments);
        state.PauseTiming();
        cpu += run.cpuSeconds;
        if (run.exitCode != 0) {
            state.SkipWithError(("curl failed (" + std::to_string(run.exitCode) + "): " + run.err).c_str());
            break;
        }
        if (!storedWhole()) {
            state.SkipWithError("curl's upload did not arrive whole");
            break;
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
    state.counters["cpu_s"] = cpu;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Flags flags;
    if (auto exitCode = bench::initialize(argc, argv, flags)) return *exitCode;
    const int rounds = flags.rounds;

    if (auto reason = pn::skipReason()) {
        std::fprintf(stderr, "cannot run: %s\n", reason->c_str());
        return 1;
    }
    if (auto missing = pn::missingReason()) {
        std::fprintf(stderr, "cannot run: %s\n", missing->c_str());
        return 1;
    }
    if (pn::printerNamespace().empty()) {
        std::fprintf(stderr, "not in the printer test network: run it through bench/printer-upload.sh "
                             "(or tests/Printer/printer-net.sh)\n");
        return 1;
    }
    gRun.curl = bench::findOnPath("curl");
    if (gRun.curl.empty()) {
        std::fprintf(stderr, "curl is not on PATH\n");
        return 1;
    }
    const fs::path folder = bench::makeRunFolder(flags.folder, "bench-printer-upload");
    if (folder.empty()) return 1;
    gRun.folder = folder;
    gRun.file = folder / "model.bin";
    if (!writePatternedFile(gRun.file)) {
        std::perror("the file to upload");
        fs::remove_all(folder);
        return 1;
    }

    int exitCode = 0;
    {
        ManualLoop loop;
        // A quarter of a gigabyte over the veth pair: the loop waits for the printer queue,
        // never for a timer.
        loop.realTimeLimit = std::chrono::minutes(10);
        pn::NginxPrinterPeer nginx;
        nginx.acceptPut();
        if (auto failed = nginx.start(pn::kPrinter, kPort); !failed.empty()) {
            std::fprintf(stderr, "nginx: %s\n", failed.c_str());
            fs::remove_all(folder);
            return 1;
        }
        gRun.loop = &loop;
        gRun.nginx = &nginx;
        std::printf("file: %lld bytes, PUT to %s\n", static_cast<long long>(kFileBytes), url().c_str());

        for (int round = 1; round <= rounds; ++round) {
            const std::string suffix = "/round:" + std::to_string(round);
            auto addOurs = [&] { bench::registerOneRun("BM_PrinterLanUpload" + suffix, BM_PrinterLanUpload); };
            auto addCurl = [&] { bench::registerOneRun("BM_CurlUpload" + suffix, BM_CurlUpload); };
            if (round % 2 == 1) addOurs(), addCurl();
            else addCurl(), addOurs();
        }

        bench::RoundsReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();

        const double ours = reporter.median("BM_PrinterLanUpload", "bytes_per_second");
        const double curl = reporter.median("BM_CurlUpload", "bytes_per_second");
        std::printf("\nmedian over %d rounds:\n", rounds);
        if (ours <= 0 || curl <= 0) {
            std::printf("throughput: not measured\n");
            exitCode = 1;
        } else {
            std::printf("throughput: PrinterLanHTTP %.0f MiB/s (%.2f s, CPU %.2f s), curl -T %.0f MiB/s (%.2f s, CPU "
                        "%.2f s), ratio ours/curl %.2f (goal >= 0.7)\n",
                        ours / 1048576, reporter.median("BM_PrinterLanUpload", "seconds"),
                        reporter.median("BM_PrinterLanUpload", "cpu_s"), curl / 1048576,
                        reporter.median("BM_CurlUpload", "seconds"), reporter.median("BM_CurlUpload", "cpu_s"),
                        ours / curl);
        }
        if (gRun.growthMiB.empty()) {
            std::printf("peak RSS growth: not measured\n");
            exitCode = 1;
        } else {
            std::printf("peak RSS growth during an upload of ours: largest +%.1f MiB (runs:",
                        *std::max_element(gRun.growthMiB.begin(), gRun.growthMiB.end()));
            for (double growth : gRun.growthMiB) std::printf(" %.1f", growth);
            std::printf(") (goal < 8 MiB)\n");
        }
        gRun = Run();
    }
    fs::remove_all(folder);
    return exitCode;
}
