/*
 * Reads typed members from parsed JSON and turns values into text and back. The typed reads go
 * through readMember, and a missing key, a wrong type and a non-object all give the same empty
 * result, so callers cannot tell them apart. Returned pointers refer into the caller's document
 * and last only while that member stays in place. Malformed JSON and invalid UTF-8 are handled
 * without exceptions.
 */
#include "Support/Json.h"

#include <cmath>

#include "Support/Text.h"

namespace quillstar::json {

const Json* readMember(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const std::string* readStringRef(const Json& object, std::string_view key) {
    const Json* v = readMember(object, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::optional<bool> readBool(const Json& object, std::string_view key) {
    const Json* v = readMember(object, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<std::int64_t> readInt(const Json& object, std::string_view key) {
    const Json* v = readMember(object, key);
    if (!v) return std::nullopt;
    // Tested first because nlohmann's is_number_integer is also true for unsigned values; without
    // the range check, 2^63 would turn negative in the cast.
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::int64_t> readIntegral(const Json& object, std::string_view key) {
    if (auto i = readInt(object, key)) return i;
    const Json* v = readMember(object, key);
    if (!v || !v->is_number_float()) return std::nullopt;
    double d = v->get<double>();
    // The bounds are -2^63, which is allowed, and 2^63, which is not: the largest int64 has no
    // exact double and would round up to 2^63. So 3.0 gives 3, while 3.5 and 1e19 give nothing.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return std::nullopt;
    return static_cast<std::int64_t>(d);
}

std::optional<double> readNumber(const Json& object, std::string_view key) {
    const Json* v = readMember(object, key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<std::string> readString(const Json& object, std::string_view key, std::size_t maxGraphemes) {
    const Json* v = readMember(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    const auto& s = v->get_ref<const std::string&>();
    // Counting walks the text, so it is skipped when no limit was given. A text of exactly
    // maxGraphemes passes.
    if (maxGraphemes != std::numeric_limits<std::size_t>::max() && graphemeCount(s) > maxGraphemes)
        return std::nullopt;
    return s;
}

const Json* readObject(const Json& object, std::string_view key) {
    const Json* v = readMember(object, key);
    return v && v->is_object() ? v : nullptr;
}

const Json* readArray(const Json& object, std::string_view key) {
    const Json* v = readMember(object, key);
    return v && v->is_array() ? v : nullptr;
}

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string stringLiteral(std::string_view text) { return escapeLineSeparators(compact(Json(std::string(text)))); }

std::string escapeLineSeparators(std::string_view out) {
    // Copied in runs between the separators: replies of megabytes pass through here.
    static constexpr std::string_view kLead = "\xE2\x80";
    std::string result;
    result.reserve(out.size());
    std::size_t from = 0;
    for (std::size_t at = out.find(kLead); at != std::string_view::npos; at = out.find(kLead, at + 1)) {
        // Too few bytes are left for a separator; the final append copies them.
        if (at + 2 >= out.size()) break;
        const auto last = static_cast<unsigned char>(out[at + 2]);
        if (last != 0xA8 && last != 0xA9) continue;
        result.append(out, from, at - from);
        result += last == 0xA8 ? "\\u2028" : "\\u2029";
        // Both separators are three bytes long. For "a", E2 80 A8, "b" the lead is at 1, "a" is
        // copied, `from` becomes 4 and the search resumes there, leaving "b" for the final append.
        from = at + 3;
        at += 2;
    }
    result.append(out, from, std::string_view::npos);
    return result;
}

std::optional<Json> parse(std::string_view text) {
    // The false turns exceptions off, so bad input yields a discarded value. The text "null" is
    // valid and gives a Json null, not an empty optional.
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace quillstar::json
