#include "Support/Error.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

using namespace quillstar;

namespace {

// A value and an error of the same type: only the tag tells them apart.
Expected<std::string, std::string> lookUp(bool found) {
    if (!found) return makeUnexpected(std::string("没有找到"));
    return std::string("值");
}

Expected<void, int> check(int code) {
    if (code != 0) return Unexpected(code);
    return {};
}

}  // namespace

// A bare error never becomes an Expected: it would be taken for a value, or be ambiguous.
static_assert(!std::is_convertible_v<int, Expected<void, int>>);
static_assert(!std::is_convertible_v<TextError, Expected<int, TextError>>);
static_assert(std::is_convertible_v<Unexpected<TextError>, Expected<int, TextError>>);

TEST(Expected, ValueAndErrorOfTheSameTypeStayApart) {
    auto hit = lookUp(true);
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit, "值");
    auto miss = lookUp(false);
    ASSERT_FALSE(miss);
    EXPECT_EQ(miss.error(), "没有找到");
}

TEST(Expected, VoidFormCarriesOnlyTheError) {
    EXPECT_TRUE(check(0).hasValue());
    auto failed = check(7);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), 7);
}
