// The OIDC sign-in's steps: PKCE values, the authorization URL, the force flag, the callback
// check, the encoders and the token request against a loopback provider.

#include <gtest/gtest.h>

#include <set>

#include "Quillstar/Account/LogtoAuthService.h"
#include "Support/Crypto.h"
#include "Support/Logger.h"
#include "Support/Net/HttpClient.h"
#include "SignInServiceFixture.h"

namespace quillstar {
namespace {

using test::FixtureHttpServer;
using test::kTestClientID;
using AuthError = LogtoAuthService::AuthError;

// True for exactly 43 characters of the URL-safe Base64 alphabet with no "=". That is the length
// of 32 encoded bytes without padding: 256 bits at 6 bits a character need 42.67, so 43. It judges
// the shape only, not what the bytes are.
bool isBase64URL43(const std::string& s) {
    if (s.size() != 43) return false;
    for (char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

class LogtoAuthServiceTest : public test::SignInServiceFixture {
protected:
    // Built after the base fixture, so settings() can already use whatever the base constructor
    // set up. Tests that need other settings construct a service of their own instead of changing
    // this one.
    LogtoAuthService logto{settings()};
};

TEST_F(LogtoAuthServiceTest, PkceValuesAre43UrlSafeCharactersAndNewEachTime) {
    // The set drops duplicates, so its final size tells whether a value came twice in the 20
    // draws.
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto value = logto.randomURLSafeString();
        // An assertion that ends the test, because the optional is dereferenced on the next line.
        ASSERT_TRUE(value);
        EXPECT_TRUE(isBase64URL43(*value)) << *value;
        // The challenge has the same shape as the verifier, since a SHA-256 digest is 32 bytes too
        // and takes 43 characters.
        EXPECT_TRUE(isBase64URL43(LogtoAuthService::codeChallenge(*value)));
        seen.insert(*value);
    }
    EXPECT_EQ(seen.size(), 20u);
}

// The shape check above would accept any 32-byte digest. This fixed verifier and challenge pair
// pins the hash itself, the text it is taken over and the encoding.
TEST_F(LogtoAuthServiceTest, ChallengeIsTheS256OfRfc7636) {
    EXPECT_EQ(LogtoAuthService::codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST_F(LogtoAuthServiceTest, RandomBytesAreEncodedWithoutPlusSlashOrPadding) {
    // 0xFB 0xFF ... encodes to "+/" runs in standard Base64.
    logto.setRandomSourceForTesting([](unsigned char* bytes, std::size_t size) {
        // The first three bytes are FB FF FB, which split into the 6-bit groups 62, 63, 63 and 59.
        // Standard Base64 would write them as "+//7", the URL-safe alphabet as "-__7", which is
        // the prefix expected below.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = i % 2 ? 0xFF : 0xFB;
        return true;
    });
    auto value = logto.randomURLSafeString();
    ASSERT_TRUE(value);
    EXPECT_TRUE(isBase64URL43(*value)) << *value;
    EXPECT_EQ(value->substr(0, 4), "-__7");

    // A source that returns false has to give an empty result. Passing on a buffer the source did
    // not fill would make the value predictable.
    logto.setRandomSourceForTesting([](unsigned char*, std::size_t) { return false; });
    EXPECT_FALSE(logto.randomURLSafeString());
}

TEST_F(LogtoAuthServiceTest, AuthorizationURLIsExact) {
    // Everything after the base address except the prompt's value. The blanks in the scope become
    // %20 while "://" in redirect_uri stays as it is, so a change in the escaping or in the order
    // of the parameters shows up here.
    const std::string tail = std::string("/oidc/auth?client_id=") + kTestClientID +
                             "&redirect_uri=cn.ostrovan.app://callback&response_type=code"
                             "&scope=openid%20profile%20email%20phone%20offline_access"
                             "&state=St-_9&code_challenge=Ch_-0&code_challenge_method=S256&prompt=";
    // The first argument is the challenge and the second the state. The two differ in text, so
    // swapping them would fail the comparison. The force flag alone decides between "consent" and
    // "login".
    EXPECT_EQ(logto.makeAuthorizationURL("Ch_-0", "St-_9", false), server.origin() + tail + "consent");
    EXPECT_EQ(logto.makeAuthorizationURL("Ch_-0", "St-_9", true), server.origin() + tail + "login");

    // A base with a path keeps that path, and its trailing slash is dropped, so "/tenant/"
    // followed by "/oidc/auth" does not give a double slash.
    LogtoAuthService withPath({"https://id.example.com/tenant/", std::string(kTestClientID), std::nullopt});
    EXPECT_EQ(withPath.makeAuthorizationURL("Ch_-0", "St-_9", false),
              "https://id.example.com/tenant" + tail + "consent");
}

TEST_F(LogtoAuthServiceTest, ConfigurationThatCannotBuildTheURL) {
    // Each case spoils one of the two settings and leaves the other usable, so a failure points at
    // a single rule.
    struct Case {
        const char* name;
        std::optional<std::string> base;
        std::optional<std::string> clientID;
    };
    const std::string good = kTestClientID;
    // A client ID must be 21 characters long, as the 20 and 22 character cases show from both
    // sides. The upper case and punctuation cases have the right length, so they can only be
    // rejected for one wrong character.
    const Case cases[] = {
        {"no address", std::nullopt, good},
        {"empty address", "", good},
        {"not a URL", "id example com", good},
        {"no host", "https:///oidc", good},
        {"other scheme", "ftp://id.example.com", good},
        {"query in base", "https://id.example.com/?x=1", good},
        {"no client id", "https://id.example.com", std::nullopt},
        {"20 characters", "https://id.example.com", good.substr(1)},
        {"22 characters", "https://id.example.com", good + "a"},
        {"upper case", "https://id.example.com", "Q7xk2m9d0apl4t8vz3c1n"},
        {"punctuation", "https://id.example.com", "q7xk2m9d0apl4t8vz3c1-"},
    };
    for (const auto& c : cases) {
        LogtoAuthService service({c.base, c.clientID, std::nullopt});
        // The URL builder reports bad settings with an empty result and carries no reason. The
        // reason comes from exchangeCode below.
        EXPECT_FALSE(service.makeAuthorizationURL("c", "s", false)) << c.name;
        // The token exchange checks the same settings and ends with the configuration error. Its
        // text speaks of the authorization URL even though only the token request was asked for.
        auto outcome = run(service.exchangeCode("code", "verifier"));
        auto error = errorAs<AuthError>(outcome.error);
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->description(), "登录配置有误，无法构造授权地址") << c.name;
    }
    EXPECT_TRUE(server.recordedRequests().empty());
}

TEST_F(LogtoAuthServiceTest, ForceFlagIsReadLooselyAndRemovedOnlyWhenTrue) {
    struct Case {
        const char* name;
        // What is in the defaults before the read; nullopt means the key is not there at all.
        std::optional<PropertyValue> stored;
        bool read;
    };
    // Booleans, numbers and texts are all accepted. A number counts as true when it is not zero,
    // so 2.5 does, and "YES" and "true" do while "no" does not.
    const Case cases[] = {
        {"absent", std::nullopt, false},
        {"true", PropertyValue(true), true},
        {"false", PropertyValue(false), false},
        {"integer 1", PropertyValue(1), true},
        {"integer 0", PropertyValue(0), false},
        {"real 2.5", PropertyValue(2.5), true},
        {"text YES", PropertyValue("YES"), true},
        {"text true", PropertyValue("true"), true},
        {"text no", PropertyValue("no"), false},
    };
    for (const auto& c : cases) {
        // The cases share one key, and a case that reads as false leaves its value behind. Without
        // this the "absent" state would depend on what ran before.
        platform.defaults->remove(LogtoAuthService::kForceReauthKey);
        if (c.stored) platform.defaults->set(LogtoAuthService::kForceReauthKey, *c.stored);
        EXPECT_EQ(LogtoAuthService::consumeForceReauthFlag(), c.read) << c.name;
        auto left = platform.defaults->object(LogtoAuthService::kForceReauthKey);
        // A true flag is gone after one read. A false one keeps its stored value and type: integer
        // 0 is still integer 0, not a boolean or a missing key.
        EXPECT_EQ(left, c.read ? std::nullopt : c.stored) << c.name;
        if (c.read) {
            // Reading and removing are one step, so a flag that was set once can force only one
            // sign-in.
            EXPECT_FALSE(LogtoAuthService::consumeForceReauthFlag()) << c.name << ": read twice";
        }
    }
}

TEST_F(LogtoAuthServiceTest, CallbackCheck) {
    const std::string state = "S0-_state";
    const std::string cb = "cn.ostrovan.app://callback";
    // A case with a code expects success and leaves the description empty; a case without one
    // expects a failure with exactly this text.
    struct Case {
        std::string url;
        std::optional<std::string> code;  // else the error's description
        std::string description;
    };
    // The first parameter of a name wins, both for state and for code, and names are
    // case-sensitive. With a matching state, a non-empty error_description is preferred as the
    // failure text, then a non-empty error. If neither has text and there is no usable code, the
    // missing-code message is given. An empty value is treated like an absent one, so
    // "code=&error=e" reports "e".
    const Case cases[] = {
        {cb + "?code=abc&state=" + state, "abc", ""},
        {cb + "?state=" + state + "&code=abc#fragment", "abc", ""},
        // Values are form-encoded: "+" is a blank, %2B a plus.
        {cb + "?state=" + state + "&code=a+b%2Bc%20d", "a b+c d", ""},
        {cb + "?state=" + state + "&state=other&code=c1", "c1", ""},
        {cb + "?code=c2&state=" + state + "&code=c3", "c2", ""},
        {cb + "?state=other&state=" + state + "&code=c", std::nullopt, "登录校验失败，请重新登录"},
        {cb + "?code=c", std::nullopt, "登录校验失败，请重新登录"},
        {cb, std::nullopt, "登录校验失败，请重新登录"},
        {cb + "?state=&code=c", std::nullopt, "登录校验失败，请重新登录"},
        {cb + "?state&code=c", std::nullopt, "登录校验失败，请重新登录"},
        {cb + "?State=" + state + "&code=c", std::nullopt, "登录校验失败，请重新登录"},
        {cb + "?state=" + state + "x&code=c", std::nullopt, "登录校验失败，请重新登录"},
        // The state is checked before anything else in the query.
        {cb + "?error=access_denied&error_description=no", std::nullopt, "登录校验失败，请重新登录"},
        {cb + "?state=" + state + "&error=access_denied&error_description=User+said+no", std::nullopt,
         "授权失败：User said no"},
        {cb + "?state=" + state + "&error_description=%E7%94%A8%E6%88%B7%E5%8F%96%E6%B6%88", std::nullopt,
         "授权失败：用户取消"},
        {cb + "?state=" + state + "&error=access_denied", std::nullopt, "授权失败：access_denied"},
        {cb + "?state=" + state + "&error=access_denied&error_description=", std::nullopt,
         "授权失败：access_denied"},
        {cb + "?state=" + state + "&error=access_denied&error_description", std::nullopt,
         "授权失败：access_denied"},
        {cb + "?state=" + state, std::nullopt, "登录响应缺少授权码，请重新登录"},
        {cb + "?state=" + state + "&error=", std::nullopt, "登录响应缺少授权码，请重新登录"},
        {cb + "?state=" + state + "&code=&error=e", std::nullopt, "授权失败：e"},
        {cb + "?state=" + state + "&code", std::nullopt, "登录响应缺少授权码，请重新登录"},
        // A value that does not decode to UTF-8 carries none.
        {cb + "?state=" + state + "&code=%FF%FE", std::nullopt, "登录响应缺少授权码，请重新登录"},
        {cb + "?state=" + state + "&error=access_denied&error_description=%E7%94", std::nullopt,
         "授权失败：access_denied"},
    };
    for (const auto& c : cases) {
        // The expected state is passed in with each call, so one service can check all the cases
        // without one affecting the next.
        auto result = logto.checkCallback(c.url, state);
        if (c.code) {
            // The message reads result.error() only when the assertion has failed, which is when
            // the result does hold an error.
            ASSERT_TRUE(result) << c.url << ": " << result.error().description();
            EXPECT_EQ(*result, *c.code) << c.url;
        } else {
            ASSERT_FALSE(result) << c.url;
            EXPECT_EQ(result.error().description(), c.description) << c.url;
        }
    }
}

TEST_F(LogtoAuthServiceTest, CallbackFailuresAreLogged) {
    // Has to exist before the calls whose lines it is to hold.
    LogCapture log;
    (void)logto.checkCallback("cn.ostrovan.app://callback?code=c", "S");
    (void)logto.checkCallback("cn.ostrovan.app://callback?state=S", "S");
    (void)logto.checkCallback("cn.ostrovan.app://callback?state=S&error=bad", "S");
    std::vector<std::string> messages;
    for (const auto& line : log.lines()) {
        // The loop runs over all captured lines, not just the three expected ones, so a line from
        // another category or with a lower level fails the test as well.
        EXPECT_EQ(line.category, "LogtoAuth");
        EXPECT_EQ(line.level, LogLevel::Error);
        messages.push_back(line.message);
    }
    // One line for each call, in call order. The second callback has neither code nor error, so a
    // fixed "unknown reason" text stands in; the third logs the provider's own error value.
    EXPECT_EQ(messages, (std::vector<std::string>{"state 不匹配，拒绝该回调", "回调里没有 code: 未知原因",
                                                  "回调里没有 code: bad"}));
}

TEST_F(LogtoAuthServiceTest, Encoders) {
    // A blank becomes %20 and not "+", and "%" itself becomes %25. The é is two bytes in UTF-8, C3
    // A9, and each is escaped separately.
    EXPECT_EQ(LogtoAuthService::formEncode("a+b&c=d %é"), "a%2Bb%26c%3Dd%20%25%C3%A9");
    // Letters, digits and "-._~" pass through unchanged, which also keeps a URL-safe Base64
    // verifier unchanged in the form body.
    EXPECT_EQ(LogtoAuthService::formEncode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(LogtoAuthService::formEncode("cn.ostrovan.app://callback"), "cn.ostrovan.app%3A%2F%2Fcallback");
    EXPECT_EQ(LogtoAuthService::queryEncode("openid profile"), "openid%20profile");
    // This is where the two encoders part: queryEncode leaves ":" and "/" readable, formEncode
    // escapes them. Both escape "+", "&" and "=", which would otherwise change how the value is
    // split or decoded.
    EXPECT_EQ(LogtoAuthService::queryEncode("cn.ostrovan.app://callback"), "cn.ostrovan.app://callback");
    EXPECT_EQ(LogtoAuthService::queryEncode("a+b&c=d#"), "a%2Bb%26c%3Dd%23");
}

// ---- The token request ----

class TokenRequestTest : public LogtoAuthServiceTest {
protected:
    // The reason phrase is the same for each status, so a failure text in the tests below can only
    // come from the body or the status number.
    static FixtureHttpServer::Response reply(int status, std::string body, std::string type = "application/json") {
        return {status, "Reason", {{"Content-Type", std::move(type)}}, std::move(body), false};
    }
};

TEST_F(TokenRequestTest, RequestIsAFormEncodedPost) {
    // An access token alone is enough for success; the other fields are optional.
    server.route("/oidc/token", reply(200, R"({"access_token":"at"})"));
    auto outcome = run(logto.exchangeCode("a+b c/d", "ver-_ifier"));
    ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();

    auto requests = server.recordedRequests();
    // Stops the test before the indexing below if the request was not sent or was sent twice.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/oidc/token");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
    // The body is compared as a whole, so the order of the fields counts too. The code "a+b c/d"
    // goes out as a%2Bb%20c%2Fd, and the redirect URI is escaped in full here, unlike in the
    // authorization URL.
    EXPECT_EQ(requests[0].body, std::string("grant_type=authorization_code&code=a%2Bb%20c%2Fd"
                                            "&redirect_uri=cn.ostrovan.app%3A%2F%2Fcallback&client_id=") +
                                    kTestClientID + "&code_verifier=ver-_ifier");
}

TEST_F(TokenRequestTest, Replies) {
    struct Case {
        const char* name;
        FixtureHttpServer::Response response;
        std::optional<LogtoAuthService::Tokens> tokens;  // else the error's description
        std::string description;
    };
    const std::string full = R"({"access_token":"at","id_token":"it","refresh_token":"rt","expires_in":3600})";
    // Given a Location header that leads to a route with valid tokens, so that following it would
    // turn the expected failure into a success.
    FixtureHttpServer::Response redirect = reply(302, "moved");
    redirect.headers.emplace_back("Location", "/elsewhere");
    // A 200 reply of exactly the cap still counts.
    std::string atCap = R"({"access_token":"big"})";
    // Blanks after the closing brace are valid JSON, so the body grows to 1,048,576 bytes without
    // changing its meaning.
    atCap += std::string((1u << 20) - atCap.size(), ' ');
    // Only status 200 can succeed; 201 fails even with a full set of tokens. The access token must
    // be a string. The other fields are dropped when their type is wrong, without failing the
    // sign-in: expires_in is kept for 3600 and 7200.0, but not for "3600", 1.5 or true. For other
    // statuses the failure text is the body, or "HTTP 502" when the body is not UTF-8.
    const Case cases[] = {
        {"200 full", reply(200, full), LogtoAuthService::Tokens{"at", "it", "rt", 3600}, ""},
        {"200 expires_in string", reply(200, R"({"access_token":"at","expires_in":"3600"})"),
         LogtoAuthService::Tokens{"at", std::nullopt, std::nullopt, std::nullopt}, ""},
        {"200 expires_in integral float", reply(200, R"({"access_token":"at","expires_in":7200.0})"),
         LogtoAuthService::Tokens{"at", std::nullopt, std::nullopt, 7200}, ""},
        {"200 expires_in fraction", reply(200, R"({"access_token":"at","expires_in":1.5})"),
         LogtoAuthService::Tokens{"at", std::nullopt, std::nullopt, std::nullopt}, ""},
        {"200 expires_in boolean, ids of other types",
         reply(200, R"({"access_token":"at","expires_in":true,"id_token":1,"refresh_token":null})"),
         LogtoAuthService::Tokens{"at", std::nullopt, std::nullopt, std::nullopt}, ""},
        {"200 at the cap", reply(200, atCap), LogtoAuthService::Tokens{"big", std::nullopt, std::nullopt, std::nullopt},
         ""},
        {"200 {}", reply(200, "{}"), std::nullopt, "登录失败：登录响应缺少凭证，请重新登录"},
        {"200 token not a string", reply(200, R"({"access_token":5})"), std::nullopt,
         "登录失败：登录响应缺少凭证，请重新登录"},
        {"200 array", reply(200, R"([{"access_token":"at"}])"), std::nullopt, "登录失败：登录响应缺少凭证，请重新登录"},
        {"200 text", reply(200, "ok", "text/plain"), std::nullopt, "登录失败：登录响应缺少凭证，请重新登录"},
        {"201", reply(201, full), std::nullopt, "登录失败：" + full},
        {"400 text", reply(400, "invalid_grant: code expired", "text/plain"), std::nullopt,
         "登录失败：invalid_grant: code expired"},
        {"502 not UTF-8", reply(502, "\xff\xfe\x80 bad", "text/plain"), std::nullopt, "登录失败：HTTP 502"},
        {"302 not followed", redirect, std::nullopt, "登录失败：moved"},
    };
    server.route("/elsewhere", reply(200, full));
    for (const auto& c : cases) {
        // Setting the route again replaces the reply of the previous case.
        server.route("/oidc/token", c.response);
        auto outcome = run(logto.exchangeCode("code", "verifier"));
        if (c.tokens) {
            ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.errorDescription();
            // Compared field by field, so a failure names the field that differs.
            EXPECT_EQ(outcome.value->accessToken, c.tokens->accessToken) << c.name;
            EXPECT_EQ(outcome.value->idToken, c.tokens->idToken) << c.name;
            EXPECT_EQ(outcome.value->refreshToken, c.tokens->refreshToken) << c.name;
            EXPECT_EQ(outcome.value->expiresIn, c.tokens->expiresIn) << c.name;
        } else {
            auto error = errorAs<AuthError>(outcome.error);
            ASSERT_TRUE(error) << c.name << ": " << outcome.errorDescription();
            // A bad reply with status 200 and a refused request share this kind; only the
            // description tells them apart.
            EXPECT_EQ(error->kind(), AuthError::Kind::TokenExchangeFailed) << c.name;
            EXPECT_EQ(error->description(), c.description) << c.name;
        }
    }
    // The provider must not even have been asked for the redirect's target in any of the cases.
    EXPECT_FALSE(server.requested("/elsewhere"));
}

TEST_F(TokenRequestTest, TransportFailuresPassOnUnchanged) {
    struct Case {
        const char* name;
        std::string base;
        net::HttpError::Kind kind;
        std::string description;
    };
    std::string overCap = R"({"access_token":"big"})";
    // One byte more than the cap. The JSON before the blanks is a valid token reply, so nothing
    // but the size can make it fail.
    overCap += std::string((1u << 20) + 1 - overCap.size(), ' ');
    server.route("/oidc/token", reply(200, overCap));
    const Case cases[] = {
        {"1 MiB + 1", server.origin(), net::HttpError::Kind::TooLarge, "响应内容过大。"},
        {"refused", refusedOrigin(), net::HttpError::Kind::CannotConnect, "未能连接到服务器。"},
    };
    for (const auto& c : cases) {
        // The base address differs between the cases, so each needs its own service.
        LogtoAuthService service({c.base, std::string(kTestClientID), std::nullopt});
        auto outcome = run(service.exchangeCode("code", "verifier"));
        // The error keeps its net::HttpError type and its own text, without the "登录失败：" prefix
        // that a provider's reply gets. Callers can therefore tell a network failure from a
        // refused sign-in.
        auto error = errorAs<net::HttpError>(outcome.error);
        ASSERT_TRUE(error) << c.name << ": " << outcome.errorDescription();
        EXPECT_EQ(error->kind(), c.kind) << c.name;
        EXPECT_EQ(error->description(), c.description) << c.name;
    }
}

TEST_F(TokenRequestTest, LogLinesHoldStatusAndTextButNoSecrets) {
    LogCapture log;
    server.route("/oidc/token", reply(200, R"({"access_token":"AT-secret","id_token":"IT-secret"})"));
    // Code, verifier and tokens all contain the word "secret", so the single search below finds
    // any of them in a log line.
    ASSERT_TRUE(run(logto.exchangeCode("CODE-secret", "VERIFIER-secret")).ok());
    server.route("/oidc/token", reply(400, "invalid_grant", "text/plain"));
    // This reply's text holds nothing from the request and no token, so it is the one failure
    // whose text may appear in the log.
    ASSERT_FALSE(run(logto.exchangeCode("CODE-secret", "VERIFIER-secret")).ok());
    // Failed replies that carry a token or echo the request keep their text out of the log.
    server.route("/oidc/token", reply(201, R"({"access_token":"AT-secret"})"));
    ASSERT_FALSE(run(logto.exchangeCode("CODE-secret", "VERIFIER-secret")).ok());
    server.route("/oidc/token", reply(400, "bad code CODE-secret", "text/plain"));
    ASSERT_FALSE(run(logto.exchangeCode("CODE-secret", "VERIFIER-secret")).ok());
    // The client ID counts as private too, although it is not marked with the word "secret".
    server.route("/oidc/token", reply(401, std::string("unknown client ") + kTestClientID, "text/plain"));
    ASSERT_FALSE(run(logto.exchangeCode("CODE-secret", "VERIFIER-secret")).ok());

    std::vector<std::string> messages;
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.category, "LogtoAuth");
        messages.push_back(line.message);
        for (const char* secret : {"secret", kTestClientID}) EXPECT_EQ(line.message.find(secret), std::string::npos);
    }
    // One line for each exchange, in order. The status is always kept; a withheld text becomes
    // "<private>" as a whole and is not cut down to its harmless part.
    EXPECT_EQ(messages, (std::vector<std::string>{"登录成功，已取得令牌", "换取令牌失败 HTTP 400: invalid_grant",
                                                  "换取令牌失败 HTTP 201: <private>",
                                                  "换取令牌失败 HTTP 400: <private>",
                                                  "换取令牌失败 HTTP 401: <private>"}));
}

}  // namespace
}  // namespace quillstar
