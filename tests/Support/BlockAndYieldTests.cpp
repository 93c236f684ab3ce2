// ManualLoop::block (a synchronous call that keeps the main thread) and yieldNow (a task that
// lets queued work run).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Support/ManualLoop.h"
#include "Support/Task.h"

using namespace quillstar;

TEST(ManualLoopBlock, TheClockMovesButNothingRunsUntilTheCallReturns) {
    ManualLoop loop;
    std::vector<std::string> order;
    // The loop's clock starts at 1000, so subtracting that gives the seconds since the test began.
    loop.schedule(0.5, [&] { order.push_back("timer at " + std::to_string(loop.uptime() - 1000.0)); });
    loop.post([&] {
        order.push_back("call");
        loop.post([&] { order.push_back("posted during the call"); });
        loop.block(2);  // a 2 s accessibility read, say
        order.push_back("call returned");
    });
    loop.runUntilIdle();
    // The timer was due at 1000.5, which is already past when the call ends at 1002, so running it
    // moves the clock no further.
    EXPECT_DOUBLE_EQ(loop.uptime(), 1002.0);
    // The timer fell due during the call and fires once the loop turns again, late.
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0], "call");
    EXPECT_EQ(order[1], "call returned");
    EXPECT_EQ(order[2], "posted during the call");
    // Only the start is compared, because to_string adds six decimals; rfind from position 0 finds
    // a match there or nowhere.
    EXPECT_EQ(order[3].rfind("timer at 2.0", 0), 0u) << order[3];

    loop.block(-1);  // no way back
    EXPECT_DOUBLE_EQ(loop.uptime(), 1002.0);
}

namespace {

// The frame keeps a reference to the vector, so the vector must outlive the task. There is a yield
// after the last step too, so "done" comes a turn later than that step.
Task<void> stepsWithYields(std::vector<std::string>& order, int steps) {
    for (int i = 0; i < steps; ++i) {
        order.push_back("step " + std::to_string(i));
        co_await yieldNow();
    }
    order.push_back("done");
}

}  // namespace

TEST(YieldNow, QueuedWorkRunsBetweenTheStepsOfALongTask) {
    ManualLoop loop;
    std::vector<std::string> order;
    bool finished = false;
    loop.post([&] { order.push_back("other work"); });
    // "step 0" is expected ahead of work posted earlier: the task runs up to its first yield
    // without waiting for the loop.
    spawn<void>(stepsWithYields(order, 2), [&](Outcome<void> o) { finished = o.ok(); });
    loop.runUntilIdle();
    EXPECT_TRUE(finished);
    EXPECT_EQ(order, (std::vector<std::string>{"step 0", "other work", "step 1", "done"}));
    EXPECT_DOUBLE_EQ(loop.uptime(), 1000.0) << "a yield takes no virtual time";
}

TEST(YieldNow, ACancelledTaskResumesAndDecidesItself) {
    ManualLoop loop;
    std::vector<std::string> order;
    std::optional<Outcome<void>> outcome;
    auto handle = spawn<void>(stepsWithYields(order, 2), [&](Outcome<void> o) { outcome = std::move(o); });
    // The task is waiting in its first yield here. Cancelling does not make the yield throw, so
    // both steps finish and the outcome is ok.
    handle.cancel();
    loop.runUntilIdle();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->ok()) << outcome->errorDescription();
    EXPECT_EQ(order.back(), "done");
}

TEST(YieldNow, ALoopThatDiesWhileATaskYieldsDestroysItsFrameUnresumed) {
    auto token = std::make_shared<int>(0);
    std::vector<std::string> order;
    bool doneCalled = false;
    {
        // The inner scope destroys the loop while the yield is still queued; what the task refers
        // to is declared outside and outlives it.
        ManualLoop loop;
        // The pointer is a parameter and not a capture, so the coroutine frame owns a copy, and
        // the use count shows whether the frame still exists.
        auto task = [](std::shared_ptr<int> held, std::vector<std::string>& seen) -> Task<void> {
            co_await yieldNow();
            seen.push_back("resumed");
            ++*held;
        };
        spawn<void>(task(token, order), [&](Outcome<void>) { doneCalled = true; });
        EXPECT_EQ(token.use_count(), 2);
    }
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(doneCalled);
    EXPECT_EQ(token.use_count(), 1) << "the frame and what it held are gone";
}
