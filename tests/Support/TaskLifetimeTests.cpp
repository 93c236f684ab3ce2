// Who owns what across threads and across the loop's death: a worker never ends up holding
// main-thread state, a late result after the loop is gone does nothing, and a loop that dies
// with tasks still suspended takes their frames with it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "Support/ManualLoop.h"
#include "Support/Task.h"

using namespace quillstar;

namespace {

// Waits (bounded) until only the test holds `token`: whatever else held it has let go.
bool soleOwnerSoon(const std::shared_ptr<int>& token) {
    for (int i = 0; i < 2000 && token.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return token.use_count() == 1;
}

Task<int> sleepHolding(std::shared_ptr<int> token, double seconds) {
    co_await sleepFor(seconds);
    co_return *token;
}

}  // namespace

// Run under ThreadSanitizer: the worker's last resolver copy must not take the task's
// cancellation state down with it while the main thread links new children to the parent.
TEST(TaskLifetime, AWorkerDroppingItsResolverAfterTheTaskEndedLeavesTheCancelTreeAlone) {
    ManualLoop loop;
    auto parent = std::make_shared<CancelState>();
    for (int round = 0; round < 20; ++round) {
        std::atomic<bool> taskEnded{false};
        std::thread worker;
        bool ended = false;
        auto body = [&]() -> Task<void> {
            auto wait = suspendUntil<int>(
                [&](Resolver<int> r) {
                    worker = std::thread([r, &taskEnded]() mutable {
                        r.resolve(1);
                        while (!taskEnded.load()) std::this_thread::yield();
                        r = Resolver<int>();  // the last copy, dropped on this thread
                    });
                },
                /*external=*/true);
            co_await std::move(wait);
        };
        spawn<void>(body(), [&](Outcome<void>) { ended = true; }, CancelState::linkedTo(parent));
        ASSERT_TRUE(loop.runUntil([&] { return ended; }));
        taskEnded = true;
        for (int i = 0; i < 200; ++i) {
            auto child = CancelState::linkedTo(parent);
            EXPECT_FALSE(child->isCancelled());
        }
        worker.join();
    }
    // The tree still works: cancelling the parent reaches a child linked now.
    auto child = CancelState::linkedTo(parent);
    parent->cancel();
    EXPECT_TRUE(child->isCancelled());
}

TEST(TaskLifetime, ALoopDestroyedWhileAWorkerJobRunsIgnoresItsLateResult) {
    std::atomic<bool> release{false};
    auto token = std::make_shared<int>(1);
    bool resumed = false;
    auto body = [&]() -> Task<void> {
        auto job = [&release, token] {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return *token;
        };
        co_await onWorker(std::move(job));
        resumed = true;
    };
    {
        ManualLoop loop;
        spawn<void>(body());
    }
    // The worker finishes after the loop is gone: its result goes nowhere.
    release = true;
    EXPECT_TRUE(soleOwnerSoon(token));
    EXPECT_FALSE(resumed);
    // A new loop is not disturbed by the old task.
    ManualLoop next;
    next.runUntilIdle();
    EXPECT_FALSE(resumed);
}

TEST(TaskLifetime, ALoopTornDownWithSuspendedTasksDestroysTheirFrames) {
    auto token = std::make_shared<int>(5);
    bool doneCalled = false;
    {
        ManualLoop loop;
        // A chain of frames (root, withTimeout, its spawned child, the sleep) and a timer.
        spawn<int>(withTimeout<int>(100, sleepHolding(token, 50)), [&](Outcome<int>) { doneCalled = true; });
        spawn<int>(sleepHolding(token, 10));
        loop.advance(1);
        EXPECT_GT(token.use_count(), 1);
    }
    EXPECT_EQ(token.use_count(), 1) << "the frames were leaked";
    EXPECT_FALSE(doneCalled);
}
