#include "Quillstar/Account/AccountTransport.h"

#include <simdjson.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "Support/Json.h"

namespace quillstar {

namespace {

// UTF-8 as it came, each ill-formed sequence (its maximal subpart, as ICU reads it) turned
// into one U+FFFD.
std::string decodedText(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT_OR_FFFD(s, i, length, c);
        // A U+FFFD that was there already reads the same as one put in.
        if (c == 0xFFFD) text += "\xEF\xBF\xBD";
        else text.append(bytes.data() + start, static_cast<std::size_t>(i - start));
    }
    return text;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// simdjson's own nesting limit; the fallback below keeps the same one. A body nested deeper is
// text, which also keeps the page's script parser from recursing that deep.
constexpr std::size_t kMaxDepth = simdjson::DEFAULT_MAX_DEPTH;

bool isJsonWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads a whole text without building anything, refusing it past kMaxDepth levels.
class DepthLimitedAcceptor final : public nlohmann::json_sax<Json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return ++depth_ <= kMaxDepth; }
    bool key(string_t&) override { return true; }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override { return ++depth_ <= kMaxDepth; }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    std::size_t depth_ = 0;
};

// Whether `text` is one JSON value, without white space around it. simdjson checks the grammar,
// the UTF-8 and that strings hold no raw control characters, so what passes is also a script
// expression (U+2028 and U+2029 are escaped where the page's script is written). `padded`: at
// least SIMDJSON_PADDING readable bytes follow the text, else simdjson copies it first.
bool isJsonValue(std::string_view text, bool padded) {
    simdjson::dom::parser parser;
    const auto error = parser.parse(text.data(), text.size(), !padded).error();
    if (error == simdjson::SUCCESS) return true;
    // simdjson refuses integers past 64 bits, which JSON allows: nlohmann reads those. nlohmann
    // takes a NUL byte for the end of the text and skips a byte order mark; JSON has neither.
    if (error != simdjson::NUMBER_ERROR) return false;
    if (std::memchr(text.data(), 0, text.size()) || text.starts_with(kByteOrderMark)) return false;
    DepthLimitedAcceptor acceptor;
    return Json::sax_parse(text, &acceptor);
}

// Whether a key of `text` may read "__proto__": written so, or with "\u00XX" escapes, the only
// way to spell its letters otherwise.
bool mayNameThePrototype(std::string_view text) {
    return text.find("__proto__") != std::string_view::npos || text.find("\\u00") != std::string_view::npos;
}

// What one request has gathered so far. Touched only by the client's I/O thread once the
// request is under way.
struct Exchange {
    long status = 0;
    std::optional<std::string> retryAfter;
    std::string data;
    AccountTransport::Completion completion;
};

}  // namespace

std::string AccountResult::json() const {
    std::string text = "{\"status\":" + std::to_string(status) + ",\"body\":";
    const std::string retry = retryAfter ? ",\"retryAfter\":" + json::stringLiteral(*retryAfter) : std::string();
    text.reserve(text.size() + std::max<std::size_t>(body.size(), 2) + retry.size() + 1);
    text += body.empty() ? std::string_view("\"\"") : std::string_view(body);
    text += retry;
    text += '}';
    return text;
}

AccountResult AccountTransport::accountResult(long status, std::string body, std::optional<std::string> retryAfter) {
    AccountResult result;
    result.status = status;
    if (retryAfter && retryAfter->size() <= kMaxRetryAfterBytes) result.retryAfter = std::move(retryAfter);

    // Any JSON value counts, a bare string or number included; anything else is text.
    std::size_t begin = std::string_view(body).starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
    std::size_t end = body.size();
    while (begin < end && isJsonWhiteSpace(body[begin])) ++begin;
    while (end > begin && isJsonWhiteSpace(body[end - 1])) --end;
    const bool padded = body.capacity() - end >= simdjson::SIMDJSON_PADDING;
    const std::string_view value = std::string_view(body).substr(begin, end - begin);
    const bool isJson = isJsonValue(value, padded);
    if (isJson && mayNameThePrototype(value)) {
        // In the page's script a repeated "__proto__" key is a syntax error, where a JSON reader
        // keeps the last one: such a body goes through a reader, which also spells keys plainly.
        result.body = Json::parse(value).dump(-1, ' ', false, Json::error_handler_t::replace);
    } else if (isJson) {
        body.resize(end);
        body.erase(0, begin);
        result.body = std::move(body);
    } else {
        result.body = json::stringLiteral(decodedText(body));
    }
    return result;
}

net::HttpStreamHandle AccountTransport::start(net::HttpRequest request, Completion completion,
                                              net::HttpClient& client) {
    // The client already refuses what passes the cap, announced or received, before the
    // bytes reach us.
    request.maxResponseBytes = kMaxResponseBytes;
    auto exchange = std::make_shared<Exchange>();
    exchange->completion = std::move(completion);

    net::HttpStreamCallbacks callbacks;
    callbacks.onHead = [exchange](const net::HttpHead& head) {
        exchange->status = head.status;
        exchange->retryAfter = head.header("Retry-After");
        // Room for simdjson's padding too, so the body is checked where it lies.
        if (head.contentLength > 0)
            exchange->data.reserve(static_cast<std::size_t>(std::min(head.contentLength, kMaxResponseBytes)) +
                                   simdjson::SIMDJSON_PADDING);
    };
    callbacks.onData = [exchange](std::string_view chunk) { exchange->data.append(chunk); };
    callbacks.onComplete = [exchange](std::optional<net::HttpError> error) {
        auto done = std::exchange(exchange->completion, nullptr);
        std::string data = std::exchange(exchange->data, std::string());
        if (!done) return;
        if (error) {
            done(makeUnexpected(std::move(*error)));
            return;
        }
        done(accountResult(exchange->status, std::move(data), exchange->retryAfter));
    };
    return client.stream(std::move(request), std::move(callbacks));
}

}  // namespace quillstar
