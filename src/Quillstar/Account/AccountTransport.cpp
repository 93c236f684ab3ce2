#include "Quillstar/Account/AccountTransport.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <utility>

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

// What one request has gathered so far. Touched only by the client's I/O thread once the
// request is under way.
struct Exchange {
    long status = 0;
    std::optional<std::string> retryAfter;
    std::string data;
    AccountTransport::Completion completion;
};

}  // namespace

Json AccountTransport::accountResult(long status, std::string_view body, const std::optional<std::string>& retryAfter) {
    Json result = Json::object();
    result["status"] = status;
    // Any JSON value counts, a bare string or number included; anything else is text.
    if (auto parsed = json::parse(body)) result["body"] = std::move(*parsed);
    else result["body"] = decodedText(body);
    if (retryAfter && retryAfter->size() <= kMaxRetryAfterBytes) result["retryAfter"] = *retryAfter;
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
        if (head.contentLength > 0)
            exchange->data.reserve(static_cast<std::size_t>(std::min(head.contentLength, kMaxResponseBytes)));
    };
    callbacks.onData = [exchange](std::string_view chunk) { exchange->data.append(chunk); };
    callbacks.onComplete = [exchange](std::optional<net::HttpError> error) {
        auto done = std::exchange(exchange->completion, nullptr);
        const std::string data = std::exchange(exchange->data, std::string());
        if (!done) return;
        if (error) {
            done(makeUnexpected(std::move(*error)));
            return;
        }
        done(accountResult(exchange->status, data, exchange->retryAfter));
    };
    return client.stream(std::move(request), std::move(callbacks));
}

}  // namespace quillstar
