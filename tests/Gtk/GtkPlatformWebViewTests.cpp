// The WebKitGTK web view against real loopback peers. Needs an X display (skipped without).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "Platform/Gtk/GLibMainLoop.h"
#include "Platform/Gtk/GtkPlatformWebView.h"
#include "Gtk/GtkTestFixture.h"
#include "TestSupport/FixtureHttpServer.h"

using namespace quillstar;
using quillstar::gtk::GLibMainLoop;
using quillstar::gtk::GtkPlatformWebView;

namespace {

// A one-thread loopback HTTP peer: answers every connection with `body`, or holds it open
// without a word when `hang` is set.
class LoopbackPeer {
public:
    // Takes a free loopback port and listens before the thread starts, so a connection made right
    // after construction waits in the backlog instead of being refused. EXPECT is used because
    // gtest's fatal assertions cannot stand in a constructor.
    LoopbackPeer(std::string body, bool hang) : body_(std::move(body)), hang_(hang) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        // The port was left 0 in the zeroed address, which asks the kernel for a free one;
        // getsockname tells which it chose.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, since serve() reads the socket, the body and `hang_` from the other
        // thread.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: on Linux shutting down a listening socket makes the blocked accept fail,
    // which ends serve() and lets the join return. Only then is the descriptor closed, so its
    // number cannot be reused under a running accept, and `held_` is read once no thread adds to
    // it.
    ~LoopbackPeer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        for (int c : held_) ::close(c);
    }
    std::string url(const std::string& path = "/index.html") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    // Handles connections one after another until accept fails. A held connection is neither read
    // nor closed, so the client sees a connect that succeeds and then nothing, not even an end of
    // stream.
    void serve() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            if (hang_) {
                held_.push_back(c);
                continue;
            }
            char buf[4096];
            (void)::recv(c, buf, sizeof buf, 0);
            // The request was read once and ignored: every path gets the same page. Content-Length
            // counts bytes, and Connection: close sends each further request through accept again.
            // MSG_NOSIGNAL keeps a client that has hung up from ending the test by SIGPIPE.
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
            (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }
    std::string body_;
    bool hang_;
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> held_;
    std::thread thread_;
};

// Turns delegate calls into strings in the order they come, so a test can compare the whole course
// of a load with one list.
struct Recorder : WebViewDelegate {
    std::vector<std::string> events;
    void didStartProvisionalNavigation() override { events.push_back("start"); }
    void didCommitNavigation() override { events.push_back("commit"); }
    void didFinishNavigation() override { events.push_back("finish"); }
    void didFailNavigation(const NavigationError& error, bool provisional) override {
        // Indexed by the numeric value of the error's kind, so this order has to follow that enum.
        // Kind 2 before the commit gives "timeout-provisional:" plus the description, and after it
        // "timeout:" plus the description.
        static const char* kinds[] = {"cancel", "interrupted", "timeout", "fail"};
        events.push_back(std::string(kinds[static_cast<int>(error.kind)]) + (provisional ? "-provisional:" : ":") +
                         error.description);
    }
    void webContentProcessDidTerminate() override { events.push_back("terminated"); }
    // Matches at the start only, so has("fail") covers "fail:" and "fail-provisional:" alike,
    // while "fail-provisional:" picks out just that one.
    bool has(const std::string& prefix) const {
        for (auto& e : events)
            if (e.rfind(prefix, 0) == 0) return true;
        return false;
    }
};

// A loopback port bound but never listening: it stays ours, and every connection is refused.
class RefusingPort {
public:
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t length = sizeof addr;
        EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length), 0);
        port_ = ntohs(addr.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Decides as the page's coordinator does: the main frame stays on `origin`, anything else the
// main frame would show is handed elsewhere; frames not known yet and subframes go where asked.
struct LinkPolicy : Recorder {
    explicit LinkPolicy(std::string origin) : origin(std::move(origin)) {}
    std::string origin;
    std::vector<std::pair<std::string, TargetFrame>> actions;
    std::vector<std::string> handedElsewhere;
    // Records each request before deciding. Requests for an unknown frame are let through, so a
    // main frame load that is first asked about as unknown is stopped, if at all, when it is asked
    // about again as the main frame's.
    NavigationPolicy decidePolicyForNavigationAction(const NavigationAction& action) override {
        actions.emplace_back(action.url, action.target);
        // The slash keeps one port from passing for another: without it an origin ending in port
        // 80 would also match a URL on port 8080.
        if (action.target == TargetFrame::Main && action.url.rfind(origin + "/", 0) != 0) {
            handedElsewhere.push_back(action.url);
            return NavigationPolicy::Cancel;
        }
        return NavigationPolicy::Allow;
    }
    // One entry per question asked about the URL, in order, so {Unknown, Main} means asked twice,
    // the second time with the frame known.
    std::vector<TargetFrame> targetsOf(const std::string& url) const {
        std::vector<TargetFrame> out;
        for (const auto& [u, target] : actions)
            if (u == url) out.push_back(target);
        return out;
    }
};

using test::FixtureHttpServer;
using GtkPlatformWebViewTest = test::GtkTestFixture;

}  // namespace

TEST_F(GtkPlatformWebViewTest, LoadReportsStartCommitFinishAndEvaluatesScript) {
    LoopbackPeer peer("<!doctype html><title>before</title><p>hi</p>", false);
    GtkPlatformWebView view(WebViewConfiguration{});
    Recorder events;
    view.setDelegate(&events);
    view.load(peer.url(), 30);
    // A failure ends the wait as well, so a broken load shows up in the comparison below and not
    // as a long time-out.
    ASSERT_TRUE(spinUntil([&] { return events.events.size() >= 3 || events.has("fail"); }));
    EXPECT_EQ(events.events, (std::vector<std::string>{"start", "commit", "finish"}));
    EXPECT_EQ(view.url(), peer.url());

    view.evaluateJavaScript("document.title = '脚本已运行'");
    std::optional<ScriptResult> result;
    // The outer parentheses make the braces an object literal and not a block. The title it
    // returns was set by the script before, so the two have to run in order.
    view.evaluateJavaScript("({title: document.title, n: 1 + 1})", [&](ScriptResult r) { result = std::move(r); });
    ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(result->errorText);
    EXPECT_EQ(result->value, (Json{{"title", "脚本已运行"}, {"n", 2}}));

    std::optional<ScriptResult> thrown;
    view.evaluateJavaScript("throw new Error('坏了')", [&](ScriptResult r) { thrown = std::move(r); });
    ASSERT_TRUE(spinUntil([&] { return thrown.has_value(); }));
    ASSERT_TRUE(thrown->errorText);
    EXPECT_NE(thrown->errorText->find("坏了"), std::string::npos) << *thrown->errorText;
}

TEST_F(GtkPlatformWebViewTest, BackListIsNewestFirstAndGoBackGoesThere) {
    LoopbackPeer peer("<!doctype html><title>page</title>", false);
    GtkPlatformWebView view(WebViewConfiguration{});
    Recorder events;
    view.setDelegate(&events);
    for (auto path : {"/a", "/b", "/c"}) {
        // Cleared for each load, or the finish of the one before would end the wait at once.
        events.events.clear();
        view.load(peer.url(path), 30);
        ASSERT_TRUE(spinUntil([&] { return events.has("finish"); })) << path;
    }
    // The current page, /c, is not in the list: index 0 is /b and index 1 is /a.
    EXPECT_EQ(view.backList(), (std::vector<std::string>{peer.url("/b"), peer.url("/a")}));
    events.events.clear();
    // The argument is an index into that list, not a number of steps: 1 lands on /a, where one
    // step back would be /b. With nothing older than /a the list is then empty, which makes any
    // later index out of range.
    view.goBack(1);
    ASSERT_TRUE(spinUntil([&] { return events.has("finish"); }));
    EXPECT_EQ(view.url(), peer.url("/a"));
    EXPECT_TRUE(view.backList().empty());
    view.goBack(5);  // out of range: nothing
}

TEST_F(GtkPlatformWebViewTest, RefusedConnectionIsAFailureWithADescription) {
    // Bound but never listening: the port stays ours and every connection to it is refused.
    int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(bound, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t length = sizeof addr;
    ASSERT_EQ(::getsockname(bound, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    const int port = ntohs(addr.sin_port);
    // Closes the socket on the way out, after a failed assertion below as well. It is declared
    // before the view and so outlives it, which keeps the port refusing for the view's whole life.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{bound};
    GtkPlatformWebView view(WebViewConfiguration{});
    Recorder events;
    view.setDelegate(&events);
    view.load("http://127.0.0.1:" + std::to_string(port) + "/index.html", 30);
    ASSERT_TRUE(spinUntil([&] { return events.events.size() >= 2; }));
    settle();
    ASSERT_EQ(events.events.size(), 2u) << "start and the failure, no finish after it";
    EXPECT_EQ(events.events[0], "start");
    const std::string prefix = "fail-provisional:";
    EXPECT_TRUE(events.events[1].rfind(prefix, 0) == 0 && events.events[1].size() > prefix.size()) << events.events[1];
}

TEST_F(GtkPlatformWebViewTest, ALoadPastItsTimeOutIsReportedOnceAsATimeOutAndNothingFollows) {
    LoopbackPeer silent("", true);
    const std::string timedOut = std::string("timeout-provisional:") + kLoadTimedOutDescription;
    // Twice: in a fresh view (the web process may not even have taken the load up when the time
    // runs out, so no start comes first) and once the view has loaded a page.
    LoopbackPeer page("<!doctype html><title>ok</title>", false);
    GtkPlatformWebView view(WebViewConfiguration{});
    Recorder events;
    view.setDelegate(&events);
    for (int round = 0; round < 2; ++round) {
        events.events.clear();
        view.load(silent.url(), 0.5);
        ASSERT_TRUE(spinUntil([&] { return events.has("timeout"); })) << round;
        settle(0.5);
        // Only the last entry is fixed, as a start may or may not have come before it. The next
        // checks make sure that stopping the load is not reported a second time as a cancel or a
        // failure.
        EXPECT_EQ(events.events.back(), timedOut) << round;
        EXPECT_EQ(std::count(events.events.begin(), events.events.end(), timedOut), 1) << round;
        EXPECT_FALSE(events.has("cancel") || events.has("fail") || events.has("finish") || events.has("commit"))
            << round;

        events.events.clear();
        view.load(page.url(), 30);  // the view still works after a time-out
        ASSERT_TRUE(spinUntil([&] { return events.has("finish"); })) << round;
    }
}

TEST_F(GtkPlatformWebViewTest, ADelegateThatDropsTheViewOnItsTimeOutIsTheLastToTouchIt) {
    LoopbackPeer silent("", true);
    // Like the page's coordinator, which replaces a failed view with the failure view.
    struct Dropping : Recorder {
        // The only strong reference, so resetting it in the callback destroys the view while the
        // view is still reporting to its delegate.
        std::shared_ptr<GtkPlatformWebView> view;
        void didFailNavigation(const NavigationError& error, bool provisional) override {
            Recorder::didFailNavigation(error, provisional);
            view.reset();
        }
    } delegate;
    // A freed view touched afterwards shows up as a GLib critical (or under the sanitizers).
    static int criticals;
    // Static because the log handler, a plain C function pointer, cannot capture a local. It keeps
    // its value between runs in one process, hence the reset.
    criticals = 0;
    GLogFunc previous = g_log_set_default_handler(
        [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
            if (level & G_LOG_LEVEL_CRITICAL) ++criticals;
            g_log_default_handler(domain, level, message, nullptr);
        },
        nullptr);
    delegate.view = std::make_shared<GtkPlatformWebView>(WebViewConfiguration{});
    std::weak_ptr<GtkPlatformWebView> weak = delegate.view;
    delegate.view->setDelegate(&delegate);
    delegate.view->load(silent.url(), 0.3);
    // Kept in a variable and asserted further down, so that the previous log handler is put back
    // before the test can return.
    bool timedOut = spinUntil([&] { return delegate.has("timeout"); });
    settle(0.3);
    g_log_set_default_handler(previous, nullptr);
    ASSERT_TRUE(timedOut);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(criticals, 0);
    EXPECT_EQ(delegate.events.size(), delegate.has("start") ? 2u : 1u) << "nothing after the time-out";
}

TEST_F(GtkPlatformWebViewTest, ANewLoadCancelsTheUnfinishedOneWithoutAFailure) {
    LoopbackPeer silent("", true);
    LoopbackPeer page("<!doctype html><title>ok</title>", false);
    GtkPlatformWebView view(WebViewConfiguration{});
    Recorder events;
    view.setDelegate(&events);
    view.load(page.url("/warm-up"), 30);  // a running web process takes the next load up at once
    ASSERT_TRUE(spinUntil([&] { return events.has("finish"); }));

    events.events.clear();
    view.load(silent.url(), 1.0);
    // There has to be an unfinished load to replace, so the second one waits for the start of the
    // first. Hearing the time-out instead would mean the chance was missed.
    ASSERT_TRUE(spinUntil([&] { return events.has("start") || events.has("timeout"); }));
    ASSERT_FALSE(events.has("timeout"));
    view.load(page.url(), 30);
    ASSERT_TRUE(spinUntil([&] { return events.has("finish"); }));
    settle(1.1);  // past the first load's time-out: its timer must not stop the second
    // The replaced load does end with a call to the delegate, but as a cancel and not as a
    // failure.
    EXPECT_TRUE(events.has("cancel-provisional:"));
    EXPECT_FALSE(events.has("fail"));
    EXPECT_FALSE(events.has("timeout"));
    EXPECT_EQ(events.events.back(), "finish");
    EXPECT_EQ(view.url(), page.url());
}

TEST_F(GtkPlatformWebViewTest, SubframeLinksLoadInTheirFrameAndAreNeverTakenForTheMainFrame) {
    FixtureHttpServer page;
    FixtureHttpServer other;
    other.route("/other.html", FixtureHttpServer::html("<!doctype html><p>other</p>"));
    // The page counts its frame's loads itself, because the delegate gets no events for a
    // subframe. Frame and page share an origin, which lets scripts reach into the frame to click
    // its links.
    page.route("/index.html", FixtureHttpServer::html(
                                  "<!doctype html><iframe id=f src='/frame.html' "
                                  "onload='window.frameLoads = (window.frameLoads || 0) + 1'></iframe>"));
    page.route("/frame.html", FixtureHttpServer::html("<!doctype html><a id=same href='/frame2.html'>same</a>"
                                                      "<a id=off href='" + other.url("/other.html") + "'>off</a>"));
    page.route("/frame2.html", FixtureHttpServer::html("<!doctype html><p>frame 2</p>"));
    GtkPlatformWebView view(WebViewConfiguration{});
    LinkPolicy delegate(page.origin());
    view.setDelegate(&delegate);
    view.load(page.url("/index.html"), 30);
    ASSERT_TRUE(spinUntil([&] { return delegate.has("finish"); }));
    EXPECT_EQ(delegate.targetsOf(page.url("/index.html")), std::vector<TargetFrame>{TargetFrame::Main});
    EXPECT_EQ(delegate.targetsOf(page.url("/frame.html")), std::vector<TargetFrame>{TargetFrame::Unknown});

    // -1 stands for no answer or one that is not a number, which no expected count equals.
    auto frameLoads = [&] {
        std::optional<ScriptResult> result;
        view.evaluateJavaScript("window.frameLoads || 0", [&](ScriptResult r) { result = std::move(r); });
        return spinUntil([&] { return result.has_value(); }) && result->value.is_number() ? result->value.get<int>() : -1;
    };
    ASSERT_TRUE(spinUntil([&] { return frameLoads() == 1; }));
    delegate.events.clear();
    // Activated links (the engine reports them as clicked links, which the view once took for
    // the main frame's), to the frame's own origin and to another one.
    struct Step {
        const char* link;
        std::string url;
    } steps[] = {{"same", page.url("/frame2.html")}, {"off", other.url("/other.html")}};
    // The running count: 1 for the first load, 2 after "same", 3 once the frame is back on its
    // links, 4 after "off".
    int loads = 1;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.link);
        if (std::string(step.link) == "off") {
            // Back to the frame that holds the link.
            view.evaluateJavaScript("document.getElementById('f').src = '/frame.html'");
            ASSERT_TRUE(spinUntil([&] { return frameLoads() == loads + 1; }));
            ++loads;
        }
        view.evaluateJavaScript("document.getElementById('f').contentDocument.getElementById('" +
                                std::string(step.link) + "').click()");
        ASSERT_TRUE(spinUntil([&] { return frameLoads() == loads + 1; })) << frameLoads();
        ++loads;
        EXPECT_EQ(delegate.targetsOf(step.url), std::vector<TargetFrame>{TargetFrame::Unknown});
    }
    EXPECT_TRUE(other.requested("/other.html"));
    EXPECT_TRUE(delegate.handedElsewhere.empty());
    // The front() is evaluated only when the check fails, that is when there is an entry to show.
    EXPECT_TRUE(delegate.events.empty()) << "the main frame did not load: " << delegate.events.front();
    EXPECT_EQ(view.url(), page.url("/index.html"));
}

TEST_F(GtkPlatformWebViewTest, APageStartedMainFrameLoadIsDecidedOnceItsResponseOrFailureNamesTheFrame) {
    FixtureHttpServer page;
    FixtureHttpServer other;
    RefusingPort refusing;
    other.route("/other.html", FixtureHttpServer::html("<!doctype html><p>other</p>"));
    page.route("/index.html", FixtureHttpServer::html("<!doctype html><p>page</p>"));
    page.route("/next.html", FixtureHttpServer::html("<!doctype html><p>next</p>"));
    FixtureHttpServer::Response redirect;
    redirect.status = 302;
    redirect.reason = "Found";
    // The query sets this target apart from the plain /other.html that a script asks for.
    redirect.headers = {{"Location", other.url("/other.html?redirected")}};
    page.route("/go", redirect);

    GtkPlatformWebView view(WebViewConfiguration{});
    LinkPolicy delegate(page.origin());
    view.setDelegate(&delegate);
    // Loads the page and leaves a marker on its window. A marker goes with its document, so
    // finding it later proves that the page was neither replaced nor reloaded. The events are
    // cleared at the end, so each scenario sees just its own.
    auto loadAndMark = [&] {
        delegate.events.clear();
        view.load(page.url("/index.html"), 30);
        ASSERT_TRUE(spinUntil([&] { return delegate.has("finish"); }));
        view.evaluateJavaScript("window.marker = 'same document'");
        delegate.events.clear();
    };
    // A new document would answer "undefined at" and its path, and a script without a result gives
    // "no answer"; neither equals the expected text.
    auto stillOnThePage = [&] {
        std::optional<ScriptResult> result;
        view.evaluateJavaScript("window.marker + ' at ' + location.pathname", [&](ScriptResult r) { result = std::move(r); });
        return spinUntil([&] { return result.has_value(); }) ? result->value : Json("no answer");
    };

    // A script sends the main frame to another origin, without a gesture: handed elsewhere once
    // the response shows that it is the main frame's; the page stays, and the delegate hears
    // nothing of that load. The same for a server that refuses the connection (no response).
    const std::string refused = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/x";
    for (const std::string& url : {other.url("/other.html"), refused}) {
        SCOPED_TRACE(url);
        loadAndMark();
        view.evaluateJavaScript("location.href = '" + url + "'");
        ASSERT_TRUE(spinUntil([&] { return !delegate.handedElsewhere.empty(); }));
        EXPECT_EQ(delegate.handedElsewhere, std::vector<std::string>{url});
        // Let through while the frame was unknown, then refused when asked again as the main
        // frame's.
        EXPECT_EQ(delegate.targetsOf(url), (std::vector<TargetFrame>{TargetFrame::Unknown, TargetFrame::Main}));
        settle(0.5);
        EXPECT_EQ(stillOnThePage(), "same document at /index.html");
        EXPECT_TRUE(delegate.events.empty()) << delegate.events.front();
        EXPECT_EQ(view.url(), page.url("/index.html"));
        delegate.handedElsewhere.clear();
    }

    // To its own origin it goes on, and the start is told once the frame is known.
    loadAndMark();
    view.evaluateJavaScript("location.href = '/next.html'");
    ASSERT_TRUE(spinUntil([&] { return delegate.has("finish") || delegate.has("fail"); }));
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"start", "commit", "finish"}));
    EXPECT_EQ(delegate.targetsOf(page.url("/next.html")),
              (std::vector<TargetFrame>{TargetFrame::Unknown, TargetFrame::Main}));
    EXPECT_EQ(view.url(), page.url("/next.html"));

    // The view's own load, redirected elsewhere: the delegate had heard its start, so the load
    // ends as interrupted by the policy (no failure that counts), and the page does not change.
    loadAndMark();
    // The address asked for is on the page's own origin and is allowed; it is the target of the
    // redirect that the policy cancels.
    view.load(page.url("/go"), 30);
    ASSERT_TRUE(spinUntil([&] { return !delegate.handedElsewhere.empty(); }));
    EXPECT_EQ(delegate.handedElsewhere, std::vector<std::string>{other.url("/other.html?redirected")});
    ASSERT_TRUE(spinUntil([&] { return delegate.events.size() >= 2; }));
    settle(0.3);
    ASSERT_EQ(delegate.events.size(), 2u);
    EXPECT_EQ(delegate.events[0], "start");
    EXPECT_EQ(delegate.events[1].rfind("interrupted-provisional:", 0), 0u) << delegate.events[1];
    EXPECT_EQ(stillOnThePage(), "same document at /index.html");
}

TEST_F(GtkPlatformWebViewTest, TheTimeOutEndsWithTheCommitSoAHangingImageFailsNothing) {
    // Holds the image's request without a reply, so the page commits but cannot finish.
    LoopbackPeer silent("", true);
    FixtureHttpServer page;
    page.route("/index.html", FixtureHttpServer::html("<!doctype html><p>shown</p><img src='" +
                                                      silent.url("/never.png") + "'>"));
    page.route("/warm-up", FixtureHttpServer::html("<!doctype html><p>warm</p>"));
    GtkPlatformWebView view(WebViewConfiguration{});
    Recorder events;
    view.setDelegate(&events);
    view.load(page.url("/warm-up"), 30);  // a running web process commits the next load at once
    ASSERT_TRUE(spinUntil([&] { return events.has("finish"); }));
    events.events.clear();
    constexpr double kTimeOut = 1.5;
    view.load(page.url("/index.html"), kTimeOut);
    ASSERT_TRUE(spinUntil([&] { return events.has("commit") || events.has("timeout"); }));
    // 4.5 seconds, three times the time-out, so a timer still running after the commit would have
    // fired.
    settle(3 * kTimeOut);
    EXPECT_EQ(events.events, (std::vector<std::string>{"start", "commit"})) << "still loading the image, no failure";
    // One request means that the view did not load the page again in the meantime.
    EXPECT_EQ(page.requestsStartingWith("/index.html").size(), 1u);
}
