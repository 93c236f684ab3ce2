// The account transport against real peers on loopback: python3-httpbin for statuses, headers,
// cookies, delays and dripped bodies, and nginx over TLS (a test authority) for exact body sizes
// with and without an announced length and for certificates that must be refused.

#include "Quillstar/Account/AccountTransport.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Support/Json.h"
#include "TestSupport/HttpPeers.h"
#include "TestSupport/LoopbackSockets.h"

using namespace quillstar;
using test::HttpbinPeer;
using test::NginxPeer;

namespace {

constexpr std::int64_t kLimit = AccountTransport::kMaxResponseBytes;
constexpr const char* kTlsFailure = "发生了 SSL 错误，无法建立与该服务器的安全连接。";

// Completions as the I/O thread hands them over, for the test thread to wait on. Held by the
// callback too, so a completion that comes after the test gave up lands somewhere.
class Completions : public std::enable_shared_from_this<Completions> {
public:
    static std::shared_ptr<Completions> make() { return std::make_shared<Completions>(); }
    AccountTransport::Completion callback() {
        return [self = shared_from_this()](AccountTransport::Outcome outcome) {
            std::lock_guard lock(self->mutex_);
            self->outcomes_.push_back(std::move(outcome));
            self->threads_.push_back(std::this_thread::get_id());
            self->changed_.notify_all();
        };
    }
    // The first outcome, or nothing when none came within `seconds`.
    std::optional<AccountTransport::Outcome> first(double seconds = 60) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return !outcomes_.empty(); }))
            return std::nullopt;
        return outcomes_.front();
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return outcomes_.size();
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<AccountTransport::Outcome> outcomes_;
    std::vector<std::thread::id> threads_;
};

// The result as the page reads it.
Json valueOf(const AccountResult& result) {
    const std::string text = result.json();
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed) << text.substr(0, 200);
    return parsed.value_or(Json());
}

std::string repeated(std::int64_t size) {
    static const std::string unit = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string text;
    text.reserve(static_cast<std::size_t>(size));
    while (static_cast<std::int64_t>(text.size()) < size)
        text.append(unit, 0, std::min<std::size_t>(unit.size(), static_cast<std::size_t>(size) - text.size()));
    return text;
}

// A peer for what nginx will not do: it answers every connection with fixed bytes and then
// holds the connection open until it goes, sending nothing more.
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::string reply) : reply_(std::move(reply)) {
        std::uint16_t port = 0;
        fd_ = test::listenOnLoopback(port);
        port_ = port;
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPeer() {
        stopping_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    void serve() {
        int connection = -1;
        std::string request;
        while (!stopping_) {
            if (connection < 0) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                continue;
            }
            pollfd p{connection, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(connection, buffer, sizeof buffer);
            if (n <= 0) break;
            const bool headComplete = request.find("\r\n\r\n") != std::string::npos;
            request.append(buffer, static_cast<std::size_t>(n));
            if (!headComplete && request.find("\r\n\r\n") != std::string::npos)
                [[maybe_unused]] auto sent = ::send(connection, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        }
        if (connection >= 0) ::close(connection);
    }

    std::string reply_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

class AccountTransportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        httpbin_ = new HttpbinPeer;
        if (auto failed = httpbin_->start(); !failed.empty()) {
            startFailure_ = "httpbin: " + failed;
            return;
        }
        nginx_ = new NginxPeer;
        nginx_->addFile("/exact", repeated(kLimit));
        nginx_->addFile("/exact-chunked", repeated(kLimit), NginxPeer::Framing::Chunked);
        nginx_->addFile("/over", repeated(kLimit + 1));
        nginx_->addFile("/over-chunked", repeated(kLimit + 1), NginxPeer::Framing::Chunked);
        nginx_->addFile("/forty-two", "42", NginxPeer::Framing::Length, "application/json");
        nginx_->addFile("/bare-string", "\"hi\"", NginxPeer::Framing::Length, "application/json");
        nginx_->addFile("/empty", "");
        nginx_->addFile("/mixed-bytes", "caf\xC3\xA9 \xFF|\xE4\xB8|\xED\xA0\x80|end", NginxPeer::Framing::Chunked,
                        "text/plain");
        nginx_->addLocation(
            "location = /busy { add_header Retry-After 120 always; default_type application/json;"
            " return 429 '{\"error\":\"busy\"}'; }");
        // nginx writes a small page of its own as the body of a 302.
        nginx_->addLocation("location = /moved { return 302 " + httpbin_->url("/anything/not-followed") + "; }");
        if (auto failed = nginx_->start(); !failed.empty()) startFailure_ = "nginx: " + failed;
    }
    static void TearDownTestSuite() {
        delete nginx_;
        delete httpbin_;
        nginx_ = nullptr;
        httpbin_ = nullptr;
    }

    void SetUp() override {
        ASSERT_EQ(startFailure_, "") << "the HTTP peers did not start";
        client_ = std::make_unique<net::HttpClient>(net::TlsTrust(nginx_->caFile().string()));
    }

    static net::HttpRequest get(const std::string& url, double timeoutSeconds = 30) {
        net::HttpRequest request;
        request.url = url;
        request.headers = {{"Accept", "application/json"}};
        request.timeoutSeconds = timeoutSeconds;
        // The transport sets its own cap, whatever the caller left here.
        request.maxResponseBytes = -1;
        return request;
    }

    // Runs one request to its completion, which must come once and off this thread.
    AccountTransport::Outcome fetch(net::HttpRequest request) {
        auto completions = Completions::make();
        AccountTransport::start(std::move(request), completions->callback(), *client_);
        auto outcome = completions->first();
        EXPECT_TRUE(outcome.has_value()) << "no completion";
        EXPECT_EQ(completions->count(), 1u);
        for (auto id : completions->threads()) EXPECT_NE(id, std::this_thread::get_id());
        if (!outcome) return makeUnexpected(net::HttpError(net::HttpError::Kind::Other, "no completion"));
        return std::move(*outcome);
    }

    static inline HttpbinPeer* httpbin_ = nullptr;
    static inline NginxPeer* nginx_ = nullptr;
    static inline std::string startFailure_;
    std::unique_ptr<net::HttpClient> client_;
};

// Every HTTP reply is a result, whatever its status; its body is JSON when it parses as any
// JSON value, else its text with each ill-formed sequence as one U+FFFD.
TEST_F(AccountTransportTest, AnyReplyBecomesAnAccountResult) {
    struct Case {
        const char* name;
        std::string url;
        long status;
        std::optional<Json> body;     // exact, when given
        std::string textContains;     // else the body is text containing this
        std::optional<std::string> retryAfter;
    };
    const std::vector<Case> cases = {
        {"html page", httpbin_->url("/html"), 200, std::nullopt, "Herman Melville", std::nullopt},
        {"bare number", nginx_->url("/forty-two"), 200, Json(42), "", std::nullopt},
        {"bare string", nginx_->url("/bare-string"), 200, Json("hi"), "", std::nullopt},
        {"empty body", nginx_->url("/empty"), 200, Json(""), "", std::nullopt},
        {"ill-formed UTF-8", nginx_->url("/mixed-bytes"), 200,
         Json("caf\xC3\xA9 \uFFFD|\uFFFD|\uFFFD\uFFFD\uFFFD|end"), "", std::nullopt},
        {"redirect without body", httpbin_->url("/status/302"), 302, Json(""), "", std::nullopt},
        {"redirect with body", nginx_->url("/moved"), 302, std::nullopt, "302 Found", std::nullopt},
        {"busy", nginx_->url("/busy"), 429, Json{{"error", "busy"}}, "", "120"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = fetch(get(c.url));
        ASSERT_TRUE(outcome) << outcome.error().detail();
        const Json result = valueOf(*outcome);
        EXPECT_EQ(result.at("status"), c.status);
        if (c.body) {
            EXPECT_EQ(result.at("body"), *c.body);
        } else {
            ASSERT_TRUE(result.at("body").is_string()) << result.dump();
            EXPECT_NE(result.at("body").get<std::string>().find(c.textContains), std::string::npos) << result.dump();
        }
        if (c.retryAfter) EXPECT_EQ(result.value("retryAfter", Json()), *c.retryAfter);
        else EXPECT_FALSE(result.contains("retryAfter")) << result.dump();
    }
    // The 3xx was the result: its target was never asked for.
    EXPECT_FALSE(httpbin_->requested("GET /anything/not-followed")) << httpbin_->log();
}

TEST_F(AccountTransportTest, RetryAfterIsKeptUpTo128Bytes) {
    struct Case {
        std::string query;
        std::optional<std::string> expected;
    };
    const std::string long128(128, '9');
    const std::vector<Case> cases = {
        {"Retry-After=120", "120"},
        {"retry-after=120", "120"},
        {"RETRY-AFTER=Wed%2C%2021%20Oct%202026%2007%3A28%3A00%20GMT", "Wed, 21 Oct 2026 07:28:00 GMT"},
        {"Retry-After=" + long128, long128},
        {"Retry-After=" + long128 + "9", std::nullopt},
        {"X-Other=120", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto outcome = fetch(get(httpbin_->url("/response-headers?" + c.query)));
        ASSERT_TRUE(outcome) << outcome.error().detail();
        const Json result = valueOf(*outcome);
        EXPECT_EQ(result.at("status"), 200);
        EXPECT_TRUE(result.at("body").is_object());
        if (c.expected) EXPECT_EQ(result.value("retryAfter", Json()), *c.expected);
        else EXPECT_FALSE(result.contains("retryAfter")) << result.dump();
    }
}

TEST_F(AccountTransportTest, CookiesAreNeitherKeptNorSent) {
    auto set = fetch(get(httpbin_->url("/cookies/set?session=abc")));
    ASSERT_TRUE(set) << set.error().detail();
    EXPECT_EQ(set->status, 302);
    // The same client, the next request: a cookie engine would send it now.
    auto listed = fetch(get(httpbin_->url("/cookies")));
    ASSERT_TRUE(listed) << listed.error().detail();
    EXPECT_EQ(json::parse(listed->body), (Json{{"cookies", Json::object()}}));
}

TEST_F(AccountTransportTest, RepliesOverEightMebibytesFail) {
    struct Case {
        const char* path;
        bool whole;
    };
    const std::vector<Case> cases = {
        {"/exact", true},
        {"/exact-chunked", true},
        {"/over", false},
        {"/over-chunked", false},
    };
    const std::string exact = repeated(kLimit);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto outcome = fetch(get(nginx_->url(c.path)));
        if (c.whole) {
            ASSERT_TRUE(outcome) << outcome.error().detail();
            EXPECT_EQ(outcome->status, 200);
            // Not JSON (a leading zero), so the text as a string literal.
            EXPECT_TRUE(outcome->body == "\"" + exact + "\"");
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().kind(), net::HttpError::Kind::TooLarge);
        }
    }
}

// A peer that announces one byte too many and then sends no body at all: the request must
// fail on the head alone, long before its time-out.
TEST_F(AccountTransportTest, AnnouncedOversizeFailsBeforeTheBody) {
    ScriptedPeer peer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(kLimit + 1) + "\r\n\r\n");
    auto outcome = fetch(get(peer.url("/big"), 600));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), net::HttpError::Kind::TooLarge) << outcome.error().detail();
}

TEST_F(AccountTransportTest, StatusAndRetryAfterComeFromTheFinalHead) {
    ScriptedPeer peer(
        "HTTP/1.1 103 Early Hints\r\nRetry-After: 5\r\nLink: </a.css>; rel=preload\r\n\r\n"
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 2\r\nRetry-After: 30\r\n\r\n{}");
    auto outcome = fetch(get(peer.url("/")));
    ASSERT_TRUE(outcome) << outcome.error().detail();
    EXPECT_EQ(outcome->json(), R"({"status":503,"body":{},"retryAfter":"30"})");
}

TEST_F(AccountTransportTest, TheRequestsTimeOutEndsIt) {
    auto outcome = fetch(get(httpbin_->url("/delay/3"), 1));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), net::HttpError::Kind::TimedOut) << outcome.error().detail();
}

TEST_F(AccountTransportTest, CancellingWhileTheBodyArrivesFailsOnce) {
    auto completions = Completions::make();
    auto handle = AccountTransport::start(get(httpbin_->url("/drip?duration=6&numbytes=6&delay=0")),
                                          completions->callback(), *client_);
    // httpbin logs the request once the head is out; the body then drips a byte a second.
    ASSERT_TRUE(httpbin_->waitForRequest("GET /drip")) << httpbin_->log();
    handle.cancel();
    handle.cancel();
    auto outcome = completions->first();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().kind(), net::HttpError::Kind::Cancelled);
    handle.cancel();
    // With the client gone, nothing can come any more.
    client_.reset();
    EXPECT_EQ(completions->count(), 1u);
}

TEST_F(AccountTransportTest, CertificatesThatDoNotVerifyFail) {
    for (auto certificate : {NginxPeer::Certificate::OtherHost, NginxPeer::Certificate::UnknownAuthority}) {
        SCOPED_TRACE(static_cast<int>(certificate));
        auto outcome = fetch(get(nginx_->url("/forty-two", certificate)));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind(), net::HttpError::Kind::Tls) << outcome.error().detail();
        EXPECT_EQ(outcome.error().description(), kTlsFailure);
    }
}

// The decoding rules on their own, at the edges the peers above do not reach. `body` is the exact
// JSON text the page gets: a JSON reply's own bytes, or a string literal of the text.
TEST(AccountResultTest, BodyIsTheJsonAsSentOrTextWithReplacements) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string body;
    };
    const std::string deepest = std::string(1024, '[') + std::string(1024, ']');
    const std::string tooDeep = std::string(1025, '[') + std::string(1025, ']');
    const std::string bigInteger = "123456789012345678901234567890";
    const std::vector<Case> cases = {
        // One JSON value: its bytes as sent, without the white space or byte order mark around it.
        {"null", "null", "null"},
        {"bare number", "42", "42"},
        {"bare string", "\"hi\"", "\"hi\""},
        {"white space around", " \t\r\n true\n ", "true"},
        {"number as written", "{\"a\": 1.50}", "{\"a\": 1.50}"},
        {"escapes as written", "[\"\\u4e2d\\n\", -0, 1E2]", "[\"\\u4e2d\\n\", -0, 1E2]"},
        // A key that may read "__proto__" goes through a reader: a repeated one is kept once.
        {"repeated prototype key", R"({"__proto__":1, "__proto__":2})", R"({"__proto__":2})"},
        {"prototype key spelt with escapes", R"({"\u005f_proto__":[],"a":"\u0041"})", R"({"__proto__":[],"a":"A"})"},
        {"byte order mark", "\xEF\xBB\xBF {\"a\":1}", "{\"a\":1}"},
        {"line separator in a string", "[\"a\u2028b\"]", "[\"a\u2028b\"]"},
        {"integer past 64 bits", "{\"id\":" + bigInteger + "}", "{\"id\":" + bigInteger + "}"},
        {"deepest nesting", deepest, deepest},
        // Anything else: text, each ill-formed sequence as U+FFFD.
        {"empty", "", "\"\""},
        {"white space only", " ", "\" \""},
        {"unfinished", "{", "\"{\""},
        {"two values", "42 43", "\"42 43\""},
        {"trailing comma", "[1,]", "\"[1,]\""},
        {"leading zero", "01", "\"01\""},
        {"past a double", "1e400", "\"1e400\""},
        {"raw line feed in a string", "\"a\nb\"", R"("\"a\nb\"")"},
        {"lone surrogate escape", R"("\ud800")", R"("\"\\ud800\"")"},
        {"line separator outside a string", "\u2028 1", R"("\u2028 1")"},
        {"two byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" "42", "\"\xEF\xBB\xBF\xEF\xBB\xBF" "42\""},
        {"nested too deep", tooDeep, "\"" + tooDeep + "\""},
        {"too deep past 64 bits", "[" + bigInteger + "," + tooDeep + "]", "\"[" + bigInteger + "," + tooDeep + "]\""},
        {"NUL after a value", std::string("[1]\0]", 5), R"("[1]\u0000]")"},
        {"NUL after a long integer", bigInteger + std::string("\0", 1), "\"" + bigInteger + R"(\u0000")"},
        {"NUL inside", std::string("a\0b", 3), R"("a\u0000b")"},
        {"ill-formed byte", "a\xFF", "\"a\uFFFD\""},
        {"cut short", "\xE4\xB8", "\"\uFFFD\""},
        {"over-long", "\xC0\xAF", "\"\uFFFD\uFFFD\""},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\"\uFFFD\uFFFD\uFFFD\uFFFD\""},
        {"replacement character", "\xEF\xBF\xBD", "\"\uFFFD\""},
        {"ill-formed inside JSON", "\"\xFF\"", R"("\")" "\uFFFD" R"(\"")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AccountResult result = AccountTransport::accountResult(200, c.bytes, std::nullopt);
        EXPECT_EQ(result.body, c.body);
        EXPECT_TRUE(json::parse(result.body)) << "the page could not read it";
    }
}

// The result's text splices the body in as it is; "retryAfter" is a string literal whatever its bytes.
TEST(AccountResultTest, JsonTextSplicesTheBody) {
    EXPECT_EQ(AccountTransport::accountResult(429, "{\"a\": 1.50}", "1\"2").json(),
              R"({"status":429,"body":{"a": 1.50},"retryAfter":"1\"2"})");
    EXPECT_EQ(AccountTransport::accountResult(200, "x", std::string(129, '9')).json(), R"({"status":200,"body":"x"})");
    EXPECT_EQ(AccountTransport::accountResult(503, "", "\xFF").json(),
              "{\"status\":503,\"body\":\"\",\"retryAfter\":\"\uFFFD\"}");
    EXPECT_EQ(AccountResult{}.json(), R"({"status":0,"body":""})");
}

}  // namespace
