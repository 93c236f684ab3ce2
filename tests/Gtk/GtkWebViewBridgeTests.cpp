// The WebKitGTK web view with the project's web-process extension against real loopback pages:
// script messages carry their sender frame, sender policies drop what they refuse, replies
// settle the page's promises, user scripts reach the frames they name, and policies, downloads
// and authentication go through the delegate. Needs an X display (skipped without).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>

#include "Platform/Gtk/GLibMainLoop.h"
#include "Platform/Gtk/GtkPlatformWebView.h"
#include "Gtk/GtkTestFixture.h"
#include "TestSupport/FixtureHttpServer.h"
#include "TestSupport/TempDir.h"

using namespace quillstar;
using namespace quillstar::test;
using quillstar::gtk::GLibMainLoop;
using quillstar::gtk::GtkPlatformWebView;

namespace {

// Keeps messages in order of arrival. Pages label their reports with a "from" field, and the tests
// look them up by that label instead of relying on order between frames.
struct Recorded : ScriptMessageHandler {
    std::vector<ScriptMessage> messages;
    void didReceiveScriptMessage(const ScriptMessage& message) override { messages.push_back(message); }
    // Returns the first match, or null. The pointer goes into the vector, so it holds only until
    // the next message arrives; don't turn the main loop while using it. Bodies that are not
    // objects are passed over, since value() throws on them.
    const ScriptMessage* find(const std::string& from) const {
        for (const auto& m : messages)
            if (m.body.is_object() && m.body.value("from", "") == from) return &m;
        return nullptr;
    }
};

// Answers {"echo": body}, or fails with the body's "fail" text.
struct Echo : ScriptMessageHandlerWithReply {
    // Filled before replying, so its size counts the requests that got past the sender policy,
    // including those answered with a failure.
    std::vector<ScriptMessage> messages;
    // Replies before returning. For example {n: 1} settles the page's promise with {echo: {n: 1}},
    // while {fail: 'x'} rejects it with the text x.
    void didReceiveScriptMessage(const ScriptMessage& message, std::function<void(ScriptResult)> reply) override {
        messages.push_back(message);
        if (message.body.is_object() && message.body.contains("fail"))
            reply(ScriptResult::failure(message.body["fail"].get<std::string>()));
        else
            reply(ScriptResult::success(Json{{"echo", message.body}}));
    }
};

// Records what the view reports and answers its questions from fields a test sets beforehand. With
// nothing set, navigation actions are allowed, responses get the base class's decision, and a
// download is given no destination.
struct Delegate : WebViewDelegate {
    std::vector<std::string> events;
    std::vector<NavigationAction> actions;
    std::vector<NavigationResponse> responses;
    std::vector<NavigationAction> newWindows;
    std::vector<AuthenticationChallenge> challenges;
    std::function<NavigationPolicy(const NavigationAction&)> actionPolicy;
    std::function<NavigationPolicy(const NavigationResponse&)> responsePolicy;
    std::optional<std::filesystem::path> destination;
    std::vector<std::string> downloadEvents;

    void didStartProvisionalNavigation() override { events.push_back("start"); }
    void didFinishNavigation() override { events.push_back("finish"); }
    void didFailNavigation(const NavigationError& error, bool) override {
        // The error kind is recorded as its number, so a failure of kind 1 reads "fail:1".
        events.push_back("fail:" + std::to_string(static_cast<int>(error.kind)));
    }
    NavigationPolicy decidePolicyForNavigationAction(const NavigationAction& action) override {
        actions.push_back(action);
        return actionPolicy ? actionPolicy(action) : NavigationPolicy::Allow;
    }
    NavigationPolicy decidePolicyForNavigationResponse(const NavigationResponse& response) override {
        responses.push_back(response);
        // Falls back to the base class and not to a fixed answer, so tests without a hook exercise
        // the default decision.
        return responsePolicy ? responsePolicy(response) : WebViewDelegate::decidePolicyForNavigationResponse(response);
    }
    void didRequestNewWindow(const NavigationAction& action) override { newWindows.push_back(action); }
    AuthenticationAnswer didReceiveAuthenticationChallenge(const AuthenticationChallenge& challenge) override {
        challenges.push_back(challenge);
        // Challenges are recorded and then cancelled, so no test supplies credentials.
        return AuthenticationAnswer::cancel();
    }
    void decideDownloadDestination(DownloadId, const std::string& suggested,
                                   std::function<void(std::optional<std::filesystem::path>)> decide) override {
        downloadEvents.push_back("destination:" + suggested);
        // Decides at once, with the test's path and not the suggested name; the suggestion is kept
        // in the event text only.
        decide(destination);
    }
    void downloadDidFinish(DownloadId) override { downloadEvents.push_back("finished"); }
    void downloadDidFail(DownloadId, const std::string&) override { downloadEvents.push_back("failed"); }
    bool has(const std::string& event) const { return std::find(events.begin(), events.end(), event) != events.end(); }
};

class GtkWebViewBridgeTest : public GtkWebExtensionFixture {};

// The test servers share this host, so the port alone tells their origins apart.
SecurityOrigin loopback(int port) { return {"http", "127.0.0.1", port}; }

}  // namespace

// One page and one cross-origin subframe use the same two handlers. "report" accepts any frame and
// serves as the channel for results; "echo" accepts the main page only, so the subframe's attempt
// must come back as a refusal.
TEST_F(GtkWebViewBridgeTest, MessagesCarryTheirFrameAndPoliciesDropOtherSenders) {
    FixtureHttpServer page;
    FixtureHttpServer other;  // another loopback origin: another port
    // The subframe tries the main frame's reply handler and reports what it sees.
    other.route("/frame.html", FixtureHttpServer::html(R"(<!doctype html><script>
      var h = window.webkit && window.webkit.messageHandlers;
      h.report.postMessage({from: 'sub', all: window.__ALL__ === true, mainOnly: typeof window.__MAIN_ONLY__,
                            echo: typeof h.echo});
      h.echo.postMessage({n: 1}).then(function (v) { h.report.postMessage({from: 'sub-answered'}); },
                                     function (e) { h.report.postMessage({from: 'sub-refused', text: String(e.message)}); });
    </script>)"));
    // The page makes one call that succeeds and one that fails, then posts an object containing
    // itself, which has to throw at once for the catch to report it. The frame is added last, with
    // its address spliced in from the other server.
    page.route("/index.html", FixtureHttpServer::html(R"(<!doctype html><body><script>
      var h = window.webkit.messageHandlers;
      h.echo.postMessage({n: 1}).then(function (v) {
        h.report.postMessage({from: 'main', reply: v, all: window.__ALL__ === true, mainOnly: window.__MAIN_ONLY__});
      });
      h.echo.postMessage({fail: '不行'}).catch(function (e) {
        h.report.postMessage({from: 'main-rejected', isError: e instanceof Error, text: e.message});
      });
      var o = {from: 'cycle'}; o.self = o;
      try { h.report.postMessage(o); } catch (e) { h.report.postMessage({from: 'cycle-threw', name: e.name}); }
      var f = document.createElement('iframe');
      f.src = ')" + other.url("/frame.html") + R"(';
      document.body.appendChild(f);
    </script></body>)"));

    auto report = std::make_shared<Recorded>();
    auto echo = std::make_shared<Echo>();
    WebViewConfiguration configuration;
    configuration.addScriptMessageHandler("report", report, SenderPolicy::anyFrame());
    // The policy names this page's port, so the frame on the other server is refused although
    // scheme and host are the same. The text is what the refused sender gets as its error.
    configuration.addScriptMessageHandlerWithReply("echo", echo,
                                                   SenderPolicy::mainFrameOf(loopback(page.port()), "只听主页面"));
    // The two scripts differ only in the frames they name. Each leaves a global that the pages
    // report back, which shows where it ran.
    configuration.addUserScript({"window.__MAIN_ONLY__ = 'yes';", UserScript::Frames::MainOnly});
    configuration.addUserScript({"window.__ALL__ = true;", UserScript::Frames::All});
    GtkPlatformWebView view(configuration);
    Delegate delegate;
    view.setDelegate(&delegate);
    view.load(page.url("/index.html"), 30);

    // These four reports end the separate strands of the page's work. The "sub" report needs no
    // wait of its own, as the frame posts it before the call that leads to "sub-refused".
    ASSERT_TRUE(spinUntil([&] {
        return report->find("main") && report->find("main-rejected") && report->find("sub-refused") &&
               report->find("cycle-threw");
    })) << report->messages.size();

    // Not checked for null, because the wait above ended only once this report existed.
    const ScriptMessage* main = report->find("main");
    EXPECT_TRUE(main->isMainFrame);
    EXPECT_EQ(main->frameURL, page.url("/index.html"));
    EXPECT_EQ(main->origin, loopback(page.port()));
    EXPECT_EQ(main->body["reply"], (Json{{"echo", {{"n", 1}}}}));
    EXPECT_EQ(main->body["all"], true);
    EXPECT_EQ(main->body["mainOnly"], "yes");

    const ScriptMessage* rejected = report->find("main-rejected");
    EXPECT_EQ(rejected->body["isError"], true);
    EXPECT_EQ(rejected->body["text"], "不行");

    const ScriptMessage* sub = report->find("sub");
    ASSERT_TRUE(sub);
    EXPECT_FALSE(sub->isMainFrame);
    // Address and origin are the frame's own, not those of the page that embeds it.
    EXPECT_EQ(sub->frameURL, other.url("/frame.html"));
    EXPECT_EQ(sub->origin, loopback(other.port()));
    EXPECT_EQ(sub->body["all"], true);
    EXPECT_EQ(sub->body["mainOnly"], "undefined");
    // The handler object exists in the subframe as well; the policy acts when a message is sent,
    // not by hiding the name.
    EXPECT_EQ(sub->body["echo"], "object");
    EXPECT_FALSE(report->find("sub-answered"));
    EXPECT_EQ(report->find("sub-refused")->body["text"], "只听主页面") << "the policy's own refusal text";

    // The reply handler heard the main frame only; a body JSON cannot carry never arrived.
    ASSERT_EQ(echo->messages.size(), 2u);
    // Two messages are the page's {n: 1} and its {fail: ...}; the subframe's {n: 1} would have
    // been a third.
    for (const auto& m : echo->messages) EXPECT_TRUE(m.isMainFrame);
    EXPECT_FALSE(report->find("cycle"));
    ASSERT_TRUE(report->find("cycle-threw"));
    // The same error name the browser's own postMessage uses for a value it cannot clone.
    EXPECT_EQ(report->find("cycle-threw")->body["name"], "DataCloneError");

    // A removed handler no longer answers: the page's promise is rejected.
    view.removeScriptMessageHandler("echo");
    // Both outcomes report, so a handler that still answered would end the wait and fail the next
    // check instead of running out the time. "report" stays registered to carry the result.
    view.evaluateJavaScript("var h = window.webkit.messageHandlers; h.echo.postMessage({n: 2}).then("
                            "() => h.report.postMessage({from: 'after-answered'}),"
                            "e => h.report.postMessage({from: 'after-rejected'}))");
    ASSERT_TRUE(spinUntil([&] { return report->find("after-rejected") || report->find("after-answered"); }));
    EXPECT_TRUE(report->find("after-rejected"));
    // Still the two from before: the rejected call never reached the handler.
    EXPECT_EQ(echo->messages.size(), 2u);
}

TEST_F(GtkWebViewBridgeTest, AViewWithoutHandlersHasNoMessageHandlers) {
    FixtureHttpServer page;
    page.route("/index.html", FixtureHttpServer::html("<!doctype html><title>plain</title>"));
    GtkPlatformWebView view(WebViewConfiguration{});
    Delegate delegate;
    view.setDelegate(&delegate);
    view.load(page.url("/index.html"), 30);
    ASSERT_TRUE(spinUntil([&] { return delegate.has("finish"); }));
    // Empty until the callback has run, which tells "not answered yet" from an answer of any
    // value.
    std::optional<ScriptResult> result;
    // Gives 'none' when either object is absent. Otherwise it lists the handler names, so a
    // failure shows what was exposed.
    view.evaluateJavaScript("typeof window.webkit === 'undefined' || !window.webkit.messageHandlers ? 'none' : "
                            "Object.keys(window.webkit.messageHandlers).join(',')",
                            [&](ScriptResult r) { result = std::move(r); });
    ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result->value, "none");
}

// Loads a page, then clicks a link whose response the view cannot display, and follows that
// response through the policy hook into a download at a path the delegate picks.
TEST_F(GtkWebViewBridgeTest, ResponsesShowTheirHeadersAndADownloadWritesExactlyTheChosenFile) {
    FixtureHttpServer page;
    page.route("/index.html", FixtureHttpServer::html("<!doctype html><a id=l href='/file.bin'>file</a>"));
    FixtureHttpServer::Response file;
    // The mixed-case name is there for the lookup below, which finds it in lower case.
    file.headers = {{"Content-Type", "application/octet-stream"}, {"Content-Disposition", "attachment; filename=a.bin"},
                    {"X-Mixed-Case", "v"}};
    file.body = std::string(100000, 'q');
    page.route("/file.bin", file);

    TempDir dir;
    auto target = dir / "chosen.bin";
    { std::ofstream(target) << "old"; }  // replaced, not renamed around
    GtkPlatformWebView view(WebViewConfiguration{});
    Delegate delegate;
    delegate.destination = target;
    // Turns what the view cannot show into a download: text/html is allowed,
    // application/octet-stream is saved.
    delegate.responsePolicy = [](const NavigationResponse& r) {
        return r.canShowMIMEType ? NavigationPolicy::Allow : NavigationPolicy::Download;
    };
    view.setDelegate(&delegate);
    view.load(page.url("/index.html"), 30);
    ASSERT_TRUE(spinUntil([&] { return delegate.has("finish"); }));
    ASSERT_FALSE(delegate.responses.empty());
    EXPECT_EQ(delegate.responses[0].mimeType, "text/html");
    EXPECT_TRUE(delegate.responses[0].canShowMIMEType);
    EXPECT_TRUE(delegate.responses[0].isMainFrame);
    EXPECT_EQ(delegate.responses[0].headers.at("cache-control"), "no-store");

    view.evaluateJavaScript("document.getElementById('l').click()");
    // Ends on either outcome, so a failed download shows up in the event comparison below and not
    // as a timeout.
    ASSERT_TRUE(spinUntil([&] {
        return std::count(delegate.downloadEvents.begin(), delegate.downloadEvents.end(), "finished") +
                   std::count(delegate.downloadEvents.begin(), delegate.downloadEvents.end(), "failed") >
               0;
    }));
    // Response 0 belongs to the page and response 1 to the clicked file.
    ASSERT_GE(delegate.responses.size(), 2u);
    const auto& binary = delegate.responses[1];
    EXPECT_EQ(binary.mimeType, "application/octet-stream");
    EXPECT_FALSE(binary.canShowMIMEType);
    EXPECT_EQ(binary.headers.at("x-mixed-case"), "v");
    EXPECT_EQ(binary.headers.at("content-disposition"), "attachment; filename=a.bin");
    // The suggested name a.bin comes from the Content-Disposition header, though the file is
    // written as chosen.bin. Comparing the whole list also rules out a second question or a late
    // failure.
    EXPECT_EQ(delegate.downloadEvents, (std::vector<std::string>{"destination:a.bin", "finished"}));
    // The old content is gone and all 100000 bytes are there.
    EXPECT_EQ(readFile(target), file.body);
    // One entry means neither a partial file nor a copy under the suggested name lies beside the
    // target.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
    // Gives a late failure event time to arrive before the events are checked.
    settle(0.3);
    // The page's load became a download: reported as interrupted by the policy, if at all.
    for (const auto& e : delegate.events) EXPECT_TRUE(e == "start" || e == "finish" || e == "fail:1") << e;
}

// Covers two kinds of navigation besides the page's own: a subframe load, reported with an unknown
// target, and a target=_blank link, reported with none.
TEST_F(GtkWebViewBridgeTest, NewWindowsAndSubframeLoadsGoToTheDelegateAndNoWindowOpens) {
    FixtureHttpServer page;
    page.route("/frame.html", FixtureHttpServer::html("<!doctype html><p>frame</p>"));
    page.route("/index.html", FixtureHttpServer::html(
                                  "<!doctype html><iframe src='/frame.html'></iframe>"
                                  "<a id=n target=_blank href='/elsewhere.html'>new</a>"));
    GtkPlatformWebView view(WebViewConfiguration{});
    Delegate delegate;
    view.setDelegate(&delegate);
    view.load(page.url("/index.html"), 30);
    ASSERT_TRUE(spinUntil([&] { return delegate.has("finish"); }));
    // The page's own load comes first, then the iframe's, which the indexes below rely on.
    ASSERT_GE(delegate.actions.size(), 2u);
    EXPECT_EQ(delegate.actions[0].url, page.url("/index.html"));
    EXPECT_EQ(delegate.actions[0].target, TargetFrame::Main);
    EXPECT_EQ(delegate.actions[1].url, page.url("/frame.html"));
    // The engine does not name the frame; a subframe's load never comes back as the main frame's.
    EXPECT_EQ(delegate.actions[1].target, TargetFrame::Unknown);

    view.evaluateJavaScript("document.getElementById('n').click()");
    ASSERT_TRUE(spinUntil([&] { return !delegate.newWindows.empty(); }));
    EXPECT_EQ(delegate.newWindows[0].url, page.url("/elsewhere.html"));
    EXPECT_EQ(delegate.newWindows[0].target, TargetFrame::None);
    // The link went through the navigation policy as well as the new-window notice, with the same
    // target in both.
    EXPECT_EQ(delegate.actions.back().target, TargetFrame::None);
    // A null root means the view's widget still sits in no window.
    EXPECT_EQ(gtk_widget_get_root(view.widget()), nullptr);
    // The click must not have navigated the existing view instead.
    EXPECT_EQ(view.url(), page.url("/index.html"));
}

TEST_F(GtkWebViewBridgeTest, AnAuthenticationChallengeReachesTheDelegateWithItsRealm) {
    FixtureHttpServer page;
    page.route("/index.html", FixtureHttpServer::basicChallenge("saltgrove-x"));
    GtkPlatformWebView view(WebViewConfiguration{});
    Delegate delegate;
    view.setDelegate(&delegate);
    view.load(page.url("/index.html"), 30);
    // Waits for the challenge and not for the page to finish, because the delegate cancels it.
    ASSERT_TRUE(spinUntil([&] { return !delegate.challenges.empty(); }));
    EXPECT_EQ(delegate.challenges[0].host, "127.0.0.1");
    EXPECT_EQ(delegate.challenges[0].port, page.port());
    EXPECT_EQ(delegate.challenges[0].realm, "saltgrove-x");
    EXPECT_EQ(delegate.challenges[0].scheme, "basic");
    EXPECT_EQ(delegate.challenges[0].protocol, "http");
    // Zero, as no credentials have been tried yet.
    EXPECT_EQ(delegate.challenges[0].previousFailureCount, 0);
    // Leaves time for a repeated challenge, which the count below would show.
    settle(0.5);
    EXPECT_EQ(delegate.challenges.size(), 1u) << "a cancelled challenge is not asked again";
}

// A plain TEST without the fixture, since originOf is called without a view and so needs no
// display.
TEST(GtkPlatformWebViewOrigin, OriginsDropDefaultPortsAndLowerCase) {
    struct Case {
        const char* url;
        SecurityOrigin origin;
    } cases[] = {
        {"http://127.0.0.1:8123/index.html", {"http", "127.0.0.1", 8123}},
        {"HTTP://LocalHost:80/a", {"http", "localhost", 0}},
        {"https://example.com/", {"https", "example.com", 0}},
        {"https://example.com:8443/", {"https", "example.com", 8443}},
        {"about:blank", {"about", "", 0}},
        {"not a url", {"", "", 0}},
    };
    // Port 0 stands for the scheme's default or for no port: http with :80 gives 0, while 8123 and
    // 8443 are kept. Scheme and host come out in lower case, about:blank has a scheme but no host,
    // and text that is no URL gives an empty origin.
    for (const auto& c : cases) EXPECT_EQ(GtkPlatformWebView::originOf(c.url), c.origin) << c.url;
}
