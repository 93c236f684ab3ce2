// A callback that throws on a queue's thread is logged and the thread goes on with the next.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "Support/Logger.h"
#include "Support/Net/IoQueue.h"

using namespace quillstar;

TEST(IoQueueTest, CallbacksThatThrowAreLoggedUnderTheQueuesLabelAndTheQueueRunsOn) {
    LogCapture log;
    net::IoQueue queue("test.throwingqueue");
    queue.dispatch([] { throw std::runtime_error("first broke"); });
    queue.dispatch([] { throw 7; });  // not even an exception type
    std::promise<void> ran;
    queue.dispatch([&ran] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    queue.shutDown();

    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].message.find("first broke"), std::string::npos) << lines[0].message;
    for (const auto& line : lines) {
        EXPECT_EQ(line.level, LogLevel::Error);
        EXPECT_EQ(line.subsystem, "cn.ostrovan.app");
        EXPECT_EQ(line.category, "test.throwingqueue");
    }
}
