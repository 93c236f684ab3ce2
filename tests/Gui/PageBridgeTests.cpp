// The real application's page under Xvfb: what the first document and a subframe of another
// loopback origin see, where their messages and console lines go, the reload policy against a
// failing page, links that leave the page, and the workbench realm's challenge. The fixture
// page reports back by fetching "/report?..." on a server the test owns.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sys/stat.h>

#include "Quillstar/Page/WebURL.h"
#include "Support/Text.h"
#include "TestSupport/AppUnderTest.h"
#include "TestSupport/FixtureHttpServer.h"

using namespace quillstar::test;

namespace {

// Upper bound for waits that include the application's start and its first page load; later waits
// in a test use shorter limits.
constexpr double kStartSeconds = 30;

// Sends `expression` (a JS value) to the report server as JSON in the query.
std::string reporter(const FixtureHttpServer& server) {
    // The report server is another origin than the page, so the fetch uses no-cors: the page can't
    // read the answer, but the request itself arrives, and that is what the tests look at.
    // encodeURIComponent keeps quotes and ampersands of the JSON inside one query value:
    // report('sub', {a: 1}) asks for /report?sub=%7B%22a%22%3A1%7D.
    return "<script>function report(kind, value) { fetch('" + server.url("/report") +
           "?' + kind + '=' + encodeURIComponent(JSON.stringify(value)), {mode: 'no-cors'}); }</script>";
}

// The decoded JSON reported under `kind`, or empty.
std::string reported(const FixtureHttpServer& server, const std::string& kind) {
    auto hits = server.requestsStartingWith("/report?" + kind + "=");
    // Empty doubles as "not arrived yet", which lets the tests poll this function.
    if (hits.empty()) return {};
    // Skips the prefix and the equals sign: for "main" that is 8 + 4 + 1 = 13 characters. Only the
    // first report of a kind counts.
    return quillstar::percentDecoded(hits.front().substr(std::string("/report?").size() + kind.size() + 1));
}

// A subframe page of the test's own origin (another port than the application's).
constexpr const char* kSubframeProbe = R"(<!doctype html><script>
  var h = window.webkit && window.webkit.messageHandlers;
  var key = new KeyboardEvent('keydown', {key: '[', ctrlKey: true, cancelable: true, bubbles: true});
  document.dispatchEvent(key);
  report('sub', {
    handlers: h ? Object.keys(h).sort() : [],
    fileDrop: typeof window.__FERNHILL_NATIVE_FILE_DROP__,
    meeting: typeof window.__FERNHILL_MEETING_CAPTURE__,
    version: typeof window.__FERNHILL_APP_VERSION__,
    consoleWrapped: String(console.error).indexOf('[native code]') < 0,
    backKey: key.defaultPrevented
  });
  console.error('gui-sub-console-line');
  h.consoleBridge.postMessage({level: 'file-preview', payload: {event: 'open', requestId: 42}});
</script>)";

// Each test starts the application itself, because the page must contain the server's URL and the
// environment differs between tests.
class PageBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = AppUnderTest::unavailableReason()) QUILLSTAR_MISSING(*why);
    }

    // The reporter sits in the head so that report() exists before the body script calls it. The
    // frame is appended last, after the main document has reported, logged and posted. Request id
    // 41 here and 42 in the subframe tell the two otherwise equal messages apart in the log.
    std::string mainPage() const {
        return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Fixture</title>" + reporter(server_) +
               R"(</head><body><script>
  var h = window.webkit.messageHandlers;
  report('main', {
    handlers: Object.keys(h).sort(),
    fileDrop: window.__FERNHILL_NATIVE_FILE_DROP__,
    meeting: window.__FERNHILL_MEETING_CAPTURE__,
    version: window.__FERNHILL_APP_VERSION__
  });
  console.error('gui-main-console-line');
  h.consoleBridge.postMessage({level: 'file-preview', payload: {event: 'open', requestId: 41}});
  var f = document.createElement('iframe');
  f.src = ')" + server_.url("/frame.html") + R"(';
  document.body.appendChild(f);
</script></body></html>)";
    }

    void startWithBridgePage(std::map<std::string, std::string> environment = {}) {
        // Routed before the start, since the page asks for the frame as soon as its script runs.
        // The probe calls report() without defining it, so the reporter goes in front.
        server_.route("/frame.html", FixtureHttpServer::html(reporter(server_) + kSubframeProbe));
        AppUnderTest::Options options;
        options.indexHtml = mainPage();
        options.environment = std::move(environment);
        app_ = std::make_unique<AppUnderTest>(options);
        app_->start();
    }

    // Declared before app_ and therefore destroyed after it: the server outlasts the application
    // that sends requests to it.
    FixtureHttpServer server_;
    std::unique_ptr<AppUnderTest> app_;
};

}  // namespace

TEST_F(PageBridgeTest, TheFirstDocumentSeesItsHandlersAndGlobalsAndASubframeOnlyTheEveryFrameScripts) {
    startWithBridgePage();
    // The two frames report in separate requests, so both are awaited before either is read.
    ASSERT_TRUE(waitUntil([&] { return !reported(server_, "main").empty() && !reported(server_, "sub").empty(); },
                          kStartSeconds))
        << app_->log();

    std::string main = reported(server_, "main");
    // JSON.stringify writes no spaces, so these exact substrings match; booleans appear bare and
    // strings quoted.
    EXPECT_NE(main.find("\"consoleBridge\""), std::string::npos) << main;
    EXPECT_NE(main.find("\"fileDrop\":true"), std::string::npos) << main;
    EXPECT_NE(main.find("\"meeting\":true"), std::string::npos) << main;
    EXPECT_NE(main.find("\"version\":\"1.0.0\""), std::string::npos) << main;
    // Only names of the registration table, and no name twice.
    static const std::set<std::string> table{
        "nativeFileDrop", "consoleBridge",  "nativeAuth",        "nativeFile",         "nativeDownload",
        "saltgroveRuntime", "nativeSavedDownload", "nativeWorkflowConfigPicker", "printerLan", "nativeSaveText",
        "nativeAccount",  "nativeMeeting",  "nativeNotification", "nativeUpdate",      "nativeComputer"};
    std::smatch list;
    ASSERT_TRUE(std::regex_search(main, list, std::regex(R"("handlers":\[([^\]]*)\])"))) << main;
    // A named copy, because the regex iterator below keeps pointing into the string it walks.
    std::string names = list[1];
    std::set<std::string> seen;
    static const std::regex quoted(R"re("([^"]+)")re");
    for (std::sregex_iterator it(names.begin(), names.end(), quoted), end; it != end; ++it) {
        EXPECT_TRUE(table.count((*it)[1])) << (*it)[1];
        // insert() returns false in second when the name was already there, which exposes a
        // duplicate.
        EXPECT_TRUE(seen.insert((*it)[1]).second) << (*it)[1];
    }

    std::string sub = reported(server_, "sub");
    // The probe reports typeof results, so a missing global arrives as the quoted string
    // "undefined".
    EXPECT_NE(sub.find("\"fileDrop\":\"undefined\""), std::string::npos) << sub;
    EXPECT_NE(sub.find("\"meeting\":\"undefined\""), std::string::npos) << sub;
    EXPECT_NE(sub.find("\"version\":\"undefined\""), std::string::npos) << sub;
    // A built-in function's source text contains "[native code]"; its absence shows that a script
    // replaced console.error in the subframe too.
    EXPECT_NE(sub.find("\"consoleWrapped\":true"), std::string::npos) << sub;
    // dispatchEvent runs the listeners before it returns, so the probe already sees whether one of
    // them cancelled Ctrl+[.
    EXPECT_NE(sub.find("\"backKey\":true"), std::string::npos) << sub;

    // The identical file-preview record is logged for the main frame only.
    ASSERT_TRUE(app_->waitForLog("[FilePreview] {\"event\":\"open\",\"requestId\":41}", 10)) << app_->log();
    EXPECT_TRUE(app_->waitForLog("gui-sub-console-line", 0) || app_->waitForLog("[H5] <private>", 5));
    EXPECT_EQ(app_->log().find("\"requestId\":42"), std::string::npos) << app_->log();
}

TEST_F(PageBridgeTest, ConsoleLinesOfEveryFrameReachTheLogAsPrivateText) {
    startWithBridgePage();
    // The subframe's report is enough to wait for: the main document logs its line before it
    // creates the frame.
    ASSERT_TRUE(waitUntil([&] { return !reported(server_, "sub").empty(); }, kStartSeconds)) << app_->log();
    auto privateLines = [&] {
        std::string log = app_->log();
        std::size_t n = 0;
        for (auto at = log.find("[H5] <private>"); at != std::string::npos; at = log.find("[H5] <private>", at + 1)) ++n;
        return n;
    };
    // One line for each frame at least. Waiting for them first keeps the absence checks below from
    // passing merely because nothing was logged yet.
    ASSERT_TRUE(waitUntil([&] { return privateLines() >= 2; }, 10)) << app_->log();
    EXPECT_EQ(app_->log().find("gui-main-console-line"), std::string::npos) << app_->log();
    EXPECT_EQ(app_->log().find("gui-sub-console-line"), std::string::npos) << app_->log();
}

TEST_F(PageBridgeTest, ConsoleLinesAreRevealedWhenTheDebugSettingIsOn) {
    startWithBridgePage({{"QUILLSTAR_LOG_PRIVATE", "1"}});
    // This wait covers the whole start, hence the long limit; the subframe's line follows soon
    // after.
    ASSERT_TRUE(app_->waitForLog("[H5] gui-main-console-line", kStartSeconds)) << app_->log();
    EXPECT_TRUE(app_->waitForLog("[H5] gui-sub-console-line", 10)) << app_->log();
}
