/*
 * Exercises a hand-driven loop together with the references, external work and timers tied to it.
 * Posted functions wait in the loop until the test thread calls runUntilIdle, so state captured by
 * them, such as `seen`, needs no lock. A shared token acts as a probe: its use count tells when a
 * captured function was released, its value whether the function ran.
 */
#include "Support/MainLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Support/ManualLoop.h"

using namespace quillstar;

TEST(LoopRef, PostsFromOtherThreadsKeepEachThreadsOrder) {
    ManualLoop loop;
    constexpr int kThreads = 4, kEach = 100;
    std::vector<std::vector<int>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&seen, t, ref = loop.ref()] {
            for (int i = 0; i < kEach; ++i) EXPECT_TRUE(ref.post([&seen, t, i] { seen[t].push_back(i); }));
        });
    // Joining first means all 400 posts are queued before the loop runs; the threads' posts may
    // interleave, so order is checked per thread only.
    for (auto& thread : threads) thread.join();
    loop.runUntilIdle();
    for (const auto& one : seen) {
        ASSERT_EQ(one.size(), static_cast<std::size_t>(kEach));
        for (int i = 0; i < kEach; ++i) EXPECT_EQ(one[i], i);
    }
}

TEST(LoopRef, AfterTheLoopDiedPostsAndWorkDoNothing) {
    LoopRef ref;
    auto token = std::make_shared<int>(0);
    {
        ManualLoop loop;
        ref = loop.ref();
        EXPECT_TRUE(ref.alive());
        ref.post([token] { ++*token; });  // queued, never run: dropped with the loop
    }
    // Back to the test's own reference: the queued copy went with the loop.
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_FALSE(ref.alive());
    EXPECT_FALSE(ref.post([token] { ++*token; }));
    EXPECT_EQ(token.use_count(), 1) << "a refused function is dropped at once";
    ExternalWork work(ref);
    EXPECT_FALSE(work.pending());
    work.finish([token] { ++*token; });
    EXPECT_EQ(*token, 0);
}

// The loop's thread wakes from a finishing worker and destroys the loop at once, while the
// worker may still be inside the post (run under ThreadSanitizer).
TEST(LoopRef, ALoopMayDieAsSoonAsItsThreadWakes) {
    // Repeated because the overlap between the worker's post and the loop's destruction depends on
    // timing.
    for (int round = 0; round < 200; ++round) {
        auto loop = std::make_unique<ManualLoop>();
        std::atomic<int> ran{0};
        ExternalWork work(*loop);
        std::thread worker([&ran, work = std::move(work)]() mutable { work.finish([&ran] { ++ran; }); });
        loop->runUntilIdle();
        loop.reset();
        worker.join();
        EXPECT_EQ(ran.load(), 1);
    }
}

TEST(ManualLoop, CancellingATimerFreesItsFunctionAtOnce) {
    auto token = std::make_shared<int>(0);
    TimerHandle outlived;
    {
        ManualLoop loop;
        auto timer = loop.schedule(60, [token] { ++*token; });
        outlived = loop.schedule(120, [token] { ++*token; });
        EXPECT_EQ(loop.pendingTimers(), 2u);
        timer.cancel();
        // The test's reference plus the one held by the 120-second timer.
        EXPECT_EQ(token.use_count(), 2);
        EXPECT_EQ(loop.pendingTimers(), 1u);
        EXPECT_FALSE(timer.isActive());
    }
    EXPECT_EQ(token.use_count(), 1);
    outlived.cancel();  // after the loop died: harmless
    EXPECT_EQ(*token, 0);
}
