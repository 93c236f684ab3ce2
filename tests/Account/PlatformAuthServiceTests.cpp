// The platform credential: the exchange and the profile against a loopback token service.

#include <gtest/gtest.h>

#include "Quillstar/Account/PlatformAuthService.h"
#include "Support/Logger.h"
#include "Support/Net/HttpClient.h"
#include "SignInServiceFixture.h"

namespace quillstar {
namespace {

using test::FixtureHttpServer;
using test::kTestClientID;
using ExchangeError = PlatformAuthService::ExchangeError;

// Drives the exchange of a sign-in token for a platform credential, and the completion of that
// credential from the user's profile, against the fixture's loopback HTTP server. A test routes a
// canned reply to a path, runs the call to its end, then compares the outcome, the recorded
// requests and the captured log lines. The two calls fail differently: the exchange ends in a
// typed error, while the profile call still succeeds and hands back the credential it was given.
// The table tests route one path anew for each row.
FixtureHttpServer::Response reply(int status, std::string body, std::string type = "application/json") {
    return {status, "Reason", {{"Content-Type", std::move(type)}}, std::move(body), false};
}

// Checks the category of each captured line on the way, so a line logged under another category
// fails the calling test. EXPECT is used because the fatal ASSERT forms cannot be used in a
// function that returns a value.
std::vector<std::string> messagesOf(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.category, "PlatformAuth");
        out.push_back(line.message);
    }
    return out;
}

class PlatformAuthServiceTest : public test::SignInServiceFixture {
protected:
    static constexpr const char* kExchange = "/api/user/login/oidc/device";
    static constexpr const char* kProfile = "/api/user/self";

    // What the profile tests start from. The uuid is filled so that keeping it can be told from
    // overwriting it; the last three texts are empty, so whatever stands there afterwards came
    // from the profile reply.
    const PlatformCredential base{"pt-token", 42, "uuid-from-exchange", "", "", ""};
};

TEST_F(PlatformAuthServiceTest, ExchangeRequestCarriesTokenAndClientID) {
    server.route(kExchange, reply(200, R"({"success":true,"data":{"access_token":"pt","user_id":1}})"));
    // Quotes, a backslash, a line feed and a three-byte UTF-8 character: each has to survive JSON
    // encoding, and the body is parsed back below to compare the token byte for byte.
    const std::string token = "oidc \"token\"\\+/=\n\xE4\xBB\xA4";
    ASSERT_TRUE(run(PlatformAuthService::exchange(token, settings())).ok());

    auto requests = server.recordedRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, kExchange);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    auto body = json::parse(requests[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, (Json{{"access_token", token}, {"client_id", kTestClientID}}));
    // The token's own line feed travels as an escape sequence, so a raw one in the body could only
    // come from indented output.
    EXPECT_EQ(requests[0].body.find('\n'), std::string::npos);  // compact
}

// A credential needs "success" to be the Boolean true, "data" to be an object, a text token and a
// whole-number user_id within signed 64 bits. The HTTP status plays no part. A missing or non-text
// user_uuid merely leaves that field empty.
TEST_F(PlatformAuthServiceTest, ExchangeReplies) {
    struct Case {
        const char* name;
        FixtureHttpServer::Response response;
        std::optional<PlatformCredential> credential;  // else the error's description
        std::string description;
    };
    auto accepted = [](const std::string& data) { return R"({"success":true,"data":)" + data + "}"; };
    // The 302 carries a complete accepted body of its own. Getting user_id 9 back shows that this
    // body was read instead of the one at the Location.
    FixtureHttpServer::Response redirect = reply(302, accepted(R"({"access_token":"pt","user_id":9})"));
    redirect.headers.emplace_back("Location", "/elsewhere");
    // Number edges: 7.0 is accepted as 7, and -9007199254740993 is one step beyond 2^53 in size,
    // so a detour through a double would change it. 18446744073709551615 is 2^64 - 1, too large
    // for a signed 64-bit id. On refusal a text "message" from the service becomes the
    // description, even when "success" was true; otherwise a fixed text is used.
    const Case cases[] = {
        {"accepted", reply(200, accepted(R"({"access_token":"pt","user_id":42,"user_uuid":"u-1"})")),
         PlatformCredential{"pt", 42, "u-1", "", "", ""}, ""},
        {"status not examined: 401", reply(401, accepted(R"({"access_token":"pt","user_id":42})")),
         PlatformCredential{"pt", 42, "", "", "", ""}, ""},
        {"status not examined: 302, not followed", redirect, PlatformCredential{"pt", 9, "", "", "", ""}, ""},
        {"user_id integral float", reply(200, accepted(R"({"access_token":"pt","user_id":7.0,"user_uuid":3})")),
         PlatformCredential{"pt", 7, "", "", "", ""}, ""},
        {"user_id negative, 64-bit", reply(200, accepted(R"({"access_token":"pt","user_id":-9007199254740993})")),
         PlatformCredential{"pt", -9007199254740993, "", "", "", ""}, ""},
        {"500 with message", reply(500, R"({"success":false,"message":"账号已停用"})"), std::nullopt, "账号已停用"},
        {"500 without message", reply(500, R"({"success":false})"), std::nullopt, "登录失败"},
        {"message not a string", reply(200, R"({"success":false,"message":5})"), std::nullopt, "登录失败"},
        {"user_id as a string",
         reply(200, R"({"success":true,"message":"M","data":{"access_token":"pt","user_id":"42"}})"), std::nullopt,
         "M"},
        {"user_id fraction", reply(200, accepted(R"({"access_token":"pt","user_id":4.2})")), std::nullopt, "登录失败"},
        {"user_id Boolean", reply(200, accepted(R"({"access_token":"pt","user_id":true})")), std::nullopt, "登录失败"},
        {"user_id past 64 bits", reply(200, accepted(R"({"access_token":"pt","user_id":18446744073709551615})")),
         std::nullopt, "登录失败"},
        {"token not a string", reply(200, accepted(R"({"access_token":1,"user_id":42})")), std::nullopt, "登录失败"},
        {"data not an object", reply(200, R"({"success":true,"data":[1]})"), std::nullopt, "登录失败"},
        {"success as text", reply(200, R"({"success":"true","data":{"access_token":"pt","user_id":42}})"),
         std::nullopt, "登录失败"},
        {"success as 1", reply(200, R"({"success":1,"data":{"access_token":"pt","user_id":42}})"), std::nullopt,
         "登录失败"},
        {"plain text", reply(200, "Bad Gateway", "text/plain"), std::nullopt, "登录响应格式异常"},
        {"array", reply(200, "[]"), std::nullopt, "登录响应格式异常"},
        {"empty body", reply(200, ""), std::nullopt, "登录响应格式异常"},
    };
    // Gives the redirect a real destination, so that following it would show up in the recorded
    // requests checked after the loop.
    server.route("/elsewhere", reply(200, "{}"));
    for (const auto& c : cases) {
        server.route(kExchange, c.response);
        auto outcome = run(PlatformAuthService::exchange("oidc-token", settings()));
        if (c.credential) {
            ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.errorDescription();
            EXPECT_EQ(*outcome.value, *c.credential) << c.name;
        } else {
            auto error = errorAs<ExchangeError>(outcome.error);
            // Fatal, because the error is dereferenced right below; the first row with the wrong
            // error type ends the whole test.
            ASSERT_TRUE(error) << c.name << ": " << outcome.errorDescription();
            EXPECT_EQ(error->description(), c.description) << c.name;
            // The kind follows from the expected text: only a body that is not a JSON object
            // counts as an invalid response. A JSON object without a usable credential is a
            // rejection, whatever its message.
            EXPECT_EQ(error->kind(), c.description == "登录响应格式异常" ? ExchangeError::Kind::InvalidResponse
                                                                          : ExchangeError::Kind::Rejected)
                << c.name;
        }
    }
    EXPECT_FALSE(server.requested("/elsewhere"));
}

// Failures that are not the service's answer: a body over the size limit, a refused connection and
// unusable settings. The first two surface as the HTTP client's error, the last as an
// ExchangeError.
TEST_F(PlatformAuthServiceTest, ExchangeFailuresOutsideTheReply) {
    std::string overCap = R"({"success":false})";
    // Pads the 17-byte object with blanks to 1,048,577 bytes, one more than 1 MiB. Trailing blanks
    // keep it valid JSON, so only the size can cause the failure; if read, it would give a
    // rejection, which is another error type.
    overCap += std::string((1u << 20) + 1 - overCap.size(), ' ');
    server.route(kExchange, reply(200, overCap));
    auto tooLarge = errorAs<net::HttpError>(run(PlatformAuthService::exchange("t", settings())).error);
    ASSERT_TRUE(tooLarge);
    EXPECT_EQ(tooLarge->description(), "响应内容过大。");

    AccountSettings refused = settings();
    refused.tokenServiceBaseURL = refusedOrigin();
    auto cannotConnect = errorAs<net::HttpError>(run(PlatformAuthService::exchange("t", refused)).error);
    ASSERT_TRUE(cannotConnect);
    EXPECT_EQ(cannotConnect->kind(), net::HttpError::Kind::CannotConnect);
    EXPECT_EQ(cannotConnect->description(), "未能连接到服务器。");

    std::size_t before = server.recordedRequests().size();
    // Each entry spoils one thing: the last field absent, the last field not a URL, the client ID
    // absent. All three are reported like a malformed reply, yet the unchanged request count shows
    // that nothing was sent.
    for (auto broken : {AccountSettings{server.origin(), std::string(kTestClientID), std::nullopt},
                        AccountSettings{server.origin(), std::string(kTestClientID), "not a url"},
                        AccountSettings{server.origin(), std::nullopt, server.origin()}}) {
        auto error = errorAs<ExchangeError>(run(PlatformAuthService::exchange("t", broken)).error);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), "登录响应格式异常");
    }
    EXPECT_EQ(server.recordedRequests().size(), before);
}

TEST_F(PlatformAuthServiceTest, ExchangeReadsTheBundleAndLogsTheUserIdOnly) {
    LogCapture log;
    server.route(kExchange, reply(200, R"({"success":true,"data":{"access_token":"PT-secret","user_id":42}})"));
    // No settings are passed, so the call has to find the address and client ID by itself; success
    // shows that it reached the loopback server.
    ASSERT_TRUE(run(PlatformAuthService::exchange("OIDC-secret")).ok());
    server.route(kExchange, reply(200, R"({"success":false,"message":"令牌无效"})"));
    ASSERT_FALSE(run(PlatformAuthService::exchange("OIDC-secret")).ok());

    // The whole list is compared, so an extra line fails too. A refusal logs the service's own
    // message, a success only the user id.
    EXPECT_EQ(messagesOf(log), (std::vector<std::string>{"已换到平台凭证, user_id=42", "换取平台凭证被拒: 令牌无效"}));
    for (const auto& line : log.lines()) {
        // Both the token sent and the token received contain "secret", so one search covers the
        // two.
        EXPECT_EQ(line.message.find("secret"), std::string::npos);
        EXPECT_EQ(line.message.find(kTestClientID), std::string::npos);
    }
}

TEST_F(PlatformAuthServiceTest, ProfileRequestSendsTheTwoHeaders) {
    server.route(kProfile, reply(200, R"({"success":true,"data":{}})"));
    // Blanks, quotes and base64 signs must reach the Authorization header as they are, with no
    // scheme word in front and no quoting.
    PlatformCredential credential{"raw token+/= \"x\"", -7, "", "", "", ""};
    ASSERT_TRUE(run(PlatformAuthService::fetchProfile(credential, settings())).ok());
    // 2^53 + 1, which a double cannot hold: a conversion through one would send a neighbouring
    // number in the header.
    credential.userId = 9007199254740993;
    ASSERT_TRUE(run(PlatformAuthService::fetchProfile(credential)).ok());

    auto requests = server.recordedRequests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, kProfile);
        EXPECT_EQ(r.header("Authorization"), "raw token+/= \"x\"");
    }
    EXPECT_EQ(requests[0].header("New-Api-User"), "-7");
    EXPECT_EQ(requests[1].header("New-Api-User"), "9007199254740993");
}

// An unusable reply is no error to the caller: the outcome is still ok and holds the credential
// passed in, with one log line to tell of it.
TEST_F(PlatformAuthServiceTest, ProfileReplies) {
    struct Case {
        const char* name;
        FixtureHttpServer::Response response;
        std::optional<PlatformCredential> completed;  // else the argument unchanged
    };
    auto ok = [](const std::string& data) { return R"({"success":true,"data":)" + data + "}"; };
    // The name is display_name if that is a non-empty text, else username, else empty. The uuid is
    // replaced only by a non-empty text, whereas a phone or group of another type leaves its field
    // empty. These gaps do not make the reply unusable and log nothing.
    const Case cases[] = {
        {"full", reply(200, ok(R"({"uuid":"u-2","display_name":"Ann","username":"ann","phone":"138","group":"vip"})")),
         PlatformCredential{"pt-token", 42, "u-2", "Ann", "138", "vip"}},
        {"status not examined", reply(500, ok(R"({"display_name":"Ann"})")),
         PlatformCredential{"pt-token", 42, "uuid-from-exchange", "Ann", "", ""}},
        {"display_name empty: username", reply(200, ok(R"({"display_name":"","username":"U"})")),
         PlatformCredential{"pt-token", 42, "uuid-from-exchange", "U", "", ""}},
        {"display_name not a string: username", reply(200, ok(R"({"display_name":5,"username":"U"})")),
         PlatformCredential{"pt-token", 42, "uuid-from-exchange", "U", "", ""}},
        {"username empty", reply(200, ok(R"({"username":""})")),
         PlatformCredential{"pt-token", 42, "uuid-from-exchange", "", "", ""}},
        {"neither name", reply(200, ok(R"({"username":7})")),
         PlatformCredential{"pt-token", 42, "uuid-from-exchange", "", "", ""}},
        {"uuid empty keeps the exchange's", reply(200, ok(R"({"uuid":"","phone":138,"group":null})")),
         PlatformCredential{"pt-token", 42, "uuid-from-exchange", "", "", ""}},
        {"success false", reply(200, R"({"success":false,"data":{"display_name":"Ann"}})"), std::nullopt},
        {"success missing", reply(200, R"({"data":{"display_name":"Ann"}})"), std::nullopt},
        {"data not an object", reply(200, R"({"success":true,"data":"Ann"})"), std::nullopt},
        {"not JSON", reply(200, "<html>", "text/html"), std::nullopt},
        {"not an object", reply(200, "[1]"), std::nullopt},
    };
    for (const auto& c : cases) {
        // Made anew for each row, so the comparison below sees only the lines of that row.
        LogCapture log;
        server.route(kProfile, c.response);
        auto outcome = run(PlatformAuthService::fetchProfile(base, settings()));
        ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.errorDescription();
        EXPECT_EQ(*outcome.value, c.completed.value_or(base)) << c.name;
        EXPECT_EQ(messagesOf(log), c.completed ? std::vector<std::string>{}
                                               : std::vector<std::string>{"拉取用户资料失败，继续使用基础凭证"})
            << c.name;
    }
}

TEST_F(PlatformAuthServiceTest, ProfileFailuresKeepTheCredential) {
    std::string overCap = R"({"success":true,"data":{}})";
    // Valid JSON one byte over 1 MiB, as in the exchange test, so the size alone decides.
    overCap += std::string((1u << 20) + 1 - overCap.size(), ' ');
    server.route(kProfile, reply(200, overCap));
    AccountSettings refused = settings();
    refused.tokenServiceBaseURL = refusedOrigin();
    AccountSettings missing = settings();
    missing.tokenServiceBaseURL.reset();
    struct Case {
        const char* name;
        AccountSettings settings;
        PlatformCredential credential;
        std::vector<std::string> log;
    };
    PlatformCredential injected = base;
    // The line break would end the Authorization header and begin another one. The request must
    // not go out, and the log line is the one used for an unusable reply.
    injected.accessToken = "pt\r\nX-Injected: 1";
    const Case cases[] = {
        {"too large", settings(), base, {"拉取用户资料出错: 响应内容过大。"}},
        {"refused", refused, base, {"拉取用户资料出错: 未能连接到服务器。"}},
        {"no address", missing, base, {}},
        {"token breaks the header", settings(), injected, {"拉取用户资料失败，继续使用基础凭证"}},
    };
    for (const auto& c : cases) {
        LogCapture log;
        std::size_t before = server.recordedRequests().size();
        auto outcome = run(PlatformAuthService::fetchProfile(c.credential, c.settings));
        ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.errorDescription();
        EXPECT_EQ(*outcome.value, c.credential) << c.name;
        EXPECT_EQ(messagesOf(log), c.log) << c.name;
        // Only the oversized reply needs a request to arrive; the other rows must leave the
        // server's count unchanged. Turning one side into a std::string compares the text, not the
        // pointers.
        if (c.name != std::string("too large")) {
            EXPECT_EQ(server.recordedRequests().size(), before) << c.name;
        }
    }
}

}  // namespace
}  // namespace quillstar
