// The sign-in bridge on the simulated platform: the page's view built from a configuration
// that registers the bridge as the assembly does, the sign-in window's view played by the test
// (the provider's redirect), and the provider's token endpoint and the token service played by
// a loopback HTTP peer that the real HTTP client talks to.

#include "Quillstar/Account/NativeAuthBridge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Quillstar/Account/InAppAuthSession.h"
#include "Quillstar/Printer/PrinterLanLogout.h"
#include "Support/NotificationCenter.h"
#include "Support/WebURL.h"
#include "TestSupport/FixtureHttpServer.h"
#include "TestSupport/Requirements.h"
#include "TestSupport/Shell.h"
#include "TestSupport/ShellFixture.h"
#include "TestSupport/TempDir.h"

using namespace quillstar;
using test::FixtureHttpServer;

namespace {

constexpr int kPagePort = 49372;
constexpr const char* kClientID = "q7r2m9x4k1c8v5b3n6z0a";
constexpr const char* kRefused = "收到来源无效或无法识别的登录桥接消息";
constexpr const char* kResolvePrefix = "window.__nativeAuth__ && window.__nativeAuth__.resolve(";
constexpr const char* kRejectPrefix = "window.__nativeAuth__ && window.__nativeAuth__.reject(";

FixtureHttpServer::Response jsonReply(const Json& body, int status = 200) {
    FixtureHttpServer::Response r;
    r.status = status;
    r.reason = status == 200 ? "OK" : "Error";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body.dump();
    return r;
}

std::optional<std::string> queryValue(const std::string& url, const std::string& name) {
    auto parts = WebURL::parse(url);
    if (!parts) return std::nullopt;
    for (const auto& [n, v] : parts->queryItems())
        if (n == name) return v;
    return std::nullopt;
}

// The credential object of a resolve script, as JSON.
std::optional<Json> resolved(const std::string& script) {
    std::string prefix = kResolvePrefix;
    if (!script.starts_with(prefix) || !script.ends_with(");")) return std::nullopt;
    return json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 2));
}

// The message of a reject script.
std::optional<std::string> rejected(const std::string& script) {
    std::string prefix = kRejectPrefix;
    if (!script.starts_with(prefix) || !script.ends_with("[0]);")) return std::nullopt;
    auto array = json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 5));
    if (!array || !array->is_array() || array->size() != 1 || !(*array)[0].is_string()) return std::nullopt;
    return (*array)[0].get<std::string>();
}

class NativeAuthBridgeTest : public test::ShellFixture {
protected:
    const std::string entry = "http://127.0.0.1:" + std::to_string(kPagePort) + "/index.html";
    static SecurityOrigin pageOrigin() { return {"http", "127.0.0.1", kPagePort}; }

    NativeAuthBridgeTest() {
        server.route("/oidc/token",
                     jsonReply({{"access_token", "oidc-access-secret"}, {"token_type", "Bearer"}, {"expires_in", 3600}}));
        server.route(PlatformAuthService::kExchangePath,
                     jsonReply({{"success", true},
                                {"data", {{"access_token", "platform-secret"}, {"user_id", 42}, {"user_uuid", "u-42"}}}}));
        server.route(PlatformAuthService::kProfilePath,
                     jsonReply({{"success", true},
                                {"data",
                                 {{"uuid", "u-42"}, {"display_name", "小明"}, {"phone", "13800000000"}, {"group", "vip"}}}}));
        bridge = std::make_shared<NativeAuthBridge>(
            pageOrigin(), AccountSettings{server.origin(), std::string(kClientID), server.origin()});
        attachPage();
    }

    // A page view registering the bridge as the assembly does, showing the page.
    void attachPage() {
        WebViewConfiguration configuration;
        configuration.addScriptMessageHandler(NativeAuthBridge::kMessageName, bridge,
                                              SenderPolicy::mainFrameOf(pageOrigin()));
        page = std::make_shared<SimPlatformWebView>(configuration);
        page->setURL(entry);
        bridge->setWebView(page);
    }

    ScriptMessage fromPage(Json body) const { return {std::move(body), true, entry, pageOrigin()}; }
    bool post(const std::string& action) { return page->postMessage("nativeAuth", fromPage({{"action", action}})); }

    std::vector<std::shared_ptr<SimWindow>> authWindows() const {
        std::vector<std::shared_ptr<SimWindow>> out;
        for (const auto& w : platform->windows->windows())
            if (w->identifier() == InAppAuthSession::kWindowIdentifier) out.push_back(w);
        return out;
    }
    // The sign-in window's view: the only views the platform's factory makes here.
    std::shared_ptr<SimPlatformWebView> signInView() const {
        const auto& created = platform->webViews->created();
        return created.empty() ? nullptr : created.back();
    }
    // The provider sends the browser back to the application with a code and the sign-in's state.
    void redirect(const std::string& code) {
        auto view = signInView();
        ASSERT_TRUE(view);
        ASSERT_FALSE(view->loads().empty());
        auto state = queryValue(view->loads().front().url, "state");
        ASSERT_TRUE(state);
        view->navigate({std::string(LogtoAuthService::kCallbackURL) + "?code=" + code + "&state=" + *state,
                        TargetFrame::Main, NavigationType::LinkActivated});
    }
    bool signInEnded() {
        return loop.runUntil([&] { return !bridge->isSigningIn(); }, 10);
    }

    FixtureHttpServer server;
    std::shared_ptr<NativeAuthBridge> bridge;
    std::shared_ptr<SimPlatformWebView> page;
};

}  // namespace

// Who is heard: the page's own main frame, on its exact origin, while the view shows that
// origin, with an object body whose "action" is a text. The platform drops other frames and
// origins by the registration's policy; the bridge refuses the rest itself (and refuses them
// all when handed them directly), and none gets an answer or starts anything.
TEST_F(NativeAuthBridgeTest, OnlyThePageItselfIsHeardAndRefusalsGetNoAnswer) {
    struct Case {
        const char* name;
        ScriptMessage message;
        std::string viewURL;
        bool platformDelivers;
        std::string logged;
    };
    auto with = [&](auto change) {
        ScriptMessage m = fromPage({{"action", "signIn"}});
        change(m);
        return m;
    };
    const std::vector<Case> cases{
        {"subframe", with([](ScriptMessage& m) { m.isMainFrame = false; }), entry, false, kRefused},
        {"localhost", with([](ScriptMessage& m) { m.origin.host = "localhost"; }), entry, false, kRefused},
        {"other port", with([](ScriptMessage& m) { m.origin.port = kPagePort + 1; }), entry, false, kRefused},
        {"https", with([](ScriptMessage& m) { m.origin.scheme = "https"; }), entry, false, kRefused},
        {"view shows another site", fromPage({{"action", "signIn"}}), "https://example.com/", true, kRefused},
        {"view shows another loopback port", fromPage({{"action", "signIn"}}), "http://127.0.0.1:8080/", true,
         kRefused},
        {"view shows nothing", fromPage({{"action", "signIn"}}), "", true, kRefused},
        {"string body", fromPage("signIn"), entry, true, kRefused},
        {"no action", fromPage(Json::object()), entry, true, kRefused},
        {"action not a text", fromPage({{"action", true}}), entry, true, kRefused},
        {"action in another case", fromPage({{"action", "SignIn"}}), entry, true, "未知的桥接指令: SignIn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        page->setURL(c.viewURL);
        EXPECT_EQ(page->postMessage("nativeAuth", c.message), c.platformDelivers);
        bridge->didReceiveScriptMessage(c.message);
        loop.runUntilIdle();
        EXPECT_EQ(log.count(c.logged), c.platformDelivers ? 2u : 1u);
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.level, LogLevel::Error);
            EXPECT_EQ(line.category, "NativeAuth");
            EXPECT_EQ(line.subsystem, "cn.ostrovan.app");
        }
    }
    EXPECT_TRUE(page->scripts().empty());
    EXPECT_TRUE(platform->webViews->created().empty());
    EXPECT_TRUE(authWindows().empty());
    EXPECT_FALSE(bridge->isSigningIn());
}

// A whole sign-in through the page's view: a second "signIn" while the window is open is
// ignored, the page gets exactly one answer with the credential's members in their JSON types,
// and a later sign-in is accepted again; when the profile gives nothing, its members are empty
// texts. No token reaches the log.
TEST_F(NativeAuthBridgeTest, SignInAnswersOnceWithTheCredential) {
    LogCapture log;
    ASSERT_TRUE(page->postMessage("nativeAuth", fromPage({{"action", "signIn"}, {"ignored", 1}})));
    loop.runUntilIdle();
    ASSERT_EQ(authWindows().size(), 1u);
    EXPECT_TRUE(bridge->isSigningIn());
    EXPECT_TRUE(post("signIn"));
    loop.runUntilIdle();
    EXPECT_EQ(authWindows().size(), 1u);
    EXPECT_EQ(platform->webViews->created().size(), 1u);
    EXPECT_EQ(log.count("已有登录流程在进行中，忽略本次请求"), 1u);
    EXPECT_TRUE(page->scripts().empty());

    redirect("code-one");
    ASSERT_TRUE(signInEnded());
    loop.runUntilIdle();
    ASSERT_EQ(page->scripts().size(), 1u) << "one answer for the two requests";
    auto credential = resolved(page->scripts()[0]);
    ASSERT_TRUE(credential) << page->scripts()[0];
    EXPECT_EQ(*credential, (Json{{"accessToken", "platform-secret"},
                                 {"userId", 42},
                                 {"userUuid", "u-42"},
                                 {"nickname", "小明"},
                                 {"phone", "13800000000"},
                                 {"group", "vip"}}));
    EXPECT_TRUE((*credential)["userId"].is_number_integer());
    EXPECT_EQ(log.count("登录成功，凭证已交给 H5"), 1u);

    // The profile gives nothing and the exchange no uuid: the members are there, as empty texts.
    server.route(PlatformAuthService::kExchangePath,
                 jsonReply({{"success", true}, {"data", {{"access_token", "platform-secret-2"}, {"user_id", 7}}}}));
    server.route(PlatformAuthService::kProfilePath, jsonReply({{"success", false}}, 500));
    EXPECT_TRUE(post("signIn"));
    loop.runUntilIdle();
    ASSERT_EQ(platform->webViews->created().size(), 2u) << "a new sign-in is accepted after the answer";
    redirect("code-two");
    ASSERT_TRUE(signInEnded());
    ASSERT_EQ(page->scripts().size(), 2u);
    credential = resolved(page->scripts()[1]);
    ASSERT_TRUE(credential) << page->scripts()[1];
    EXPECT_EQ(*credential, (Json{{"accessToken", "platform-secret-2"},
                                 {"userId", 7},
                                 {"userUuid", ""},
                                 {"nickname", ""},
                                 {"phone", ""},
                                 {"group", ""}}));
    for (const auto& [key, value] : credential->items())
        EXPECT_EQ(value.is_string(), key != "userId") << key;

    for (const auto& line : log.lines())
        for (const char* secret : {"platform-secret", "oidc-access-secret", "code-one", "code-two", kClientID})
            EXPECT_EQ(line.message.find(secret), std::string::npos) << line.category << ": " << line.message;
}

// Every failure reaches the page as one reject with its text, logged as the sign-in's failure;
// an evaluation the page's view reports as failed is logged too.
TEST_F(NativeAuthBridgeTest, FailuresRejectWithTheirText) {
    struct Case {
        const char* name;
        std::function<void()> act;
        std::string text;
    };
    const std::vector<Case> cases{
        {"cancelled window", [this] { ASSERT_TRUE(authWindows().back()->pressTopButton()); }, "已取消登录"},
        {"token service refuses",
         [this] {
             server.route(PlatformAuthService::kExchangePath,
                          jsonReply({{"success", false}, {"message", "账号\"已\"停用\\请联系\n客服"}}));
             redirect("code-refused");
         },
         "账号\"已\"停用\\请联系\n客服"},
        // A failure of the HTTP client itself reaches the page as the client's own text.
        {"token service's reply too large",
         [this] {
             FixtureHttpServer::Response big = jsonReply(Json::object());
             big.body = std::string((1 << 20) + 1, ' ');
             server.route(PlatformAuthService::kExchangePath, big);
             redirect("code-large");
         },
         "响应内容过大。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        page->setEvaluationResult(ScriptResult::failure("TypeError: boom"));
        std::size_t answersBefore = page->scripts().size();
        ASSERT_TRUE(post("signIn"));
        loop.runUntilIdle();
        c.act();
        ASSERT_TRUE(signInEnded());
        loop.runUntilIdle();
        ASSERT_EQ(page->scripts().size(), answersBefore + 1);
        EXPECT_EQ(rejected(page->scripts().back()), c.text) << page->scripts().back();
        EXPECT_EQ(log.count("登录失败: " + c.text), 1u);
        EXPECT_EQ(log.count("回调 H5 失败: TypeError: boom"), 1u);
        EXPECT_FALSE(authWindows().back()->isVisible());
    }
}

// The view goes while the window is open: the answer is dropped with its log line, the bridge
// is free again, and the next page's "signIn" opens a new window.
TEST_F(NativeAuthBridgeTest, AnswerForAViewThatIsGoneIsDroppedAndTheNextSignInIsAccepted) {
    LogCapture log;
    ASSERT_TRUE(post("signIn"));
    loop.runUntilIdle();
    ASSERT_EQ(authWindows().size(), 1u);
    page.reset();
    redirect("code-late");
    ASSERT_TRUE(signInEnded());
    EXPECT_EQ(log.count("WebView 已释放，无法回调 H5"), 1u);
    EXPECT_EQ(log.count("登录成功，凭证已交给 H5"), 1u);

    attachPage();
    ASSERT_TRUE(post("signIn"));
    loop.runUntilIdle();
    EXPECT_TRUE(bridge->isSigningIn());
    ASSERT_EQ(authWindows().size(), 2u);
    EXPECT_TRUE(authWindows().back()->isVisible());
    ASSERT_TRUE(authWindows().back()->pressTopButton());
    ASSERT_TRUE(signInEnded());
    ASSERT_EQ(page->scripts().size(), 1u);
    EXPECT_EQ(rejected(page->scripts()[0]), "已取消登录");
}

// The bridge goes (its view's registration with it) in the middle of a sign-in: the sign-in
// ends without touching it, whether the window was still open or the redirect already captured.
TEST_F(NativeAuthBridgeTest, ABridgeThatGoesMidwayEndsItsSignInQuietly) {
    for (bool redirected : {false, true}) {
        SCOPED_TRACE(redirected ? "after the redirect" : "window open");
        bridge = std::make_shared<NativeAuthBridge>(
            pageOrigin(), AccountSettings{server.origin(), std::string(kClientID), server.origin()});
        attachPage();
        ASSERT_TRUE(post("signIn"));
        loop.runUntilIdle();
        if (redirected) redirect("code-orphan");
        std::weak_ptr<NativeAuthBridge> weak = bridge;
        std::weak_ptr<SimPlatformWebView> view = page;
        bridge.reset();
        page.reset();
        EXPECT_TRUE(weak.expired());
        EXPECT_TRUE(view.expired());
        loop.runUntilIdle();
        EXPECT_FALSE(authWindows().back()->isVisible());
    }
}

// "signOut" without any sign-in: the printer bridge hears of it with the page's view as
// sender, the flag is set, nothing answers the page, and the next sign-in asks for a login.
TEST_F(NativeAuthBridgeTest, SignOutTellsThePrinterBridgeAndForcesALoginNextTime) {
    std::vector<const void*> heard;
    int heardAsThisView = 0;
    auto& center = NotificationCenter::defaultCenter();
    Connection any = center.addObserver(printerLanLogoutNotification(), nullptr,
                                        [&](const Notification& n) { heard.push_back(n.object); });
    Connection fromView =
        center.addObserver(printerLanLogoutNotification(), page.get(), [&](const Notification&) { ++heardAsThisView; });
    LogCapture log;
    ASSERT_FALSE(platform->defaults->object(LogtoAuthService::kForceReauthKey));

    ASSERT_TRUE(post("signOut"));
    EXPECT_EQ(heard, (std::vector<const void*>{page.get()}));
    EXPECT_EQ(heardAsThisView, 1);
    EXPECT_EQ(platform->defaults->object(LogtoAuthService::kForceReauthKey), PropertyValue(true));
    EXPECT_EQ(log.count("已登出，下次登录将强制重新认证"), 1u);
    EXPECT_TRUE(page->scripts().empty());

    ASSERT_TRUE(post("signIn"));
    loop.runUntilIdle();
    ASSERT_TRUE(signInView());
    EXPECT_EQ(queryValue(signInView()->loads().front().url, "prompt"), "login");
    EXPECT_FALSE(platform->defaults->object(LogtoAuthService::kForceReauthKey));
    ASSERT_TRUE(authWindows().back()->pressTopButton());
    ASSERT_TRUE(signInEnded());
}

// The answer scripts run as the page runs them (Node, in a fresh context per script): a
// stub `window.__nativeAuth__` receives the text or the credential unchanged, whatever
// quotes, backslashes, line breaks or line separators it holds, and a page without the global
// ignores the answer. Texts that are not UTF-8 give the fixed texts.
TEST(NativeAuthBridgeScripts, RunInThePageAndDeliverTheirValueUnchanged) {
    QUILLSTAR_REQUIRE_TOOL("node");
    const auto fixture = std::filesystem::path(__FILE__).parent_path() / "fixtures" / "answer-scripts.mjs";
    ASSERT_TRUE(std::filesystem::exists(fixture)) << fixture;

    struct Case {
        std::string script;
        Json call;
    };
    auto rejectCase = [](const std::string& message, const std::string& received) {
        return Case{NativeAuthBridge::rejectScript(message), {{"method", "reject"}, {"value", received}}};
    };
    std::vector<Case> cases;
    for (const std::string& text : {
             std::string("登录失败"),
             std::string("他说\"你好\"，'再见'"),
             std::string("C:\\用户\\明\\ and \\\" and \\n"),
             std::string("第一行\n第二行\r\n第三行\r"),
             std::string("a\u2028b\u2029c"),
             std::string("</script><!-- \t\x01\x1f\x7f 🙂"),
             std::string(""),
         })
        cases.push_back(rejectCase(text, text));
    cases.push_back(rejectCase("登录\xff失败", "登录失败"));

    PlatformCredential credential{"tok\"en\\\u2028", 9007199254740991, "u-\n1", "小\"明\u2029", "138", "g'1"};
    cases.push_back({NativeAuthBridge::resolveScript(credential),
                     {{"method", "resolve"},
                      {"value",
                       {{"accessToken", credential.accessToken},
                        {"userId", credential.userId},
                        {"userUuid", credential.userUuid},
                        {"nickname", credential.nickname},
                        {"phone", credential.phone},
                        {"group", credential.group}}}}});
    PlatformCredential broken = credential;
    broken.nickname = "\xc3\x28";
    cases.push_back({NativeAuthBridge::resolveScript(broken),
                     {{"method", "reject"}, {"value", "登录凭证处理失败，请重新登录"}}});

    test::TempDir dir;
    std::string command = "node " + test::quoted(fixture.string());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string& script = cases[i].script;
        // Older script parsers end a line at the separators, so they never appear raw.
        EXPECT_EQ(script.find("\u2028"), std::string::npos) << i;
        EXPECT_EQ(script.find("\u2029"), std::string::npos) << i;
        command += " " + test::quoted(dir.write("answer" + std::to_string(i) + ".js", script).string());
    }
    auto ran = test::shell(command);
    ASSERT_EQ(ran.status, 0) << ran.out;

    std::istringstream lines(ran.out);
    std::string line;
    for (const auto& c : cases) {
        ASSERT_TRUE(std::getline(lines, line)) << "node printed too few lines: " << ran.out;
        SCOPED_TRACE(c.script);
        auto result = json::parse(line);
        ASSERT_TRUE(result) << line;
        EXPECT_FALSE(result->contains("error")) << line;
        EXPECT_EQ((*result)["calls"], Json::array({c.call}));
        EXPECT_EQ((*result)["bare"], "ok");
    }
}
