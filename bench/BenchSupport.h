#pragma once
// What the benchmarks that race a command-line program over files share: their own flags taken
// out before Google Benchmark's, the program found on PATH, the folder of the run, one-run
// registrations in alternating rounds, and a reporter that keeps every run's figures by side.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillstar::bench {

struct Flags {
    std::string folder;  // --folder=PATH
    int rounds = 3;      // --rounds=N
};

// --folder and --rounds into `flags`, the rest to Google Benchmark: the exit status when the
// program should end here.
inline std::optional<int> initialize(int argc, char** argv, Flags& flags) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--folder=", 9) == 0) flags.folder = argv[i] + 9;
        else if (std::strncmp(argv[i], "--rounds=", 9) == 0) flags.rounds = std::max(1, std::atoi(argv[i] + 9));
        else rest.push_back(argv[i]);
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 1;
    return std::nullopt;
}

// The binary `name` on PATH, empty when there is none. Looked up before any fork: execv in the
// child searches nothing.
inline std::string findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        const auto end = folders.find(':', start);
        const std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string::npos) return {};
        start = end + 1;
    }
}

// The run's folder `name` in `parent`, or a new `name`-XXXXXX under /var/tmp when no parent is
// given (on disk, where /tmp may be in memory); printed. Empty when it could not be made.
inline std::filesystem::path makeRunFolder(const std::string& parent, const std::string& name) {
    std::filesystem::path folder;
    if (parent.empty()) {
        std::string tmpl = "/var/tmp/" + name + "-XXXXXX";
        if (!::mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            return {};
        }
        folder = tmpl;
    } else {
        folder = std::filesystem::absolute(parent) / name;
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) {
            std::fprintf(stderr, "%s: %s\n", folder.c_str(), error.message().c_str());
            return {};
        }
    }
    std::printf("folder: %s\n", folder.c_str());
    return folder;
}

// One run of `name`, timed by the clock: the work is on other threads and processes.
template <class Function, class... Args>
void registerOneRun(const std::string& name, Function&& function, Args&&... args) {
    benchmark::RegisterBenchmark(name.c_str(), std::forward<Function>(function), std::forward<Args>(args)...)
        ->UseRealTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

// Google Benchmark's console output, plus every run's real time ("seconds") and counters by side:
// the benchmark's name without "/round:N", whatever round or repetition it came from.
class RoundsReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so a saved run reads cleanly.
    RoundsReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            std::string side = run.run_name.function_name;
            side = side.substr(0, side.find("/round:"));
            auto& figures = figures_[side];
            figures["seconds"].push_back(run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit));
            for (const auto& [name, counter] : run.counters) figures[name].push_back(counter.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The median of `figure` over the side's runs, 0 when none has it.
    double median(const std::string& side, const std::string& figure) const {
        auto values = valuesOf(side, figure);
        if (values.empty()) return 0;
        std::sort(values.begin(), values.end());
        const auto n = values.size();
        return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    }

    // The largest `figure` over the side's runs, -1 when none has it.
    double largest(const std::string& side, const std::string& figure) const {
        const auto values = valuesOf(side, figure);
        return values.empty() ? -1 : *std::max_element(values.begin(), values.end());
    }

private:
    std::vector<double> valuesOf(const std::string& side, const std::string& figure) const {
        auto it = figures_.find(side);
        if (it == figures_.end()) return {};
        auto values = it->second.find(figure);
        return values == it->second.end() ? std::vector<double>() : values->second;
    }

    std::map<std::string, std::map<std::string, std::vector<double>>> figures_;
};

}  // namespace quillstar::bench
