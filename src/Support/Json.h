#pragma once
// Typed reads of JSON objects from the page, the box and child processes. A Boolean is never a
// number, an integer is never a float, and a text's length is checked where it is read.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillstar {

using Json = nlohmann::json;

namespace json {

std::optional<bool> readBool(const Json& object, std::string_view key);
// Integers only: 3.0 and true are not integers.
std::optional<std::int64_t> readInt(const Json& object, std::string_view key);
// An integer, or a float with a whole value (3.0), that fits 64 bits; never a Boolean.
std::optional<std::int64_t> readIntegral(const Json& object, std::string_view key);
// Any number, integer or float, but never a Boolean.
std::optional<double> readNumber(const Json& object, std::string_view key);
// A text of at most `maxGraphemes` user-perceived characters.
std::optional<std::string> readString(const Json& object, std::string_view key,
                                      std::size_t maxGraphemes = std::numeric_limits<std::size_t>::max());
// The member named `key`, whatever its type; none when absent or `object` is not an object.
const Json* readMember(const Json& object, std::string_view key);
// A string member, not copied.
const std::string* readStringRef(const Json& object, std::string_view key);
const Json* readObject(const Json& object, std::string_view key);
const Json* readArray(const Json& object, std::string_view key);

// Compact text, UTF-8 kept as is; invalid UTF-8 is replaced rather than thrown on.
std::string compact(const Json& value);
// A JSON string literal, safe to splice into a one-line script.
std::string stringLiteral(std::string_view text);
// JSON text with U+2028 and U+2029 written as escapes: they end a line in older script parsers.
std::string escapeLineSeparators(std::string_view json);
// Parses text; nothing on malformed input.
std::optional<Json> parse(std::string_view text);

}  // namespace json
}  // namespace quillstar
