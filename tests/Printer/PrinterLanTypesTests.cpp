/*
 * Tests the small pieces that the printer code shares: a claim that succeeds once, the text names
 * of the protocols and the serial work queue. The tests with several threads hold them at a latch
 * so that they reach the call together, and join them before reading the results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Quillstar/Printer/PrinterLanTypes.h"
#include "Support/Net/IoQueue.h"

namespace quillstar {
namespace {

TEST(PrinterLanTypes, OnceIsClaimedByExactlyOneOfRacingThreads) {
    // A race may not show in a single round, so it is repeated with a fresh object each time.
    constexpr int kRounds = 200;
    constexpr int kThreads = 8;
    for (int round = 0; round < kRounds; ++round) {
        PrinterLanOnce once;
        std::atomic<int> winners{0};
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&] {
                // Nobody passes until all eight threads have arrived; without this the first could
                // claim before the last was even started.
                start.arrive_and_wait();
                if (once.claim()) ++winners;
            });
        }
        for (auto& thread : threads) thread.join();
        ASSERT_EQ(winners.load(), 1) << "round " << round;
        // The claim stays taken after the race, for a later caller too.
        EXPECT_FALSE(once.claim());
    }
}

TEST(PrinterLanTypes, ProtocolRawValuesAreExactCase) {
    struct Case {
        const char* raw;
        std::optional<PrinterLanProtocol> expected;
    };
    // Only the exact spelling maps to a protocol: other case, another separator or a space at
    // either end gives no value.
    const Case cases[] = {
        {"anycubic", PrinterLanProtocol::anycubic},
        {"elegoo-cc2", PrinterLanProtocol::elegooCC2},
        {"Anycubic", std::nullopt},
        {"ANYCUBIC", std::nullopt},
        {"Elegoo-CC2", std::nullopt},
        {"elegoo-CC2", std::nullopt},
        {"elegoo_cc2", std::nullopt},
        {"elegoocc2", std::nullopt},
        {" anycubic", std::nullopt},
        {"elegoo-cc2 ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(printerLanProtocolFromRaw(c.raw), c.expected) << '"' << c.raw << '"';

    EXPECT_STREQ(rawValue(PrinterLanProtocol::anycubic), "anycubic");
    EXPECT_STREQ(rawValue(PrinterLanProtocol::elegooCC2), "elegoo-cc2");
    for (auto protocol : {PrinterLanProtocol::anycubic, PrinterLanProtocol::elegooCC2})
        EXPECT_EQ(printerLanProtocolFromRaw(rawValue(protocol)), protocol);
}

TEST(PrinterLanTypes, QueueIsOneProcessWideQueueThatRunsWorkInOrder) {
    // First use from several threads at once still makes a single queue.
    constexpr int kThreads = 6;
    // Sized beforehand, so each thread writes its own element and no lock is needed.
    std::vector<net::IoQueue*> seen(kThreads, nullptr);
    {
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                seen[i] = &printerLanQueue();
            });
        }
        for (auto& thread : threads) thread.join();
    }
    for (auto* queue : seen) EXPECT_EQ(queue, &printerLanQueue());
    EXPECT_EQ(printerLanQueue().label(), "printer-lan");
    // The test's own thread is not the queue's.
    EXPECT_FALSE(printerLanQueue().isCurrent());

    // Work runs on the queue's own thread, one item after the other in dispatch order.
    std::mutex mutex;
    std::vector<int> order;
    bool allOnQueue = true;
    std::promise<void> finished;
    constexpr int kItems = 50;
    for (int i = 0; i < kItems; ++i) {
        printerLanQueue().dispatch([&, i] {
            std::lock_guard lock(mutex);
            allOnQueue = allOnQueue && printerLanQueue().isCurrent();
            order.push_back(i);
            // The last item fulfils the promise. As the items run in order, the other 49 are
            // through by then.
            if (i == kItems - 1) finished.set_value();
        });
    }
    ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The last item sets the promise while it still holds the mutex, so this lock also waits until
    // that item has let go.
    std::lock_guard lock(mutex);
    EXPECT_TRUE(allOnQueue);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
}  // namespace quillstar
