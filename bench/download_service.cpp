// 1 GiB from nginx on loopback through the download engine (NativeDownloadService on the real
// HTTP client, the body into a hidden file beside the destination, renamed over it at the end)
// against `curl -o` of the same URL into the same folder, over http and over https (a test
// authority made by openssl for the run; curl gets it with --cacert). Prints the median
// throughput of each, the ratio service/curl for each scheme (goal: 0.9 or better) and the
// peak resident memory each needed (goal: the service adds under 32 MiB).
//
//   bench_download_service [--folder=PATH] [--rounds=N] [Google Benchmark flags]
//
// Needs nginx-light, openssl and curl. The file nginx serves is sparse and read once before
// the runs, so serving it costs next to nothing; the destination (default: a new folder under
// /var/tmp, on disk where /tmp may be in memory) is deleted, untimed, before every download.
//
// Order: each of the N rounds (default 3) runs service and curl alternately, once per scheme,
// and the side that goes first alternates from round to round; each run is one download. The
// runs are registered in that order rather than left to --benchmark_repetitions with
// --benchmark_enable_random_interleaving, which shuffles them at random and can put one
// side's runs next to each other, so a change in the machine's load would fall on one side.
// The medians are over a side's runs (of every repetition, should that flag be given too).
//
// Memory. The service's figure is this process's VmHWM after its downloads minus its VmHWM
// once nginx, the client and the engine are set up. VmHWM only rises, so nothing else may
// run in this process meanwhile: curl runs in a child, whose pages never count here (a fork
// shares them, copy on write), and the first round starts with the service, so its figure
// after that first download is also printed, before any curl ever ran. curl's figure is its
// own VmHWM, read from /proc while it is held at its exit under ptrace(PTRACE_O_TRACEEXIT).
// wait4()'s ru_maxrss is not curl's: the kernel carries the peak of the memory the child had
// before exec (ours, when forked or vfork'd from here) into it, so it is printed only beside.
// The loop is the tests' ManualLoop, which waits for the I/O thread on a condition variable
// as the GLib loop waits on its descriptors.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Sim/SimPlatform.h"
#include "Platform/Sim/SimPlatformWebView.h"
#include "Quillstar/Transfer/MacSavedDownloads.h"
#include "Quillstar/Transfer/NativeDownloadBridge.h"
#include "Quillstar/Transfer/NativeDownloadService.h"
#include "Support/ManualLoop.h"
#include "Support/Net/HttpClient.h"
#include "TestSupport/HttpPeers.h"
#include "TestSupport/ShellFixture.h"
#include "TestSupport/TempDir.h"
#include "BenchSupport.h"

using namespace quillstar;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kFileBytes = std::int64_t(1) << 30;
constexpr const char* kFilePath = "/large.bin";
constexpr const char* kEntryURL = "http://127.0.0.1:49372/index.html";
constexpr const char* kResolvePrefix = "window.__nativeDownload__ && window.__nativeDownload__.resolve";

enum class Scheme { Http, Https };

struct Run {
    test::NginxPeer* nginx = nullptr;
    ManualLoop* loop = nullptr;
    MacSavedDownloads* saved = nullptr;
    NativeDownloadService* service = nullptr;
    fs::path destination;
    std::string curl;  // the binary, found on PATH before any fork
    bool curlRan = false;
    long serviceOnlyHWMKiB = -1;  // after the service's downloads that came before any curl
    long curlMaxrssKiB = -1;      // the largest wait4 ru_maxrss of curl's runs
};
Run gRun;

std::string urlOf(Scheme scheme) {
    return scheme == Scheme::Http ? gRun.nginx->plainURL(kFilePath) : gRun.nginx->url(kFilePath);
}

// "VmHWM:" of /proc/<pid>/status in KiB, -1 when unreadable.
long vmHWMKiB(const std::string& pid = "self") {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

double mib(long kib) { return double(kib) / 1024.0; }

// Deletes the destination and checks it is gone, so each download starts from nothing.
bool clearDestination(benchmark::State& state) {
    std::error_code error;
    fs::remove(gRun.destination, error);
    if (error || fs::exists(gRun.destination)) {
        state.SkipWithError(("cannot delete the destination: " + error.message()).c_str());
        return false;
    }
    return true;
}

bool destinationIsWhole() {
    struct stat info {};
    return ::stat(gRun.destination.c_str(), &info) == 0 && info.st_size == kFileBytes;
}

void BM_ServiceDownload(benchmark::State& state, Scheme scheme) {
    const std::string url = urlOf(scheme);
    for (auto _ : state) {
        state.PauseTiming();
        if (!clearDestination(state)) break;
        // A page of its own for each download, so what it heard is freed between runs.
        auto view = std::make_shared<SimPlatformWebView>(WebViewConfiguration());
        auto bridge = std::make_shared<NativeDownloadBridge>(kEntryURL, *gRun.service);
        bridge->setSavedDownloads(gRun.saved);
        bridge->setWebView(view);
        state.ResumeTiming();

        NativeDownloadService::Request request;
        request.key = "bench";
        request.url = url;
        request.destination = gRun.destination;
        request.downloadID = "bench-download";
        try {
            gRun.service->start(std::move(request), bridge, *gRun.saved);
            gRun.loop->runUntil([] { return gRun.service->runningCount() == 0; });
            gRun.loop->runUntilIdle();
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }

        state.PauseTiming();
        const bool resolved = std::any_of(view->scripts().begin(), view->scripts().end(),
                                          [](const std::string& s) { return s.starts_with(kResolvePrefix); });
        if (!resolved || !destinationIsWhole()) {
            const std::string last = view->scripts().empty() ? "no page call" : view->scripts().back();
            state.SkipWithError(("the download did not arrive whole: " + last).c_str());
            break;
        }
        state.ResumeTiming();
    }
    if (!gRun.curlRan) gRun.serviceOnlyHWMKiB = vmHWMKiB();
    state.SetBytesProcessed(state.iterations() * kFileBytes);
    // This process's peak so far: what the service's downloads needed, on top of the set-up.
    state.counters["peak_MiB"] = mib(vmHWMKiB());
}

struct CurlRun {
    int exitCode = -1;
    std::string err;
    long ownPeakKiB = -1;  // curl's VmHWM at its exit
    long maxrssKiB = -1;   // wait4's ru_maxrss
};

// Runs curl with `arguments` under ptrace, which stops it only at its exit (no system call
// is traced), long enough to read its peak memory. No shell; every descriptor of ours stays
// out of it.
CurlRun runCurl(std::vector<std::string> arguments) {
    CurlRun result;
    arguments.insert(arguments.begin(), "curl");
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);

    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int errPipe[2];
    if (null < 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        if (null >= 0) ::close(null);
        result.err = std::strerror(errno);
        return result;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec: other threads may hold locks.
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execv(gRun.curl.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(null);
    ::close(errPipe[1]);
    if (pid < 0) {
        ::close(errPipe[0]);
        result.err = std::strerror(errno);
        return result;
    }

    bool started = false;
    int status = 0;
    rusage usage {};
    for (;;) {
        if (::wait4(pid, &status, 0, &usage) < 0) {
            if (errno == EINTR) continue;
            result.err = std::strerror(errno);
            break;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            result.maxrssKiB = usage.ru_maxrss;
            break;
        }
        if (!WIFSTOPPED(status)) continue;
        const int signal = WSTOPSIG(status);
        const int event = status >> 16;
        long resumeWith = 0;
        if (!started && signal == SIGTRAP && event == 0) {
            // The stop after exec: from now on only its exit stops it.
            started = true;
            ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
        } else if (signal == SIGTRAP && event == PTRACE_EVENT_EXIT) {
            result.ownPeakKiB = vmHWMKiB(std::to_string(pid));
        } else {
            resumeWith = signal;
        }
        ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(resumeWith));
    }
    char buffer[4096];
    for (ssize_t n; (n = ::read(errPipe[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        result.err.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(errPipe[0]);
    return result;
}

void BM_CurlDownload(benchmark::State& state, Scheme scheme) {
    // -q first: no ~/.curlrc changes what is compared.
    std::vector<std::string> arguments = {"-q", "-sS", "--fail", "-o", gRun.destination.string()};
    if (scheme == Scheme::Https) arguments.insert(arguments.end(), {"--cacert", gRun.nginx->caFile().string()});
    arguments.push_back(urlOf(scheme));
    long ownPeak = -1;
    for (auto _ : state) {
        state.PauseTiming();
        if (!clearDestination(state)) break;
        state.ResumeTiming();
        const CurlRun run = runCurl(arguments);
        state.PauseTiming();
        gRun.curlRan = true;
        if (run.exitCode != 0 || !destinationIsWhole()) {
            state.SkipWithError(("curl failed (" + std::to_string(run.exitCode) + "): " + run.err).c_str());
            break;
        }
        ownPeak = std::max(ownPeak, run.ownPeakKiB);
        gRun.curlMaxrssKiB = std::max(gRun.curlMaxrssKiB, run.maxrssKiB);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
    state.counters["peak_MiB"] = mib(ownPeak);
}

}  // namespace

int main(int argc, char** argv) {
    bench::Flags flags;
    if (auto exitCode = bench::initialize(argc, argv, flags)) return *exitCode;
    const int rounds = flags.rounds;

    gRun.curl = bench::findOnPath("curl");
    if (gRun.curl.empty()) {
        std::fprintf(stderr, "curl is not on PATH\n");
        return 1;
    }
    const fs::path folder = bench::makeRunFolder(flags.folder, "bench-download");
    if (folder.empty()) return 1;
    gRun.destination = folder / "file";

    int exitCode = 0;
    {
        ManualLoop loop;
        // Loopback transfers of a gigabyte: the loop waits for the I/O thread, never for a timer.
        loop.realTimeLimit = std::chrono::minutes(10);
        test::TempDir bundleDir;
        test::writeBundle(bundleDir, false);
        SimPlatform platform(bundleDir.path());
        test::TempDir indexDir;
        MacSavedDownloads saved(indexDir.path() / "saved-downloads.plist");

        test::NginxPeer nginx;
        {
            // Sparse: nginx reads holes, so the server's side costs next to nothing.
            const fs::path file = nginx.root() / fs::path(kFilePath).relative_path();
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::ftruncate(fd, kFileBytes) != 0) {
                std::perror("sparse file");
                fs::remove_all(folder);
                return 1;
            }
            ::close(fd);
            // Read once, untimed: reading holes fills the page cache, which the first run of
            // whichever side went first would otherwise pay alone.
            std::ifstream warm(file, std::ios::binary);
            std::vector<char> block(1 << 20);
            while (warm.read(block.data(), std::streamsize(block.size()))) {
            }
        }
        if (auto failed = nginx.start(); !failed.empty()) {
            std::fprintf(stderr, "nginx: %s\n", failed.c_str());
            fs::remove_all(folder);
            return 1;
        }
        net::HttpClient client(net::TlsTrust(nginx.caFile().string()));
        NativeDownloadService service(client);
        gRun.nginx = &nginx;
        gRun.loop = &loop;
        gRun.saved = &saved;
        gRun.service = &service;
        std::printf("file: %lld bytes (sparse) from %s and %s\n", static_cast<long long>(kFileBytes),
                    urlOf(Scheme::Http).c_str(), urlOf(Scheme::Https).c_str());

        for (int round = 1; round <= rounds; ++round) {
            const bool serviceFirst = round % 2 == 1;
            for (const auto& [scheme, schemeName] : {std::pair{Scheme::Http, "http"}, std::pair{Scheme::Https, "https"}}) {
                const std::string suffix = std::string("/") + schemeName + "/round:" + std::to_string(round);
                // One download a run.
                auto addService = [&] {
                    bench::registerOneRun("BM_ServiceDownload" + suffix, BM_ServiceDownload, scheme);
                };
                auto addCurl = [&] { bench::registerOneRun("BM_CurlDownload" + suffix, BM_CurlDownload, scheme); };
                if (serviceFirst) addService(), addCurl();
                else addCurl(), addService();
            }
        }

        const long baselineKiB = vmHWMKiB();
        bench::RoundsReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        const long finalKiB = vmHWMKiB();

        std::printf("\nmedian throughput over %d rounds:\n", rounds);
        for (const char* scheme : {"http", "https"}) {
            const double ours = reporter.median(std::string("BM_ServiceDownload/") + scheme, "bytes_per_second");
            const double curl = reporter.median(std::string("BM_CurlDownload/") + scheme, "bytes_per_second");
            if (ours <= 0 || curl <= 0) {
                std::printf("%-5s: not measured\n", scheme);
                exitCode = 1;
                continue;
            }
            std::printf("%-5s: service %.0f bytes/s (%.0f MiB/s), curl %.0f bytes/s (%.0f MiB/s), ratio service/curl "
                        "%.2f (goal >= 0.9)\n",
                        scheme, ours, ours / 1048576, curl, curl / 1048576, ours / curl);
        }
        std::printf("peak RSS: service +%.1f MiB (VmHWM %.1f -> %.1f MiB", mib(finalKiB - baselineKiB),
                    mib(baselineKiB), mib(finalKiB));
        if (gRun.serviceOnlyHWMKiB >= 0)
            std::printf("; +%.1f MiB before curl first ran", mib(gRun.serviceOnlyHWMKiB - baselineKiB));
        std::printf(") (goal < 32 MiB)\n");
        const double curlPeak = std::max(reporter.largest("BM_CurlDownload/http", "peak_MiB"),
                                         reporter.largest("BM_CurlDownload/https", "peak_MiB"));
        const double curlMaxrss = mib(gRun.curlMaxrssKiB);
        std::printf("          curl %.1f MiB (its own VmHWM at exit, largest run; wait4 ru_maxrss %.1f MiB "
                    "includes this process's pages at fork)\n",
                    curlPeak, curlMaxrss);
        gRun = Run();
    }
    fs::remove_all(folder);
    return exitCode;
}
