#pragma once
// Carries one account request to the service and turns whatever HTTP reply comes back into an
// account result: {"status": code, "body": JSON or text, "retryAfter": text when present}.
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
#include <string_view>

#include "Support/Error.h"
#include "Support/Json.h"
#include "Support/Net/HttpClient.h"

namespace quillstar {

class AccountTransport {
public:
    static constexpr std::int64_t kMaxResponseBytes = 8'388'608;
    static constexpr std::size_t kMaxRetryAfterBytes = 128;

    // The account result, or the reason there is none.
    using Outcome = Expected<Json, net::HttpError>;
    using Completion = std::function<void(Outcome)>;

    // Sends `request` (its URL, method, headers, body and time-out; the response cap is set
    // here). The completion runs exactly once, on the client's I/O thread.
    static net::HttpStreamHandle start(net::HttpRequest request, Completion completion,
                                       net::HttpClient& client = net::HttpClient::shared());

    // The account result of a reply: "body" is the bytes parsed as JSON (a bare value included)
    // or else their text with every invalid UTF-8 sequence replaced by U+FFFD; "retryAfter" only
    // when given and at most 128 bytes.
    static Json accountResult(long status, std::string_view body, const std::optional<std::string>& retryAfter);
};

}  // namespace quillstar
