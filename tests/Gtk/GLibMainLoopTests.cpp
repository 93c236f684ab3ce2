/*
 * Drives a GLibMainLoop over a GMainContext of its own, so posted and scheduled work runs only
 * when a test iterates that context. The tests queue closures from the test thread or from others,
 * iterate until a condition holds, then compare what ran, in which order and on which thread. The
 * last test lets the context outlive its loop, to show that nothing queued survives the loop.
 */
#include <gtest/gtest.h>
#include <glib.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "Platform/Gtk/GLibMainLoop.h"
#include "Support/Logger.h"

using namespace quillstar;
using quillstar::gtk::GLibMainLoop;

namespace {

// A private context per test, iterated until `done` or a generous bound.
struct LoopFixture : ::testing::Test {
    GMainContext* context = g_main_context_new();
    // Must stay declared after the context: members are initialised in declaration order, and this
    // one takes the pointer.
    GLibMainLoop loop{context};
    ~LoopFixture() override { g_main_context_unref(context); }

    bool runUntil(const std::function<bool()>& done) {
        gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        while (!done()) {
            if (g_get_monotonic_time() > deadline) return false;
            // TRUE lets the call sleep until a source is ready, so the deadline is looked at only
            // between iterations.
            g_main_context_iteration(context, TRUE);
        }
        return true;
    }
};

}  // namespace

TEST_F(LoopFixture, PostsRunInOrderAfterWhatIsQueuedEvenFromTheMainThread) {
    std::vector<int> order;
    loop.post([&] {
        order.push_back(1);
        // Posted while 1 is running, when 2 is already queued, so it lands behind it: 1, 2, 3.
        loop.post([&] { order.push_back(3); });
    });
    loop.post([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty()) << "posting never runs inline";
    ASSERT_TRUE(runUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(LoopFixture, PostsFromOtherThreadsRunOnTheLoopThread) {
    constexpr int kThreads = 4, kEach = 50;
    // Plain variables are enough: the workers only post, and the closures that touch these run
    // while the test thread iterates the context.
    int count = 0;
    bool allOnMain = true;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            EXPECT_FALSE(loop.isMainThread());
            for (int i = 0; i < kEach; ++i)
                loop.post([&] {
                    allOnMain = allOnMain && loop.isMainThread();
                    ++count;
                });
        });
    // Joining before the first iteration means all 4 * 50 = 200 closures are queued by then. They
    // refer to the test's locals, not to a worker's, so they outlive the threads.
    for (auto& t : threads) t.join();
    ASSERT_TRUE(runUntil([&] { return count == kThreads * kEach; }));
    EXPECT_TRUE(allOnMain);
}

TEST_F(LoopFixture, TimersFireByDelayAndCancelledOnesNever) {
    std::vector<std::string> fired;
    auto later = loop.schedule(0.06, [&] { fired.push_back("later"); });
    auto cancelled = loop.schedule(0.03, [&] { fired.push_back("cancelled"); });
    auto sooner = loop.schedule(0.02, [&] { fired.push_back("sooner"); });
    auto immediate = loop.schedule(0, [&] { fired.push_back("immediate"); });
    cancelled.cancel();
    EXPECT_TRUE(later.isActive());
    EXPECT_FALSE(cancelled.isActive());
    // The longest delay, 0.06 s, ends after the cancelled timer's 0.03 s, so waiting for it gives
    // a timer that was still alive the time to show itself.
    ASSERT_TRUE(runUntil([&] { return !later.isActive(); }));
    EXPECT_EQ(fired, (std::vector<std::string>{"immediate", "sooner", "later"}));
    later.cancel();  // after it fired: harmless
}

TEST_F(LoopFixture, ClocksAreSecondsMonotonicAndWall) {
    double up1 = loop.uptime();
    double up2 = loop.uptime();
    EXPECT_GE(up2, up1);
    double wall = loop.now();
    EXPECT_NEAR(wall, static_cast<double>(g_get_real_time()) / 1e6, 5.0);
    EXPECT_GT(wall, 1.6e9);
}

TEST_F(LoopFixture, AnExceptionInAPostedFunctionDoesNotStopTheLoop) {
    LogCapture log;
    bool after = false;
    loop.post([] { throw std::runtime_error("boom"); });
    // Queued behind the throwing function, so it runs only if the loop carries on after the
    // exception.
    loop.post([&] { after = true; });
    ASSERT_TRUE(runUntil([&] { return after; }));
    EXPECT_TRUE(log.contains("boom"));
}

// A cancelled timer leaves the context at once: its source is gone (the context has no
// time-out left to wait for) and its closure is freed, not kept until it would have fired.
TEST_F(LoopFixture, CancellingATimerRemovesItsSourceAndFreesItsClosure) {
    auto token = std::make_shared<int>(0);
    auto timer = loop.schedule(60, [token] { ++*token; });
    // Goes through one iteration by hand but without dispatching, to read how many milliseconds
    // the context would sleep; -1 means no time limit.
    auto nextTimeout = [&] {
        g_main_context_acquire(context);
        gint priority = 0, timeout = -1;
        g_main_context_prepare(context, &priority);
        GPollFD fds[8];
        gint n = g_main_context_query(context, priority, &timeout, fds, 8);
        // The query returns the number of descriptors it needs, which can exceed the array, hence
        // the cap at 8.
        g_main_context_check(context, priority, fds, std::min(n, 8));
        g_main_context_release(context);
        return timeout;
    };
    EXPECT_GT(nextTimeout(), 1000);
    timer.cancel();
    // The closure held the second reference; a count of 1 means it has been destroyed.
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(nextTimeout(), -1);
    EXPECT_EQ(loop.pendingSources(), 0u);
    EXPECT_FALSE(timer.isActive());
}

// What is still queued when the loop dies goes with it: the context runs none of it later,
// and a post through a reference kept by another thread is refused.
TEST(GLibMainLoopDeath, QueuedPostsAndTimersAreDroppedUnrun) {
    GMainContext* context = g_main_context_new();
    auto token = std::make_shared<int>(0);
    // Both handles are declared outside the block so that they outlive the loop.
    LoopRef ref;
    TimerHandle timer;
    {
        GLibMainLoop loop(context);
        ref = loop.ref();
        loop.post([token] { ++*token; });
        timer = loop.schedule(0.01, [token] { ++*token; });
        EXPECT_EQ(loop.pendingSources(), 2u);
    }
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_FALSE(ref.post([token] { ++*token; }));
    timer.cancel();  // after the loop died: harmless
    // 50 ms is well past the timer's 10 ms, so a surviving source would have run and raised the
    // token.
    gint64 until = g_get_monotonic_time() + 50 * 1000;
    while (g_get_monotonic_time() < until) g_main_context_iteration(context, FALSE);
    EXPECT_EQ(*token, 0);
    g_main_context_unref(context);
}
