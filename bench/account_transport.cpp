// 8 MiB of JSON from nginx over TLS (loopback, a test authority) through the account transport
// into an account result, against the curl command fetching the same URL, in the same run.
// Prints both median rates and the time ratio transport/curl; under 2.0 is the goal.
//
//   bench_account_transport [Google Benchmark flags]
//
// Needs nginx-light, openssl and curl (scripts/install-deps.sh). The transport's figure includes
// checking the JSON but not freeing the result; curl's includes starting the process, its TLS
// handshake and handing the bytes over a pipe. BM_AccountResultOnly times the result alone.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "Quillstar/Account/AccountTransport.h"
#include "RatioReporter.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/CurlRunner.h"
#include "TestSupport/HttpPeers.h"

using namespace quillstar;

namespace {

test::NginxPeer* gNginx = nullptr;
std::size_t gSize = 0;
std::size_t gTrailingSpace = 0;

// Account-like records up to exactly the transport's limit, the rest white space.
std::string accountJson() {
    const auto limit = static_cast<std::size_t>(AccountTransport::kMaxResponseBytes);
    std::string text = "{\"data\":[";
    for (int i = 0;; ++i) {
        std::string record = (i ? "," : "") + std::string("{\"id\":") + std::to_string(i) +
                             ",\"name\":\"额度记录 " + std::to_string(i) +
                             "\",\"quota\":" + std::to_string(1000 + i * 7) +
                             ",\"used\":12.5,\"active\":true,\"tags\":[\"hub\",\"token\"]}";
        if (text.size() + record.size() + 3 > limit) break;
        text += record;
    }
    text += "]}";
    text.append(limit - text.size(), ' ');
    return text;
}

void BM_AccountTransport(benchmark::State& state) {
    net::HttpClient client(net::TlsTrust(gNginx->caFile().string()));
    for (auto _ : state) {
        net::HttpRequest request;
        request.url = gNginx->url("/account.json");
        request.headers = {{"Accept", "application/json"}};
        request.timeoutSeconds = 30;
        std::mutex mutex;
        std::condition_variable done;
        std::optional<AccountTransport::Outcome> outcome;
        AccountTransport::start(
            std::move(request),
            [&](AccountTransport::Outcome o) {
                std::lock_guard lock(mutex);
                outcome.emplace(std::move(o));
                done.notify_all();
            },
            client);
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return outcome.has_value(); });
        if (!*outcome || (**outcome).body.size() != gSize - gTrailingSpace || (**outcome).body.front() != '{') {
            state.SkipWithError(*outcome ? "the body was not taken as JSON" : outcome->error().detail().c_str());
            break;
        }
        // Freeing the result is its reader's cost, not the transport's.
        state.PauseTiming();
        outcome.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(gSize));
}

void BM_CurlCommand(benchmark::State& state) {
    for (auto _ : state) {
        auto result = test::runCurl({"--cacert", gNginx->caFile().string(), gNginx->url("/account.json")});
        if (result.exitCode != 0 || result.out.size() != gSize) {
            state.SkipWithError(("curl failed: " + result.err).c_str());
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(gSize));
}

// The part of the transport's time that is the account result alone, from bytes in memory.
void BM_AccountResultOnly(benchmark::State& state) {
    const std::string body = test::readFile(gNginx->root() / "account.json");
    for (auto _ : state) {
        // The transport's buffer: the bytes with room for simdjson's padding.
        state.PauseTiming();
        std::string received;
        received.reserve(body.size() + 64);
        received = body;
        state.ResumeTiming();
        AccountResult result = AccountTransport::accountResult(200, std::move(received), std::nullopt);
        benchmark::DoNotOptimize(result);
        state.PauseTiming();
        result = AccountResult();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(gSize));
}

BENCHMARK(BM_AccountTransport)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3)->Repetitions(3);
BENCHMARK(BM_CurlCommand)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3)->Repetitions(3);
BENCHMARK(BM_AccountResultOnly)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    test::NginxPeer nginx;
    const std::string body = accountJson();
    gSize = body.size();
    gTrailingSpace = gSize - (body.find_last_not_of(' ') + 1);
    nginx.addFile("/account.json", body, test::NginxPeer::Framing::Length, "application/json");
    if (auto failed = nginx.start(); !failed.empty()) {
        std::fprintf(stderr, "nginx: %s\n", failed.c_str());
        return 1;
    }
    gNginx = &nginx;
    std::printf("body: %zu bytes of JSON from %s\n", gSize, nginx.url("/account.json").c_str());

    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto transport = reporter.medianRate.find("BM_AccountTransport");
    auto curl = reporter.medianRate.find("BM_CurlCommand");
    if (transport == reporter.medianRate.end() || curl == reporter.medianRate.end() || transport->second <= 0) {
        std::printf("ratio: not measured\n");
        return 1;
    }
    const double ratio = curl->second / transport->second;
    std::printf("transport %.1f fetches/s, curl %.1f fetches/s, time ratio transport/curl %.2f (goal < 2.0)\n",
                transport->second, curl->second, ratio);
    return 0;
}
