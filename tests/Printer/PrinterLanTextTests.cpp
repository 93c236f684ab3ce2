/*
 * Checks the text helpers for LAN printing and the list of byte ranges already sent. The text
 * tests compare hex output, a header filter and a control-character test with fixed strings. The
 * range tests go through play(), which applies steps in order to one PrinterLanSentRanges and
 * compares the result and the whole list after each step. A step's expectation therefore depends
 * on the steps before it.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Quillstar/Printer/PrinterLanSentRanges.h"
#include "Quillstar/Printer/PrinterLanText.h"
#include "Quillstar/Printer/PrinterLanTypes.h"
#include "Support/Crypto.h"

namespace quillstar {
namespace {

using namespace std::string_literals;
using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

TEST(PrinterLanText, HexStringIsTwoLowerCaseDigitsPerByteWithoutSeparators) {
    EXPECT_EQ(hexString(md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hexString(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Bytes below 0x10 show that leading zeros are kept. Without padding, these four bytes would
    // give 0fabff.
    EXPECT_EQ(hexString(std::array<std::uint8_t, 4>{0x00, 0x0f, 0xab, 0xff}), "000fabff");
}

TEST(PrinterLanText, HeaderSafeIsVisibleAsciiOnly) {
    struct Case {
        std::string text;
        bool safe;
    };
    // '!' and '~' are the two ends of the accepted range, with space and DEL just outside it. The
    // s suffix keeps the NUL inside the string; without it the text would end at "a" and count as
    // safe.
    const Case cases[] = {
        {"", true},
        {"~", true},
        {"!", true},
        {"/upload/a.pwmb?x=1&y=%20", true},
        {"a b", false},
        {"a\tb", false},
        {"caf\xc3\xa9", false},  // an accented letter
        {"\x7f", false},
        {"a\0b"s, false},
        {"\x80", false},
        {"a\r\nb", false},
    };
    // PrintToString escapes unprintable bytes, so a failure message shows which case broke.
    for (const auto& c : cases) EXPECT_EQ(isHeaderSafe(c.text), c.safe) << testing::PrintToString(c.text);
}

TEST(PrinterLanText, ControlCharacterIsAnyControlOrFormatScalar) {
    struct Case {
        std::string text;
        bool control;
    };
    // Some literals are split before "b" because b is a hex digit and would be read as part of the
    // escape. Bytes that don't decode as UTF-8 count as control characters, so malformed text gets
    // the same answer as a forbidden scalar.
    const Case cases[] = {
        {"", false},
        {"letters and spaces", false},
        {"\xe6\x89\x93\xe5\x8d\xb0\xe6\x9c\xba.pwmb", false},  // 打印机.pwmb
        {"a\xc2\xa0" "b", false},                              // U+00A0 no-break space (Zs)
        {"a\xe2\x80\xa8" "b", false},                          // U+2028 line separator (Zl)
        {"a\nb", true},
        {"a\0b"s, true},
        {"\x7f", true},                  // DEL
        {"a\xc2\x85" "b", true},         // U+0085 next line (Cc)
        {"a\xe2\x80\x8d" "b", true},     // U+200D zero-width joiner (Cf)
        {"a\xe2\x80\x8b" "b", true},     // U+200B zero-width space (Cf)
        {"\xe2\x80\xae" "abc", true},    // U+202E right-to-left override (Cf)
        {"\xc2\xad", true},              // U+00AD soft hyphen (Cf)
        {"\xf3\xa0\x80\x81", true},      // U+E0001 language tag (Cf)
        {"a\xff" "b", true},             // not UTF-8
        {"a\xe2\x80", true},             // a scalar cut short
    };
    for (const auto& c : cases)
        EXPECT_EQ(containsControlCharacter(c.text), c.control) << testing::PrintToString(c.text);
}

// One record call: the range, then what it returns (nothing: refused) and the ranges it leaves.
struct Step {
    // Half-open: end is the first position not covered, so start == end is an empty range and is
    // accepted.
    std::int64_t start, end;
    // The end of the range that starts at 0, or 0 while there is no such range.
    std::optional<std::int64_t> contiguous;
    // Compared after a refusal too, since some refused calls leave the list changed.
    Ranges after;
};

void play(PrinterLanSentRanges& sent, const std::vector<Step>& steps, const std::string& label) {
    for (const auto& step : steps) {
        SCOPED_TRACE(label + ": " + std::to_string(step.start) + "..<" + std::to_string(step.end));
        if (step.contiguous) {
            EXPECT_EQ(sent.record(step.start, step.end), *step.contiguous);
        } else {
            try {
                sent.record(step.start, step.end);
                // Reached only if record returned where a refusal was expected.
                ADD_FAILURE() << "recorded";
            } catch (const PrinterLanError& error) {
                EXPECT_EQ(error.kind(), PrinterLanError::Kind::invalid);
            }
        }
        EXPECT_EQ(sent.ranges, step.after);
    }
}

TEST(PrinterLanSentRanges, MergesOverlappingAndTouchingRangesAndCountsFromZero) {
    // In the first scenario 10..<20 touches both neighbours, so three ranges become 0..<30 and the
    // count jumps from 10 to 30. An empty range such as 5..<5 stays as an entry until a range that
    // touches it takes it in.
    const std::vector<std::pair<std::string, std::vector<Step>>> scenarios = {
        {"gap filled",
         {{0, 10, 10, {{0, 10}}},
          {20, 30, 10, {{0, 10}, {20, 30}}},
          {10, 20, 30, {{0, 30}}}}},
        {"out of order, overlapping",
         {{10, 20, 0, {{10, 20}}},
          {15, 25, 0, {{10, 25}}},
          {3, 4, 0, {{3, 4}, {10, 25}}},
          {0, 12, 25, {{0, 25}}},
          {5, 6, 25, {{0, 25}}}}},
        {"empty ranges",
         {{5, 5, 0, {{5, 5}}},
          {7, 7, 0, {{5, 5}, {7, 7}}},
          {0, 5, 5, {{0, 5}, {7, 7}}},
          {6, 7, 5, {{0, 5}, {6, 7}}},
          {0, 0, 5, {{0, 5}, {6, 7}}}}},
        {"empty range at zero", {{0, 0, 0, {{0, 0}}}, {0, 3, 3, {{0, 3}}}}},
        {"refused inputs leave the list",
         {{0, 4, 4, {{0, 4}}},
          {-1, 0, std::nullopt, {{0, 4}}},
          {-1, -1, std::nullopt, {{0, 4}}},
          {8, 7, std::nullopt, {{0, 4}}}}},
    };
    for (const auto& [label, steps] : scenarios) {
        PrinterLanSentRanges sent;
        play(sent, steps, label);
    }
}

TEST(PrinterLanSentRanges, HoldsAtMost8192SeparateRanges) {
    // 3i ..< 3i + 1: room for a separate empty range between any two.
    auto separate = [](std::int64_t count) {
        Ranges ranges;
        // For a count of 3 this gives 0..<1, 3..<4 and 6..<7.
        for (std::int64_t i = 0; i < count; ++i) ranges.emplace_back(3 * i, 3 * i + 1);
        return ranges;
    };

    PrinterLanSentRanges below;
    below.ranges = separate(8191);
    // This makes exactly 8192 ranges, which is still allowed. The result is 1 because only 0..<1
    // is joined to zero.
    EXPECT_EQ(below.record(3 * 8191, 3 * 8191 + 1), 1);
    EXPECT_EQ(below.ranges, separate(8192));

    PrinterLanSentRanges full;
    full.ranges = separate(8192);
    Ranges unmerged = separate(8192);
    // 5..<5 sorts between 3..<4 and 6..<7 and touches neither, hence index 2.
    unmerged.insert(unmerged.begin() + 2, {5, 5});
    Ranges touching = unmerged;
    touching.insert(touching.begin() + 4, {7, 7});
    Ranges joined = separate(8192);
    // 1..<6 links everything from 0..<1 to 7..<7 into 0..<7. The first three original ranges and
    // both extra empty ones collapse into one, leaving 8190, so the call succeeds again.
    joined.erase(joined.begin(), joined.begin() + 3);
    joined.insert(joined.begin(), {0, 7});
    // The negative start is refused before the list changes, whereas a range over the limit is
    // refused after it was inserted. Each step starts from the list the previous one left.
    play(full,
         {{-4, 3, std::nullopt, separate(8192)},
          {5, 5, std::nullopt, unmerged},   // an 8,193rd range: kept sorted, not merged
          {7, 7, std::nullopt, touching},   // touches 6 ..< 7, still 8,193 after merging
          {1, 6, 7, joined}},
         "limit");
}

}  // namespace
}  // namespace quillstar
