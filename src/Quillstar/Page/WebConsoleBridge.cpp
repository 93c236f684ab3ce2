/*
 * Takes messages the page posts and writes them to the log on two paths chosen by their level. The
 * injected script feeds the console path: it wraps console.warn and console.error, listens for
 * uncaught errors and rejections, and sends a level with a text. File-preview records take the
 * other path, where each key and value is checked against the fixed tables and the record is
 * rebuilt before it is logged publicly. A message that fails a check is dropped without an answer.
 */
#include "Quillstar/Page/WebConsoleBridge.h"

#include <array>
#include <cmath>
#include <string_view>

#include "Platform/AppLogger.h"

namespace quillstar {

namespace {

struct FixedValues {
    std::string_view key;
    std::initializer_list<std::string_view> values;
};

const std::array<FixedValues, 7>& fixedValueKeys() {
    static const std::array<FixedValues, 7> keys{{
        {"event",
         {"open", "read_start", "read_success", "cache_fallback", "read_failed", "render_success", "render_failed",
          "empty", "close", "link_action"}},
        {"kind", {"image", "video", "audio", "html", "markdown", "text"}},
        {"surface", {"file", "chat"}},
        {"source", {"network", "cache", "cache_or_network"}},
        {"reason", {"http_error", "network_error", "cache_miss", "cache_error", "parse_error", "aborted"}},
        {"linkType", {"fragment", "external", "relative", "app", "unsupported"}},
        {"outcome", {"scrolled", "blocked", "missing_target", "invalid_fragment", "allowed", "scroll_failed"}},
    }};
    return keys;
}

constexpr std::array<std::string_view, 7> kWholeNumberKeys{"requestId", "status",   "chars",       "bytes",
                                                            "durationMs", "headings", "alignedCells"};
constexpr std::array<std::string_view, 2> kBooleanKeys{"embedded", "offline"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view key) {
    for (auto k : list)
        if (k == key) return true;
    return false;
}

// A whole number in [0, 2^63], written as an integer. Floats such as 7.0 count as whole.
std::optional<Json> wholeNumber(const Json& value) {
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    // Unsigned values are handled first because is_number_integer is true for them as well, and
    // reading 2^63 as signed would turn it negative and reject it.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > (std::uint64_t{1} << 63)) return std::nullopt;
        return value;
    }
    if (value.is_number_integer()) {
        if (value.get<std::int64_t>() < 0) return std::nullopt;
        return value;
    }
    if (!value.is_number_float()) return std::nullopt;
    double d = value.get<double>();
    // NaN, infinities, negatives and fractions such as 7.5 stop here; -0.0 passes and becomes 0.
    if (!std::isfinite(d) || d < 0 || d > kLimit || d != std::round(d)) return std::nullopt;
    // 2^63 does not fit a signed 64-bit integer, so it is written as unsigned before the cast
    // below is reached.
    if (d == kLimit) return Json(std::uint64_t{1} << 63);
    return Json(static_cast<std::int64_t>(d));
}

}  // namespace

// An Error is sent as name and message, since its own JSON is normally just {}. An object JSON
// cannot express, such as a cyclic one, falls back to String. Arguments are joined by spaces, so
// console.warn('n', {a: 1}) sends the text n {"a":1}.
std::string makeConsoleForwardingScript() {
    // The handler name is spliced in from kMessageName, so the handler has to be registered under
    // that same constant. Each wrapper posts first and then calls the original function, which
    // keeps the page's own console output.
    return std::string(
               "(function () {\n"
               "  function stringify(value) {\n"
               "    if (value instanceof Error) { return value.name + ': ' + value.message; }\n"
               "    if (typeof value === 'object' && value !== null) {\n"
               "      try { return JSON.stringify(value); } catch (e) { return String(value); }\n"
               "    }\n"
               "    return String(value);\n"
               "  }\n"
               "  function post(level, args) {\n"
               "    try {\n"
               "      window.webkit.messageHandlers.") +
           WebConsoleBridge::kMessageName +
           ".postMessage({\n"
           "        level: level,\n"
           "        text: Array.prototype.map.call(args, stringify).join(' ')\n"
           "      });\n"
           "    } catch (e) { /* 桥接不可用时静默，绝不能因为日志把业务打断 */ }\n"
           "  }\n"
           "  " +
           "['warn', 'error']" +
           ".forEach(function (level) {\n"
           "    var original = console[level];\n"
           "    console[level] = function () {\n"
           "      post(level, arguments);\n"
           "      if (original) { original.apply(console, arguments); }\n"
           "    };\n"
           "  });\n"
           "  window.addEventListener('error', function (e) {\n"
           "    post('error', ['[未捕获异常] ' + e.message + ' @ ' + e.filename + ':' + e.lineno]);\n"
           "  });\n"
           "  window.addEventListener('unhandledrejection', function (e) {\n"
           "    var reason = e.reason && e.reason.message ? e.reason.message : String(e.reason);\n"
           "    post('error', ['[未处理的 Promise 拒绝] ' + reason]);\n"
           "  });\n"
           "})();";
}

std::optional<std::string> sanitizeFilePreviewPayload(const Json& payload) {
    if (!payload.is_object()) return std::nullopt;
    auto event = payload.find("event");
    // Only the presence of "requestId" is tested here; its value is checked in the loop like those
    // of the other keys.
    if (event == payload.end() || !event->is_string() || !payload.contains("requestId")) return std::nullopt;

    // The record is rebuilt, not passed through, so the result holds only listed strings, whole
    // numbers and Booleans. {"requestId":7.0,"event":"open"} comes out as
    // {"event":"open","requestId":7}.
    Json clean = Json::object();
    for (const auto& [key, value] : payload.items()) {
        const FixedValues* fixed = nullptr;
        for (const auto& f : fixedValueKeys())
            if (f.key == key) fixed = &f;
        if (fixed) {
            if (!value.is_string()) return std::nullopt;
            const auto& text = value.get_ref<const std::string&>();
            bool allowed = false;
            for (auto v : fixed->values) allowed = allowed || v == text;
            if (!allowed) return std::nullopt;
            clean[key] = value;
        } else if (contains(kWholeNumberKeys, key)) {
            auto number = wholeNumber(value);
            if (!number) return std::nullopt;
            clean[key] = *number;
        } else if (contains(kBooleanKeys, key)) {
            if (!value.is_boolean()) return std::nullopt;
            clean[key] = value;
        } else {
            // An unknown key rejects the whole record instead of being left out of it.
            return std::nullopt;
        }
    }
    // Objects keep their keys sorted, so the text comes out in key order.
    return json::compact(clean);
}

WebConsoleBridge::WebConsoleBridge(SecurityOrigin pageOrigin)
    : pageOrigin_(std::move(pageOrigin)), logger_(makeAppLogger("H5Console")) {}

void WebConsoleBridge::didReceiveScriptMessage(const ScriptMessage& message) {
    const Json& body = message.body;
    if (!body.is_object()) return;
    auto level = json::readString(body, "level");
    if (!level) return;

    if (*level == "file-preview") {
        // Every exit from this branch returns, so a rejected record does not fall through to the
        // console path below, even if it carries a "text".
        if (!message.isMainFrame || message.origin != pageOrigin_) return;
        const Json* payload = json::readObject(body, "payload");
        if (!payload) return;
        auto line = sanitizeFilePreviewPayload(*payload);
        if (!line) return;
        logger_.notice("[FilePreview] %{public}s", {*line});
        return;
    }

    auto text = json::readString(body, "text");
    if (!text) return;
    // Warnings are logged at error level too; any other level the page sends becomes info.
    LogLevel logLevel = (*level == "error" || *level == "warn") ? LogLevel::Error : LogLevel::Info;
    // The page's text goes in as an argument, not as part of the format, and is marked private,
    // unlike the checked record above.
    logger_.log(logLevel, "[H5] %{private}s", {*text});
}

}  // namespace quillstar
