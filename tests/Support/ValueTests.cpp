#include <gtest/gtest.h>

#include "Support/Crypto.h"
#include "Support/Json.h"
#include "Support/Logger.h"
#include "Support/PropertyValue.h"
#include "TestSupport/TempDir.h"

using namespace quillstar;

TEST(Json, TypedReadsNeverConfuseBooleansNumbersAndTexts) {
    Json j = Json::parse(R"({"b":true,"i":3,"f":3.0,"neg":-4,"s":"文字","big":18446744073709551615,"o":{},"a":[]})");
    EXPECT_EQ(json::readBool(j, "b"), true);
    EXPECT_EQ(json::readBool(j, "i"), std::nullopt);
    EXPECT_EQ(json::readInt(j, "i"), 3);
    EXPECT_EQ(json::readInt(j, "neg"), -4);
    EXPECT_EQ(json::readInt(j, "f"), std::nullopt);
    EXPECT_EQ(json::readInt(j, "b"), std::nullopt);
    EXPECT_EQ(json::readInt(j, "big"), std::nullopt);
    EXPECT_EQ(json::readIntegral(j, "i"), 3);
    EXPECT_EQ(json::readIntegral(j, "f"), 3);
    EXPECT_EQ(json::readIntegral(j, "b"), std::nullopt);
    EXPECT_EQ(json::readIntegral(j, "big"), std::nullopt);
    Json floats = Json::parse(R"({"half":2.5,"huge":1e19,"low":-9.3e18})");
    for (const char* key : {"half", "huge", "low"}) EXPECT_EQ(json::readIntegral(floats, key), std::nullopt) << key;
    EXPECT_EQ(json::readNumber(j, "f"), 3.0);
    EXPECT_EQ(json::readNumber(j, "b"), std::nullopt);
    EXPECT_EQ(json::readString(j, "s"), "文字");
    EXPECT_EQ(json::readString(j, "s", 1), std::nullopt);
    EXPECT_EQ(json::readString(j, "s", 2), "文字");
    EXPECT_EQ(json::readString(j, "i"), std::nullopt);
    EXPECT_NE(json::readObject(j, "o"), nullptr);
    EXPECT_EQ(json::readObject(j, "a"), nullptr);
    EXPECT_NE(json::readArray(j, "a"), nullptr);
    EXPECT_EQ(json::readString(Json::array(), "s"), std::nullopt);
}

TEST(Json, StringLiteralsAreSafeInOneLineScripts) {
    EXPECT_EQ(json::stringLiteral("a\"b\n"), "\"a\\\"b\\n\"");
    EXPECT_EQ(json::stringLiteral("x\u2028y"), "\"x\\u2028y\"");
    EXPECT_EQ(json::stringLiteral("中"), "\"中\"");
    EXPECT_FALSE(json::parse("{oops").has_value());
}

TEST(Json, LineSeparatorsAreEscapedWhereverTheyStand) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"\u2028", "\\u2028"},
        {"a\u2029", "a\\u2029"},
        {"\u2028\u2029\u2028", "\\u2028\\u2029\\u2028"},
        // Other characters that begin with the same two bytes stay as they are.
        {"\u2020\u2027x\u202A", "\u2020\u2027x\u202A"},
        // Cut short at the end: nothing to escape.
        {"ab\xE2\x80", "ab\xE2\x80"},
        {"\xE2\x80\u2028", "\xE2\x80\\u2028"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(json::escapeLineSeparators(input), expected) << input;
}

TEST(Crypto, Sha256AndHexDigits) {
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    auto digits = hexDigits(sha256(""));
    ASSERT_EQ(digits.size(), 32u);
    EXPECT_EQ(digits[0], "e3");
    EXPECT_EQ(digits[31], "55");
    auto m = md5("abc");
    EXPECT_EQ(hexString(m.data(), m.size()), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Crypto, UuidsAreUpperCaseVersion4AndDistinct) {
    auto a = makeUuid(), b = makeUuid();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 36u);
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89AB").find(a[19]), std::string::npos);
    for (char c : a) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
}

TEST(PropertyValue, KindsSurviveBinaryAndXmlFiles) {
    test::TempDir dir;
    PropertyValue::Dictionary d{{"flag", true},
                                {"one", 1},
                                {"real", 1.5},
                                {"text", "文字"},
                                {"data", PropertyValue::Data{0, 1, 255}},
                                {"date", PlistDate{1700000000.0}},
                                {"list", PropertyValue::Array{1, "x"}}};
    PropertyValue v(d);
    for (auto format : {PropertyValue::Format::Binary, PropertyValue::Format::Xml}) {
        auto path = dir / "v.plist";
        ASSERT_TRUE(v.writeFile(path, format));
        auto back = PropertyValue::readFile(path);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->get("flag")->kind(), PropertyValue::Kind::Boolean);
        EXPECT_EQ(back->get("one")->kind(), PropertyValue::Kind::Integer);
        EXPECT_EQ(back->get("one")->asBool(), std::nullopt);
        EXPECT_EQ(back->get("real")->asReal(), 1.5);
        EXPECT_EQ(*back->get("text")->asString(), "文字");
        EXPECT_EQ(*back->get("data")->asData(), (PropertyValue::Data{0, 1, 255}));
        EXPECT_NEAR(back->get("date")->asDate()->secondsSince1970, 1700000000.0, 1e-3);
        EXPECT_EQ(back->get("list")->asArray()->size(), 2u);
    }
    EXPECT_FALSE(PropertyValue::fromBytes("not a plist"));
}

TEST(Logger, NumbersAndBooleansArePublicUnlessMarkedPrivate) {
    struct Case {
        const char* format;
        std::initializer_list<std::string_view> args;
        const char* expected;
    } cases[] = {
        {"n=%ld ok=%{bool}d", {"42", "true"}, "n=42 ok=true"},
        {"%d %u %lld", {"-1", "2", "3"}, "-1 2 3"},
        {"%{private}ld", {"7"}, "<private>"},
        {"%s/%@", {"a", "b"}, "<private>/<private>"},
    };
    for (const auto& c : cases) EXPECT_EQ(Logger::format(c.format, c.args, false), c.expected) << c.format;
}

TEST(Logger, PrivateValuesAreRedactedUnlessRevealed) {
    LogCapture capture;
    Logger log("cn.ostrovan.app", "Test");
    log.info("[H5] %{private}s", {"secret"});
    log.error("读取请求失败: %{public}s and %s", {"boom", "hidden"});
    Logger::setRevealPrivate(true);
    log.info("[H5] %{private}s", {"shown"});
    Logger::setRevealPrivate(false);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].message, "[H5] <private>");
    EXPECT_EQ(lines[1].message, "读取请求失败: boom and <private>");
    EXPECT_EQ(lines[1].level, LogLevel::Error);
    EXPECT_EQ(lines[1].category, "Test");
    EXPECT_EQ(lines[2].message, "[H5] shown");
}
