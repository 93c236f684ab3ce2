// The real application's navigation rules under Xvfb: reloads after failures and then the
// failure view, links and scripts that would take the main frame off the page's origin (the
// in-app browser window, the desktop's mail handler), links in frames that stay in their frame,
// a load time-out that ends with the commit, and the workbench realm's challenge cancelled
// without a dialog.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "TestSupport/AppUnderTest.h"
#include "TestSupport/FixtureHttpServer.h"
#include "TestSupport/LoopbackSockets.h"

using namespace quillstar::test;

namespace {

constexpr double kStartSeconds = 30;

struct Rect {
    long x = 0, y = 0, width = 0, height = 0;
};

long field(const std::string& text, const std::string& label) {
    auto at = text.find(label);
    return at == std::string::npos ? -1 : std::stol(text.substr(at + label.size()));
}

// What xwininfo says of a window (or of the root window for "-root").
Rect windowInfo(const std::vector<std::string>& which) {
    std::vector<std::string> argv = {"xwininfo"};
    argv.insert(argv.end(), which.begin(), which.end());
    auto out = runCommand(argv, 5).output;
    return {field(out, "Absolute upper-left X:"), field(out, "Absolute upper-left Y:"), field(out, "Width:"),
            field(out, "Height:")};
}

// The window with the window manager's frame around it.
Rect frameOf(unsigned long window) {
    Rect r = windowInfo({"-id", std::to_string(window)});
    auto extents = runCommand({"xprop", "-id", std::to_string(window), "_NET_FRAME_EXTENTS"}, 5).output;
    long left = 0, right = 0, top = 0, bottom = 0;
    if (auto eq = extents.find(" = "); eq != std::string::npos)
        std::sscanf(extents.c_str() + eq + 3, "%ld, %ld, %ld, %ld", &left, &right, &top, &bottom);
    return {r.x - left, r.y - top, r.width + left + right, r.height + top + bottom};
}

std::string page(const std::string& body) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Fixture</title></head><body>" + body +
           "</body></html>";
}

class PageNavigationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = AppUnderTest::unavailableReason()) QUILLSTAR_MISSING(*why);
    }
    FixtureHttpServer server_;
};

}  // namespace

TEST_F(PageNavigationTest, FailuresReloadTheEntryPageThreeTimesThenTheFailureViewTakesOver) {
    server_.route("/report", FixtureHttpServer::html(""));
    // An image that never arrives keeps the entry page from finishing (a finished load would
    // reset the count); the script then sends the main frame to a page that cannot be shown (a
    // scheme nobody handles stays in the view, and fails there).
    ListeningSocket silent;
    const int silentPort = silent.port();
    AppUnderTest::Options options;
    options.indexHtml = page("<img src='http://127.0.0.1:" + std::to_string(silentPort) + "/never.png'><script>fetch('" +
                             server_.url("/report?load") +
                             "', {mode: 'no-cors'}); location.href = 'quillstar-nowhere:fail';</script>");
    AppUnderTest app(options);
    app.start();
    // 0.5 s + 1.0 s + 1.5 s of reload delays after the start.
    ASSERT_TRUE(app.waitForLog("H5 连续 3 次加载失败，转由界面提示", kStartSeconds)) << app.log();
    auto loads = server_.requestsStartingWith("/report?load").size();
    EXPECT_EQ(loads, 4u) << "the entry page and three reloads of it";
    EXPECT_TRUE(app.waitForLog("第 3 次自动重载 H5", 0)) << app.log();
    EXPECT_FALSE(app.waitForLog("第 4 次自动重载 H5", 2)) << app.log();
    EXPECT_EQ(server_.requestsStartingWith("/report?load").size(), loads) << "no reload after the failure view";
}

TEST_F(PageNavigationTest, AScriptSendingTheMainFrameToAnotherOriginOpensTheInAppBrowserAndThePageStays) {
    FixtureHttpServer other;  // another loopback origin
    other.route("/landed.html", FixtureHttpServer::html(page("<p>elsewhere</p>")));
    server_.route("/report", FixtureHttpServer::html(""));
    AppUnderTest::Options options;
    // No gesture: the page's own script, once it is shown; later it says where it is.
    options.indexHtml = page("<script>window.marker = 'page';"
                             "setTimeout(function () { location.href = '" + other.url("/landed.html") + "'; }, 300);"
                             "setTimeout(function () { fetch('" + server_.url("/report") +
                             "?still=' + encodeURIComponent(window.marker + ' ' + location.href), {mode: 'no-cors'}); "
                             "}, 2500);</script>");
    AppUnderTest app(options);
    app.start();

    auto browser = app.waitForWindow("127.0.0.1", kStartSeconds);
    ASSERT_TRUE(browser) << app.log();
    ASSERT_TRUE(waitUntil([&] { return !server_.requestsStartingWith("/report?still=").empty(); }, 10)) << app.log();
    const std::string still = server_.requestsStartingWith("/report?still=").front();
    EXPECT_NE(still.find("page%20http%3A%2F%2F127.0.0.1%3A" + std::to_string(app.port()) + "%2Findex.html"),
              std::string::npos)
        << still;
    EXPECT_TRUE(app.waitForWindow("Quillstar", 0)) << "the main window is still there";
    EXPECT_EQ(app.log().find("H5 加载失败"), std::string::npos) << "handed over, not failed\n" << app.log();
    EXPECT_EQ(app.log().find("自动重载"), std::string::npos) << app.log();
}

// A real click (xdotool) rather than the page's own click(): it carries the user gesture and
// makes the engine report a clicked link, as a person's click did when the defect was seen; the
// GTK view's tests cover click() from a script.
TEST_F(PageNavigationTest, ALinkClickedInASameOriginFrameLoadsInThatFrameAndOpensNoWindow) {
    FixtureHttpServer other;
    // Wherever a target lands, it says whether it is the top document.
    const std::string landedReport = "fetch('" + server_.url("/report") +
                                     "?landed-top=' + (window.top === window), {mode: 'no-cors'});";
    other.route("/landed.html", FixtureHttpServer::html(page("<script>" + landedReport + "</script>")));
    server_.route("/report", FixtureHttpServer::html(""));
    struct Case {
        const char* name;
        std::string target;
    };
    const Case cases[] = {{"same origin", "index.html?landed"}, {"other origin", other.url("/landed.html")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = server_.requestsStartingWith("/report?landed-top=").size();
        const std::size_t framesBefore = server_.requestsStartingWith("/report?frame-ready").size();
        AppUnderTest::Options options;
        // One page in three parts: the top document holds a frame of itself filling the window;
        // the frame shows one link filling it; the link's same-origin target reports where it
        // landed.
        options.indexHtml =
            "<!doctype html><html><head><meta charset='utf-8'><title>Fixture</title><style>"
            "html,body{margin:0;height:100%}iframe,a{position:fixed;inset:0;width:100%;height:100%;border:0;"
            "display:block}</style></head><body><script>"
            "if (location.search.indexOf('landed') >= 0) {" + landedReport + "}"
            "else if (window.top === window) { document.write(\"<iframe src='index.html?frame'></iframe>\"); }"
            "else { document.write(\"<a href='" + c.target + "'>link</a>\"); fetch('" + server_.url("/report") +
            "?frame-ready', {mode: 'no-cors'}); }"
            "</script></body></html>";
        AppUnderTest app(options);
        app.start();
        auto window = app.waitForWindow("Quillstar", kStartSeconds);
        ASSERT_TRUE(window) << app.log();
        ASSERT_TRUE(waitUntil([&] { return server_.requestsStartingWith("/report?frame-ready").size() > framesBefore; },
                              kStartSeconds))
            << app.log();
        const std::string id = std::to_string(*window);
        runCommand({"xdotool", "windowactivate", "--sync", id}, 5);
        auto clicked = runCommand({"xdotool", "mousemove", "--window", id, "400", "400", "click", "1"}, 5);
        ASSERT_EQ(clicked.status, 0) << clicked.output;

        ASSERT_TRUE(waitUntil([&] { return server_.requestsStartingWith("/report?landed-top=").size() > before; }, 10))
            << app.log();
        EXPECT_EQ(server_.requestsStartingWith("/report?landed-top=").back(), "/report?landed-top=false");
        EXPECT_FALSE(app.waitForWindow("127.0.0.1", 1)) << "no in-app browser";
        auto shown = runCommand({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app.pid())}, 5);
        EXPECT_EQ(shown.output.find('\n'), shown.output.rfind('\n')) << "only the main window:\n" << shown.output;
    }
}

TEST_F(PageNavigationTest, APageWhoseImageNeverAnswersStaysShownPastTheLoadTimeOut) {
    server_.route("/report", FixtureHttpServer::html(""));
    ListeningSocket silent;  // takes connections and never answers
    AppUnderTest::Options options;
    options.indexHtml = page("<p>shown</p><img src='http://127.0.0.1:" + std::to_string(silent.port()) +
                             "/never.png'><script>fetch('" + server_.url("/report?load") +
                             "', {mode: 'no-cors'});</script>");
    // The test bundle's shortened time-out, in place of the minute the page otherwise gets; long
    // enough for the first load to commit in a web process that is just starting.
    constexpr double kTimeOut = 4;
    options.extraInfoPlist = "<key>QuillstarLocalTestLoadTimeout</key><real>" + std::to_string(kTimeOut) + "</real>";
    AppUnderTest app(options);
    app.start();
    ASSERT_TRUE(waitUntil([&] { return server_.requested("/report?load"); }, kStartSeconds)) << app.log();
    // Twice the time-out, counted from when the page was already shown: a time-out still
    // running after the commit would have failed the load by then.
    EXPECT_FALSE(app.waitForLog("H5 加载失败", 2 * kTimeOut)) << app.log();
    EXPECT_EQ(server_.requestsStartingWith("/report?load").size(), 1u) << "never reloaded";
    EXPECT_EQ(app.log().find("自动重载"), std::string::npos) << app.log();
    EXPECT_TRUE(app.isRunning());
}

TEST_F(PageNavigationTest, AnOffOriginLinkOpensTheInAppBrowserAndMailGoesToTheDesktopHandler) {
    server_.route("/outside.html", FixtureHttpServer::html(page("<p>outside</p>")));
    server_.route("/report", FixtureHttpServer::html(""));
    AppUnderTest::Options options;
    options.indexHtml = page("<a id=off href='" + server_.url("/outside.html") +
                             "'>off</a><a id=mail href='mailto:someone@example.com'>mail</a><script>"
                             "document.getElementById('off').click();"
                             "setTimeout(function () { document.getElementById('mail').click(); }, 300);"
                             "setTimeout(function () { fetch('" + server_.url("/report") +
                             "?still=' + encodeURIComponent(location.href), {mode: 'no-cors'}); }, 1500);"
                             "</script>");
    AppUnderTest app(options);
    // A throw-away mail handler: a desktop entry that writes the address it gets to a marker.
    auto marker = app.folder() / "mail-marker";
    auto handler = app.folder() / "mail-handler.sh";
    app.folder().write("mail-handler.sh", "#!/bin/sh\nprintf '%s' \"$1\" > '" + marker.string() + "'\n");
    ::chmod(handler.c_str(), 0755);
    app.folder().write("data/applications/quillstar-test-mail.desktop",
                       "[Desktop Entry]\nType=Application\nName=Test Mail\nExec=" + handler.string() +
                           " %u\nMimeType=x-scheme-handler/mailto;\nNoDisplay=true\n");
    app.folder().write("config/mimeapps.list",
                       "[Default Applications]\nx-scheme-handler/mailto=quillstar-test-mail.desktop\n");
    app.start();

    auto browser = app.waitForWindow("127.0.0.1", kStartSeconds);
    ASSERT_TRUE(browser) << app.log();
    // Centred on the screen once it is framed.
    Rect screen = windowInfo({"-root"});
    Rect frame;
    bool centred = waitUntil(
        [&] {
            frame = frameOf(*browser);
            return std::labs(frame.x * 2 + frame.width - screen.width) <= 4 &&
                   std::labs(frame.y * 2 + frame.height - screen.height) <= 4;
        },
        5);
    EXPECT_TRUE(centred) << frame.x << "," << frame.y << " " << frame.width << "x" << frame.height << " on "
                         << screen.width << "x" << screen.height;
    EXPECT_TRUE(waitUntil([&] { return server_.requested("/outside.html"); }, 10));
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(marker); }, 15)) << app.log();
    EXPECT_EQ(readFile(marker), "mailto:someone@example.com");
    // The page itself stayed where it was.
    ASSERT_TRUE(waitUntil([&] { return !server_.requestsStartingWith("/report?still=").empty(); }, 10));
    EXPECT_NE(server_.requestsStartingWith("/report?still=").front().find("index.html"), std::string::npos);
}

TEST_F(PageNavigationTest, ChallengesNobodyAnswersEndTheLoadWithoutADialog) {
    struct Case {
        const char* realm;
        const char* host;
    };
    // The workbench's realm is cancelled outright; another realm, or another host, would get the
    // engine's default handling, which is its own login dialog, and must end just as quietly.
    const Case cases[] = {{"saltgrove-x", "127.0.0.1"}, {"fixture", "127.0.0.1"}, {"saltgrove-x", "localhost"}};
    server_.route("/report", FixtureHttpServer::html(""));
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.realm) + " on " + c.host);
        const std::string path = "/auth" + std::to_string(++n) + ".html";
        const std::string report = "/report?ended=" + std::to_string(n);
        server_.route(path, FixtureHttpServer::basicChallenge(c.realm));
        std::string framed = "http://" + std::string(c.host) + ":" + std::to_string(server_.port()) + path;
        AppUnderTest::Options options;
        // A frame's own document may ask for a login (a cross-origin image may not). A login dialog
        // holds the frame's load, and with it the page's, open; a cancelled challenge ends both.
        options.indexHtml = page("<iframe src='" + framed + "'></iframe><script>window.onload = function () { fetch('" +
                                 server_.url(report) + "', {mode: 'no-cors'}); };</script>");
        AppUnderTest app(options);
        app.start();
        ASSERT_TRUE(app.waitForWindow("Quillstar", kStartSeconds)) << app.log();
        ASSERT_TRUE(waitUntil([&] { return server_.requested(report); }, kStartSeconds))
            << server_.requestsStartingWith("/auth").size() << "\n" << app.log();
        EXPECT_EQ(server_.requestsStartingWith(path).size(), 1u);
        auto shown = runCommand({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app.pid())}, 5);
        EXPECT_EQ(shown.output.find('\n'), shown.output.rfind('\n')) << "only the main window:\n" << shown.output;
    }
}
