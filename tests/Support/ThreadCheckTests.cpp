#include "Support/ThreadCheck.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "Support/CallbackList.h"
#include "Support/ManualLoop.h"
#include "Support/Task.h"
#include "Support/WeakPtr.h"

using namespace quillstar;

namespace {
void onAnotherThread(const std::function<void()>& fn) { std::thread(fn).join(); }
}  // namespace

// Main-thread-only types say so loudly when another thread touches them.
TEST(ThreadCheck, MainThreadOnlyTypesAbortOnAnotherThread) {
#if !QUILLSTAR_THREAD_CHECKS
    GTEST_SKIP() << "thread checks are compiled out";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::function<void(ManualLoop&)> offMain;
    };
    const Case cases[] = {
        {"CancelState", [](ManualLoop&) {
             auto state = std::make_shared<CancelState>();
             onAnotherThread([&] { state->cancel(); });
         }},
        {"CallbackList", [](ManualLoop&) {
             CallbackList<> list;
             onAnotherThread([&] { list.add([] {}); });
         }},
        {"WeakPtr", [](ManualLoop&) {
             int owner = 0;
             WeakPtrFactory<int> factory(&owner);
             auto weak = factory.weak();
             onAnotherThread([&] { (void)weak.get(); });
         }},
        {"schedule", [](ManualLoop& loop) { onAnotherThread([&] { loop.schedule(1, [] {}); }); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                ManualLoop loop;
                c.offMain(loop);
            },
            "off the main thread");
    }
#endif
}

TEST(ThreadCheck, WithoutAMainLoopOrOnItsThreadNothingFires) {
    CallbackList<> list;
    onAnotherThread([&] { list.add([] {}); });  // no main loop: no main thread to hold to
    ManualLoop loop;
    auto state = std::make_shared<CancelState>();
    state->cancel();
    EXPECT_TRUE(state->isCancelled());
    EXPECT_EQ(list.size(), 1u);
}
