/*
 * Checks that runGuarded stops any exception at the call, logs it as an error under the given
 * place name, and returns the fallback in the form that yields a value.
 */
#include "Support/Guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "Support/Logger.h"

using namespace quillstar;

TEST(Guarded, CatchesAndLogsWhatEscapesWithItsPlace) {
    LogCapture capture;
    runGuarded("Test.std", [] { throw std::runtime_error("boom"); });
    // An int carries no message, so only the place name is looked for in its line.
    runGuarded("Test.other", [] { throw 42; });
    int ran = 0;
    runGuarded("Test.fine", [&] { ++ran; });
    EXPECT_EQ(ran, 1);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].subsystem, "cn.ostrovan.app");
    EXPECT_EQ(lines[0].level, LogLevel::Error);
    EXPECT_NE(lines[0].message.find("Test.std"), std::string::npos);
    EXPECT_NE(lines[0].message.find("boom"), std::string::npos);
    EXPECT_NE(lines[1].message.find("Test.other"), std::string::npos);
}

TEST(Guarded, FallbackValueWhenTheCallbackThrows) {
    LogCapture capture;
    EXPECT_EQ(runGuarded("Test.value", 7, [] { return 3; }), 3);
    // The return type is spelled out because a body that only throws would be deduced as void.
    EXPECT_EQ(runGuarded("Test.value", 7, []() -> int { throw std::runtime_error("x"); }), 7);
    EXPECT_EQ(capture.lines().size(), 1u);
}
