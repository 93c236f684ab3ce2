// The HTTP client against scripted loopback peers, plain and TLS, and nginx: what goes out,
// what comes back, the body cap, the failures and their texts, cancellation of both forms, what
// the client's end does to the work in flight, and the per-request options (redirects, the idle
// time-out, the body sink, progress).
#include "Support/Net/HttpClient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Support/ManualLoop.h"
#include "Support/Net/HttpTestPeer.h"
#include "Support/Net/OpenDescriptors.h"
#include "Support/Net/WebSocketTestPeer.h"
#include "TestSupport/HttpPeers.h"
#include "TestSupport/LoopbackSockets.h"
#include "TestSupport/Requirements.h"
#include "TestSupport/TempDir.h"

using namespace quillstar;
using net::HttpClient;
using net::HttpError;
using net::HttpHead;
using net::HttpHeader;
using net::HttpRequest;
using net::HttpResponse;
using test::HttpTestPeer;
using Kind = HttpError::Kind;

namespace {

using Connection = HttpTestPeer::Connection;
using Record = HttpTestPeer::Record;

// The first call builds the set and later calls share it, so TLS cases do not each generate
// certificates. Check `error()` before using a leaf.
test::TestCertificates& certificates() {
    static test::TestCertificates certs;
    return certs;
}

// Answers every request with `reply`, byte for byte.
HttpTestPeer::Script answer(std::string reply) {
    // The script holds its own copy of the reply, because it runs long after `answer` has
    // returned.
    return [reply](Connection& c) {
        if (c.readRequest()) c.write(reply);
    };
}

// Reads the request and says nothing until the client goes away.
void neverAnswer(Connection& c) {
    if (c.readRequest()) c.waitForClose();
}

// Builds a list and not a map: the tests compare order, spelling and repeated names, all of which
// a map could lose.
std::vector<HttpHeader> headersOf(std::initializer_list<std::pair<const char*, const char*>> list) {
    std::vector<HttpHeader> out;
    for (const auto& [name, value] : list) out.push_back({name, value});
    return out;
}

class HttpClientTest : public ::testing::Test {
protected:
    // Longer than the 10-second time-outs many cases set, so a client that times out reports that
    // itself before the loop gives up waiting.
    HttpClientTest() { loop.realTimeLimit = std::chrono::seconds(15); }

    // Sends on the manual loop and waits for the outcome.
    Outcome<HttpResponse> send(HttpRequest request, HttpClient* through = nullptr) {
        // The task's callback fills this local and the loop's predicate watches it, which turns
        // the asynchronous send into a blocking call for the tests.
        std::optional<Outcome<HttpResponse>> outcome;
        spawn<HttpResponse>((through ? *through : client).send(std::move(request)),
                            [&](Outcome<HttpResponse> o) { outcome = std::move(o); });
        loop.runUntil([&] { return outcome.has_value(); });
        if (!outcome) {
            // ADD_FAILURE and a default value, since the fatal ASSERT macros need a function
            // returning void.
            ADD_FAILURE() << "the request never ended";
            return {};
        }
        return std::move(*outcome);
    }

    HttpResponse expectReply(HttpRequest request, HttpClient* through = nullptr) {
        auto outcome = send(std::move(request), through);
        EXPECT_TRUE(outcome.ok()) << outcome.errorDescription() << " / "
                                  << (errorAs<HttpError>(outcome.error) ? errorAs<HttpError>(outcome.error)->detail() : "");
        // A failed request yields an empty reply, so the caller's expectations fail one by one
        // instead of dereferencing a missing value.
        return outcome.value.value_or(HttpResponse{});
    }

    // The mirror of `expectReply`: success, or an error that is not an HttpError, is a test
    // failure, and the placeholder returned then keeps the caller's checks running.
    HttpError expectFailure(HttpRequest request, HttpClient* through = nullptr) {
        auto outcome = send(std::move(request), through);
        auto error = errorAs<HttpError>(outcome.error);
        if (!error) {
            ADD_FAILURE() << "no HttpError: " << (outcome.ok() ? "it succeeded" : outcome.errorDescription());
            return HttpError(Kind::Other, "none");
        }
        return *error;
    }

    ManualLoop loop;
    HttpClient client{net::TlsTrust()};
};

// ---- what goes out and what comes back ----

struct ExchangeCase {
    const char* name;
    std::string method;
    std::vector<HttpHeader> headers;
    std::string body;
    // None and an empty string differ: none means no Content-Length header at all, an empty string
    // means the header is sent with the value 0.
    std::optional<std::string> bodySent;  // none: no body and no Content-Length
};

class HttpClientExchangeTest : public HttpClientTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(HttpClientExchangeTest, TheRequestGoesOutAsGivenAndTheReplyComesBackWhole) {
    const auto& c = GetParam();
    // A reply to HEAD has the same head, Content-Length 11 included, but no bytes after it; a
    // client that waited for them would hang. The 11 is the length of {"ok":true}.
    const std::string replyBody = c.method == "HEAD" ? "" : "{\"ok\":true}";
    HttpTestPeer peer(answer("HTTP/1.1 201 Created\r\nX-MiXed-Case: first\r\nx-mixed-case: second\r\n"
                             "Content-Length: 11\r\nCache-Control: no-store\r\n\r\n" + replyBody));
    HttpRequest request;
    request.url = peer.url("/oidc/token?client=a%20b&x=1");
    request.method = c.method;
    request.headers = c.headers;
    request.body = c.body;

    const HttpResponse reply = expectReply(request);

    EXPECT_EQ(reply.status, 201);
    const std::vector<HttpHeader> expectedHeaders = headersOf(
        {{"X-MiXed-Case", "first"}, {"x-mixed-case", "second"}, {"Content-Length", "11"}, {"Cache-Control", "no-store"}});
    // Both spellings of the repeated header must survive, in the order received.
    EXPECT_EQ(reply.headers, expectedHeaders);
    // Lookup ignores case and takes the first match, so the value "second" is reachable only
    // through the list.
    EXPECT_EQ(reply.header("X-MIXED-CASE"), "first");
    EXPECT_EQ(reply.header("Missing"), std::nullopt);
    EXPECT_EQ(reply.contentLength, 11);
    EXPECT_EQ(reply.body, replyBody);

    auto record = peer.snapshot();
    ASSERT_EQ(record.requests.size(), 1u);
    const auto& sent = record.requests[0];
    EXPECT_EQ(sent.requestLine, c.method + " /oidc/token?client=a%20b&x=1 HTTP/1.1");
    // The caller's headers in the caller's order, names as written; around them only what
    // HTTP needs.
    std::vector<HttpHeader> callers;
    // The filter is case-sensitive on purpose: the GET case passes its own "accept" in lower case,
    // which must stay in the list and match exactly, while an added "Accept" is left out.
    for (const auto& [name, value] : sent.headers)
        if (name != "Host" && name != "Accept" && name != "Content-Length") callers.push_back({name, value});
    EXPECT_EQ(callers, c.headers);
    // The caller gave none of these, so finding one would mean the client had added it.
    // Accept-Encoding, for example, would invite a compressed body.
    for (const char* name : {"Expect", "Accept-Encoding", "Cookie", "User-Agent"})
        EXPECT_EQ(sent.header(name), std::nullopt) << name;
    EXPECT_EQ(sent.header("Host"), "127.0.0.1:" + std::to_string(peer.port()));
    // For DELETE `bodySent` is "", so "0" is expected; for GET it is none, so the header must be
    // absent although the request carried the body "ignored".
    EXPECT_EQ(sent.header("Content-Length"), c.bodySent ? std::optional(std::to_string(c.bodySent->size())) : std::nullopt);
    EXPECT_EQ(sent.body, c.bodySent.value_or(""));
}

// The binary body is built with an explicit length of 5, since a plain literal would end at its
// NUL after one byte. Each case's name becomes part of a test name, so it must be made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(
    Methods, HttpClientExchangeTest,
    ::testing::Values(
        ExchangeCase{"GetSendsNoBody", "GET",
                     headersOf({{"X-Trace-ID", "t-1"}, {"accept", "application/json"}, {"X-Empty", ""}}), "ignored",
                     std::nullopt},
        ExchangeCase{"PostForm", "POST",
                     headersOf({{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Order", "2"}}),
                     "grant_type=authorization_code&code=a%2Bb", "grant_type=authorization_code&code=a%2Bb"},
        // Large enough that curl would ask for "100 Continue" on its own.
        ExchangeCase{"LargePostWithoutAType", "POST", {}, std::string(2 << 20, 'x'), std::string(2 << 20, 'x')},
        ExchangeCase{"PutBinaryBody", "PUT", headersOf({{"Content-Type", "application/octet-stream"}}),
                     std::string("a\0b\r\n", 5), std::string("a\0b\r\n", 5)},
        ExchangeCase{"DeleteWithEmptyBody", "DELETE", {}, "", ""},
        ExchangeCase{"HeadReadsNoBody", "HEAD", headersOf({{"Authorization", "Bearer abc"}}), "ignored",
                     std::nullopt}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(HttpClientTest, ARedirectIsAReplyAndACookieIsNeverSentBack) {
    HttpTestPeer peer(answer("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nSet-Cookie: session=abc; Path=/\r\n"
                             "Content-Length: 0\r\n\r\n"));
    HttpRequest request;
    request.url = peer.url("/start");
    const HttpResponse first = expectReply(request);
    EXPECT_EQ(first.status, 302);
    EXPECT_EQ(first.header("location"), "/elsewhere");
    EXPECT_EQ(first.header("Set-Cookie"), "session=abc; Path=/");

    // The same client sends the same request again, so a cookie kept from the first reply would
    // show up here. Exactly two requests, both for /start, also show that /elsewhere was not
    // fetched.
    const HttpResponse second = expectReply(request);
    EXPECT_EQ(second.status, 302);
    auto record = peer.snapshot();
    ASSERT_EQ(record.requests.size(), 2u);
    EXPECT_EQ(record.requests[0].target(), "/start");
    EXPECT_EQ(record.requests[1].target(), "/start");
    EXPECT_EQ(record.requests[1].header("Cookie"), std::nullopt);
}

TEST_F(HttpClientTest, InformationalHeadsAreSkipped) {
    for (const std::string informational : {"HTTP/1.1 100 Continue\r\n\r\n",
                                            "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"}) {
        // Both heads go out in a single write, so the client has to find the end of the first one
        // itself and carry on with the next.
        HttpTestPeer peer(answer(informational + "HTTP/1.1 200 OK\r\nX-Final: yes\r\nContent-Length: 2\r\n\r\nok"));
        HttpRequest request;
        request.url = peer.url("/");
        const HttpResponse reply = expectReply(request);
        EXPECT_EQ(reply.status, 200) << informational;
        // The exact comparison also catches the Link header of the 103 leaking into the final
        // reply.
        EXPECT_EQ(reply.headers, headersOf({{"X-Final", "yes"}, {"Content-Length", "2"}})) << informational;
        EXPECT_EQ(reply.body, "ok");
    }
}

// ---- the body cap ----

struct CapCase {
    const char* name;
    std::string method;
    // The largest body accepted, in bytes: at a cap of 10, ten bytes pass and eleven fail. The
    // value -1 means no cap.
    std::int64_t cap;
    std::string reply;                // after the request is read; then the peer waits for a close
    std::optional<std::string> body;  // none: TooLarge
};

class HttpClientCapTest : public HttpClientTest, public ::testing::WithParamInterface<CapCase> {};

TEST_P(HttpClientCapTest, TheCapCountsAnnouncedAndReceivedBytes) {
    const auto& c = GetParam();
    // The peer keeps the connection open after its reply, so the end of the exchange has to come
    // from the client. This matters most for the reply without a length, which would otherwise be
    // ended by the peer's close.
    HttpTestPeer peer([reply = c.reply](Connection& connection) {
        if (!connection.readRequest()) return;
        connection.write(reply);
        connection.waitForClose();
    });
    HttpRequest request;
    request.url = peer.url("/");
    request.method = c.method;
    request.maxResponseBytes = c.cap;
    // Long enough that a client waiting for a body it should have refused would show as a
    // time-out instead.
    request.timeoutSeconds = 10;
    auto outcome = send(request);
    if (c.body) {
        ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
        EXPECT_EQ(outcome.value->body, *c.body);
    } else {
        auto error = errorAs<HttpError>(outcome.error);
        ASSERT_TRUE(error) << (outcome.ok() ? "it succeeded" : outcome.errorDescription());
        EXPECT_EQ(error->kind(), Kind::TooLarge) << error->detail();
        EXPECT_EQ(error->description(), "响应内容过大。");
        // Refusing the body must also drop the connection. The peer notices the close on its own
        // side and in its own time, hence the wait instead of a snapshot.
        EXPECT_TRUE(peer.waitFor([](const Record& r) { return r.closedByClient == 1; }));
    }
}

// One byte over the cap of 10 used below; `kTen` is exactly at it.
const std::string kEleven = "0123456789A";
const std::string kTen = "0123456789";

// The chunked cases cross or meet the cap only in their second chunk: 5 + 6 = 11 is refused, 4 + 6
// = 10 is accepted, so the client has to add chunks up. HEAD may announce 11 under a cap of 10,
// because no body follows. The uncapped body is 2 << 20 = 2097152 bytes, the length its head
// announces.
INSTANTIATE_TEST_SUITE_P(
    Bodies, HttpClientCapTest,
    ::testing::Values(
        // Only the head comes: the announced length alone must end it.
        CapCase{"AnnouncedOverTheCap", "GET", 10, "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", std::nullopt},
        CapCase{"ChunkedOverTheCap", "GET", 10,
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n6\r\n56789A\r\n0\r\n\r\n",
                std::nullopt},
        CapCase{"UnannouncedOverTheCap", "GET", 10, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + kEleven,
                std::nullopt},
        CapCase{"AnnouncedAtTheCap", "GET", 10, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + kTen, kTen},
        CapCase{"ChunkedAtTheCap", "GET", 10,
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n0123\r\n6\r\n456789\r\n0\r\n\r\n", kTen},
        CapCase{"HeadAnnouncingMoreReadsNothing", "HEAD", 10, "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", ""},
        CapCase{"NoCap", "GET", -1,
                "HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n" + std::string(2 << 20, 'z'),
                std::string(2 << 20, 'z')}),
    [](const auto& param) { return std::string(param.param.name); });

// ---- failures ----

struct FailureCase {
    const char* name;
    // A function, because both ports are known only once the test runs: the first belongs to the
    // listening peer, the second to a socket that has been closed again.
    std::function<std::string(std::uint16_t peerPort, std::uint16_t closedPort)> url;
    Kind kind;
    std::string description;
    std::vector<HttpHeader> headers = {};
    double timeout = 10;
    // False means the request must end without a single connection to the peer. True asserts
    // nothing about connections.
    bool reachesThePeer = true;
};

class HttpClientFailureTest : public HttpClientTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HttpClientFailureTest, EachFailureHasItsKindAndText) {
    const auto& c = GetParam();
    HttpTestPeer peer([](Connection& connection) {
        auto request = connection.readRequest();
        if (request && request->target() == "/silent") connection.waitForClose();
        // Anything else: the connection ends without a word.
    });
    // Binding and then releasing a socket yields a port where nothing listens. The peer is already
    // up by now, so the two ports cannot be the same.
    test::ListeningSocket closed;
    const std::uint16_t closedPort = closed.port();
    closed.release();

    HttpRequest request;
    request.url = c.url(peer.port(), closedPort);
    request.headers = c.headers;
    request.timeoutSeconds = c.timeout;
    const HttpError error = expectFailure(request);
    EXPECT_EQ(error.kind(), c.kind) << error.detail();
    EXPECT_EQ(error.description(), c.description);
    // The detail is for logs and may vary, so it only has to be there; the description is what
    // users read and is compared exactly.
    EXPECT_FALSE(error.detail().empty());
    if (!c.reachesThePeer) {
        EXPECT_EQ(peer.snapshot().connections, 0);
    }
}

// `rest` is a std::string so that a path with a NUL inside keeps its full length.
std::string on(std::uint16_t port, const std::string& rest, const std::string& scheme = "http") {
    return scheme + "://127.0.0.1:" + std::to_string(port) + rest;
}

// Names under .invalid are reserved and never resolve. An address without a scheme must be
// refused, not completed by a guess. The path with the NUL is five bytes long, and cutting it at
// the NUL would quietly request /a instead. The line break in a header value would otherwise put a
// second header, X-Injected, on the wire. These malformed requests, like the ftp and file ones,
// must fail before any connection is made.
INSTANTIATE_TEST_SUITE_P(
    Kinds, HttpClientFailureTest,
    ::testing::Values(
        FailureCase{"Refused", [](auto, auto closed) { return on(closed, "/"); }, Kind::CannotConnect,
                    "未能连接到服务器。", {}, 10, false},
        FailureCase{"UnknownHost", [](auto, auto) { return std::string("http://nowhere.invalid/"); },
                    Kind::HostNotFound, "未能找到使用指定主机名的服务器。", {}, 10, false},
        FailureCase{"NoAnswerInTime", [](auto port, auto) { return on(port, "/silent"); }, Kind::TimedOut,
                    "请求超时。", {}, 0.5},
        FailureCase{"ClosedWithoutAReply", [](auto port, auto) { return on(port, "/hang-up"); }, Kind::Other,
                    "网络连接出错。"},
        FailureCase{"FtpScheme", [](auto port, auto) { return on(port, "/", "ftp"); }, Kind::Other,
                    "网络连接出错。", {}, 10, false},
        FailureCase{"FileScheme", [](auto, auto) { return std::string("file:///etc/hostname"); }, Kind::Other,
                    "网络连接出错。", {}, 10, false},
        FailureCase{"SchemeOnlyByGuess", [](auto port, auto) { return "127.0.0.1:" + std::to_string(port) + "/"; },
                    Kind::Other, "网络连接出错。", {}, 10, false},
        FailureCase{"NulInTheURL", [](auto port, auto) { return on(port, std::string("/a\0/b", 5)); }, Kind::Other,
                    "网络连接出错。", {}, 10, false},
        FailureCase{"LineBreakInAHeaderValue", [](auto port, auto) { return on(port, "/"); }, Kind::Other,
                    "网络连接出错。", headersOf({{"X-Note", "a\r\nX-Injected: 1"}}), 10, false},
        FailureCase{"HeaderNameThatIsNoToken", [](auto port, auto) { return on(port, "/"); }, Kind::Other,
                    "网络连接出错。", headersOf({{"X Bad", "1"}}), 10, false}),
    [](const auto& param) { return std::string(param.param.name); });

// ---- TLS ----

struct TlsCase {
    const char* name;
    // Functions rather than values, so that certificates are generated when a case runs, after its
    // check for the openssl tool, and not while the cases are being registered.
    std::function<test::CertificateFiles()> leaf;
    std::string host;
    std::function<std::string()> extraAuthority;
    bool trusted;
};

class HttpClientTlsTest : public HttpClientTest, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(HttpClientTlsTest, ThePeerAndItsNameAreAlwaysVerified) {
    // Has to come before the first call of `certificates()`, which does the generating.
    QUILLSTAR_REQUIRE_TOOL("openssl");
    ASSERT_TRUE(certificates().error().empty()) << certificates().error();
    const auto& c = GetParam();
    // Every case gets the same willing peer; what differs is the leaf it shows, the name it is
    // asked for by and the authority the client is given.
    HttpTestPeer peer(answer("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret"), c.leaf());
    HttpClient tlsClient{net::TlsTrust(c.extraAuthority())};
    HttpRequest request;
    request.url = peer.url("/token", c.host);
    if (c.trusted) {
        EXPECT_EQ(expectReply(request, &tlsClient).body, "secret");
    } else {
        const HttpError error = expectFailure(request, &tlsClient);
        EXPECT_EQ(error.kind(), Kind::Tls) << error.detail();
        EXPECT_EQ(error.description(), "发生了 SSL 错误，无法建立与该服务器的安全连接。");
        // The handshake must fail before the request is written, so that neither the URL nor the
        // headers reach a peer that was not verified.
        EXPECT_TRUE(peer.snapshot().requests.empty());
    }
}

// Passed by name in the cases below, so it runs inside the test.
std::string testAuthority() { return certificates().authority().string(); }

// The leaf for localhost is accepted under both the name and 127.0.0.1. An extra file that cannot
// be read must end in refusal, not in weaker checking. The wrong-host leaf is refused under both
// addresses even though the test authority is given to the client.
INSTANTIATE_TEST_SUITE_P(
    Peers, HttpClientTlsTest,
    ::testing::Values(
        TlsCase{"TrustedByName", [] { return certificates().localhostLeaf(); }, "localhost", testAuthority, true},
        TlsCase{"TrustedByAddress", [] { return certificates().localhostLeaf(); }, "127.0.0.1", testAuthority, true},
        TlsCase{"SystemStoreAlone", [] { return certificates().localhostLeaf(); }, "localhost",
                [] { return std::string(); }, false},
        TlsCase{"UnreadableExtraFile", [] { return certificates().localhostLeaf(); }, "localhost",
                [] { return std::string("/nonexistent/extra-ca.pem"); }, false},
        TlsCase{"UntrustedAuthority", [] { return certificates().untrustedLeaf(); }, "localhost", testAuthority,
                false},
        TlsCase{"SelfSigned", [] { return certificates().selfSignedLeaf(); }, "localhost", testAuthority, false},
        TlsCase{"WrongHost", [] { return certificates().wrongHostLeaf(); }, "localhost", testAuthority, false},
        TlsCase{"AddressMatchedOnlyAsAName", [] { return certificates().wrongHostLeaf(); }, "127.0.0.1",
                testAuthority, false}),
    [](const auto& param) { return std::string(param.param.name); });

// ---- cancellation and the client's end ----

TEST_F(HttpClientTest, CancellingTheTaskAbortsTheTransfer) {
    HttpTestPeer peer(neverAnswer);
    HttpRequest request;
    request.url = peer.url("/slow");
    std::optional<Outcome<HttpResponse>> outcome;
    // The handle is kept because the test cancels through it.
    TaskHandle handle = spawn<HttpResponse>(client.send(request), [&](Outcome<HttpResponse> o) { outcome = std::move(o); });
    // The request leaves at once, from the client's thread; the loop has nothing to run meanwhile.
    ASSERT_TRUE(peer.waitFor([](const Record& r) { return !r.requests.empty(); }));
    // The transfer is under way, but the peer has not replied, so the task cannot have ended.
    EXPECT_FALSE(outcome);

    handle.cancel();
    // The cancelled outcome still arrives through the loop, so the loop has to be driven after the
    // cancel.
    loop.runUntil([&] { return outcome.has_value(); });
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->cancelled()) << outcome->errorDescription() << " "
                                      << (errorAs<HttpError>(outcome->error) ? errorAs<HttpError>(outcome->error)->detail() : "");
    // Ending the task is not enough: the connection must be closed too, or the transfer would live
    // on unseen.
    EXPECT_TRUE(peer.waitFor([](const Record& r) { return r.closedByClient == 1; }));
}

// What a stream's callbacks told, from the I/O thread.
class StreamLog {
public:
    struct Event {
        std::string kind;  // "head", "data", "complete"
        std::string text;  // status, bytes, or the failure's description ("" for success)
        std::thread::id thread;
    };

    // The callbacks hold a pointer to this log, so it must outlive the stream's last callback.
    // `alsoOnData` runs after the event is recorded and with the lock released: it may take other
    // locks, and a waiting test may already have woken while it runs.
    net::HttpStreamCallbacks callbacks(std::function<void(std::string_view)> alsoOnData = {}) {
        return {
            [this](const HttpHead& head) {
                // Stored before `add` takes and releases the mutex. A test that sees the event
                // under that mutex therefore also sees this write, although `heads` itself is not
                // locked.
                heads.push_back(head);
                add("head", std::to_string(head.status));
            },
            [this, alsoOnData](std::string_view data) {
                add("data", std::string(data));
                if (alsoOnData) alsoOnData(data);
            },
            [this](std::optional<HttpError> error) {
                // The same order as for `heads`: once "complete" is visible, its kind can be read.
                if (error) kinds.push_back(error->kind());
                add("complete", error ? error->description() : "");
            },
        };
    }
    // `done` is called with the mutex held, so it must look only at the vector it is given;
    // calling `events()` or `has()` from it would deadlock. After ten seconds the result is
    // whatever `done` says then, usually false.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return done(events_); });
    }
    // Returns a copy, so callers can go through it while the I/O thread adds more.
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    bool has(const std::string& kind) {
        return waitFor([&](const auto& events) {
            return std::any_of(events.begin(), events.end(), [&](const Event& e) { return e.kind == kind; });
        });
    }
    // Joins the pieces, since the client is free to split or merge what it received.
    std::string data() {
        std::string out;
        for (const auto& e : events())
            if (e.kind == "data") out += e.text;
        return out;
    }

    std::vector<HttpHead> heads;  // written on the I/O thread before the matching event
    std::vector<Kind> kinds;

private:
    // Notified under the lock: a test may destroy the log as soon as its wait returns.
    void add(std::string kind, std::string text) {
        std::lock_guard lock(mutex_);
        events_.push_back({std::move(kind), std::move(text), std::this_thread::get_id()});
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

TEST_F(HttpClientTest, AStreamTellsTheFinalHeadThenTheDataThenItsEnd) {
    HttpTestPeer peer([](Connection& c) {
        if (!c.readRequest()) return;
        c.write("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n");
        c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Kind: stream\r\n\r\n5\r\nfirst\r\n");
        // The second chunk is held back until the test has seen the first, which shows that data
        // is handed on as it arrives and not collected until the end.
        c.waitForGate("more");
        c.write("6\r\nsecond\r\n0\r\n\r\n");
    });
    StreamLog log;
    HttpRequest request;
    request.url = peer.url("/events");
    auto handle = client.stream(request, log.callbacks());
    ASSERT_TRUE(log.waitFor([](const auto& events) { return !events.empty() && events.back().text == "first"; }));
    peer.openGate("more");
    ASSERT_TRUE(log.has("complete"));
    handle.cancel();  // after the end: nothing more happens

    auto events = log.events();
    // One head, at least one piece of data and one end; the number of pieces is left open.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, "head");
    EXPECT_EQ(events.front().text, "200");
    EXPECT_EQ(events.back().kind, "complete");
    EXPECT_EQ(events.back().text, "");
    for (std::size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].kind, "data");
    EXPECT_EQ(log.data(), "firstsecond");
    ASSERT_EQ(log.heads.size(), 1u);
    EXPECT_EQ(log.heads[0].headers, headersOf({{"Transfer-Encoding", "chunked"}, {"X-Kind", "stream"}}));
    // A chunked reply announces no length, which is reported as -1.
    EXPECT_EQ(log.heads[0].contentLength, -1);
    for (const auto& e : events) {
        // All callbacks of the stream come on one thread, and it is not the test's, so they cannot
        // overlap one another.
        EXPECT_EQ(e.thread, events.front().thread);
        EXPECT_NE(e.thread, std::this_thread::get_id());
    }
}

TEST_F(HttpClientTest, ACancelledStreamHearsNoMoreDataAndEndsCancelled) {
    // Two ways to cancel: from another thread, and from within the data callback on the client's
    // own thread, where a cancel that waited for that callback to finish would deadlock.
    for (const bool fromInsideACallback : {false, true}) {
        SCOPED_TRACE(fromInsideACallback ? "cancelled in onData" : "cancelled from the test's thread");
        HttpTestPeer peer([](Connection& c) {
            if (!c.readRequest()) return;
            c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
            c.waitForGate("more");
            // Up to twenty more chunks, stopping as soon as a write fails because the client has
            // closed.
            for (int i = 0; i < 20 && c.write("5\r\nlater\r\n"); ++i) {
            }
            c.waitForClose();
        });
        StreamLog log;
        net::HttpStreamHandle handle;
        // The data callback can run before `stream` has returned and `handle` has been assigned.
        // Holding this mutex across the assignment makes the callback wait; without it, the
        // callback could cancel a handle that is still empty.
        std::mutex handleMutex;
        HttpRequest request;
        request.url = peer.url("/events");
        {
            std::lock_guard lock(handleMutex);
            handle = client.stream(request, log.callbacks([&](std::string_view) {
                // In the other mode the test's thread does the cancelling, so the callback must
                // leave the handle alone.
                if (!fromInsideACallback) return;
                std::lock_guard inner(handleMutex);
                handle.cancel();
            }));
        }
        ASSERT_TRUE(log.has("data"));
        // The peer holds the rest back until the cancel is done.
        if (!fromInsideACallback) handle.cancel();
        // Runs in both modes. Called twice from the test's thread, it shows that a repeated cancel
        // is harmless. In the callback mode it is needed as well: the "data" event is recorded
        // before the callback cancels, so without this call the gate could open too early.
        handle.cancel();
        peer.openGate("more");
        ASSERT_TRUE(log.has("complete"));
        EXPECT_TRUE(peer.waitFor([](const Record& r) { return r.closedByClient == 1; }));

        // Compared in full, so a single "later" chunk, a second end or an end without the
        // cancelled text fails the test.
        std::vector<std::pair<std::string, std::string>> told;
        for (const auto& e : log.events()) told.emplace_back(e.kind, e.text);
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"head", "200"}, {"data", "first"}, {"complete", "已取消"}};
        EXPECT_EQ(told, expected);
        EXPECT_EQ(log.kinds, std::vector<Kind>{Kind::Cancelled});
    }
}

TEST_F(HttpClientTest, AStreamThatFailsEndsOnceWithTheFailure) {
    StreamLog log;
    // Gives a port that refuses connections, as in the failure cases.
    test::ListeningSocket closed;
    const std::uint16_t port = closed.port();
    closed.release();
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    // The returned handle is dropped at once, yet the expected kind is CannotConnect and not
    // Cancelled: letting go of a handle does not stop its stream.
    client.stream(request, log.callbacks());
    HttpRequest refused;
    refused.url = "ftp://127.0.0.1/";
    client.stream(refused, log.callbacks());
    // Its callbacks are on the I/O thread: a sink or main-loop progress has no place there.
    HttpRequest withSink;
    withSink.url = request.url;
    withSink.bodySink = STDERR_FILENO;
    client.stream(withSink, log.callbacks());
    HttpRequest withProgress;
    withProgress.url = request.url;
    withProgress.onProgress = [](std::int64_t, std::int64_t) {};
    client.stream(withProgress, log.callbacks());
    // Four streams, one event each. No stream may report a head or data, or end twice.
    ASSERT_TRUE(log.waitFor([](const auto& events) { return events.size() == 4; }));
    EXPECT_EQ(log.kinds.size(), 4u);
    // The four ends may arrive in any order, so the kinds are counted: one refused connection, and
    // three requests that were turned down.
    EXPECT_TRUE(std::count(log.kinds.begin(), log.kinds.end(), Kind::CannotConnect) == 1 &&
                std::count(log.kinds.begin(), log.kinds.end(), Kind::Other) == 3);
    for (const auto& e : log.events()) {
        EXPECT_EQ(e.kind, "complete");
        // Even a request refused outright is reported from the I/O thread, so a caller need not
        // expect a callback from inside `stream`.
        EXPECT_NE(e.thread, std::this_thread::get_id());
    }
}

TEST_F(HttpClientTest, DestroyingTheClientEndsWhatIsInFlightAndTellsNoOneAfterwards) {
    HttpTestPeer peer(neverAnswer);
    auto doomed = std::make_unique<HttpClient>(net::TlsTrust());
    HttpRequest request;
    request.url = peer.url("/slow");
    StreamLog log;
    doomed->stream(request, log.callbacks());
    std::optional<Outcome<HttpResponse>> outcome;
    spawn<HttpResponse>(doomed->send(request), [&](Outcome<HttpResponse> o) { outcome = std::move(o); });
    // Waiting for both requests makes sure that the stream and the task are really in flight when
    // the client goes.
    ASSERT_TRUE(peer.waitFor([](const Record& r) { return r.requests.size() == 2; }));

    // The destructor must not return before the stream has had its last callback; that is why the
    // events are read right after it without any wait.
    doomed.reset();
    // The stream heard of its end before the client was gone, and only then.
    auto events = log.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "complete");
    EXPECT_EQ(log.kinds, std::vector<Kind>{Kind::Cancelled});
    // The waiting task is not resumed, and holds the manual loop up no longer.
    loop.runUntilIdle();
    EXPECT_FALSE(outcome);
    EXPECT_TRUE(peer.waitFor([](const Record& r) { return r.closedByClient == 2; }));
    // Checked again after the loop ran and both connections closed, to catch a late callback.
    EXPECT_EQ(log.events().size(), 1u);
}

// ---- descriptors ----

TEST_F(HttpClientTest, EveryDescriptorTheClientOpensIsCloseOnExec) {
    HttpTestPeer peer(neverAnswer);
    // Taken after the peer is set up and before the client exists, so what the peer opened at its
    // start does not count as new.
    const auto before = test::openDescriptors();
    HttpClient fresh{net::TlsTrust()};
    HttpRequest request;
    // A host name instead of an address, so that name lookup is part of what is examined.
    request.url = peer.url("/slow", "localhost");
    StreamLog log;
    auto handle = fresh.stream(request, log.callbacks());
    // By now the connection is open, so its descriptors are in the list.
    ASSERT_TRUE(peer.waitFor([](const Record& r) { return !r.requests.empty(); }));

    // Counting sockets guards against an empty pass: with no new descriptors to look at, the
    // close-on-exec check would succeed without having checked anything.
    std::size_t sockets = 0;
    for (const auto& [fd, link] : test::newDescriptorsAllCloseOnExec(before))
        if (link.rfind("socket:", 0) == 0) ++sockets;
    // The connection (and the peer's side of it), and the client's wake-up pair.
    EXPECT_GE(sockets, 3u);
    handle.cancel();
    // More than a check: `log` is declared after `fresh` and so is destroyed before it. Waiting
    // for the end makes sure that no callback still points at the log.
    EXPECT_TRUE(log.has("complete"));
}

// ---- per request: redirects, idle time-out, body sink, progress ----

// A file the client writes the body into, read back by path.
class SinkFile {
public:
    explicit SinkFile(int flags = O_WRONLY | O_CREAT | O_TRUNC) : path_(dir_ / "body.bin") {
        // The flags are open to the caller, but close-on-exec is always added and the file is
        // private to the user.
        fd_ = ::open(path_.c_str(), flags | O_CLOEXEC, 0600);
        EXPECT_GE(fd_, 0) << path_;
    }
    explicit SinkFile(const char* device) : path_(device) { fd_ = ::open(device, O_WRONLY | O_CLOEXEC); }
    // The descriptor stays the test's own: the client writes to it but is not expected to close
    // it.
    ~SinkFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    // Opens the file anew by its path, so reading does not move the position at which the client
    // writes.
    std::string content() const { return test::readFile(path_); }
    std::int64_t size() const {
        struct stat info {};
        // On failure -1, which is below any size asked for, so `waitForSize` runs into its limit
        // and returns false.
        return ::fstat(fd_, &info) == 0 ? info.st_size : -1;
    }
    // Real time, for a client that writes on its own thread.
    bool waitForSize(std::int64_t atLeast) const {
        // The steady clock, so that a change of the system time cannot stretch or cut the ten
        // seconds.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (size() < atLeast) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

private:
    // Members are initialised in this order, and `path_` is built from `dir_`; swapping the two
    // would use a directory that does not exist yet.
    test::TempDir dir_;
    std::filesystem::path path_;
    int fd_ = -1;
};

// What a request's progress told, and whether anything came after its task had ended.
struct ProgressLog {
    // Bytes written so far and bytes expected, the latter -1 when unknown. There is no lock,
    // because the calls must come on the main thread; `offTheMainThread` checks just that.
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    bool offTheMainThread = false;
    bool afterTheEnd = false;
    // Points at a flag kept by the test, which sets it when the task ends. Null means that
    // lateness is not watched.
    const bool* ended = nullptr;

    std::function<void(std::int64_t, std::int64_t)> callback() {
        // The thread that calls `callback()` is taken to be the main one, so call it from the
        // test's thread.
        const auto mainThread = std::this_thread::get_id();
        return [this, mainThread](std::int64_t written, std::int64_t expected) {
            calls.emplace_back(written, expected);
            // Once set, both flags stay set, so one bad call among many is not forgotten.
            offTheMainThread = offTheMainThread || std::this_thread::get_id() != mainThread;
            afterTheEnd = afterTheEnd || (ended && *ended);
        };
    }
    // The written count must rise with every call and end at the total. For 60 bytes, (50, 60)
    // then (60, 60) passes, while (60, 60) reported twice fails.
    void expectGrowingTo(std::int64_t total, std::int64_t expected) const {
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), std::make_pair(total, expected));
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].second, expected) << i;
            if (i > 0) {
                EXPECT_LT(calls[i - 1].first, calls[i].first) << i;
            }
        }
        EXPECT_FALSE(offTheMainThread);
        EXPECT_FALSE(afterTheEnd);
    }
};

class HttpClientOptionsTest : public HttpClientTest {
protected:
    // As `send`, telling `progress` when the task has ended.
    Outcome<HttpResponse> sendWatched(HttpRequest request, ProgressLog& progress) {
        // Reset each time, since one test may send several requests through the same fixture.
        ended_ = false;
        progress.ended = &ended_;
        request.onProgress = progress.callback();
        std::optional<Outcome<HttpResponse>> outcome;
        spawn<HttpResponse>(client.send(std::move(request)), [&](Outcome<HttpResponse> o) {
            // Set before the outcome is stored, so progress that arrives from here on counts as
            // late.
            ended_ = true;
            outcome = std::move(o);
        });
        loop.runUntil([&] { return outcome.has_value(); });
        // Runs whatever is still queued after the end. Without it, a late progress call would
        // never be run and so never be noticed.
        loop.runUntilIdle();
        if (!outcome) {
            ADD_FAILURE() << "the request never ended";
            return {};
        }
        return std::move(*outcome);
    }

    bool ended_ = false;
};

// "/hop/N" moves to "/hop/N-1" (with a body and a cookie the client must drop), "/hop/0" is
// the file; "/to-ftp" and "/to-file" move off the web; "/nowhere" and "/unchanged" are 3xx
// replies that go nowhere. Serves every request of a connection.
void redirects(Connection& c) {
    // The loop ends when no further request can be read, normally because the client closed the
    // connection.
    while (auto request = c.readRequest()) {
        const std::string target = request->target();
        if (target == "/nowhere") {
            // A redirect status without a Location: there is nowhere to go, so this is the final
            // reply and its body counts.
            c.write("HTTP/1.1 303 See Other\r\nContent-Length: 4\r\n\r\nstay");
            continue;
        }
        if (target == "/unchanged") {
            c.write("HTTP/1.1 304 Not Modified\r\nETag: \"1\"\r\n\r\n");
            continue;
        }
        // Empty means the final reply. For /hop/16 the text after the five characters of "/hop/"
        // is 16, so the next location is /hop/15; /hop/0 is left empty on purpose.
        std::string location;
        if (target == "/to-ftp") location = "ftp://127.0.0.1/file.bin";
        else if (target == "/to-file") location = "file:///etc/hostname";
        else if (target.starts_with("/hop/") && target != "/hop/0")
            location = "/hop/" + std::to_string(std::stoi(target.substr(5)) - 1);
        if (location.empty())
            c.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\narrived");
        else
            c.write("HTTP/1.1 302 Found\r\nLocation: " + location +
                    "\r\nSet-Cookie: hop=1\r\nContent-Length: 5\r\n\r\nmoved");
    }
}

TEST_F(HttpClientOptionsTest, RedirectsAreFollowedWhenAskedUpToSixteenHops) {
    HttpTestPeer peer(redirects);
    struct Case {
        std::string start;
        bool follow;
        std::optional<long> status;  // none: the request fails
        std::string effective;
        std::string body;
        std::size_t requests;
    };
    // /hop/16 needs requests for 16 down to 0, which makes 17 requests and 16 redirects, the most
    // allowed. /hop/17 also makes 17 requests, for 17 down to 1, and fails because the seventeenth
    // redirect is not followed.
    const std::vector<Case> cases = {
        {"/hop/2", false, 302, "/hop/2", "moved", 1},
        {"/hop/1", true, 200, "/hop/0", "arrived", 2},
        {"/hop/16", true, 200, "/hop/0", "arrived", 17},
        {"/hop/17", true, std::nullopt, "", "", 17},
        {"/nowhere", true, 303, "/nowhere", "stay", 1},
        {"/unchanged", true, 304, "/unchanged", "", 1},
    };
    // One peer serves all the cases and its record keeps growing, so each case looks only at what
    // was added. After the first case this is 1, and the second must bring the total to 3.
    std::size_t before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start + (c.follow ? " followed" : " not followed"));
        SinkFile sink;
        HttpRequest request;
        request.url = peer.url(c.start);
        request.followRedirects = c.follow;
        request.bodySink = sink.fd();
        ProgressLog progress;
        auto outcome = sendWatched(request, progress);
        if (c.status) {
            ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
            EXPECT_EQ(outcome.value->status, *c.status);
            EXPECT_EQ(outcome.value->effectiveUrl, peer.url(c.effective));
            // With a sink set, the bytes go to the descriptor and the reply's own body stays
            // empty.
            EXPECT_EQ(outcome.value->body, "");
            // Only the reply's own body: never a followed redirect's.
            EXPECT_EQ(sink.content(), c.body);
            // A reply without a body writes nothing, so it has no progress to tell.
            if (c.body.empty()) {
                EXPECT_TRUE(progress.calls.empty());
            } else {
                progress.expectGrowingTo(std::int64_t(c.body.size()), std::int64_t(c.body.size()));
            }
        } else {
            auto error = errorAs<HttpError>(outcome.error);
            ASSERT_TRUE(error) << (outcome.ok() ? "it succeeded" : outcome.errorDescription());
            EXPECT_EQ(error->kind(), Kind::Other) << error->detail();
            // The "moved" bodies of the hops must not end up in the file, even when the chain
            // fails.
            EXPECT_EQ(sink.content(), "");
            EXPECT_TRUE(progress.calls.empty());
        }
        const auto record = peer.snapshot();
        ASSERT_EQ(record.requests.size(), before + c.requests);
        for (std::size_t i = before; i < record.requests.size(); ++i) {
            const auto& sent = record.requests[i];
            // The sent request must stay a GET at every hop.
            EXPECT_EQ(sent.requestLine.substr(0, 4), "GET ") << i;
            for (const char* name : {"Accept-Encoding", "Cookie", "Referer"})
                EXPECT_EQ(sent.header(name), std::nullopt) << name << " " << sent.target();
        }
        if (c.start == "/hop/17") {
            // The chain stopped at the reply of /hop/1, before /hop/0 was asked for.
            EXPECT_EQ(record.requests.back().target(), "/hop/1");
        }
        before = record.requests.size();
    }
}

TEST_F(HttpClientOptionsTest, ARedirectOffTheWebFailsWritingNothing) {
    for (const std::string target : {"/to-ftp", "/to-file"}) {
        SCOPED_TRACE(target);
        HttpTestPeer peer(redirects);
        SinkFile sink;
        HttpRequest request;
        request.url = peer.url(target);
        request.followRedirects = true;
        request.bodySink = sink.fd();
        ProgressLog progress;
        auto outcome = sendWatched(request, progress);
        auto error = errorAs<HttpError>(outcome.error);
        ASSERT_TRUE(error) << (outcome.ok() ? "it succeeded" : outcome.errorDescription());
        EXPECT_EQ(error->kind(), Kind::Other) << error->detail();
        EXPECT_EQ(error->description(), "网络连接出错。");
        // Not even the redirect's own five-byte body is written.
        EXPECT_EQ(sink.size(), 0);
        EXPECT_TRUE(progress.calls.empty());
        // The peer saw the first request and nothing else; the new address was refused because of
        // its scheme.
        EXPECT_EQ(peer.snapshot().requests.size(), 1u);
    }
}

TEST_F(HttpClientOptionsTest, AFollowedDownloadFromNginxGoesWholeIntoTheSink) {
    // A little over 3 MiB, too much to arrive in one piece. The rows are numbered, so a lost,
    // repeated or misplaced part changes the text.
    std::string content;
    for (int i = 0; content.size() < (3u << 20); ++i) content += "row " + std::to_string(i) + ",value\n";
    test::NginxPeer nginx;
    // The odd capitals test two things below: `mimeType()` gives lower case without parameters,
    // while the header itself comes back as sent.
    nginx.addFile("/files/report.csv", content, test::NginxPeer::Framing::Length, "Text/CSV; charset=UTF-8");
    nginx.addFile("/files/stream.csv", content, test::NginxPeer::Framing::Chunked, "text/csv");
    nginx.addLocation("location = /latest { return 302 /files/report.csv; }");
    nginx.addLocation("location = /latest-stream { return 301 /files/stream.csv; }");
    // An empty string means that nginx started; otherwise it is the error text.
    ASSERT_EQ(nginx.start(), "");
    HttpClient tlsClient{net::TlsTrust(nginx.caFile().string())};

    struct Case {
        std::string start;
        std::string file;
        std::int64_t expected;
    };
    // The chunked file announces no length, so both the reply and each progress call must give -1
    // as the expected size.
    for (const auto& c : {Case{"/latest", "/files/report.csv", std::int64_t(content.size())},
                          Case{"/latest-stream", "/files/stream.csv", -1}}) {
        SCOPED_TRACE(c.start);
        SinkFile sink;
        HttpRequest request;
        request.url = nginx.url(c.start);
        request.followRedirects = true;
        request.bodySink = sink.fd();
        request.maxResponseBytes = -1;
        request.idleTimeoutSeconds = 30;
        ProgressLog progress;
        // Does by hand what `sendWatched` does, because that helper sends through the fixture's
        // client, which does not know this peer's authority.
        progress.ended = &ended_;
        request.onProgress = progress.callback();
        ended_ = false;
        std::optional<Outcome<HttpResponse>> outcome;
        spawn<HttpResponse>(tlsClient.send(std::move(request)), [&](Outcome<HttpResponse> o) {
            ended_ = true;
            outcome = std::move(o);
        });
        loop.runUntil([&] { return outcome.has_value(); });
        loop.runUntilIdle();
        ASSERT_TRUE(outcome && outcome->ok()) << (outcome ? outcome->errorDescription() : "no end") << nginx.log();
        const HttpResponse& head = *outcome->value;
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.effectiveUrl, nginx.url(c.file));
        EXPECT_EQ(head.mimeType(), "text/csv");
        EXPECT_EQ(head.header("content-TYPE"), c.expected < 0 ? "text/csv" : "Text/CSV; charset=UTF-8");
        EXPECT_EQ(head.contentLength, c.expected);
        EXPECT_EQ(head.body, "");
        // EXPECT_TRUE instead of EXPECT_EQ, so that a mismatch prints two sizes and not megabytes
        // of text.
        EXPECT_TRUE(sink.content() == content) << sink.size() << " bytes written of " << content.size();
        progress.expectGrowingTo(std::int64_t(content.size()), c.expected);
    }
}

TEST_F(HttpClientOptionsTest, ProgressIsCoalescedWhileTheMainLoopIsBusy) {
    // A const int with a constant value, so the script below can use it without capturing it.
    const int pieces = 6;
    HttpTestPeer peer([](Connection& c) {
        if (!c.readRequest()) return;
        c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(pieces * 10) + "\r\n\r\n");
        for (int i = 0; i < pieces; ++i) {
            // The first piece goes out at once; the others wait for gates named "1" to "5".
            if (i > 0) c.waitForGate(std::to_string(i));
            c.write(std::string(10, char('a' + i)));
        }
        c.waitForClose();
    });
    SinkFile sink;
    ProgressLog progress;
    progress.ended = &ended_;
    HttpRequest request;
    request.url = peer.url("/file");
    request.bodySink = sink.fd();
    request.onProgress = progress.callback();
    std::optional<Outcome<HttpResponse>> outcome;
    spawn<HttpResponse>(client.send(std::move(request)), [&](Outcome<HttpResponse> o) {
        ended_ = true;
        outcome = std::move(o);
    });
    // Every piece arrives on its own while the main loop runs nothing.
    for (int i = 0; i < pieces; ++i) {
        if (i > 0) peer.openGate(std::to_string(i));
        // The next gate opens only when this piece is in the file, so the sizes seen are 10, 20
        // and so on up to 60, and the client cannot merge the pieces into one write.
        ASSERT_TRUE(sink.waitForSize((i + 1) * 10)) << i;
    }
    // Six writes have happened, but progress is delivered by the main loop, which has not run yet.
    EXPECT_TRUE(progress.calls.empty());
    loop.runUntil([&] { return outcome.has_value(); });
    loop.runUntilIdle();
    ASSERT_TRUE(outcome && outcome->ok());
    EXPECT_EQ(sink.content(), "aaaaaaaaaabbbbbbbbbbccccccccccddddddddddeeeeeeeeeeffffffffff");
    // One queued call for all six pieces; a second only when the last write raced the first call.
    EXPECT_LE(progress.calls.size(), 2u);
    // However few the calls, the last one must carry the full 60 bytes.
    progress.expectGrowingTo(pieces * 10, pieces * 10);
}

TEST_F(HttpClientOptionsTest, AWriteThatFailsStopsTheTransferWithItsOwnKind) {
    test::TempDir dir;
    const auto readOnlyPath = dir.write("read-only.bin", "");
    struct Case {
        const char* name;
        std::function<int()> open;
    };
    // Two ways for a write to fail on a descriptor that opened without trouble: /dev/full reports
    // a full disk on every write, and a descriptor opened for reading rejects writes altogether.
    for (const auto& c : {Case{"full device", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }},
                          Case{"read-only descriptor",
                               [&] { return ::open(readOnlyPath.c_str(), O_RDONLY | O_CLOEXEC); }}}) {
        SCOPED_TRACE(c.name);
        const int fd = c.open();
        ASSERT_GE(fd, 0);
        HttpTestPeer peer([](Connection& connection) {
            if (!connection.readRequest()) return;
            // More is announced than is sent: a client that went on would wait, not end.
            connection.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(4096, 'x'));
            connection.waitForClose();
        });
        HttpRequest request;
        request.url = peer.url("/file");
        request.bodySink = fd;
        request.timeoutSeconds = 10;
        ProgressLog progress;
        auto outcome = sendWatched(request, progress);
        ::close(fd);
        auto error = errorAs<HttpError>(outcome.error);
        ASSERT_TRUE(error) << (outcome.ok() ? "it succeeded" : outcome.errorDescription());
        EXPECT_EQ(error->kind(), Kind::WriteFailed) << error->detail();
        EXPECT_EQ(error->description(), "无法写入文件。");
        EXPECT_FALSE(error->detail().empty());
        // Bytes that could not be written must not be reported as progress.
        EXPECT_TRUE(progress.calls.empty());
        // The failed write has to end the transfer from the client's side, as the peer is still
        // waiting.
        EXPECT_TRUE(peer.waitFor([](const Record& r) { return r.closedByClient == 1; }));
    }
    // The read-only file is still empty, so nothing reached it by another way.
    EXPECT_EQ(test::readFile(readOnlyPath), "");
}

TEST_F(HttpClientOptionsTest, ACancelledDownloadWritesAndReportsNothingMore) {
    HttpTestPeer peer([](Connection& c) {
        if (!c.readRequest()) return;
        // 100,000,000 bytes are announced, but at most 1000 + 1000 x 1000 = 1,001,000 are sent, so
        // the download cannot finish before the cancel takes effect.
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n" + std::string(1000, 'x'));
        c.waitForGate("more");
        for (int i = 0; i < 1000 && c.write(std::string(1000, 'y')); ++i) {
        }
        c.waitForClose();
    });
    SinkFile sink;
    ProgressLog progress;
    progress.ended = &ended_;
    HttpRequest request;
    request.url = peer.url("/big");
    request.bodySink = sink.fd();
    request.maxResponseBytes = -1;
    request.onProgress = progress.callback();
    std::optional<Outcome<HttpResponse>> outcome;
    TaskHandle handle = spawn<HttpResponse>(client.send(std::move(request)), [&](Outcome<HttpResponse> o) {
        ended_ = true;
        outcome = std::move(o);
    });
    ASSERT_TRUE(sink.waitForSize(1000));
    // The gate opens before the cancel, so new data races with it. How much is written before the
    // end is therefore open; the test fixes only that nothing is written after it.
    peer.openGate("more");
    handle.cancel();
    loop.runUntil([&] { return outcome.has_value(); });
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->cancelled()) << outcome->errorDescription();
    // The descriptor is the caller's again: nothing reaches it once the task has ended.
    const auto sizeAtTheEnd = sink.size();
    EXPECT_TRUE(peer.waitFor([](const Record& r) { return r.closedByClient == 1; }));
    loop.runUntilIdle();
    EXPECT_EQ(sink.size(), sizeAtTheEnd);
    // Progress from before the cancel may or may not have been delivered, so only late calls are
    // an error.
    EXPECT_FALSE(progress.afterTheEnd);
}

TEST_F(HttpClientOptionsTest, AStalledBodyEndsByTheIdleTimeOutLongBeforeTheTotal) {
    HttpTestPeer peer([](Connection& c) {
        if (!c.readRequest()) return;
        // The body begins, then stops: one byte, so the rate falls under a byte a second soon.
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nx");
        // Waits far longer than the idle time-out, so the peer is not the one that ends the
        // exchange.
        c.waitForClose(std::chrono::seconds(60));
    });
    HttpRequest request;
    request.url = peer.url("/stalls");
    // One second idle against 600 in total. The fixture's loop gives up after 15 seconds, so a
    // time-out error seen here can only come from the idle limit.
    request.idleTimeoutSeconds = 1;
    request.timeoutSeconds = 600;
    const HttpError error = expectFailure(request);
    EXPECT_EQ(error.kind(), Kind::TimedOut) << error.detail();
    EXPECT_EQ(error.description(), "请求超时。");
    EXPECT_TRUE(peer.waitFor([](const Record& r) { return r.closedByClient == 1; }));
}

TEST(HttpHeadTest, TheMimeTypeIsTheContentTypeWithoutParametersInLowerCase) {
    struct Case {
        std::vector<HttpHeader> headers;
        std::string mimeType;
    };
    // The value is cut at the first semicolon, trimmed and put in lower case: " image/png ;q=1"
    // becomes " image/png " and then "image/png". If nothing stands before the semicolon, or the
    // header is missing, the result is an empty string.
    const std::vector<Case> cases = {
        {headersOf({{"Content-Type", "text/html; charset=UTF-8"}}), "text/html"},
        {headersOf({{"content-type", "Application/PDF"}}), "application/pdf"},
        {headersOf({{"CONTENT-TYPE", " image/png ;q=1"}}), "image/png"},
        {headersOf({{"Content-Type", "text/plain;"}}), "text/plain"},
        {headersOf({{"Content-Type", "; charset=utf-8"}}), ""},
        {headersOf({{"Content-Type", ""}}), ""},
        {headersOf({{"Content-Length", "3"}}), ""},
        {{}, ""},
        // The first of several counts, as for every header.
        {headersOf({{"Content-Type", "image/webp"}, {"Content-Type", "text/plain"}}), "image/webp"},
    };
    for (const auto& c : cases) {
        HttpHead head;
        head.headers = c.headers;
        // The last-but-one case has no headers at all, so the message must not touch `headers[0]`
        // unchecked.
        EXPECT_EQ(head.mimeType(), c.mimeType) << (c.headers.empty() ? "none" : c.headers[0].value);
    }
}

}  // namespace
