/*
 * Turns an execution record into JSON and back, and reads a grant's expiry into seconds since
 * 1970. Decoding checks the fields in a fixed order and returns the error of the first one that
 * fails, so a caller gets a complete trace or none. Expiry texts pass through a cursor that moves
 * left to right over the characters; the first part that does not fit ends the parse with no
 * value.
 */
#include "Quillstar/Computer/ComputerExecutionTrace.h"

#include <chrono>
#include <cmath>
#include <limits>

namespace quillstar {

namespace {

using Kind = ComputerDecodingError::Kind;

// Decoding uses this for a key set to null as well as for an absent one, so both give the same
// error.
ComputerDecodingError missing(const char* key) {
    return ComputerDecodingError(Kind::KeyNotFound, key, std::string("缺少字段：") + key);
}
ComputerDecodingError mismatch(const char* key) {
    return ComputerDecodingError(Kind::TypeMismatch, key, std::string("字段类型不符：") + key);
}

// An integral JSON number that fits 64 signed bits.
std::optional<std::int64_t> integral(const Json& v) {
    if (v.is_number_unsigned()) {
        // Unsigned values are handled first because is_number_integer() is also true for them, and
        // reading one above 9223372036854775807 as signed would change its value.
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    // A number stored as floating point ends here, even a whole one such as 5.0.
    return std::nullopt;
}

// ---- RFC 3339 internet date-time ----

class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    // Reads exactly `count` digits: with a count of 2, "07" gives 7, while "7" or "+7" gives
    // false. The position and `out` change only on success, so a failed call consumes nothing.
    bool digits(std::size_t count, int& out) {
        if (pos_ + count > s_.size()) return false;
        int v = 0;
        for (std::size_t i = 0; i < count; ++i) {
            char c = s_[pos_ + i];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        pos_ += count;
        out = v;
        return true;
    }
    bool literal(char c) {
        if (pos_ >= s_.size() || s_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
    bool atEnd() const { return pos_ == s_.size(); }
    // One or more digits as a fraction of a second.
    bool fraction(double& out) {
        std::size_t start = pos_;
        double scale = 0.1, v = 0;
        // Each digit weighs a tenth of the one before: "25" adds 2 * 0.1 and 5 * 0.01 for 0.25.
        // With no digit the position stays put, which is what makes the result false.
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
            v += (s_[pos_] - '0') * scale;
            scale /= 10;
            ++pos_;
        }
        out = v;
        return pos_ > start;
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

// "YYYY-MM-DDTHH:MM:SS[.fff](Z|±HH:MM)"; `withFraction` says whether the fraction must be
// there (true) or must not (false), as the two parsers that are tried in turn expect.
std::optional<double> parseInternetDateTime(std::string_view text, bool withFraction) {
    Cursor c(text);
    int year, month, day, hour, minute, second;
    if (!c.digits(4, year) || !c.literal('-') || !c.digits(2, month) || !c.literal('-') || !c.digits(2, day))
        return std::nullopt;
    if (!c.literal('T') || !c.digits(2, hour) || !c.literal(':') || !c.digits(2, minute) || !c.literal(':') ||
        !c.digits(2, second))
        return std::nullopt;
    double fraction = 0;
    if (withFraction) {
        if (!c.literal('.') || !c.fraction(fraction)) return std::nullopt;
    } else if (c.peek('.')) {
        return std::nullopt;
    }
    int offsetSeconds = 0;
    if (!c.literal('Z')) {
        int sign;
        if (c.literal('+')) sign = 1;
        else if (c.literal('-')) sign = -1;
        else return std::nullopt;
        int offHour, offMinute;
        if (!c.digits(2, offHour) || !c.literal(':') || !c.digits(2, offMinute)) return std::nullopt;
        if (offHour > 23 || offMinute > 59) return std::nullopt;
        // The offset is how far local time runs ahead of UTC, so it is subtracted below:
        // 08:00:00+08:00 gives 28800 and lands on midnight UTC.
        offsetSeconds = sign * (offHour * 3600 + offMinute * 60);
    }
    if (!c.atEnd()) return std::nullopt;
    // The two-digit reads allow up to 99, so the ranges are checked here. A leap second written as
    // 60 is refused.
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;

    using namespace std::chrono;
    year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                        std::chrono::day(static_cast<unsigned>(day))};
    // Catches a month or day outside the calendar, such as 2023-02-29, before sys_days turns the
    // date into a count of days from 1970-01-01, negative for earlier dates.
    if (!date.ok()) return std::nullopt;
    auto days = sys_days(date).time_since_epoch().count();
    double seconds = static_cast<double>(days) * 86400.0 + hour * 3600 + minute * 60 + second - offsetSeconds;
    return seconds + fraction;
}

}  // namespace

Json ComputerExecutionTrace::dictionary() const {
    Json out = Json::object();
    out["phase"] = phase;
    out["causeCode"] = causeCode;
    out["actionDispatched"] = actionDispatched;
    out["elapsedMs"] = elapsedMs;
    out["budgetMs"] = budgetMs;
    if (readDiagnostic) out["readDiagnostic"] = readDiagnostic->dictionary();
    return out;
}

Expected<ComputerExecutionTrace, ComputerDecodingError> ComputerExecutionTrace::decode(const Json& coded) {
    if (!coded.is_object()) return makeUnexpected(ComputerDecodingError(Kind::TypeMismatch, "", "执行记录格式无效"));
    ComputerExecutionTrace trace;

    for (const char* key : {"phase", "causeCode"}) {
        auto it = coded.find(key);
        if (it == coded.end() || it->is_null()) return makeUnexpected(missing(key));
        if (!it->is_string()) return makeUnexpected(mismatch(key));
        (std::string_view(key) == "phase" ? trace.phase : trace.causeCode) = it->get<std::string>();
    }

    auto dispatched = coded.find("actionDispatched");
    if (dispatched == coded.end() || dispatched->is_null()) return makeUnexpected(missing("actionDispatched"));
    if (!dispatched->is_boolean()) return makeUnexpected(mismatch("actionDispatched"));
    trace.actionDispatched = dispatched->get<bool>();

    for (const char* key : {"elapsedMs", "budgetMs"}) {
        auto it = coded.find(key);
        if (it == coded.end() || it->is_null()) return makeUnexpected(missing(key));
        auto value = integral(*it);
        if (!value) return makeUnexpected(mismatch(key));
        (std::string_view(key) == "elapsedMs" ? trace.elapsedMs : trace.budgetMs) = *value;
    }

    // An absent or null diagnostic is allowed and leaves the field empty, but one that is there
    // must decode, or the whole trace fails with its error.
    if (auto it = coded.find("readDiagnostic"); it != coded.end() && !it->is_null()) {
        auto diagnostic = ComputerReadDiagnostic::decode(*it);
        if (!diagnostic) return makeUnexpected(diagnostic.error());
        trace.readDiagnostic = *diagnostic;
    }
    return trace;
}

std::optional<double> parseGrantExpiry(const Json* value) {
    if (!value) return std::nullopt;
    // A Boolean is not a number here, whatever the parser underneath may think.
    if (value->is_number()) {
        double number = value->get<double>();
        if (!std::isfinite(number)) return std::nullopt;
        // 1700000000000 becomes 1700000000, while exactly 10000000000 still counts as seconds.
        if (number > 10000000000.0) number /= 1000.0;
        return number;
    }
    if (value->is_string()) {
        const auto& text = value->get_ref<const std::string&>();
        // The two forms exclude each other, so at most one call can succeed and their order does
        // not affect the result.
        if (auto withFraction = parseInternetDateTime(text, true)) return withFraction;
        return parseInternetDateTime(text, false);
    }
    return std::nullopt;
}

}  // namespace quillstar
