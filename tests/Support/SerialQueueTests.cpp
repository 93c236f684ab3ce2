#include "Support/SerialQueue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Support/ManualLoop.h"

using namespace quillstar;

namespace {

// Counts the operations released (their last copy destroyed), on any thread.
class Releases {
public:
    explicit Releases(int expected) : left_(expected) {}
    void arrive() {
        std::lock_guard lock(mutex_);
        --left_;
        changed_.notify_all();
    }
    bool all() {
        std::lock_guard lock(mutex_);
        return left_ <= 0;
    }
    // Bounded like the loop's own waits, so a faulty queue fails the test instead of hanging it.
    bool waitForAll() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return left_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int left_;
};

struct Released {
    explicit Released(Releases& releases) : releases(releases) {}
    ~Released() { releases.arrive(); }
    Releases& releases;
};

class SerialQueueTest : public ::testing::Test {
protected:
    // An operation that waits for `gate`, then reports `name` on the main loop.
    std::function<std::function<void()>()> blocked(std::latch& gate, const std::string& name) {
        return [this, &gate, name] {
            gate.wait();
            return std::function<void()>([this, name] { events.push_back(name); });
        };
    }
    // An operation that must never run.
    std::function<std::function<void()>()> never(const std::string& name, Releases& released) {
        return [this, name, token = std::make_shared<Released>(released)] {
            ++ranAnyway;
            return std::function<void()>([this, name] { events.push_back(name); });
        };
    }
    // A timer due in 1 s that notes when it fired among the completions.
    void scheduleTimer() {
        timer = loop.schedule(1, [this] { events.push_back("timer"); });
    }

    ManualLoop loop;
    std::vector<std::string> events;  // main thread
    std::atomic<int> ranAnyway{0};
    TimerHandle timer;
};

TEST_F(SerialQueueTest, RunsOperationsInOrderOnItsOwnThreadAndCompletesThemOnTheMainLoop) {
    SerialQueue queue("Test.Ordered");
    constexpr int kCount = 20;
    std::mutex mutex;
    std::vector<int> ran;
    std::vector<std::thread::id> threads;
    bool currentInside = true;
    EXPECT_FALSE(queue.isCurrent());
    for (int i = 0; i < kCount; ++i) {
        queue.dispatch([&, i]() -> std::function<void()> {
            {
                std::lock_guard lock(mutex);
                ran.push_back(i);
                threads.push_back(std::this_thread::get_id());
                currentInside = currentInside && queue.isCurrent();
            }
            // Every third operation has nothing to report; that ends its work all the same.
            if (i % 3 == 0) return {};
            return [&, i] {
                EXPECT_TRUE(loop.isMainThread());
                EXPECT_FALSE(queue.isCurrent());
                events.push_back(std::to_string(i));
            };
        });
    }
    loop.runUntilIdle();
    std::vector<int> expectedRan;
    std::vector<std::string> expectedEvents;
    for (int i = 0; i < kCount; ++i) {
        expectedRan.push_back(i);
        if (i % 3 != 0) expectedEvents.push_back(std::to_string(i));
    }
    EXPECT_EQ(ran, expectedRan);
    EXPECT_EQ(events, expectedEvents);
    EXPECT_TRUE(currentInside);
    ASSERT_EQ(threads.size(), static_cast<std::size_t>(kCount));
    for (const auto& id : threads) EXPECT_EQ(id, threads.front());
    EXPECT_NE(threads.front(), std::this_thread::get_id());
    // Nothing is left in flight: time moves again.
    scheduleTimer();
    loop.advance(1);
    EXPECT_EQ(events.back(), "timer");
}

TEST_F(SerialQueueTest, NamesItsThreadWithWhatFitsTheSystemLimit) {
    struct Case {
        std::string label, name;
    };
    const Case cases[] = {
        {"short", "short"},
        {"Fernhill.FileDrop", "Fernhill.FileDr"},
        // The 15th byte falls inside "入": the name stops before that character.
        {"Drop.文件拖入队列", "Drop.文件拖"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SerialQueue queue(c.label);
        std::string name;
        queue.dispatch([&name]() -> std::function<void()> {
            char buffer[16] = {};
            if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) == 0) name = buffer;
            return {};
        });
        loop.runUntilIdle();
        EXPECT_EQ(name, c.name);
    }
}

// Virtual time stands still while an operation runs and while others wait behind it.
TEST_F(SerialQueueTest, VirtualTimeWaitsForRunningAndQueuedOperations) {
    SerialQueue queue("Test.Time");
    std::latch gate(1);
    scheduleTimer();
    queue.dispatch(blocked(gate, "running"));
    queue.dispatch([this]() -> std::function<void()> { return [this] { events.push_back("queued"); }; });
    // Opened from inside advance, before the timer could fall due: from then on only the queue's
    // work stands between the loop and the timer.
    loop.post([&] {
        events.push_back("opened");
        gate.count_down();
    });
    loop.advance(2);
    EXPECT_EQ(events, (std::vector<std::string>{"opened", "running", "queued", "timer"}));

    // Dispatched and advanced at once: the operation has not started when time is asked to move.
    scheduleTimer();
    queue.dispatch([this]() -> std::function<void()> { return [this] { events.push_back("next"); }; });
    loop.advance(2);
    EXPECT_EQ(events, (std::vector<std::string>{"opened", "running", "queued", "timer", "next", "timer"}));
}

TEST_F(SerialQueueTest, CancelQueuedDropsWaitingOperationsAndLetsTimeMoveOn) {
    SerialQueue queue("Test.Cancel");
    std::latch started(1), gate(1);
    Releases released(2);
    scheduleTimer();
    queue.dispatch([&]() -> std::function<void()> {
        started.count_down();
        gate.wait();
        return [&] { events.push_back("running"); };
    });
    queue.dispatch(never("queued 1", released));
    queue.dispatch(never("queued 2", released));
    started.wait();
    queue.cancelQueued();
    EXPECT_TRUE(released.all()) << "the dropped operations are released at the call";
    // Opened from inside advance, before the timer could fire.
    loop.post([&] { gate.count_down(); });
    loop.advance(2);
    EXPECT_EQ(events, (std::vector<std::string>{"running", "timer"}));
    EXPECT_EQ(ranAnyway.load(), 0);

    // The queue goes on taking work.
    queue.dispatch([&]() -> std::function<void()> { return [&] { events.push_back("after"); }; });
    loop.runUntilIdle();
    EXPECT_EQ(events.back(), "after");
}

TEST_F(SerialQueueTest, DestroyingTheQueueWaitsForTheRunningOperationAndDropsTheRest) {
    auto queue = std::make_unique<SerialQueue>("Test.Destroy");
    std::latch started(1), gate(1);
    Releases released(2);
    std::atomic<bool> finished{false};
    scheduleTimer();
    queue->dispatch([&]() -> std::function<void()> {
        started.count_down();
        gate.wait();
        finished = true;
        return [&] { events.push_back("running"); };
    });
    queue->dispatch(never("queued 1", released));
    queue->dispatch(never("queued 2", released));
    started.wait();
    // The running operation is let go only once the destructor has dropped the waiting ones, so
    // none of them can have started.
    std::thread opener([&] {
        EXPECT_TRUE(released.waitForAll());
        gate.count_down();
    });
    queue.reset();
    EXPECT_TRUE(finished.load()) << "the destructor returned while the operation ran";
    opener.join();
    loop.advance(2);
    EXPECT_EQ(ranAnyway.load(), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"running", "timer"}));
}

// The last owner may let go on the worker, inside an operation (an object the operation kept
// alive); a thread cannot join itself, so the worker ends on its own.
TEST_F(SerialQueueTest, AQueueReleasedOnItsOwnWorkerStillCompletesTheOperation) {
    auto queue = std::make_shared<SerialQueue>("Test.Self");
    std::latch gate(1);
    std::weak_ptr<SerialQueue> watch = queue;
    queue->dispatch([&gate, keep = queue]() -> std::function<void()> {
        gate.wait();
        return [] {};
    });
    queue->dispatch([this]() -> std::function<void()> {
        ++ranAnyway;
        return {};
    });
    queue.reset();
    gate.count_down();
    scheduleTimer();
    loop.advance(2);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(events, std::vector<std::string>{"timer"});
    EXPECT_EQ(ranAnyway.load(), 0) << "what was queued behind is dropped with the queue";
}

}  // namespace
