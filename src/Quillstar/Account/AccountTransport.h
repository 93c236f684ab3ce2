#pragma once
// Carries one account request to the service and turns whatever HTTP reply comes back into an
// account result: {"status": code, "body": JSON or text, "retryAfter": text when present}. The
// result is JSON text for the page, not a tree: a JSON body is checked and kept as it came.
//
//   auto handle = AccountTransport::start(std::move(request), [](AccountTransport::Outcome outcome) {
//       // on the HTTP client's I/O thread; hop to the main loop yourself
//   });
//   handle.cancel();   // the completion then reports a failure, once
//
// Every request is on its own: an easy handle of the shared HTTP client, which sends no cookies,
// keeps no cache or credentials and follows no redirect (the 3xx and its body are the result).
// Any HTTP status is a success; only a failure to obtain a reply, a cancellation or a reply over
// 8 MiB (announced or received) is a failure. The transport logs nothing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Support/Error.h"
#include "Support/Net/HttpClient.h"

namespace quillstar {

struct AccountResult {
    long status = 0;
    // The body as JSON text: the reply's value as it came (the bytes without the white space or
    // byte order mark around it) when the reply is one JSON value, else a JSON string literal of
    // its text with every invalid UTF-8 sequence replaced by U+FFFD ("" for an empty body).
    std::string body;
    std::optional<std::string> retryAfter;

    // Compact {"status":...,"body":...,"retryAfter":...}, the body spliced in as it is; "retryAfter"
    // only when set.
    std::string json() const;
};

class AccountTransport {
public:
    static constexpr std::int64_t kMaxResponseBytes = 8'388'608;
    static constexpr std::size_t kMaxRetryAfterBytes = 128;

    // The account result, or the reason there is none.
    using Outcome = Expected<AccountResult, net::HttpError>;
    using Completion = std::function<void(Outcome)>;

    // Sends `request` (its URL, method, headers, body and time-out; the response cap is set
    // here). The completion runs exactly once, on the client's I/O thread.
    static net::HttpStreamHandle start(net::HttpRequest request, Completion completion,
                                       net::HttpClient& client = net::HttpClient::shared());

    // The account result of a reply: "body" is the bytes when they are one JSON value (a bare
    // value included) or else their text with every invalid UTF-8 sequence replaced by U+FFFD;
    // "retryAfter" only when given and at most 128 bytes. `body` is taken whole, so a JSON reply
    // moves into the result; spare capacity of SIMDJSON_PADDING bytes (64) saves a copy.
    static AccountResult accountResult(long status, std::string body, std::optional<std::string> retryAfter);
};

}  // namespace quillstar
