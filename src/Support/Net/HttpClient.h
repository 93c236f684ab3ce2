#pragma once
// The application's HTTP client: libcurl on one I/O thread with a multi handle, one easy
// handle per request, completions handed back to the main loop.
//
//   net::HttpRequest request;
//   request.url = "https://id.example/oidc/token";
//   request.method = "POST";
//   request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
//   request.body = form;
//   net::HttpResponse reply = co_await net::HttpClient::shared().send(std::move(request));
//
// What every request gets, whoever sends it: http and https only, redirects included; no
// redirect is followed unless asked (a 3xx is a reply like any other); no Accept-Encoding
// unless the caller sets one, and the body as it came; no cookies, no cache, no credential
// store; the peer and its host name are always verified against the system store plus the
// PEM file named by `QUILLSTAR_EXTRA_CA_FILE` (TlsTrust). A response body over the request's
// cap fails the request, whether the cap is passed by the announced length (before any body is
// read) or by the bytes received.
//
// Two forms. `send` is a cancellable `Task`: cancelling it aborts the transfer and the task
// ends with `CancelledError`. `stream` is for callers that want the head and the body as they
// arrive (the account transport): its callbacks run on the I/O thread, never on the main
// thread, and `onComplete` runs exactly once, last.
//
// Per request, all off unless set: following redirects (`followRedirects`), an idle time-out
// beside the total one (`idleTimeoutSeconds`), and, for `send`, a descriptor that takes the
// body instead of memory (`bodySink`) and progress on the main loop (`onProgress`). A download:
//
//   request.followRedirects = true;
//   request.idleTimeoutSeconds = 60;
//   request.timeoutSeconds = 7 * 24 * 3600;
//   request.maxResponseBytes = -1;
//   request.bodySink = fd;  // stays the caller's; open until the task ends
//   request.onProgress = [weak](std::int64_t written, std::int64_t expected) { ... };
//   net::HttpResponse head = co_await client.send(std::move(request));  // body empty
//   head.status, head.effectiveUrl, head.mimeType(), head.contentLength

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Support/Error.h"
#include "Support/Net/TlsTrust.h"
#include "Support/Task.h"

namespace quillstar::net {

struct HttpHeader {
    std::string name;
    std::string value;
    bool operator==(const HttpHeader&) const = default;
};

struct HttpRequest {
    std::string url;
    std::string method = "GET";
    // Sent as given, in order. Curl adds none of its own that the caller set here, and never a
    // Content-Type or an Expect. A name that is not a token, or a value with a line break, fails
    // the request before anything is sent.
    std::vector<HttpHeader> headers;
    // Sent for every method other than GET and HEAD (an empty body included).
    std::string body;
    // The whole exchange, connection included.
    double timeoutSeconds = 60;
    // The most body bytes accepted; below 0: no limit.
    std::int64_t maxResponseBytes = 1 << 20;

    // Follows a 3xx reply's Location, at most 16 hops, each of them http or https; the reply is
    // the last head, and `HttpHead::effectiveUrl` says where it came from. Off: a 3xx is the
    // reply. Meant for GET and HEAD (curl keeps any other method across hops).
    bool followRedirects = false;
    // Beside the total: connecting may take this long, and afterwards the transfer ends when
    // less than one byte a second moved over this many seconds (rounded up to whole seconds;
    // curl's rate is an average over its last few seconds, so a stall right after a burst shows
    // that much later). Both fail as `TimedOut`. None: the total alone applies.
    std::optional<double> idleTimeoutSeconds;
    // `send` only (a stream refuses it). A blocking descriptor the body is written to, on the
    // I/O thread, whatever the status; the reply's body then stays empty. The caller owns it
    // and keeps it open until the task ends; nothing is written after that, a cancel included.
    // A failed write stops the transfer (`WriteFailed`). The cap counts the bytes received as
    // ever: a download lifts it.
    int bodySink = -1;
    // `send` only (a stream refuses it). On the main loop: the body bytes taken so far (written
    // to the sink, or collected) and the announced length, -1 without one. At most one call is
    // queued at a time, at most one every 50 ms, and it tells the figures current when it runs;
    // the last call, made just before the task ends, tells the whole body; none after the task
    // has ended. Released on the main thread.
    std::function<void(std::int64_t written, std::int64_t expected)> onProgress;
};

// The final head of a reply (informational 1xx heads are skipped).
struct HttpHead {
    long status = 0;
    std::vector<HttpHeader> headers;  // in arrival order, names as the server wrote them
    // -1 when the reply announced no length.
    std::int64_t contentLength = -1;
    // The URL this head answered: the request's, or the last redirect's target.
    std::string effectiveUrl;
    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    // The Content-Type without its parameters, trimmed and lower case; "" when there is none.
    std::string mimeType() const;
};

struct HttpResponse : HttpHead {
    std::string body;
};

class HttpError final : public Error {
public:
    enum class Kind {
        HostNotFound,   // the name did not resolve
        CannotConnect,  // refused, unreachable
        TimedOut,       // the request's time-out ran out
        Tls,            // handshake or verification failed
        TooLarge,       // the body passed the request's cap
        Cancelled,      // the caller cancelled (streaming form)
        WriteFailed,    // the body sink refused a write
        Other,          // anything else: a URL or redirect that is not http(s), a 17th hop
    };
    HttpError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind() const { return kind_; }
    // Curl's own words, for logs; holds no request data.
    const std::string& detail() const { return detail_; }
    // The platform's localized text for the kind.
    std::string description() const override;

private:
    Kind kind_;
    std::string detail_;
};

// Stops a streamed request. Any thread, idempotent, harmless after completion; after it
// returns no more head or data callbacks are made, and `onComplete` (if still to come)
// reports `Cancelled`.
class HttpStreamHandle {
public:
    struct State;
    HttpStreamHandle() = default;
    explicit HttpStreamHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void cancel() const;

private:
    std::shared_ptr<State> state_;
};

struct HttpStreamCallbacks {
    // Once, with the final head, before any data.
    std::function<void(const HttpHead&)> onHead;
    // Body bytes as they arrive.
    std::function<void(std::string_view)> onData;
    // Exactly once, last: none on success, else the failure.
    std::function<void(std::optional<HttpError>)> onComplete;
};

class HttpClient {
public:
    // The process's client, trusting what the environment names when it is first used (call
    // that first use on the main thread). Never destroyed; at exit its thread is stopped, before
    // OpenSSL's own clean-up, and what is still in flight ends without a word to anyone.
    static HttpClient& shared();

    explicit HttpClient(TlsTrust trust);
    // Cancels what is in flight and joins the I/O thread; no callback runs afterwards.
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Main thread. The body is collected whole; fails with `HttpError` (or `CancelledError`).
    Task<HttpResponse> send(HttpRequest request);
    // Any thread. Callbacks on the I/O thread (see above).
    HttpStreamHandle stream(HttpRequest request, HttpStreamCallbacks callbacks);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace quillstar::net
