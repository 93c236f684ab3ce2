#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Support/Text.h"
#include "TestSupport/Requirements.h"

using namespace quillstar;

namespace {
std::string utf8Of(char32_t cp) {
    std::u32string s(1, cp);
    std::string out;
    if (cp < 0x80) out += static_cast<char>(cp);
    else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}
}  // namespace

// Every line of the Unicode consortium's own test data: "÷ 0061 × 0308 ÷" means one cluster.
TEST(Text, GraphemeCountMatchesUnicodeTestData) {
    std::ifstream in("/usr/share/unicode/auxiliary/GraphemeBreakTest.txt");
    QUILLSTAR_REQUIRE(in.is_open(), "unicode-data is not installed");
    std::string line;
    int checked = 0, surrogateLines = 0;
    while (std::getline(in, line)) {
        auto hash = line.find('#');
        std::string data = line.substr(0, hash);
        if (data.find_first_not_of(" \t") == std::string::npos) continue;
        std::istringstream tokens(data);
        std::string tok, text;
        std::size_t clusters = 0;
        bool lone = false;
        while (tokens >> tok) {
            if (tok == "÷") ++clusters;
            else if (tok != "×") {
                auto cp = static_cast<char32_t>(std::stoul(tok, nullptr, 16));
                if (cp >= 0xD800 && cp <= 0xDFFF) lone = true;
                text += utf8Of(cp);
            }
        }
        if (lone) {  // unpaired surrogates cannot be written in UTF-8
            ++surrogateLines;
            continue;
        }
        EXPECT_EQ(graphemeCount(text), clusters - 1) << line;
        ++checked;
    }
    EXPECT_GT(checked, 500);
}

TEST(Text, Utf16LengthsAndPrefixes) {
    EXPECT_EQ(utf16Length("abc"), 3u);
    EXPECT_EQ(utf16Length("你好"), 2u);
    EXPECT_EQ(utf16Length("😀"), 2u);
    EXPECT_EQ(graphemeCount("👨‍👩‍👧"), 1u);
    EXPECT_EQ(utf16Length("👨‍👩‍👧"), 8u);
    EXPECT_EQ(prefixGraphemes("a👨‍👩‍👧b", 2), "a👨‍👩‍👧");
    EXPECT_EQ(prefixGraphemes("e\u0301x", 1), "e\u0301");
    EXPECT_EQ(prefixGraphemes("ab", 5), "ab");
    EXPECT_EQ(prefixGraphemes("ab", 0), "");
}

TEST(Text, Utf8Validation) {
    EXPECT_TRUE(isValidUtf8("plain ascii"));
    EXPECT_TRUE(isValidUtf8("中文 😀"));
    EXPECT_FALSE(isValidUtf8("\xff"));
    EXPECT_FALSE(isValidUtf8("\xc0\xaf"));          // overlong "/"
    EXPECT_FALSE(isValidUtf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(isValidUtf8("\xe4\xb8"));          // cut short
}

TEST(Text, PercentDecodingLenientAndStrict) {
    // A bad escape stays as text in the lenient form and fails the strict one.
    struct Case {
        std::string text;
        std::string lenient;
        std::optional<std::string> strict;
    };
    const Case cases[] = {
        {"a%20b", "a b", "a b"},
        {"%E4%BD%A0", "你", "你"},
        {"%2f%2F", "//", "//"},
        {std::string("%00x"), std::string("\0x", 2), std::string("\0x", 2)},
        {"100%", "100%", std::nullopt},  // "%" at the end
        {"%4", "%4", std::nullopt},      // one digit
        {"%zz1", "%zz1", std::nullopt},  // not hex
        {"%%41", "%A", std::nullopt},    // the first "%" has no digits, the second has
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(percentDecoded(c.text), c.lenient);
        EXPECT_EQ(strictPercentDecoded(c.text), c.strict);
    }
}
