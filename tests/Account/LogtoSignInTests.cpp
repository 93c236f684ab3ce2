// Whole sign-ins through the simulated sign-in window: the provider's redirect is played on the
// window's web view, the token request goes to a loopback provider.

#include <gtest/gtest.h>

#include "Quillstar/Account/InAppAuthSession.h"
#include "Quillstar/Account/LogtoAuthService.h"
#include "Support/Logger.h"
#include "Support/Net/HttpClient.h"
#include "Support/WebURL.h"
#include "SignInServiceFixture.h"

namespace quillstar {
namespace {

using test::FixtureHttpServer;
using test::kTestClientID;
using AuthError = LogtoAuthService::AuthError;
using Tokens = LogtoAuthService::Tokens;

// The token values contain "secret" so that the log check can find them with one search.
constexpr const char* kTokenReply =
    R"({"access_token":"AT-secret","id_token":"IT-secret","refresh_token":"RT-secret","expires_in":3600})";

// One sign-in in progress: its window's web view and what the authorization URL carried.
struct Attempt {
    // Stays null when the sign-in ended before opening a window, so tests check it before they use
    // the attempt further.
    std::shared_ptr<SimPlatformWebView> view;
    std::string url;
    std::string state;
    std::string challenge;
    std::string prompt;
    // Empty while the sign-in is still running; set once by the callback that begin() hands to
    // spawn.
    std::optional<Outcome<Tokens>> outcome;
};

class LogtoSignInTest : public test::SignInServiceFixture {
protected:
    // The default provider accepts any code. Tests that need a refusal set the route again.
    LogtoSignInTest() {
        server.route("/oidc/token", FixtureHttpServer::Response{
                                        200, "OK", {{"Content-Type", "application/json"}}, kTokenReply, false});
    }

    // Starts a sign-in and lets it open its window.
    std::unique_ptr<Attempt> begin() {
        // On the heap because the completion callback keeps its raw pointer: the address must not
        // change when begin() returns. The attempt also has to outlive the sign-in, so tests bring
        // a started one to its end through redirect(), finish() or cancel().
        auto attempt = std::make_unique<Attempt>();
        // Views from earlier attempts stay in the list, so only a growth by one shows that this
        // sign-in made its own.
        std::size_t viewsBefore = platform.webViews->created().size();
        spawn<Tokens>(logto.signIn(), [a = attempt.get()](Outcome<Tokens> o) { a->outcome = std::move(o); });
        // Runs until the sign-in either waits for its window or has already failed.
        loop.runUntilIdle();
        if (attempt->outcome || platform.webViews->created().size() != viewsBefore + 1) return attempt;
        attempt->view = platform.webViews->created().back();
        // Non-fatal, since gtest's ASSERT macros cannot be used in a function that returns a
        // value. The check after it guards the indexing instead.
        EXPECT_EQ(attempt->view->loads().size(), 1u);
        if (attempt->view->loads().empty()) return attempt;
        attempt->url = attempt->view->loads()[0].url;
        auto parsed = WebURL::parse(attempt->url);
        for (const auto& [name, value] : parsed->queryItems()) {
            // A parameter without "=" has no value and is stored as an empty text, the same as one
            // that is missing.
            if (name == "state") attempt->state = value.value_or("");
            if (name == "code_challenge") attempt->challenge = value.value_or("");
            if (name == "prompt") attempt->prompt = value.value_or("");
        }
        return attempt;
    }
    // The provider redirects to the callback with `query`; runs the sign-in to its end.
    void redirect(Attempt& attempt, const std::string& query) {
        // Played as a main-frame navigation, the way a redirect in the window's own page arrives.
        // `query` must already be percent-encoded.
        attempt.view->navigate({std::string(LogtoAuthService::kCallbackURL) + "?" + query, TargetFrame::Main,
                                NavigationType::Other});
        finish(attempt);
    }
    // Keeps the loop running until the callback has stored the outcome. If that does not happen
    // the test is marked as failed but goes on, so callers still check the outcome.
    void finish(Attempt& attempt) { EXPECT_TRUE(loop.runUntil([&] { return attempt.outcome.has_value(); })); }
    void cancel(Attempt& attempt) {
        auto window = platform.windows->window(InAppAuthSession::kWindowIdentifier);
        // Leaves only cancel() when it fails, not the test that called it.
        ASSERT_TRUE(window);
        EXPECT_TRUE(platform.windows->windows().back()->pressTopButton());
        finish(attempt);
    }
    // Picks out the requests to the token endpoint, so that anything else sent to the server does
    // not disturb the counts.
    std::vector<FixtureHttpServer::Request> tokenRequests() const {
        std::vector<FixtureHttpServer::Request> out;
        for (auto& r : server.recordedRequests())
            if (r.target == "/oidc/token") out.push_back(r);
        return out;
    }
    // A form body's value for `name`, still encoded.
    static std::string formValue(const std::string& body, const std::string& name) {
        // The added "&" lets the first field match like the others, and the "=" stops "code" from
        // matching "code_verifier".
        auto at = ("&" + body).find("&" + name + "=");
        if (at == std::string::npos) return {};
        // `at` is an index into the text with the added "&", one ahead of the body, so a single +1
        // covers the "=". For the body "code=x", at is 0 and start is 5, the "x".
        auto start = at + name.size() + 1;
        // For the last field find() gives npos, and the huge length that results is cut by substr
        // at the end of the body.
        return body.substr(start, body.find('&', start) - start);
    }
    std::optional<PropertyValue> flag() const { return platform.defaults->object(LogtoAuthService::kForceReauthKey); }

    LogtoAuthService logto{settings()};
};

TEST_F(LogtoSignInTest, SignInRedeemsTheCallbackCodeWithTheVerifier) {
    LogCapture log;
    auto attempt = begin();
    ASSERT_TRUE(attempt->view) << (attempt->outcome ? attempt->outcome->errorDescription() : "no window");
    // Rebuilding the URL from the state and challenge read out of it shows that all its other
    // parts are as makeAuthorizationURL gives them.
    EXPECT_EQ(attempt->url, logto.makeAuthorizationURL(attempt->challenge, attempt->state, false));
    EXPECT_EQ(attempt->prompt, "consent");
    EXPECT_EQ(attempt->view->loads()[0].timeoutSeconds, 30);

    // The code decodes to "Co+de 1" and is encoded again for the token request, which gives
    // "Co%2Bde%201" below. A code passed on without decoding would have its "%" escaped a second
    // time.
    redirect(*attempt, "code=Co%2Bde+1&state=" + attempt->state);
    ASSERT_TRUE(attempt->outcome->ok()) << attempt->outcome->errorDescription();
    const Tokens& tokens = *attempt->outcome->value;
    EXPECT_EQ(tokens.accessToken, "AT-secret");
    EXPECT_EQ(tokens.idToken, "IT-secret");
    EXPECT_EQ(tokens.refreshToken, "RT-secret");
    EXPECT_EQ(tokens.expiresIn, 3600);

    auto requests = tokenRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(formValue(requests[0].body, "code"), "Co%2Bde%201");
    std::string verifier = formValue(requests[0].body, "code_verifier");
    EXPECT_EQ(verifier.size(), 43u);
    // Ties the two requests together: the verifier sent with the code hashes to the challenge that
    // was in the authorization URL.
    EXPECT_EQ(LogtoAuthService::codeChallenge(verifier), attempt->challenge);
    // The state is visible in the URL. A verifier equal to it would no longer prove who started
    // the sign-in.
    EXPECT_NE(verifier, attempt->state);

    std::vector<std::string> messages;
    for (const auto& line : log.lines()) {
        // The window and the network code may log under categories of their own; only this
        // service's lines are compared.
        if (line.category != "LogtoAuth") continue;
        messages.push_back(line.message);
        // "Co" begins the code in both its decoded and its encoded form, so one entry covers both.
        for (const std::string& secret :
             {std::string("secret"), std::string("Co"), attempt->state, attempt->challenge, verifier,
              std::string(kTestClientID)})
            EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
    }
    // The authorization URL is logged up to its path. Its query holds the state, the challenge and
    // the client ID.
    EXPECT_EQ(messages, (std::vector<std::string>{"在 App 内打开授权页: " + server.origin() + "/oidc/auth",
                                                  "登录成功，已取得令牌"}));
}

TEST_F(LogtoSignInTest, EverySignInHasNewValues) {
    auto first = begin();
    ASSERT_TRUE(first->view);
    // Ends the first sign-in and with it its window, before the second one starts.
    cancel(*first);
    auto second = begin();
    ASSERT_TRUE(second->view);
    redirect(*second, "state=" + second->state + "&code=c");
    ASSERT_TRUE(second->outcome->ok()) << second->outcome->errorDescription();

    // The shape is checked too, since two different but shortened values would pass the
    // comparisons below.
    for (const auto* a : {first.get(), second.get()}) {
        EXPECT_EQ(a->state.size(), 43u);
        EXPECT_EQ(a->challenge.size(), 43u);
    }
    EXPECT_NE(first->state, second->state);
    EXPECT_NE(first->challenge, second->challenge);
}

TEST_F(LogtoSignInTest, ForceFlagTurnsOnePromptIntoLoginAndACancelDoesNotRearmIt) {
    platform.defaults->set(LogtoAuthService::kForceReauthKey, true);
    auto first = begin();
    ASSERT_TRUE(first->view);
    EXPECT_EQ(first->prompt, "login");
    // The flag is used up as soon as the window is open, before the user has done anything in it.
    EXPECT_FALSE(flag());

    cancel(*first);
    auto error = errorAs<AuthError>(first->outcome->error);
    ASSERT_TRUE(error) << first->outcome->errorDescription();
    // A closed window reaches the caller as this service's own UserCancelled, not as an error of
    // the window.
    EXPECT_EQ(error->kind(), AuthError::Kind::UserCancelled);
    EXPECT_EQ(error->description(), "已取消登录");
    EXPECT_FALSE(flag());

    auto second = begin();
    ASSERT_TRUE(second->view);
    // The cancelled attempt spent the flag and did not put it back, so the next sign-in asks for
    // consent again.
    EXPECT_EQ(second->prompt, "consent");
    cancel(*second);
}

TEST_F(LogtoSignInTest, FailingRandomSourceFailsFirstAndKeepsTheFlag) {
    // The verifier's draw fails, or the state's.
    for (int failingCall : {1, 2}) {
        platform.defaults->set(LogtoAuthService::kForceReauthKey, true);
        int calls = 0;
        // Refers to `calls` and `failingCall` of the current pass, so each pass installs a new
        // source before it starts a sign-in.
        logto.setRandomSourceForTesting([&](unsigned char* bytes, std::size_t size) {
            std::fill(bytes, bytes + size, 0);
            // With failingCall 2 the first draw returns true and the second false, so the verifier
            // succeeds and the state fails.
            return ++calls != failingCall;
        });
        auto attempt = begin();
        ASSERT_TRUE(attempt->outcome) << failingCall;
        auto error = errorAs<AuthError>(attempt->outcome->error);
        ASSERT_TRUE(error) << failingCall;
        EXPECT_EQ(error->kind(), AuthError::Kind::RandomUnavailable);
        EXPECT_EQ(error->description(), "无法生成登录校验数据，请重试");
        // Both values are drawn before the flag is read, so a sign-in that fails here leaves the
        // flag for the next try.
        EXPECT_EQ(flag(), PropertyValue(true)) << failingCall;
    }
    EXPECT_TRUE(platform.webViews->created().empty());
}

TEST_F(LogtoSignInTest, InvalidConfigurationOpensNoWindowButUsesTheFlag) {
    platform.defaults->set(LogtoAuthService::kForceReauthKey, true);
    // The right length but an upper case first letter, so the client ID is refused although the
    // address is valid.
    logto = LogtoAuthService({server.origin(), std::string("Q7xk2m9d0apl4t8vz3c1n"), std::nullopt});
    auto attempt = begin();
    ASSERT_TRUE(attempt->outcome);
    auto error = errorAs<AuthError>(attempt->outcome->error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "登录配置有误，无法构造授权地址");
    // The flag is read before the URL is built, so unlike a failing random source, bad settings do
    // use it up.
    EXPECT_FALSE(flag());
    EXPECT_TRUE(platform.webViews->created().empty());
}

TEST_F(LogtoSignInTest, CodeWithoutStateSendsNoTokenRequest) {
    auto attempt = begin();
    ASSERT_TRUE(attempt->view);
    // The state check comes before the code is redeemed, so a code that this sign-in did not ask
    // for never reaches the provider.
    redirect(*attempt, "code=stolen");
    auto error = errorAs<AuthError>(attempt->outcome->error);
    ASSERT_TRUE(error) << attempt->outcome->errorDescription();
    EXPECT_EQ(error->description(), "登录校验失败，请重新登录");
    EXPECT_TRUE(tokenRequests().empty());
}

TEST_F(LogtoSignInTest, HowSignInsFail) {
    enum class Step { Callback, ProcessEnds, Cancel };
    struct Case {
        const char* name;
        Step step;
        std::string query;  // with "STATE" for the attempt's state
        // Also picks the reply's body: 200 brings the tokens, any other status the invalid_grant
        // error.
        int tokenStatus;
        std::string description;
    };
    const Case cases[] = {
        {"provider error", Step::Callback, "state=STATE&error=access_denied&error_description=User+aborted", 200,
         "授权失败：User aborted"},
        {"token refused", Step::Callback, "state=STATE&code=c", 400, "登录失败：{\"error\":\"invalid_grant\"}"},
        {"window fails, passed on", Step::ProcessEnds, "", 200, "登录页加载失败，请检查网络后重试"},
        {"window cancelled", Step::Cancel, "", 200, "已取消登录"},
    };
    for (const auto& c : cases) {
        server.route("/oidc/token", FixtureHttpServer::Response{c.tokenStatus,
                                                                "Reason",
                                                                {{"Content-Type", "application/json"}},
                                                                c.tokenStatus == 200 ? kTokenReply
                                                                                     : R"({"error":"invalid_grant"})",
                                                                false});
        auto attempt = begin();
        ASSERT_TRUE(attempt->view) << c.name;
        switch (c.step) {
        case Step::Callback: {
            std::string query = c.query;
            // The state is new for each attempt, so it can only be filled in here. The 5 is the
            // length of "STATE", and a Callback case must contain that word, or replace() throws.
            query.replace(query.find("STATE"), 5, attempt->state);
            redirect(*attempt, query);
            break;
        }
        case Step::ProcessEnds:
            // The page's process dies while the window is open, which ends the sign-in without any
            // callback.
            attempt->view->terminateContentProcess();
            finish(*attempt);
            break;
        case Step::Cancel: cancel(*attempt); break;
        }
        // The helpers' own checks do not stop this test, so the outcome is checked again before it
        // is used.
        ASSERT_TRUE(attempt->outcome) << c.name;
        EXPECT_EQ(attempt->outcome->errorDescription(), c.description) << c.name;
        // A failed window keeps its AuthSessionError type; only the cancel is turned into an
        // AuthError.
        if (c.step == Step::ProcessEnds) {
            auto error = errorAs<AuthSessionError>(attempt->outcome->error);
            ASSERT_TRUE(error) << c.name;
            EXPECT_EQ(error->kind(), AuthSessionError::Kind::LoadFailed);
        }
    }
}

}  // namespace
}  // namespace quillstar
