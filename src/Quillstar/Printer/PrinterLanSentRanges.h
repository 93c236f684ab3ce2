#pragma once
// The byte ranges of one file already sent to a printer, kept merged, so progress can count
// what arrived from byte 0 on however the printer asked for the pieces.

#include <cstdint>
#include <utility>
#include <vector>

namespace quillstar {

struct PrinterLanSentRanges {
    static constexpr std::size_t kMaxRanges = 8192;

    // Half-open start ..< end, sorted by start; no two overlap or touch.
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;

    // Adds start ..< end and returns how many bytes are now sent contiguously from byte 0.
    // Throws PrinterLanError(invalid) for a negative start, an end before the start, or when
    // more than kMaxRanges separate ranges would be left (then `ranges` holds them sorted, unmerged).
    std::int64_t record(std::int64_t start, std::int64_t end);
};

}  // namespace quillstar
