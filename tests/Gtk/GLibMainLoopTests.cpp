#include <gtest/gtest.h>
#include <glib.h>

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
    GLibMainLoop loop{context};
    ~LoopFixture() override { g_main_context_unref(context); }

    bool runUntil(const std::function<bool()>& done) {
        gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        while (!done()) {
            if (g_get_monotonic_time() > deadline) return false;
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
        loop.post([&] { order.push_back(3); });
    });
    loop.post([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty()) << "posting never runs inline";
    ASSERT_TRUE(runUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(LoopFixture, PostsFromOtherThreadsRunOnTheLoopThread) {
    constexpr int kThreads = 4, kEach = 50;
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
    loop.post([&] { after = true; });
    ASSERT_TRUE(runUntil([&] { return after; }));
    EXPECT_TRUE(log.contains("boom"));
}
