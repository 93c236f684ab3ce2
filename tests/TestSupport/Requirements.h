#pragma once
// What a test needs from the machine (a tool, a data file, a display) and what happens when it
// is missing: on a developer's machine the test is skipped; under the test command, which
// installs everything the suite needs (QUILLSTAR_STRICT_TESTS=1, or CI=true), it fails, so a
// broken install never turns into a quietly shorter run.
//
//   QUILLSTAR_REQUIRE_TOOL("node");
//   QUILLSTAR_REQUIRE(in.is_open(), "unicode-data is not installed");
//   if (auto why = AppUnderTest::unavailableReason()) QUILLSTAR_MISSING(*why);
//
// Like GTEST_SKIP, these return from the calling function: use them in a test body or SetUp.

#include <gtest/gtest.h>

#include <string>

namespace quillstar::test {

// Whether missing requirements fail rather than skip.
bool strictRequirements();
// Whether `name` is an executable file in one of the folders of PATH.
bool haveTool(const std::string& name);

}  // namespace quillstar::test

#define QUILLSTAR_MISSING(why)                                                                  \
    do {                                                                                        \
        if (::quillstar::test::strictRequirements())                                            \
            GTEST_FAIL() << "missing (strict test run): " << (why);                             \
        else                                                                                    \
            GTEST_SKIP() << (why);                                                              \
    } while (false)

#define QUILLSTAR_REQUIRE(available, why)        \
    do {                                         \
        if (!(available)) QUILLSTAR_MISSING(why); \
    } while (false)

#define QUILLSTAR_REQUIRE_TOOL(name) \
    QUILLSTAR_REQUIRE(::quillstar::test::haveTool(name), std::string(name) + " is not installed")
