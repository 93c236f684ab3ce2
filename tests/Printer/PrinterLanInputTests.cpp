/*
 * Checks the readers that turn JSON into typed values: whole numbers within bounds, strict base64,
 * and a socket port that must match its TLS flag. Each test walks a table whose expected value is
 * optional, where none means the reader must throw a PrinterLanError of kind invalid. The read
 * runs inside outcome(), which folds a returned value and a thrown kind into one variant, so one
 * equality check covers both endings. For integers and base64 an absent field arrives as a null
 * pointer, while a JSON null is a real value and is refused too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Quillstar/Printer/PrinterLanInput.h"
#include "Support/Crypto.h"
#include "Support/Json.h"

namespace quillstar {
namespace {

// What a field read gives: its value, or the kind of PrinterLanError it threw.
template <class F>
auto outcome(F&& read) -> std::variant<decltype(read()), PrinterLanError::Kind> {
    // Only PrinterLanError is caught. Another exception leaves the helper and fails the test, so a
    // library error can't pass for an expected refusal.
    try {
        return read();
    } catch (const PrinterLanError& error) {
        return error.kind();
    }
}

// An error of another kind fills the same variant alternative but compares unequal to this, so the
// case still fails.
constexpr auto kInvalid = PrinterLanError::Kind::invalid;

Json parsed(const char* text) { return Json::parse(text); }

TEST(PrinterLanInput, IntegerRuleTakesWholeNumbersWithinBoundsOnly) {
    // With the full range as bounds, a refusal means the number doesn't fit 64 bits. kMax has no
    // exact double and rounds up to 2^63, so a comparison done in doubles would let
    // 9223372036854775808.0 through; -2^63 is exact and must be accepted.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* json;  // nullptr: the field is absent
        std::int64_t min, max;
        std::optional<std::int64_t> expected;  // none: invalid
    };
    // The value counts, not its spelling: 1.883e3 is exactly 1883 and passes. Several refused
    // inputs would land in range if they were converted first: 1e-300 truncates to 0, and true and
    // false become 1 and 0, all within 0 to 10.
    const Case cases[] = {
        {"1883", 1, 65535, 1883},
        {"1883.0", 1, 65535, 1883},
        {"1.883e3", 1, 65535, 1883},
        {"1", 1, 65535, 1},
        {"65535", 1, 65535, 65535},
        {"65535.0", 1, 65535, 65535},
        {"-0.0", 0, 10, 0},
        {"-5", -10, 10, -5},
        {"0", 1, 65535, std::nullopt},
        {"65536", 1, 65535, std::nullopt},
        {"65536.0", 1, 65535, std::nullopt},
        {"-1", 1, 65535, std::nullopt},
        {"1883.5", 1, 65535, std::nullopt},
        {"0.5", 0, 10, std::nullopt},
        {"1e-300", 0, 10, std::nullopt},
        {"true", 0, 10, std::nullopt},
        {"false", 0, 10, std::nullopt},
        {"\"1883\"", 1, 65535, std::nullopt},
        {"null", 0, 10, std::nullopt},
        {"[1883]", 1, 65535, std::nullopt},
        {"{\"port\":1883}", 1, 65535, std::nullopt},
        {nullptr, 0, 10, std::nullopt},
        // The ends of 64 bits: 2^63 is one past the largest, as an unsigned and as a float.
        {"9223372036854775807", kMin, kMax, kMax},
        {"-9223372036854775808", kMin, kMax, kMin},
        {"-9223372036854775808.0", kMin, kMax, kMin},
        {"9223372036854775808", kMin, kMax, std::nullopt},
        {"9223372036854775808.0", kMin, kMax, std::nullopt},
        {"18446744073709551615", kMin, kMax, std::nullopt},
        {"1e300", kMin, kMax, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json ? c.json : "(absent)");
        // Declared outside the lambda because validatedInteger gets a pointer into it, so it must
        // live until the read is done.
        std::optional<Json> value;
        if (c.json) value = parsed(c.json);
        auto result = outcome([&] { return validatedInteger(value ? &*value : nullptr, c.min, c.max); });
        // The expected value is wrapped in the result's own variant type. Variants compare the
        // active alternative first, so a returned number never equals an error kind.
        if (c.expected) EXPECT_EQ(result, (decltype(result)(*c.expected)));
        else EXPECT_EQ(result, (decltype(result)(kInvalid)));
    }
    // Values no JSON text carries, but a number built in memory might.
    for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(d);
        const Json value = d;
        // NaN compares false with every bound, so a check that only asks whether the value is
        // below min or above max would accept it. It needs a refusal of its own.
        auto result = outcome([&] { return validatedInteger(&value, kMin, kMax); });
        EXPECT_EQ(result, (decltype(result)(kInvalid)));
    }
}

TEST(PrinterLanInput, Base64IsReadStrictly) {
    struct Case {
        const char* name;
        // The optional keeps a missing field apart from Json(nullptr), which is present and holds
        // null.
        std::optional<Json> value;  // none: absent
        // Empty text decodes to zero bytes, which is a success, so an empty string here can't also
        // stand for a refusal.
        std::optional<std::string> bytes;  // none: invalid
    };
    // In "+/+/" the letters are 62 and 63, so the bits 111110 111111 111110 111111 regroup into
    // the bytes fb ff bf. "Zg==Zm9v" is two valid encodings joined, which a decoder working group
    // by group might accept.
    const std::vector<Case> cases{
        // RFC 4648, section 10.
        {"empty", Json(""), std::string()},
        {"f", Json("Zg=="), "f"},
        {"fo", Json("Zm8="), "fo"},
        {"foo", Json("Zm9v"), "foo"},
        {"foob", Json("Zm9vYg=="), "foob"},
        {"fooba", Json("Zm9vYmE="), "fooba"},
        {"foobar", Json("Zm9vYmFy"), "foobar"},
        {"both extra letters", Json("+/+/"), "\xfb\xff\xbf"},
        {"line break inside", Json("Zm9v\nYmFy"), std::nullopt},
        {"line break at the end", Json("Zm9vYmFy\r\n"), std::nullopt},
        {"space", Json("Zm9v YmFy"), std::nullopt},
        {"padding missing", Json("Zm9vYg"), std::nullopt},
        {"padding short", Json("Zm9vYg="), std::nullopt},
        {"padding inside", Json("Zg==Zm9v"), std::nullopt},
        {"URL-safe minus", Json("Zm9-"), std::nullopt},
        {"URL-safe underscore", Json("Zm9_"), std::nullopt},
        {"non-ASCII", Json("Zm9v\xc3\xa9YmFy"), std::nullopt},
        {"absent", std::nullopt, std::nullopt},
        {"null", Json(nullptr), std::nullopt},
        {"number", Json(0), std::nullopt},
        {"Boolean", Json(false), std::nullopt},
        {"array", Json::array({"Zg=="}), std::nullopt},
        {"object", Json::object({{"dataBase64", "Zg=="}}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit is far above the size of these inputs, so a refusal here comes from the form
        // of the text or the type of the value.
        auto result = outcome([&] { return decodedBase64(c.value ? &*c.value : nullptr, 65536); });
        if (c.bytes) EXPECT_EQ(result, (decltype(result)(*c.bytes)));
        else EXPECT_EQ(result, (decltype(result)(kInvalid)));
    }
}

// The text limit is 4 * ceil(L / 3) bytes and the decoded one L bytes, whichever is met first.
TEST(PrinterLanInput, Base64LimitsCountTextAndDecodedBytes) {
    // 65536 is 3 * 21845 + 1, so the division must round up: 21846 groups of 4 characters make
    // 87384. The other two limits also leave a remainder of 1.
    EXPECT_EQ(base64TextLimit(65536), 87384u);
    EXPECT_EQ(base64TextLimit(16384), 21848u);
    EXPECT_EQ(base64TextLimit(1048576), 1398104u);
    auto bytes = [](std::size_t count) {
        std::string data(count, '\0');
        // 131 is odd, so each run of 256 bytes holds every byte value once. The pattern depends on
        // the index alone, which lets the check below rebuild the expected data from its length.
        for (std::size_t i = 0; i < count; ++i) data[i] = static_cast<char>(i * 131 % 256);
        return data;
    };
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::optional<std::size_t> decoded;  // none: invalid
    };
    // A limit of 65536 leaves one byte in the last group of three, so 65537 and 65538 bytes encode
    // to the same text length and only the decoded count can refuse them. The 87,388 letters are
    // valid base64 for 65541 bytes. The line break case has 401 characters, well under the limit,
    // so the break alone must cause the refusal.
    const std::vector<Case> cases{
        {"64 KiB exactly", base64Encode(bytes(65536)), 65536, 65536},
        {"64 KiB and one byte, still 87,384 characters", base64Encode(bytes(65537)), 65536, std::nullopt},
        {"64 KiB and two bytes, still 87,384 characters", base64Encode(bytes(65538)), 65536, std::nullopt},
        {"87,385 characters", std::string(87385, 'A'), 65536, std::nullopt},
        {"87,388 well-formed characters", std::string(87388, 'A'), 65536, std::nullopt},
        {"16 KiB exactly", base64Encode(bytes(16384)), 16384, 16384},
        {"16 KiB and one byte", base64Encode(bytes(16385)), 16384, std::nullopt},
        {"a line break within the length limit", base64Encode(bytes(300)).insert(76, "\n"), 65536, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json value = c.text;
        auto result = outcome([&] { return decodedBase64(&value, c.limit); });
        if (!c.decoded) {
            EXPECT_EQ(result, (decltype(result)(kInvalid)));
            continue;
        }
        // ASSERT ends the whole test here, because std::get on a variant holding an error kind
        // would throw.
        ASSERT_TRUE(std::holds_alternative<std::string>(result));
        EXPECT_EQ(std::get<std::string>(result), bytes(*c.decoded));
    }
}

TEST(PrinterLanInput, SocketPortAndTlsMustBeTheFamilys) {
    using enum PrinterLanProtocol;
    struct Case {
        PrinterLanProtocol family;
        const char* body;
        std::optional<std::uint16_t> port;  // none: invalid
    };
    // Port and flag must both fit the family: 9883 with true, or 1883 with false. The flag must be
    // a real Boolean, so 1, 0 and "true" are refused, while an extra key such as socketId does no
    // harm. Narrowing 67419 to 16 bits before the check would give 1883 and accept it.
    const Case cases[] = {
        {anycubic, R"({"port":9883,"tls":true})", 9883},
        {anycubic, R"({"port":9883.0,"tls":true,"socketId":"x"})", 9883},
        {anycubic, R"({"port":1883,"tls":true})", std::nullopt},
        {anycubic, R"({"port":9883,"tls":false})", std::nullopt},
        {anycubic, R"({"port":1883,"tls":false})", std::nullopt},
        {anycubic, R"({"port":9883,"tls":1})", std::nullopt},
        {anycubic, R"({"port":9883,"tls":"true"})", std::nullopt},
        {anycubic, R"({"port":9883,"tls":null})", std::nullopt},
        {anycubic, R"({"port":9883})", std::nullopt},
        {anycubic, R"({"tls":true})", std::nullopt},
        {anycubic, R"({"port":9883.5,"tls":true})", std::nullopt},
        {anycubic, R"({"port":"9883","tls":true})", std::nullopt},
        {elegooCC2, R"({"port":1883,"tls":false})", 1883},
        {elegooCC2, R"({"port":1883.0,"tls":false})", 1883},
        {elegooCC2, R"({"port":1883,"tls":true})", std::nullopt},
        {elegooCC2, R"({"port":9883,"tls":false})", std::nullopt},
        {elegooCC2, R"({"port":9883,"tls":true})", std::nullopt},
        {elegooCC2, R"({"port":1883,"tls":0})", std::nullopt},
        {elegooCC2, R"({"port":1883})", std::nullopt},
        {elegooCC2, R"({"tls":false})", std::nullopt},
        {elegooCC2, R"({"port":1883.5,"tls":false})", std::nullopt},
        {elegooCC2, R"({"port":true,"tls":false})", std::nullopt},
        {elegooCC2, R"({"port":0,"tls":false})", std::nullopt},
        {elegooCC2, R"({"port":67419,"tls":false})", std::nullopt},  // 1883 + 65536
        {elegooCC2, R"([1883,false])", std::nullopt},
        {elegooCC2, R"("port")", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.family)) + " " + c.body);
        const Json body = parsed(c.body);
        // The whole body is handed over, not its fields, so the reader itself must refuse an array
        // or a string.
        auto result = outcome([&] { return validatedTCPPort(body, c.family); });
        if (c.port) EXPECT_EQ(result, (decltype(result)(*c.port)));
        else EXPECT_EQ(result, (decltype(result)(kInvalid)));
    }
    // These answers must agree with the table above, or a family's own setting would fail its own
    // check.
    EXPECT_TRUE(printerLanSocketUsesTls(anycubic));
    EXPECT_FALSE(printerLanSocketUsesTls(elegooCC2));
}

}  // namespace
}  // namespace quillstar
