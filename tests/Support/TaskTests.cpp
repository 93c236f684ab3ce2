#include <gtest/gtest.h>

#include <thread>

#include "Support/Logger.h"
#include "Support/ManualLoop.h"
#include "Support/Task.h"

using namespace quillstar;

namespace {

Task<int> delayedValue(double seconds, int value) {
    co_await sleepFor(seconds);
    co_return value;
}

Task<int> sumOfTwo() {
    int a = co_await delayedValue(1, 20);
    int b = co_await delayedValue(2, 22);
    co_return a + b;
}

Task<void> failing() {
    co_await sleepFor(0.1);
    throw TextError("坏了");
}

Task<int> catching() {
    try {
        co_await failing();
    } catch (const Error& e) {
        co_return e.description() == "坏了" ? 1 : 0;
    }
    co_return -1;
}

}  // namespace

TEST(Task, AwaitsChildrenInVirtualTime) {
    ManualLoop loop;
    std::optional<int> result;
    spawn<int>(sumOfTwo(), [&](Outcome<int> o) { result = o.value; });
    EXPECT_FALSE(result);
    loop.advance(2.9);
    EXPECT_FALSE(result);
    loop.advance(0.1);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 42);
    EXPECT_DOUBLE_EQ(loop.uptime(), 1003.0);
}

TEST(Task, ErrorsPropagateAsTheirOwnType) {
    ManualLoop loop;
    std::optional<int> result;
    spawn<int>(catching(), [&](Outcome<int> o) { result = o.value; });
    loop.advance(1);
    EXPECT_EQ(result, 1);
}

TEST(Task, CancellationEndsTheTaskAtItsNextSuspension) {
    ManualLoop loop;
    Outcome<int> outcome;
    bool done = false;
    auto handle = spawn<int>(sumOfTwo(), [&](Outcome<int> o) {
        outcome = std::move(o);
        done = true;
    });
    loop.advance(0.5);
    handle.cancel();
    loop.runUntilIdle();
    ASSERT_TRUE(done);
    EXPECT_TRUE(outcome.cancelled());
    // The cancelled sleep left no live timer behind.
    EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST(Task, TimeoutCutsOffASlowTaskButNotAFastOne) {
    ManualLoop loop;
    struct Case {
        double limit;
        bool timesOut;
    };
    for (Case c : {Case{0.5, true}, Case{1.5, false}}) {
        Outcome<int> outcome;
        bool done = false;
        spawn<int>(withTimeout<int>(c.limit, delayedValue(1, 7)), [&](Outcome<int> o) {
            outcome = std::move(o);
            done = true;
        });
        loop.advance(2);
        ASSERT_TRUE(done);
        if (c.timesOut) {
            EXPECT_FALSE(outcome.ok());
            EXPECT_EQ(outcome.errorDescription(), TimeoutError().description());
        } else {
            EXPECT_EQ(outcome.value, 7);
        }
    }
}

TEST(Task, WorkerResultsComeBackOnTheMainThread) {
    ManualLoop loop;
    auto mainId = std::this_thread::get_id();
    std::optional<bool> ranElsewhere;
    std::optional<bool> resumedOnMain;
    // The coroutine lambda must outlive its task: its captures live in the lambda object.
    auto body = [&]() -> Task<void> {
        ranElsewhere = co_await onWorker([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return std::this_thread::get_id() != mainId;
        });
        resumedOnMain = std::this_thread::get_id() == mainId;
    };
    spawn<void>(body());
    // Virtual time must not run ahead while the worker is busy.
    bool reached = loop.runUntil([&] { return resumedOnMain.has_value(); });
    EXPECT_TRUE(reached);
    EXPECT_EQ(ranElsewhere, true);
    EXPECT_EQ(resumedOnMain, true);
    EXPECT_DOUBLE_EQ(loop.uptime(), 1000.0);
}

TEST(Task, WorkerExceptionsReachTheAwaitingTask) {
    ManualLoop loop;
    auto owned = std::make_shared<int>(7);  // a non-trivial capture
    std::string caught;
    // The coroutine lambda must outlive its task: its captures live in the lambda object.
    auto body = [&]() -> Task<void> {
        try {
            // Named: see the compiler caveat in docs/ARCHITECTURE.md.
            auto work = [owned]() -> int { throw TextError("磁盘已满"); };
            co_await onWorker(std::move(work));
        } catch (const Error& e) {
            caught = e.description();
        }
    };
    spawn<void>(body());
    loop.runUntil([&] { return !caught.empty(); });
    EXPECT_EQ(caught, "磁盘已满");
    // The worker drops its copy of the function just after handing the error over.
    for (int i = 0; i < 200 && owned.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(owned.use_count(), 1);
}

TEST(Task, ResolverFromAnotherThreadWinsOnceAndLateResultsAreIgnored) {
    ManualLoop loop;
    std::optional<int> got;
    // The coroutine lambda must outlive its task: its captures live in the lambda object.
    auto body = [&]() -> Task<void> {
        got = co_await suspendUntil<int>(
            [](Resolver<int> r) {
                std::thread([r] {
                    r.resolve(1);
                    r.resolve(2);
                }).detach();
            },
            true);
    };
    spawn<void>(body());
    loop.runUntil([&] { return got.has_value(); });
    EXPECT_EQ(got, 1);
}

TEST(ManualLoop, TimersFireInTimeOrderThenSchedulingOrder) {
    ManualLoop loop;
    std::string order;
    loop.schedule(2, [&] { order += "c"; });
    loop.schedule(1, [&] { order += "a"; });
    loop.schedule(1, [&] { order += "b"; });
    auto cancelled = loop.schedule(1.5, [&] { order += "x"; });
    cancelled.cancel();
    loop.post([&] { order += "p"; });
    loop.advance(5);
    EXPECT_EQ(order, "pabc");
    EXPECT_FALSE(cancelled.isActive());
}

// A start function that throws ends the wait with its error and leaves nothing registered:
// a later cancel must not resume the task at whatever suspension it has reached by then.
TEST(Task, AStartFunctionThatThrowsLeavesNoRegistrationBehind) {
    struct Case {
        const char* name;
        bool resolveFirst;   // the resolver was called before the throw
        bool cancelLater;    // the task is cancelled at its next suspension
    };
    for (Case c : {Case{"throws", false, true}, Case{"resolves then throws", true, true},
                   Case{"throws, runs on", false, false}}) {
        SCOPED_TRACE(c.name);
        ManualLoop loop;
        std::string caught;
        int resumedAfterSleep = 0;
        auto body = [&]() -> Task<int> {
            try {
                auto wait = suspendUntil<int>([&](Resolver<int> r) {
                    if (c.resolveFirst) r.resolve(1);
                    throw TextError("起不来");
                });
                co_await std::move(wait);
            } catch (const TextError& e) {
                caught = e.description();
            }
            co_await sleepFor(5);
            ++resumedAfterSleep;
            co_return 7;
        };
        Outcome<int> outcome;
        int doneCalls = 0;
        auto handle = spawn<int>(body(), [&](Outcome<int> o) {
            outcome = std::move(o);
            ++doneCalls;
        });
        loop.advance(1);
        EXPECT_EQ(caught, "起不来");
        if (c.cancelLater) handle.cancel();
        loop.advance(10);
        EXPECT_EQ(doneCalls, 1);
        if (c.cancelLater) {
            EXPECT_TRUE(outcome.cancelled());
            EXPECT_EQ(resumedAfterSleep, 0);
        } else {
            EXPECT_EQ(outcome.value, 7);
            EXPECT_EQ(resumedAfterSleep, 1);
        }
    }
}

TEST(Task, FailuresOfSpawnedTasksAreLoggedNotLostOrFatal) {
    ManualLoop loop;
    LogCapture log;
    // `done` that throws: logged, the loop goes on.
    spawn<void>(failing(), [](Outcome<void>) { throw std::runtime_error("完成回调出错"); });
    // No `done`: a failure is logged, a cancellation is not.
    spawn<void>(failing());
    auto cancelled = spawn<void>(failing());
    cancelled.cancel();
    bool after = false;
    loop.post([&] { after = true; });
    loop.advance(1);
    EXPECT_TRUE(after);
    EXPECT_TRUE(log.contains("完成回调出错"));
    EXPECT_TRUE(log.contains("坏了"));
    EXPECT_FALSE(log.contains(CancelledError().description()));
    for (const auto& line : log.lines()) EXPECT_EQ(line.subsystem, "cn.ostrovan.app");
}
