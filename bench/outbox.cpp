// Records per second of the text outbox against SQLite inserts of the same bytes, in the same
// folder and run: each outbox record is an atomic file write with a file sync, a second sync
// of the record file and a folder sync; each SQLite insert is its own transaction with
// synchronous=FULL and the default rollback journal. Prints the outbox/SQLite ratio of the
// medians; at least 1.0 is the goal.
//
//   bench_outbox [--folder=PATH] [Google Benchmark flags]
//
// The folder (default: a new one under /var/tmp, which is on disk where /tmp may be in memory)
// must be on the disk under test; it is removed afterwards.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Quillstar/Computer/ComputerLogOutbox.h"
#include "RatioReporter.h"
#include "Support/Crypto.h"

using namespace quillstar;
namespace fs = std::filesystem;

namespace {

fs::path gFolder;

// Kept well below the outbox's limit, as a box that acknowledges keeps it.
constexpr int kRecordsBeforeClearing = 1000;

ComputerLogEntry sampleEntry() {
    ComputerLogEntry entry;
    entry.sessionId = "session-1";
    entry.taskId = "task-1";
    entry.requestId = "request-1";
    entry.status = "completed";
    entry.actionType = "click";
    entry.appId = "org.gnome.TextEditor";
    entry.message = "操作已完成";
    entry.execution = ComputerExecutionTrace{.phase = "dispatch", .elapsedMs = 120, .budgetMs = 15000};
    return entry;
}

void clearRecords(const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
}

void BM_OutboxWrite(benchmark::State& state) {
    const fs::path folder = gFolder / "text-outbox";
    fs::remove_all(folder);
    auto outbox = ComputerLogOutbox::make(folder, "account-1", "device-1");
    if (!outbox) {
        state.SkipWithError(outbox.error().description().c_str());
        return;
    }
    const auto entry = sampleEntry();
    int written = 0;
    for (auto _ : state) {
        auto record = (*outbox)->write(entry);
        if (!record) {
            state.SkipWithError(record.error().description().c_str());
            break;
        }
        if (++written == kRecordsBeforeClearing) {
            state.PauseTiming();
            clearRecords(folder);
            written = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
    fs::remove_all(folder);
}

void BM_SqliteInsert(benchmark::State& state) {
    const fs::path file = gFolder / "records.sqlite";
    fs::remove(file);
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
        state.SkipWithError("sqlite3_open failed");
        sqlite3_close(db);
        return;
    }
    sqlite3_exec(db, "PRAGMA synchronous=FULL; CREATE TABLE records(id TEXT PRIMARY KEY, body TEXT NOT NULL)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO records(id, body) VALUES(?, ?)", -1, &insert, nullptr);
    // The same bytes as an outbox record file, with a fresh id each time as the outbox makes.
    const auto entry = sampleEntry();
    for (auto _ : state) {
        auto record = ComputerLogRecord::make(entry, makeUuid(), 0, "account-1", "device-1");
        const std::string body = record.encoded();
        sqlite3_bind_text(insert, 1, record.id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, body.c_str(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE) {
            state.SkipWithError(sqlite3_errmsg(db));
            break;
        }
        sqlite3_reset(insert);
    }
    state.SetItemsProcessed(state.iterations());
    sqlite3_finalize(insert);
    sqlite3_close(db);
    fs::remove(file);
}

BENCHMARK(BM_OutboxWrite)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3)->Repetitions(3);
BENCHMARK(BM_SqliteInsert)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest;
    std::string folderArgument;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--folder=", 9) == 0) folderArgument = argv[i] + 9;
        else rest.push_back(argv[i]);
    }
    gFolder = bench::makeRunFolder(folderArgument, "bench-outbox");
    if (gFolder.empty()) return 1;

    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 1;
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fs::remove_all(gFolder);

    auto outbox = reporter.medianRate.find("BM_OutboxWrite");
    auto sqlite = reporter.medianRate.find("BM_SqliteInsert");
    if (outbox == reporter.medianRate.end() || sqlite == reporter.medianRate.end() || sqlite->second <= 0) {
        std::printf("ratio: not measured\n");
        return 1;
    }
    const double ratio = outbox->second / sqlite->second;
    std::printf("outbox %.0f records/s, SQLite %.0f inserts/s, ratio %.2f (goal >= 1.0)\n", outbox->second,
                sqlite->second, ratio);
    return 0;
}
