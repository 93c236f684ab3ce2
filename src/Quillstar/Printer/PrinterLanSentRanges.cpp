#include "Quillstar/Printer/PrinterLanSentRanges.h"

#include <algorithm>

#include "Quillstar/Printer/PrinterLanTypes.h"

namespace quillstar {

std::int64_t PrinterLanSentRanges::record(std::int64_t start, std::int64_t end) {
    if (start < 0 || end < start) throw PrinterLanError(PrinterLanError::Kind::invalid);
    // The list is sorted already: putting the new range in its place keeps it so.
    auto place = std::upper_bound(ranges.begin(), ranges.end(), start,
                                  [](std::int64_t value, const auto& range) { return value < range.first; });
    ranges.insert(place, {start, end});

    std::vector<std::pair<std::int64_t, std::int64_t>> merged;
    merged.reserve(ranges.size());
    for (const auto& range : ranges) {
        // Ends are exclusive: a range starting where the last one ends continues it.
        if (!merged.empty() && merged.back().second >= range.first)
            merged.back().second = std::max(merged.back().second, range.second);
        else
            merged.push_back(range);
    }
    if (merged.size() > kMaxRanges) throw PrinterLanError(PrinterLanError::Kind::invalid);
    ranges = std::move(merged);
    return !ranges.empty() && ranges.front().first == 0 ? ranges.front().second : 0;
}

}  // namespace quillstar
