// The simulated computer-control services behave as the real ones are documented to, so tests
// of the application built on them mean something.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Platform/Sim/SimApplication.h"
#include "Platform/Sim/SimGlobalMouseMonitor.h"
#include "Platform/Sim/SimSleepService.h"

using namespace quillstar;

// Holds and the lock are counted separately. Two holds share one take, the sleep releases it once,
// and the wake takes it a second time because holds remain. The lock goes for good only with the
// last hold.
TEST(SimSleepServiceTest, TheLockFollowsTheHoldsAndIsLetGoOnlyAfterTheWillSleepListeners) {
    SimSleepService sleep;
    // The state is read inside the listeners because the lock changes within the same simulate
    // call. Checking after the call would show only the end state, not the order.
    bool heldDuringWillSleep = false, heldDuringWake = false;
    auto a = sleep.onWillSleep([&] { heldDuringWillSleep = sleep.delayLockHeld(); });
    auto b = sleep.onDidWake([&] { heldDuringWake = sleep.delayLockHeld(); });

    auto first = sleep.holdSleepDelay("电脑控制");
    auto second = sleep.holdSleepDelay("通知");
    EXPECT_TRUE(sleep.delayLockHeld());
    EXPECT_EQ(sleep.delayLockTakes(), 1) << "one lock for every hold";
    EXPECT_EQ(sleep.holdReasons(), (std::vector<std::string>{"电脑控制", "通知"}));

    sleep.simulateWillSleep();
    EXPECT_TRUE(heldDuringWillSleep);
    EXPECT_FALSE(sleep.delayLockHeld());
    EXPECT_EQ(sleep.delayLockReleases(), 1);
    // A hold made during sleep is registered but takes no lock. The wake covers it together with
    // the two earlier holds, in a single take.
    auto whileAsleep = sleep.holdSleepDelay("迟到");
    EXPECT_FALSE(sleep.delayLockHeld()) << "not taken again before the wake";

    sleep.simulateDidWake();
    EXPECT_TRUE(heldDuringWake) << "retaken before the wake listeners run";
    EXPECT_EQ(sleep.delayLockTakes(), 2);

    // Two of the three holds go and the lock stays for the remaining one. The order in which holds
    // were made does not matter.
    first.reset();
    whileAsleep.reset();
    EXPECT_TRUE(sleep.delayLockHeld());
    second.reset();
    EXPECT_FALSE(sleep.delayLockHeld());
    EXPECT_EQ(sleep.activeHolds(), 0u);
}

TEST(SimSleepServiceTest, UnavailableMeansNoNoticesAndNoLock) {
    SimSleepService sleep;
    sleep.setAvailable(false);
    int notices = 0;
    auto a = sleep.onWillSleep([&] { ++notices; });
    auto hold = sleep.holdSleepDelay("电脑控制");
    // The caller still gets a real hold when the service is unavailable, and it counts as active,
    // so calling code needs no special case.
    ASSERT_TRUE(hold);
    sleep.simulateWillSleep();
    sleep.simulateDidWake();
    EXPECT_EQ(notices, 0);
    EXPECT_FALSE(sleep.delayLockHeld());
    EXPECT_EQ(sleep.activeHolds(), 1u);
}

TEST(SimSleepServiceTest, AListenerMayDestroyTheServiceAndAHoldMayOutliveIt) {
    auto sleep = std::make_unique<SimSleepService>();
    auto hold = sleep->holdSleepDelay("电脑控制");
    auto a = sleep->onWillSleep([&] { sleep.reset(); });
    auto destroyed = sleep.get();
    // The listener empties the unique_ptr while this call is still running on the object, so
    // simulateWillSleep must not touch its own members once a listener has destroyed it.
    destroyed->simulateWillSleep();
    EXPECT_FALSE(sleep);
    // Releasing the hold now must not reach into the service, which no longer exists.
    hold.reset();
}

TEST(SimApplicationTest, WillTerminateComesOnceAndOnlyForATerminationThatHappens) {
    struct Delegate : ApplicationDelegate {
        TerminateReply reply = TerminateReply::Cancel;
        // Answers before returning, so the outcome of terminate() can be checked on the very next
        // line.
        void applicationShouldTerminate(std::function<void(TerminateReply)> done) override { done(reply); }
    } delegate;
    SimApplication app;
    app.setDelegate(&delegate);
    int notices = 0;
    auto c = app.onWillTerminate([&] { ++notices; });

    app.terminate();
    EXPECT_EQ(notices, 0) << "the delegate cancelled";
    delegate.reply = TerminateReply::Now;
    app.terminate();
    EXPECT_EQ(notices, 1);
    // The notice has already been given for this application, so neither this nor another
    // terminate() may raise it again.
    app.simulateWillTerminate();
    app.terminate();
    EXPECT_EQ(notices, 1);

    // A fresh application without a delegate shows that the simulated notice works on its own,
    // with no terminate() before it; the shared count goes from 1 to 2.
    SimApplication other;
    auto d = other.onWillTerminate([&] { ++notices; });
    other.simulateWillTerminate();
    EXPECT_EQ(notices, 2);
}

TEST(SimGlobalMouseMonitorTest, PressesReachEveryInstalledCallbackUntilItsConnectionGoes) {
    SimGlobalMouseMonitor monitor;
    std::vector<int> seen;
    auto first = monitor.install([&](const GlobalMouseEvent& e) { seen.push_back(e.button); });
    // The factor of ten marks which callback heard a press. Button 1 gives 1 and 10, in order of
    // installation; after the first disconnects, button 3 gives only 30.
    auto second = monitor.install([&](const GlobalMouseEvent& e) { seen.push_back(10 * e.button); });
    monitor.deliver({.location = DesktopPoint{5, 7}, .button = 1});
    first.disconnect();
    monitor.deliver({.button = 3});
    EXPECT_EQ(seen, (std::vector<int>{1, 10, 30}));
    EXPECT_EQ(monitor.installed(), 1u);
}
