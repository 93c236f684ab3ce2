// The account bridge on the simulated platform: the page's view built from a configuration that
// registers the bridge as the assembly does, and the account services played by a loopback HTTP
// peer that the real HTTP client talks to (it records each request whole).

#include "Quillstar/Account/NativeAccountBridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TestSupport/AppUnderTest.h"
#include "TestSupport/FixtureHttpServer.h"
#include "TestSupport/ShellFixture.h"

using namespace quillstar;
using test::FixtureHttpServer;

namespace {

constexpr int kPagePort = 49373;
constexpr const char* kScriptPrefix = "window.__nativeAccount__ && window.__nativeAccount__.";
constexpr const char* kScriptApply = ".apply(window.__nativeAccount__, ";
constexpr const char* kToken = "page-token-secret";
constexpr const char* kModelToken = "qs-model-token-secret";
// One user-perceived character of five code points (a family joined by zero-width joiners).
constexpr const char* kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467";

std::string repeated(const std::string& text, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += text;
    return out;
}

// One call of the page's object: its method and its arguments.
struct PageCall {
    std::string method;
    Json arguments;
};

std::optional<PageCall> pageCall(const std::string& script) {
    if (!script.starts_with(kScriptPrefix) || !script.ends_with(")")) return std::nullopt;
    std::string rest = script.substr(std::string(kScriptPrefix).size());
    auto apply = rest.find(kScriptApply);
    if (apply == std::string::npos) return std::nullopt;
    auto arguments = json::parse(rest.substr(apply + std::string(kScriptApply).size()).substr(
        0, rest.size() - apply - std::string(kScriptApply).size() - 1));
    if (!arguments || !arguments->is_array()) return std::nullopt;
    return PageCall{rest.substr(0, apply), *arguments};
}

FixtureHttpServer::Response jsonReply(const Json& body, int status = 200) {
    FixtureHttpServer::Response r;
    r.status = status;
    r.reason = "Whatever";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body.dump();
    return r;
}

// Holds the peer's answers to a path until released (or 10 s), so a request stays in flight.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
    }
};

class NativeAccountBridgeTest : public test::ShellFixture {
protected:
    const std::string entry = "http://127.0.0.1:" + std::to_string(kPagePort) + "/index.html";
    static SecurityOrigin pageOrigin() { return {"http", "127.0.0.1", kPagePort}; }

    NativeAccountBridgeTest() {
        server.route("/api/user/self", jsonReply({{"name", "小明"}}, 201));
        server.route("/prod-api/c/user/me", jsonReply({{"me", true}}));
        server.route("/v1/chat/completions", jsonReply({{"choices", Json::array()}}));
        server.route("/api/user/credits/daily", [this](const std::string& target) {
            gate->wait();
            return jsonReply({{"target", target}});
        });
        attach(settings());
    }
    ~NativeAccountBridgeTest() override { gate->release(); }

    AccountSettings settings() const {
        return AccountSettings{std::nullopt, std::nullopt, server.origin(), server.origin() + "/prod-api",
                               std::string("qs-")};
    }

    // A page view registering a new bridge as the assembly does, showing the page.
    void attach(AccountSettings accountSettings) {
        bridge = std::make_shared<NativeAccountBridge>(entry, std::move(accountSettings));
        WebViewConfiguration configuration;
        configuration.addScriptMessageHandler(NativeAccountBridge::kMessageName, bridge,
                                              SenderPolicy::mainFrameOf(pageOrigin()));
        page = std::make_shared<SimPlatformWebView>(configuration);
        page->setURL(entry);
        bridge->setWebView(page);
    }

    ScriptMessage fromPage(Json body) const { return {std::move(body), true, entry, pageOrigin()}; }

    // A valid "token" request, with members changed (a null removes the member).
    static Json request(const Json& changes = Json::object()) {
        Json body{{"id", "r1"},         {"service", "token"}, {"path", "/api/user/self"},
                  {"method", "GET"},    {"token", kToken},    {"userId", "42"}};
        for (const auto& [key, value] : changes.items()) {
            if (value.is_null())
                body.erase(key);
            else
                body[key] = value;
        }
        return body;
    }
    static Json modelRequest(const Json& changes = Json::object()) {
        Json body = request({{"service", "model"},
                             {"path", "/v1/chat/completions"},
                             {"method", "POST"},
                             {"token", kModelToken},
                             {"data", {{"model", NativeAccountBridge::kModelName}, {"messages", Json::array()}}}});
        for (const auto& [key, value] : changes.items()) body[key] = value;
        return body;
    }

    bool post(const Json& body) { return page->postMessage(NativeAccountBridge::kMessageName, fromPage(body)); }

    std::vector<PageCall> calls() const {
        std::vector<PageCall> out;
        for (const auto& script : page->scripts()) {
            auto call = pageCall(script);
            EXPECT_TRUE(call) << script;
            if (call) out.push_back(*call);
        }
        return out;
    }
    // The page calls since `from`.
    std::vector<PageCall> callsFrom(std::size_t from) const {
        auto all = calls();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }

    // Runs the loop until `id` has its answer (the transport reports on the I/O thread).
    void settle(const std::string& id = "r1") {
        EXPECT_TRUE(loop.runUntil([&] { return !bridge->isInFlight(id); }));
        loop.runUntilIdle();
    }
    // The peer sees a request while the main loop stands still.
    bool peerSees(const std::string& target) const {
        return test::waitUntil([&] { return server.requested(target); }, 10);
    }

    // Posts `body` and expects one synchronous "reject" with `text` and nothing sent.
    void expectRejected(const Json& body, const std::string& text) {
        std::size_t before = page->scripts().size();
        std::size_t sent = server.requests().size();
        ASSERT_TRUE(post(body));
        auto answers = callsFrom(before);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].method, "reject");
        EXPECT_EQ(answers[0].arguments, Json::array({body["id"], text}));
        EXPECT_FALSE(bridge->isInFlight(body["id"].get<std::string>()));
        loop.runUntilIdle();
        EXPECT_EQ(server.requests().size(), sent);
    }

    FixtureHttpServer server;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::shared_ptr<NativeAccountBridge> bridge;
    std::shared_ptr<SimPlatformWebView> page;
};

}  // namespace

// Only the page's main frame on the entry origin, while the view shows that origin, is heard.
// The messages below would be refused by parameter, so a sender let through would show as an
// answer.
TEST_F(NativeAccountBridgeTest, OnlyThePageItselfIsHeard) {
    struct Case {
        const char* name;
        std::function<void(ScriptMessage&)> change;
        std::string viewURL;
    };
    const std::vector<Case> cases{
        {"subframe", [](ScriptMessage& m) { m.isMainFrame = false; }, entry},
        {"other port", [](ScriptMessage& m) { m.origin.port = kPagePort + 1; }, entry},
        {"localhost", [](ScriptMessage& m) { m.origin.host = "localhost"; }, entry},
        {"https", [](ScriptMessage& m) { m.origin.scheme = "https"; }, entry},
        {"view shows another site", [](ScriptMessage&) {}, "https://example.com/"},
        {"view shows another loopback port", [](ScriptMessage&) {}, "http://127.0.0.1:8080/index.html"},
        {"view shows the host without a port", [](ScriptMessage&) {}, "http://127.0.0.1/index.html"},
        {"view shows the scheme in upper case", [](ScriptMessage&) {}, "HTTP://127.0.0.1:49373/index.html"},
        {"view shows nothing", [](ScriptMessage&) {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptMessage message = fromPage(request({{"userId", "0"}}));
        c.change(message);
        page->setURL(c.viewURL);
        bridge->didReceiveScriptMessage(message);
    }
    EXPECT_TRUE(page->scripts().empty());

    // Another page of the same origin is the page.
    page->setURL("http://127.0.0.1:" + std::to_string(kPagePort) + "/other.html#x");
    expectRejected(request({{"userId", "0"}}), NativeAccountBridge::kInvalidParameters);

    // A bridge without its view hears nobody.
    auto lone = std::make_shared<NativeAccountBridge>(entry, settings());
    lone->didReceiveScriptMessage(fromPage(request({{"userId", "0"}})));
    EXPECT_EQ(page->scripts().size(), 1u);
}

// The id names the answer: 1 to 100 user-perceived characters, whatever their code points. Without
// a usable id nothing is answered; with one, the reject names it, in the page's exact script.
TEST_F(NativeAccountBridgeTest, IdsCountUserPerceivedCharacters) {
    const std::vector<std::pair<const char*, Json>> unanswered{
        {"no id", request({{"id", nullptr}})},
        {"number", request({{"id", 7}})},
        {"empty", request({{"id", ""}})},
        {"101 families", request({{"id", repeated(kFamily, 101)}})},
        {"101 decomposed letters", request({{"id", repeated("e\u0301", 101)}})},
        {"string body", Json("r1")},
        {"array body", Json::array({"r1"})},
    };
    for (const auto& [name, body] : unanswered) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(post(body));
    }
    loop.runUntilIdle();
    EXPECT_TRUE(page->scripts().empty());
    EXPECT_TRUE(server.requests().empty());

    for (const std::string& id : {std::string(kFamily), repeated(kFamily, 100), repeated("e\u0301", 100)}) {
        SCOPED_TRACE(id);
        expectRejected(request({{"id", id}, {"userId", "0"}}), NativeAccountBridge::kInvalidParameters);
    }

    // The arguments are one compact JSON array; line and paragraph separators are escaped.
    std::size_t before = page->scripts().size();
    EXPECT_TRUE(post(request({{"id", "a\u2028b\"</script>"}, {"userId", "0"}})));
    ASSERT_EQ(page->scripts().size(), before + 1);
    EXPECT_EQ(page->scripts().back(),
              "window.__nativeAccount__ && window.__nativeAccount__.reject.apply(window.__nativeAccount__, "
              "[\"a\\u2028b\\\"</script>\",\"账号接口请求参数无效\"])");
}

// The allow-list by service, path and method; every refusal reaches the page as the parameter
// rejection, every admission builds the request for the service's base followed by the path.
TEST_F(NativeAccountBridgeTest, AllowList) {
    struct Case {
        std::string service, path, method;
        bool allowed;
    };
    const std::string daily = "/api/user/credits/daily?days=";
    const std::vector<Case> cases{
        {"token", "/api/token/?p=12&page_size=100", "GET", true},
        {"token", "/api/token/?p=1&page_size=100", "GET", true},
        {"token", "/api/token/?p=01&page_size=100", "GET", false},
        {"token", "/api/token/?p=0&page_size=100", "GET", false},
        {"token", "/api/token/?p=&page_size=100", "GET", false},
        {"token", "/api/token/?p=12&page_size=50", "GET", false},
        {"token", "/api/token/?p=12&page_size=100&x=1", "GET", false},
        {"token", "/api/token/?page_size=100&p=12", "GET", false},
        {"token", "/api/token/?p=12&page_size=100", "POST", false},
        {"token", "/api/token/?p=12&page_size=100", "get", false},
        {"token", "/api/token/7/key", "POST", true},
        {"token", "/api/token/7/key", "GET", false},
        {"token", "/api/token/07/key", "POST", false},
        {"token", "/api/token/7/key?x=1", "POST", false},
        {"token", "/api/token/7/keys", "POST", false},
        {"token", "/api/token/-7/key", "POST", false},
        {"token", "/api/user/self", "GET", true},
        {"token", "/api/user/self?x=1", "GET", false},
        {"token", "/api/user/self/", "GET", false},
        {"token", "/api/pricing", "GET", true},
        {"token", "/api/user/topup", "POST", true},
        {"token", "/api/user/topup", "GET", false},
        {"token", "/api/user/credits/summary", "GET", true},
        {"token", "/api/user/credits/transactions?page=2", "GET", true},
        {"token", "/api/user/credits/daily?days=7", "GET", true},
        {"token", "/api/user/credits/daily?days=7", "POST", false},
        {"token", "/c/user/me", "GET", false},
        {"hub", "/c/user/me", "GET", true},
        {"hub", "/c/user/me", "PATCH", true},
        {"hub", "/c/user/me", "DELETE", true},
        {"hub", "/c/user/me", "POST", false},
        {"hub", "/c/user/me?fields=phone", "GET", true},
        {"hub", "/c/user/me/", "GET", false},
        {"hub", "/c/user/phone/code", "POST", true},
        {"hub", "/c/user/phone/change?x=1", "POST", true},
        {"hub", "/c/user/phone/code", "GET", false},
        {"hub", "/c/plan/list", "GET", true},
        {"hub", "/c/plan/list", "POST", false},
        {"hub", "/api/user/self", "GET", false},
        {"model", "/v1/chat/completions", "POST", true},
        {"model", "/v1/chat/completions", "GET", false},
        {"model", "/v1/chat/completions?stream=1", "POST", false},
        {"model", "/v1/models", "POST", false},
        {"Token", "/api/user/self", "GET", false},
        {"", "/api/user/self", "GET", false},
        {"token", "", "GET", false},
        // Characters no path may hold, even where the path part is allowed.
        {"token", "/api/user/credits/daily?days=7#top", "GET", false},
        {"token", "/api/user/credits/daily?days=7\\", "GET", false},
        {"token", "/api/user/credits/daily?days=7\r", "GET", false},
        {"token", "/api/user/credits/daily?days=7\nX: 1", "GET", false},
        {"hub", "/c/user/me\r\n", "GET", false},
        {"token", daily + std::string(4096 - daily.size(), '7'), "GET", true},
        {"token", daily + std::string(4097 - daily.size(), '7'), "GET", false},
    };
    const AccountSettings accountSettings = settings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service + " " + c.method + " " + c.path.substr(0, 60));
        EXPECT_EQ(NativeAccountBridge::isAllowed(c.service, c.path, c.method), c.allowed);
        Json body = c.service == "model" ? modelRequest() : request();
        body["service"] = c.service;
        body["path"] = c.path;
        body["method"] = c.method;
        if (c.allowed) {
            auto built = NativeAccountBridge::buildRequest(body, accountSettings);
            ASSERT_TRUE(built) << built.error();
            EXPECT_EQ(built->url, (c.service == "hub" ? *accountSettings.platformAPIBaseURL
                                                      : *accountSettings.tokenServiceBaseURL) +
                                      c.path);
            EXPECT_EQ(built->method, c.method);
        } else {
            expectRejected(body, NativeAccountBridge::kInvalidParameters);
        }
    }
    // Members that are not texts are refused alike.
    for (const char* key : {"service", "path", "method"}) {
        SCOPED_TRACE(key);
        expectRejected(request({{key, nullptr}}), NativeAccountBridge::kInvalidParameters);
        expectRejected(request({{key, Json::array({"GET"})}}), NativeAccountBridge::kInvalidParameters);
    }
}

// The credential and the user id travel into headers, so they are checked first: the token is 1
// to 8192 bytes of UTF-8 without control or format characters, the user id ASCII digits that fit
// 64 bits and are not 0.
TEST_F(NativeAccountBridgeTest, TokenAndUserIdRules) {
    const std::vector<std::pair<const char*, Json>> refused{
        {"empty token", request({{"token", ""}})},
        {"token of 8193 bytes", request({{"token", std::string(8193, 't')}})},
        {"token of 4097 two-byte characters", request({{"token", repeated("é", 4097)}})},
        {"token with a tab", request({{"token", "abc\tdef"}})},
        {"token with a zero-width joiner", request({{"token", "abc\u200Ddef"}})},
        {"token with a line feed", request({{"token", "abc\nX-Injected: 1"}})},
        {"token with a carriage return", request({{"token", "abc\rdef"}})},
        {"token with a right-to-left override", request({{"token", "abc\u202Edef"}})},
        {"token with a NUL", request({{"token", std::string("abc\0def", 7)}})},
        {"token with invalid UTF-8", request({{"token", std::string("abc\xFF")}})},
        {"token a number", request({{"token", 12345}})},
        {"no token", request({{"token", nullptr}})},
        {"userId 0", request({{"userId", "0"}})},
        {"userId 000", request({{"userId", "000"}})},
        {"userId +1", request({{"userId", "+1"}})},
        {"userId -1", request({{"userId", "-1"}})},
        {"userId 1e3", request({{"userId", "1e3"}})},
        {"userId 9223372036854775808", request({{"userId", "9223372036854775808"}})},
        {"userId of 20 digits", request({{"userId", "12345678901234567890"}})},
        {"userId in Arabic-Indic digits", request({{"userId", "\u0660\u0660\u0667"}})},
        {"userId in full-width digits", request({{"userId", "\uFF17"}})},
        {"userId with a blank", request({{"userId", " 7"}})},
        {"userId empty", request({{"userId", ""}})},
        {"userId a number", request({{"userId", 7}})},
        {"no userId", request({{"userId", nullptr}})},
        {"model token refused before its prefix", modelRequest({{"token", "qs-\t"}})},
    };
    for (const auto& [name, body] : refused) {
        SCOPED_TRACE(name);
        expectRejected(body, NativeAccountBridge::kInvalidParameters);
    }

    const std::vector<std::pair<std::string, std::string>> accepted{
        {std::string(8192, 't'), "9223372036854775807"},
        {repeated("é", 4096), "007"},
        {"令牌\u2028值", "00000000000000000000000001"},
    };
    for (const auto& [token, userId] : accepted) {
        SCOPED_TRACE(userId);
        auto built = NativeAccountBridge::buildRequest(request({{"token", token}, {"userId", userId}}), settings());
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ(built->headers.at(0), (net::HttpHeader{"Authorization", token}));
        EXPECT_EQ(built->headers.at(1), (net::HttpHeader{"New-Api-User", userId}));
    }
}

// The URL is the base followed by the path as libcurl reads it: nothing is encoded, so a blank
// fails, and a missing base fails alike. Parameter rejections come first.
TEST_F(NativeAccountBridgeTest, UnusableURLs) {
    expectRejected(request({{"path", "/api/user/credits/daily?days=7 8"}}), NativeAccountBridge::kInvalidURL);
    expectRejected(request({{"service", "hub"}, {"path", "/c/user/me?q=a\tb"}}), NativeAccountBridge::kInvalidURL);
    expectRejected(request({{"path", "/api/user/credits/daily?days= 7"}, {"userId", "0"}}),
                   NativeAccountBridge::kInvalidParameters);

    AccountSettings noPlatform = settings();
    noPlatform.platformAPIBaseURL.reset();
    attach(noPlatform);
    expectRejected(request({{"service", "hub"}, {"path", "/c/plan/list"}}), NativeAccountBridge::kInvalidURL);
    AccountSettings noTokenService = settings();
    noTokenService.tokenServiceBaseURL.reset();
    attach(noTokenService);
    expectRejected(request(), NativeAccountBridge::kInvalidURL);
    expectRejected(modelRequest(), NativeAccountBridge::kInvalidURL);
}

// A model request needs the deployment's key prefix on its token and the one model by name.
TEST_F(NativeAccountBridgeTest, ModelRequestsNeedThePrefixAndTheModel) {
    const std::vector<std::pair<const char*, Json>> refused{
        {"other prefix", modelRequest({{"token", "sk-model-token"}})},
        {"prefix in upper case", modelRequest({{"token", "QS-model-token"}})},
        {"the prefix inside", modelRequest({{"token", "xqs-model-token"}})},
        {"model name in another case", modelRequest({{"data", {{"model", "DeepSeek-v4.1-flash"}}}})},
        {"other model", modelRequest({{"data", {{"model", "deepseek-v4.1"}}}})},
        {"model not a text", modelRequest({{"data", {{"model", Json::array({NativeAccountBridge::kModelName})}}}})},
        {"no model", modelRequest({{"data", Json::object()}})},
        {"data a text", modelRequest({{"data", NativeAccountBridge::kModelName}})},
        {"no data", [] {
             Json body = modelRequest();
             body.erase("data");
             return body;
         }()},
    };
    for (const auto& [name, body] : refused) {
        SCOPED_TRACE(name);
        expectRejected(body, NativeAccountBridge::kInvalidModelRequest);
    }
    // The allow-list decides before the model rules.
    expectRejected(modelRequest({{"method", "GET"}, {"token", "sk-x"}}), NativeAccountBridge::kInvalidParameters);
    expectRejected(modelRequest({{"path", "/v1/completions"}}), NativeAccountBridge::kInvalidParameters);

    // Without the setting (or with one that is not two letters and a hyphen) no model request passes.
    for (std::optional<std::string> prefix : {std::optional<std::string>(), std::optional<std::string>(""),
                                              std::optional<std::string>("qs")}) {
        SCOPED_TRACE(prefix.value_or("(none)"));
        AccountSettings changed = settings();
        changed.modelAPIKeyPrefix = prefix;
        attach(changed);
        expectRejected(modelRequest(), NativeAccountBridge::kInvalidModelRequest);
    }
}

// What a request is made of: headers in order (bearer form for the model, the plain token and the
// user id otherwise), the body for every method but GET, and the service's time-out.
TEST_F(NativeAccountBridgeTest, BuiltRequests) {
    struct Case {
        const char* name;
        Json body;
        std::string url;
        double timeout;
        std::vector<net::HttpHeader> headers;
        std::string sentBody;
    };
    const std::string origin = server.origin();
    const std::vector<net::HttpHeader> plainGet{
        {"Authorization", kToken}, {"New-Api-User", "007"}, {"Accept", "application/json"}};
    const std::vector<net::HttpHeader> plainBody{{"Authorization", kToken},
                                                 {"New-Api-User", "007"},
                                                 {"Accept", "application/json"},
                                                 {"Content-Type", "application/json"}};
    const std::vector<Case> cases{
        {"GET ignores its data", request({{"userId", "007"}, {"data", {{"x", 1}}}}), origin + "/api/user/self", 30,
         plainGet, ""},
        {"POST without data", request({{"userId", "007"}, {"path", "/api/user/topup"}, {"method", "POST"}}),
         origin + "/api/user/topup", 30, plainBody, "{}"},
        {"hub PATCH with an object",
         request({{"userId", "007"}, {"service", "hub"}, {"path", "/c/user/me"}, {"method", "PATCH"},
                  {"data", {{"nickname", "小明"}, {"b", {1, 2}}}}}),
         origin + "/prod-api/c/user/me", 30, plainBody, "{\"b\":[1,2],\"nickname\":\"小明\"}"},
        {"DELETE with a bare text",
         request({{"userId", "007"}, {"service", "hub"}, {"path", "/c/user/me"}, {"method", "DELETE"},
                  {"data", "why"}}),
         origin + "/prod-api/c/user/me", 30, plainBody, "\"why\""},
        {"POST with a number",
         request({{"userId", "007"}, {"service", "hub"}, {"path", "/c/user/phone/code"}, {"method", "POST"},
                  {"data", 42}}),
         origin + "/prod-api/c/user/phone/code", 30, plainBody, "42"},
        {"POST with null",
         [] {
             Json body = request({{"userId", "007"}, {"path", "/api/token/3/key"}, {"method", "POST"}});
             body["data"] = nullptr;
             return body;
         }(),
         origin + "/api/token/3/key", 30, plainBody, "null"},
        {"model",
         modelRequest({{"data", {{"model", NativeAccountBridge::kModelName}}}}),
         origin + "/v1/chat/completions", 110,
         {{"Authorization", std::string("Bearer ") + kModelToken},
          {"Accept", "application/json"},
          {"Content-Type", "application/json"}},
         "{\"model\":\"deepseek-v4.1-flash\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json& body = c.body;
        auto built = NativeAccountBridge::buildRequest(body, settings());
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ(built->url, c.url);
        EXPECT_EQ(built->method, body["method"].get<std::string>());
        EXPECT_EQ(built->timeoutSeconds, c.timeout);
        EXPECT_EQ(built->headers, c.headers);
        EXPECT_EQ(built->body, c.sentBody);
    }
}

// The body limits, counted on the written JSON: 16,384 bytes for the account services, 262,144
// for the model; the largest bodies arrive whole at the peer. A value that is not writable as
// JSON is refused alike.
TEST_F(NativeAccountBridgeTest, BodyLimits) {
    auto hubPatch = [](std::size_t bytes, const std::string& id) {
        // A bare text: its quotes are two of the bytes.
        return request({{"id", id}, {"service", "hub"}, {"path", "/c/user/me"}, {"method", "PATCH"},
                        {"data", std::string(bytes - 2, 'a')}});
    };
    auto model = [](std::size_t bytes, const std::string& id) {
        Json data{{"model", NativeAccountBridge::kModelName}, {"messages", ""}};
        std::size_t frame = data.dump().size();
        data["messages"] = std::string(bytes - frame, 'm');
        return modelRequest({{"id", id}, {"data", data}});
    };
    expectRejected(hubPatch(16'385, "hub-over"), NativeAccountBridge::kInvalidBody);
    expectRejected(model(262'145, "model-over"), NativeAccountBridge::kInvalidBody);
    expectRejected(request({{"path", "/api/user/topup"}, {"method", "POST"}, {"data", std::string("\xC3\x28")}}),
                   NativeAccountBridge::kInvalidBody);
    expectRejected(request({{"path", "/api/user/topup"}, {"method", "POST"},
                            {"data", {{std::string("k\xFF"), 1}}}}),
                   NativeAccountBridge::kInvalidBody);
    // The GET carries no body, so what its data holds does not matter.
    auto get = NativeAccountBridge::buildRequest(request({{"data", std::string(300'000, 'x')}}), settings());
    ASSERT_TRUE(get);
    EXPECT_TRUE(get->body.empty());

    ASSERT_TRUE(post(hubPatch(16'384, "hub-max")));
    ASSERT_TRUE(post(model(262'144, "model-max")));
    settle("hub-max");
    settle("model-max");
    auto recorded = server.recordedRequests();
    ASSERT_EQ(recorded.size(), 2u);
    std::map<std::string, std::size_t> sizes;
    for (const auto& r : recorded) sizes[r.target] = r.body.size();
    EXPECT_EQ(sizes["/prod-api/c/user/me"], 16'384u);
    EXPECT_EQ(sizes["/v1/chat/completions"], 262'144u);
    std::vector<std::string> answered;
    for (const auto& call : calls()) {
        if (call.method == "resolve") answered.push_back(call.arguments.at(0).get<std::string>());
    }
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, (std::vector<std::string>{"hub-max", "model-max"}));
}

// Requests as the peer receives them, and the page's resolve with the account result.
TEST_F(NativeAccountBridgeTest, RequestsReachThePeerAndResolve) {
    const std::string longToken = std::string(8192, 'k');
    ASSERT_TRUE(post(request({{"id", "self"}, {"token", longToken}, {"userId", "007"}, {"data", {{"x", 1}}}})));
    ASSERT_TRUE(
        post(request({{"id", "me"}, {"service", "hub"}, {"path", "/c/user/me?fields=a"}, {"method", "DELETE"}})));
    ASSERT_TRUE(post(modelRequest({{"id", "chat"}})));
    ASSERT_TRUE(post(request({{"id", "unknown"}, {"path", "/api/pricing"}})));
    for (const char* id : {"self", "me", "chat", "unknown"}) settle(id);

    std::map<std::string, FixtureHttpServer::Request> byTarget;
    for (auto& r : server.recordedRequests()) byTarget[r.target] = r;
    ASSERT_EQ(byTarget.size(), 4u);

    const auto& self = byTarget["/api/user/self"];
    EXPECT_EQ(self.method, "GET");
    EXPECT_EQ(self.header("Authorization"), longToken);
    EXPECT_EQ(self.header("New-Api-User"), "007");
    EXPECT_EQ(self.header("Accept"), "application/json");
    EXPECT_FALSE(self.header("Content-Type"));
    EXPECT_FALSE(self.header("Content-Length"));
    EXPECT_EQ(self.body, "");

    const auto& me = byTarget["/prod-api/c/user/me?fields=a"];
    EXPECT_EQ(me.method, "DELETE");
    EXPECT_EQ(me.header("Authorization"), kToken);
    EXPECT_EQ(me.header("New-Api-User"), "42");
    EXPECT_EQ(me.header("Content-Type"), "application/json");
    EXPECT_EQ(me.body, "{}");

    const auto& chat = byTarget["/v1/chat/completions"];
    EXPECT_EQ(chat.method, "POST");
    EXPECT_EQ(chat.header("Authorization"), std::string("Bearer ") + kModelToken);
    EXPECT_FALSE(chat.header("New-Api-User"));
    EXPECT_EQ(chat.header("Content-Type"), "application/json");
    const Json sentData = modelRequest()["data"];
    EXPECT_EQ(json::parse(chat.body), sentData);

    std::map<std::string, PageCall> answers;
    for (auto& call : calls()) answers[call.arguments.at(0).get<std::string>()] = call;
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers["self"].method, "resolve");
    EXPECT_EQ(answers["self"].arguments, Json::array({"self", {{"status", 201}, {"body", {{"name", "小明"}}}}}));
    EXPECT_EQ(answers["me"].arguments, Json::array({"me", {{"status", 200}, {"body", {{"me", true}}}}}));
    EXPECT_EQ(answers["chat"].method, "resolve");
    // Any status is an answer.
    EXPECT_EQ(answers["unknown"].arguments, Json::array({"unknown", {{"status", 404}, {"body", "not found"}}}));
}

// A JSON reply reaches the page as the service wrote it, except that line and paragraph
// separators inside its strings become escapes, which read as the same text.
TEST_F(NativeAccountBridgeTest, JsonRepliesReachThePageAsWritten) {
    FixtureHttpServer::Response reply;
    reply.headers = {{"Content-Type", "application/json"}, {"Retry-After", "7"}};
    reply.body = " {\"note\": \"a\u2028b\u2029c\", \"price\": 1.50, \"big\": 123456789012345678901234567890}\n";
    server.route("/api/pricing", reply);
    ASSERT_TRUE(post(request({{"path", "/api/pricing"}})));
    settle();
    ASSERT_EQ(page->scripts().size(), 1u);
    EXPECT_EQ(page->scripts()[0],
              "window.__nativeAccount__ && window.__nativeAccount__.resolve.apply(window.__nativeAccount__, "
              "[\"r1\",{\"status\":200,\"body\":{\"note\": \"a\\u2028b\\u2029c\", \"price\": 1.50, "
              "\"big\": 123456789012345678901234567890},\"retryAfter\":\"7\"}])");
    EXPECT_EQ(calls()[0].arguments.at(1).at("body").at("note"), "a\u2028b\u2029c");
}

// A request in flight owns its id: a second one with that id gets no answer and sends nothing,
// the first answers once; afterwards the id is free again.
TEST_F(NativeAccountBridgeTest, DuplicateIdInFlightIsIgnored) {
    ASSERT_TRUE(post(request()));
    EXPECT_TRUE(bridge->isInFlight("r1"));
    ASSERT_TRUE(post(request({{"path", "/api/pricing"}})));
    ASSERT_TRUE(post(request({{"userId", "0"}})));
    ASSERT_TRUE(post(request({{"action", "retry"}})));
    ASSERT_TRUE(post(request({{"action", 1}})));
    EXPECT_TRUE(page->scripts().empty());
    settle();
    auto answers = calls();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].method, "resolve");
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"/api/user/self"}));

    ASSERT_TRUE(post(request({{"path", "/api/pricing"}})));
    settle();
    EXPECT_EQ(calls().size(), 2u);
    EXPECT_EQ(server.requests().size(), 2u);
}

// A cancel answers nothing by itself; the cancelled request then rejects once with the failure
// text. A cancel of an id not in flight does nothing. A failure to reach the peer reads the same.
TEST_F(NativeAccountBridgeTest, CancelRejectsOnce) {
    ASSERT_TRUE(post(request({{"id", "slow"}, {"path", "/api/user/credits/daily?days=7"}})));
    ASSERT_TRUE(peerSees("/api/user/credits/daily?days=7"));
    ASSERT_TRUE(post({{"id", "slow"}, {"action", "cancel"}}));
    ASSERT_TRUE(post({{"id", "slow"}, {"action", "cancel"}}));
    EXPECT_TRUE(page->scripts().empty());
    EXPECT_TRUE(bridge->isInFlight("slow")) << "the completion removes the entry";
    settle("slow");
    gate->release();
    auto answers = calls();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].method, "reject");
    EXPECT_EQ(answers[0].arguments, Json::array({"slow", NativeAccountBridge::kRequestFailed}));

    ASSERT_TRUE(post({{"id", "slow"}, {"action", "cancel"}}));
    ASSERT_TRUE(post({{"id", "never-sent"}, {"action", "cancel"}}));
    ASSERT_TRUE(post(request({{"id", "other"}, {"action", "cancel"}})));
    loop.runUntilIdle();
    EXPECT_EQ(page->scripts().size(), 1u);
    EXPECT_EQ(server.requests().size(), 1u);

    // Nobody listening on the token service's port.
    AccountSettings gone = settings();
    {
        FixtureHttpServer closed;
        gone.tokenServiceBaseURL = closed.origin();
    }
    attach(gone);
    ASSERT_TRUE(post(request({{"id", "down"}})));
    settle("down");
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].arguments, Json::array({"down", NativeAccountBridge::kRequestFailed}));
}

// A request ends even when nobody hears it: off the entry origin its entry goes and nothing is
// evaluated; with the bridge gone the completion finds nothing.
TEST_F(NativeAccountBridgeTest, FinishOffTheOriginEvaluatesNothing) {
    ASSERT_TRUE(post(request()));
    page->setURL("https://example.com/elsewhere");
    settle();
    EXPECT_FALSE(bridge->isInFlight("r1"));
    EXPECT_TRUE(page->scripts().empty());
    ASSERT_EQ(server.requests().size(), 1u);

    page->setURL(entry);
    ASSERT_TRUE(post(request()));
    settle();
    ASSERT_EQ(calls().size(), 1u);

    // Only the view's weak reference and the completion know the bridge.
    auto lone = std::make_shared<NativeAccountBridge>(entry, settings());
    lone->setWebView(page);
    lone->didReceiveScriptMessage(fromPage(request({{"id", "orphan"}})));
    EXPECT_TRUE(lone->isInFlight("orphan"));
    std::weak_ptr<NativeAccountBridge> weak = lone;
    lone.reset();
    EXPECT_TRUE(weak.expired()) << "requests in flight do not keep the bridge";
    loop.runUntilIdle();
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(page->scripts().size(), 1u);
}

// The service's host is the one the request reaches, whatever an admitted path holds: every row
// starts with a fixed segment of its own, the anchored rows admit nothing after their end (not
// even a line separator), and a query goes out as written. A NUL would cut the URL short where
// libcurl reads it, so such a URL counts as unusable.
TEST_F(NativeAccountBridgeTest, AdmittedPathsKeepTheServiceHost) {
    struct Refused {
        const char* service;
        std::string path;
        const char* method;
    };
    const std::vector<Refused> refused{
        {"token", "/api/token/7/key\u2028", "POST"},
        {"token", "/api/token/?p=1&page_size=100\u0085", "GET"},
        {"token", "/api/token/?p=1&page_size=100\u2029", "GET"},
        {"model", "/v1/chat/completions\u2029", "POST"},
        {"token", "/api/user/self\v", "GET"},
        {"token", "@evil.example/api/user/self", "GET"},
        {"token", "//evil.example/api/user/self", "GET"},
        {"token", "api/user/self", "GET"},
        {"hub", "//evil.example/c/user/me", "GET"},
        {"hub", "@evil.example/c/user/me", "GET"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path);
        EXPECT_FALSE(NativeAccountBridge::isAllowed(c.service, c.path, c.method));
    }

    const std::string nul("/api/user/credits/summary?a\0@evil.example/", 42);
    expectRejected(request({{"path", nul}}), NativeAccountBridge::kInvalidURL);

    const std::string hubPath = "/c/user/me?next=//evil.example/@x&q=中\"<>{|}^`%zz";
    const std::string tokenPath = "/api/user/credits/summary?@evil.example:1/";
    ASSERT_TRUE(post(request({{"id", "hub"}, {"service", "hub"}, {"path", hubPath}})));
    ASSERT_TRUE(post(request({{"id", "token"}, {"path", tokenPath}})));
    settle("hub");
    settle("token");
    auto targets = server.requests();
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, (std::vector<std::string>{tokenPath, "/prod-api" + hubPath}));
    std::vector<std::string> resolved;
    for (const auto& call : calls())
        if (call.method == "resolve") resolved.push_back(call.arguments.at(0).get<std::string>());
    std::sort(resolved.begin(), resolved.end());
    EXPECT_EQ(resolved, (std::vector<std::string>{"hub", "token"}));
}
