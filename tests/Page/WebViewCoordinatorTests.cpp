/*
 * Drives a WebViewCoordinator through a simulated web view and checks how it answers failed loads,
 * link actions, new windows, sign-in challenges and microphone requests. A test feeds an event in
 * through `sim`, then reads the outcome from the recorded loads, the reported failures, the
 * captured log or the simulated platform. The entry page's load is already recorded when a fixture
 * test begins, so load counts start at 1. Delayed and queued work is run by moving `loop` by hand,
 * so a test has to advance it or run it until idle before checking such results. The last test
 * needs no web view and compares origins directly.
 */
#include <gtest/gtest.h>

#include "PageWebViewFixture.h"
#include "Support/Logger.h"

using namespace quillstar;

namespace {

class WebViewCoordinatorTest : public test::PageWebViewFixture {
protected:
    // Builds a failure of a kind that counts towards the automatic reloads, unlike Cancelled and
    // PolicyInterrupted. The text matters because it turns up again in the log lines and in the
    // message shown to the user.
    NavigationError failure(std::string text = "无法连接服务器。") {
        return {NavigationError::Kind::Other, std::move(text)};
    }
    // Counts every load the current simulated view was asked for, the entry load included. It
    // starts over after build(), so "one reload" reads as 2.
    std::size_t loads() const { return sim->loads().size(); }
};

}  // namespace

// Each failure waits half a second longer than the one before. With the entry load as number 1,
// the three reloads bring the count to 2, 3 and 4, and the fourth failure goes to the failure
// view.
TEST_F(WebViewCoordinatorTest, ThreeReloadsAfterGrowingDelaysThenTheFailureView) {
    LogCapture log;
    for (double delay : {0.5, 1.0, 1.5}) {
        std::size_t before = loads();
        sim->failNavigation(failure(), true);
        // Stops just short of the delay and then crosses it, so that a reload coming too early
        // fails as surely as one coming too late. For the first delay this is 0.49 s, then 0.5 s.
        loop.advance(delay - 0.01);
        EXPECT_EQ(loads(), before) << "not before " << delay << " s";
        loop.advance(0.01);
        ASSERT_EQ(loads(), before + 1) << delay;
        EXPECT_EQ(sim->loads().back().url, entry);
        EXPECT_EQ(sim->loads().back().timeoutSeconds, 60);
    }
    // Checked before the fourth failure, because afterwards a message reported too early could not
    // be told from the right one.
    EXPECT_TRUE(failures.empty());
    sim->failNavigation(failure("网络连接已中断。"), false);
    // Far longer than any of the delays, so a fourth reload would have run by now if one had been
    // scheduled.
    loop.advance(10);
    EXPECT_EQ(loads(), 4u) << "the fourth failure does not reload";
    EXPECT_EQ(failures, std::vector<std::string>{"页面加载失败：网络连接已中断。"});
    // The flag passed to failNavigation selects the wording: the three failures in the loop passed
    // true, the last one false. Hence three lines of the first kind and one of the second.
    EXPECT_EQ(log.count("H5 加载失败（未进入渲染）: 无法连接服务器。"), 3u);
    EXPECT_EQ(log.count("H5 加载失败（渲染阶段）: 网络连接已中断。"), 1u);
    EXPECT_EQ(log.count("第 3 次自动重载 H5"), 1u);
    EXPECT_EQ(log.count("H5 连续 3 次加载失败，转由界面提示"), 1u);
}

// Both ignored kinds leave the counter at 0 and schedule nothing, even after 5 s. The time-out
// that follows is therefore the first counted failure and gets the shortest delay, 0.5 s.
TEST_F(WebViewCoordinatorTest, CancelledAndPolicyInterruptedLoadsCountNothingButTheTimeOutDoes) {
    LogCapture log;
    sim->failNavigation({NavigationError::Kind::Cancelled, "已取消"}, true);
    sim->failNavigation({NavigationError::Kind::PolicyInterrupted, "帧加载已中断"}, true);
    loop.advance(5);
    EXPECT_EQ(coordinator().reloadAttempts(), 0);
    EXPECT_EQ(loads(), 1u);
    EXPECT_TRUE(log.lines().empty()) << "no log line either";

    sim->timeOutLoad();
    EXPECT_EQ(coordinator().reloadAttempts(), 1);
    loop.advance(0.5);
    EXPECT_EQ(loads(), 2u);
    EXPECT_TRUE(log.contains("H5 加载失败（未进入渲染）: 请求超时。"));
}

TEST_F(WebViewCoordinatorTest, FinishedLoadResetsTheCountAndAnyFailedPageReloadsTheEntry) {
    // Uses up all three attempts. Unless the finished load below cleared the count, the next
    // failure would go straight to the failure view.
    for (int i = 0; i < 3; ++i) sim->failNavigation(failure(), true);
    loop.advance(2);
    sim->commitNavigation(entry);
    sim->finishNavigation();
    EXPECT_EQ(coordinator().reloadAttempts(), 0);

    // Puts a page other than the entry in the view, so that the URL of the reloads shows which of
    // the two is fetched again.
    sim->commitNavigation("http://127.0.0.1:49372/other.html");
    for (int i = 0; i < 3; ++i) {
        sim->failNavigation(failure(), false);
        // Two seconds cover even the longest delay of 1.5 s, so each reload has started before the
        // next failure arrives.
        loop.advance(2);
    }
    EXPECT_TRUE(failures.empty()) << "three more failures reload again";
    EXPECT_EQ(sim->loads().back().url, entry);
    sim->failNavigation(failure(), false);
    // No loop advance is needed here: the fourth failure is reported at once, not after a delay.
    EXPECT_EQ(failures.size(), 1u);
}

// Lost content processes are reloaded without any delay, so the loop is never advanced. Three
// terminations give loads 2, 3 and 4; the fourth loads nothing and reports its own text instead of
// the one for failed loads.
TEST_F(WebViewCoordinatorTest, FourthContentProcessTerminationShowsTheMemoryText) {
    LogCapture log;
    for (int i = 1; i <= 3; ++i) {
        sim->terminateContentProcess();
        EXPECT_EQ(loads(), 1u + i) << "reloaded at once";
    }
    sim->terminateContentProcess();
    EXPECT_EQ(loads(), 4u);
    EXPECT_EQ(failures, std::vector<std::string>{"页面运行异常，可能由设备内存不足导致。\n请关闭不需要的后台应用后重试。"});
    EXPECT_EQ(log.count("WebView 内容进程被系统回收（第 4 次）"), 1u);

    // Starts again with a fresh view and count. Three terminations followed by a finished load
    // must leave the next one counted as 1, not 4.
    build();
    for (int i = 0; i < 3; ++i) sim->terminateContentProcess();
    sim->finishNavigation();
    sim->terminateContentProcess();
    EXPECT_EQ(coordinator().processTerminations(), 1) << "a finished load resets the count";
}

TEST_F(WebViewCoordinatorTest, LinkPolicy) {
    struct Case {
        std::string url;
        TargetFrame target;
        bool shouldPerformDownload;
        NavigationPolicy policy;
        const char* where;  // "in-app", "system" or ""
    };
    // A download is decided before the origin: report.pdf is off the origin, yet its flag makes it
    // Download instead of Cancel. In the query only the exact value 1 counts, so a bare
    // `download`, `download=true` and a `download=1` after the # are ordinary links. A repeated
    // key still counts when a later one is 1, as in `download=0&download=1`. Subframes and frames
    // not yet known may leave the origin.
    const std::vector<Case> cases{
        {"http://127.0.0.1:49372/chat?id=1", TargetFrame::Main, false, NavigationPolicy::Allow, ""},
        {"https://example.com/a", TargetFrame::Main, false, NavigationPolicy::Cancel, "in-app"},
        {"http://127.0.0.1:8080/", TargetFrame::Main, false, NavigationPolicy::Cancel, "in-app"},
        {"https://127.0.0.1:49372/", TargetFrame::Main, false, NavigationPolicy::Cancel, "in-app"},
        {"http://127.0.0.1/", TargetFrame::Main, false, NavigationPolicy::Cancel, "in-app"},
        {"mailto:someone@example.com", TargetFrame::Main, false, NavigationPolicy::Cancel, "system"},
        {"tel:+8610123", TargetFrame::None, false, NavigationPolicy::Cancel, "system"},
        {"https://example.com/sub", TargetFrame::Sub, false, NavigationPolicy::Allow, ""},
        {"https://example.com/frame", TargetFrame::Unknown, false, NavigationPolicy::Allow, ""},
        {"http://127.0.0.1:8080/f?download=1", TargetFrame::Unknown, false, NavigationPolicy::Download, ""},
        {"about:blank", TargetFrame::Main, false, NavigationPolicy::Allow, ""},
        {"data:text/plain,hi", TargetFrame::Main, false, NavigationPolicy::Allow, ""},
        {"HTTPS://example.com/", TargetFrame::Main, false, NavigationPolicy::Allow, ""},
        {"http://127.0.0.1:49372/f?download=1", TargetFrame::Main, false, NavigationPolicy::Download, ""},
        {"https://example.com/f?a=2&download=0&download=1", TargetFrame::Sub, false, NavigationPolicy::Download, ""},
        {"http://127.0.0.1:49372/f?download", TargetFrame::Main, false, NavigationPolicy::Allow, ""},
        {"http://127.0.0.1:49372/f?download=true", TargetFrame::Main, false, NavigationPolicy::Allow, ""},
        {"http://127.0.0.1:49372/f?x=1#download=1", TargetFrame::Main, false, NavigationPolicy::Allow, ""},
        {"https://example.com/report.pdf", TargetFrame::Main, true, NavigationPolicy::Download, ""},
    };
    for (const auto& c : cases) {
        // The presenter is shared by the whole process. Without the reset, a browser window left
        // by an earlier row would make the next row look "in-app".
        ExternalBrowserPresenter::shared().resetForTesting();
        // The list of opened URLs grows from row to row, so only growth since this point shows
        // that this row went to the system.
        std::size_t opened = platform->workspace->openedURLs().size();
        EXPECT_EQ(sim->navigate({c.url, c.target, NavigationType::LinkActivated, c.shouldPerformDownload}), c.policy)
            << c.url;
        // Lets queued work finish before looking for a browser window or an opened URL.
        loop.runUntilIdle();
        auto* browser = ExternalBrowserPresenter::shared().browserWindowController();
        std::string where = browser ? "in-app" : platform->workspace->openedURLs().size() > opened ? "system" : "";
        EXPECT_EQ(where, c.where) << c.url;
        if (browser) {
            EXPECT_EQ(browser->webView()->url(), c.url);
        }
        if (where == "system") {
            EXPECT_EQ(platform->workspace->openedURLs().back(), c.url);
        }
    }
    // Still the entry load alone: navigate() only asks for a decision, and a cancelled link must
    // not come back as a load of the main view.
    EXPECT_EQ(loads(), 1u) << "the main view never loaded any of them itself";
}

// Covers actions whose frame is not known when the policy is first asked. The decision then rests
// on whether the frame proves to be the main one and on the URL the response really came from.
TEST_F(WebViewCoordinatorTest, ActionsOfFramesNamedLaterAreDecidedOnceTheMainFrameIsKnown) {
    struct Case {
        const char* name;
        std::string url;
        bool mainFrame;
        // Empty when there was no redirect. When set, it replaces the requested URL in the origin
        // check: /go is on the origin, but its landing page on example.com is cancelled, and the
        // in-app browser gets the landing page, not /go.
        std::optional<std::string> shownURL;  // where the main frame's response came from
        NavigationPolicy policy;
        std::string inAppURL;  // what the in-app browser got, if anything
    };
    const std::vector<Case> cases{
        {"script off the origin", "http://127.0.0.1:8080/next", true, std::nullopt, NavigationPolicy::Cancel,
         "http://127.0.0.1:8080/next"},
        {"subframe off the origin", "http://127.0.0.1:8080/next", false, std::nullopt, NavigationPolicy::Allow, ""},
        {"script on the origin", "http://127.0.0.1:49372/chat", true, std::nullopt, NavigationPolicy::Allow, ""},
        {"redirected off the origin", "http://127.0.0.1:49372/go", true, "https://example.com/landing",
         NavigationPolicy::Cancel, "https://example.com/landing"},
        {"subframe redirected off the origin", "http://127.0.0.1:49372/go", false, "https://example.com/landing",
         NavigationPolicy::Allow, ""},
        {"download by query", "https://example.com/f?download=1", true, std::nullopt, NavigationPolicy::Download, ""},
    };
    for (const auto& c : cases) {
        ExternalBrowserPresenter::shared().resetForTesting();
        // The frame's real role is given by `c.mainFrame`, not by the TargetFrame::Main inside the
        // action. The subframe rows pass Main there as well and still expect Allow.
        EXPECT_EQ(sim->navigateUnnamedFrame({c.url, TargetFrame::Main, NavigationType::Other}, c.mainFrame, c.shownURL),
                  c.policy)
            << c.name;
        loop.runUntilIdle();
        auto* browser = ExternalBrowserPresenter::shared().browserWindowController();
        EXPECT_EQ(browser ? browser->webView()->url() : "", c.inAppURL) << c.name;
    }
    EXPECT_EQ(loads(), 1u) << "the main view never loaded any of them itself";
    EXPECT_TRUE(platform->workspace->openedURLs().empty());
}

TEST_F(WebViewCoordinatorTest, TheReturnButtonFollowsOnlyActionsKnownToBeTheMainFrames) {
    sim->commitNavigation("file:///tmp/x.html");
    ASSERT_FALSE(sim->overlayButtonHidden());
    // This URL is on the origin and would hide the button if the action were taken for the main
    // frame's.
    sim->navigate({"http://127.0.0.1:49372/a", TargetFrame::Unknown, NavigationType::LinkActivated});
    EXPECT_FALSE(sim->overlayButtonHidden()) << "perhaps a subframe's";
    sim->navigateUnnamedFrame({"http://127.0.0.1:49372/a", TargetFrame::Main, NavigationType::LinkActivated}, true);
    EXPECT_TRUE(sim->overlayButtonHidden()) << "the main frame's, once known";
}

// The shorter time-out needs the test flag as a true boolean and a positive number of at most 60
// seconds. An integer 1 as the flag is not enough, and 0, -1.0, 600 and the text "2" all end in
// the normal 60.
TEST_F(WebViewCoordinatorTest, ATestBundleMayShortenTheLoadTimeOut) {
    struct Case {
        const char* name;
        PropertyValue::Dictionary info;
        double seconds;
    };
    const char* key = WebViewCoordinator::kLoadTimeoutForTestingKey;
    const std::vector<Case> cases{
        {"real", {{"FernhillLocalTest", true}, {key, 1.5}}, 1.5},
        {"integer", {{"FernhillLocalTest", true}, {key, 2}}, 2},
        {"not a test bundle", {{"FernhillLocalTest", false}, {key, 2}}, 60},
        {"test flag as integer", {{"FernhillLocalTest", 1}, {key, 2}}, 60},
        {"no test flag", {{key, 2}}, 60},
        {"zero", {{"FernhillLocalTest", true}, {key, 0}}, 60},
        {"negative", {{"FernhillLocalTest", true}, {key, -1.0}}, 60},
        {"longer than a minute", {{"FernhillLocalTest", true}, {key, 600}}, 60},
        {"text", {{"FernhillLocalTest", true}, {key, "2"}}, 60},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        // The order matters: the bundle is written and installed before build(), so that the new
        // coordinator and its entry load see this row's values.
        test::writeBundle(dir, true, c.info);
        platform->bundle = std::make_shared<FolderBundle>(dir.path());
        platform->install();
        build();
        ASSERT_EQ(loads(), 1u) << c.name;
        EXPECT_EQ(sim->loads().back().timeoutSeconds, c.seconds) << c.name;
        // The reloads after a failure and after a lost content process keep it.
        sim->failNavigation(failure(), true);
        // 0.5 s is the delay of the first reload, which becomes load 2. The termination after it
        // reloads at once and becomes load 3, so indexes 1 and 2 below are the two reloads.
        loop.advance(0.5);
        sim->terminateContentProcess();
        ASSERT_EQ(loads(), 3u) << c.name;
        EXPECT_EQ(sim->loads()[1].timeoutSeconds, c.seconds) << c.name;
        EXPECT_EQ(sim->loads()[2].timeoutSeconds, c.seconds) << c.name;
    }
}

TEST_F(WebViewCoordinatorTest, NewWindowRequestsOnTheOriginLoadInTheMainView) {
    // The request is allowed and then loaded in the existing view, which makes it load 2; no
    // window of the platform is created for it.
    EXPECT_EQ(sim->requestNewWindow({"http://127.0.0.1:49372/doc.html", TargetFrame::None, NavigationType::LinkActivated}),
              NavigationPolicy::Allow);
    ASSERT_EQ(loads(), 2u);
    EXPECT_EQ(sim->loads().back().url, "http://127.0.0.1:49372/doc.html");
    EXPECT_EQ(platform->windows->windows().size(), 0u);

    // One with a target frame, or without URL, does nothing.
    coordinator().didRequestNewWindow({"http://127.0.0.1:49372/x", TargetFrame::Main, NavigationType::Other});
    coordinator().didRequestNewWindow({"", TargetFrame::None, NavigationType::Other});
    EXPECT_EQ(loads(), 2u);

    // A page of another scheme asked for as a new window loads here too, and shows the button.
    sim->requestNewWindow({"blob:http://127.0.0.1:49372/1", TargetFrame::None, NavigationType::Other});
    EXPECT_EQ(loads(), 3u);
    EXPECT_FALSE(sim->overlayButtonHidden());
}

// The button is visible whenever the main frame is off the entry origin, and pressing it prefers
// going back in history over a new load.
TEST_F(WebViewCoordinatorTest, ReturnButtonShowsOffTheOriginAndGoesBackToTheNewestPageOfIt) {
    sim->commitNavigation(entry);
    EXPECT_TRUE(sim->overlayButtonHidden());
    sim->navigate({"about:blank", TargetFrame::Main, NavigationType::LinkActivated});
    EXPECT_FALSE(sim->overlayButtonHidden()) << "an allowed main-frame action updates the button";
    // An address on the origin is used on purpose: had the subframe's action counted, the button
    // would have been hidden.
    sim->navigate({"http://127.0.0.1:49372/a", TargetFrame::Sub, NavigationType::LinkActivated});
    EXPECT_FALSE(sim->overlayButtonHidden()) << "a subframe's action does not";
    sim->commitNavigation("file:///tmp/x.html");
    EXPECT_FALSE(sim->overlayButtonHidden());

    // The list runs from the newest page to the oldest. Index 0 is off the origin and is skipped;
    // index 1 is the first match, so /chat/2 is chosen and the older /chat/1 is not.
    sim->setBackList({"file:///tmp/y.html", "http://127.0.0.1:49372/chat/2", "http://127.0.0.1:49372/chat/1"});
    sim->pressOverlayButton();
    EXPECT_EQ(sim->backNavigations(), std::vector<std::size_t>{1});
    EXPECT_EQ(sim->url(), "http://127.0.0.1:49372/chat/2");
    sim->finishNavigation();
    EXPECT_TRUE(sim->overlayButtonHidden());

    // Nothing of the origin behind: the entry URL loads.
    sim->commitNavigation("file:///tmp/z.html");
    sim->setBackList({"file:///tmp/y.html"});
    sim->pressOverlayButton();
    EXPECT_EQ(sim->loads().back().url, entry);
    EXPECT_EQ(sim->loads().back().timeoutSeconds, 60);

    // An absent URL counts as off the origin.
    sim->setURL("");
    // A cancelled load starts no reload, so no new page takes the place of the empty URL before
    // the check.
    sim->failNavigation({NavigationError::Kind::Cancelled, ""}, true);
    EXPECT_FALSE(sim->overlayButtonHidden());
}

TEST_F(WebViewCoordinatorTest, AuthenticationChallenges) {
    using D = AuthenticationAnswer::Disposition;
    struct Case {
        std::string host;
        std::string realm;
        D disposition;
    };
    const std::vector<Case> cases{
        {"127.0.0.1", "saltgrove-workspace", D::Cancel},
        {"127.0.0.1", "saltgrove-", D::Cancel},
        {"127.0.0.1", "Saltgrove-x", D::PerformDefaultHandling},
        {"127.0.0.1", "other", D::PerformDefaultHandling},
        {"127.0.0.1", "", D::PerformDefaultHandling},
        {"localhost", "saltgrove-workspace", D::PerformDefaultHandling},
        {"example.com", "saltgrove-x", D::PerformDefaultHandling},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sim->challenge({c.host, 43000, c.realm, "basic", "http", false, 0}).disposition, c.disposition)
            << c.host << " " << c.realm;
}

// Access needs every condition at once: microphone alone, the main frame, and both the requesting
// origin and the frame's origin equal to the page's in scheme, host and port. Each refused row
// breaks one of these rules.
TEST_F(WebViewCoordinatorTest, MicrophoneOnlyForThePagesMainFrameWithTheSystemsAuthorisation) {
    SecurityOrigin page = pageOrigin();
    auto request = [&](MediaCaptureType type, bool main, SecurityOrigin origin, SecurityOrigin frame) {
        return MediaCaptureRequest{type, main, std::move(origin), std::move(frame)};
    };
    struct Case {
        const char* name;
        MediaCaptureRequest request;
        bool granted;
    };
    // Keep the "page" row first. The checks after the loop use cases[0] as the one request that
    // nothing but the system's status can refuse.
    const std::vector<Case> cases{
        {"page", request(MediaCaptureType::Microphone, true, page, page), true},
        {"camera", request(MediaCaptureType::Camera, true, page, page), false},
        {"both", request(MediaCaptureType::CameraAndMicrophone, true, page, page), false},
        {"subframe", request(MediaCaptureType::Microphone, false, page, page), false},
        {"other port", request(MediaCaptureType::Microphone, true, {"http", "127.0.0.1", 8080}, {"http", "127.0.0.1", 8080}), false},
        {"https", request(MediaCaptureType::Microphone, true, {"https", "127.0.0.1", kPort}, {"https", "127.0.0.1", kPort}), false},
        {"localhost", request(MediaCaptureType::Microphone, true, {"http", "localhost", kPort}, {"http", "localhost", kPort}), false},
        {"frame differs", request(MediaCaptureType::Microphone, true, page, {"http", "127.0.0.1", 8080}), false},
    };
    for (const auto& c : cases) {
        auto decision = sim->requestMediaCapture(c.request);
        // The decision is an optional that stays empty until an answer exists. It must be filled
        // already here, without a loop turn, and only then may the second `*` read the boolean.
        ASSERT_TRUE(decision->has_value()) << c.name;
        EXPECT_EQ(**decision, c.granted) << c.name;
    }
    EXPECT_EQ(platform->mediaCapture->pendingRequests(), 0u) << "no system prompt for a refused request";

    platform->mediaCapture->setAudioStatus(CaptureAuthorizationStatus::Denied);
    EXPECT_EQ(**sim->requestMediaCapture(cases[0].request), false);
    platform->mediaCapture->setAudioStatus(CaptureAuthorizationStatus::Restricted);
    EXPECT_EQ(**sim->requestMediaCapture(cases[0].request), false);

    // Not determined: the system asks; the answer is given on the main loop.
    for (bool answer : {true, false}) {
        // Set again on each pass, so the second one also starts undetermined, whatever the first
        // answer left behind.
        platform->mediaCapture->setAudioStatus(CaptureAuthorizationStatus::NotDetermined);
        auto decision = sim->requestMediaCapture(cases[0].request);
        ASSERT_EQ(platform->mediaCapture->pendingRequests(), 1u);
        platform->mediaCapture->answer(answer);
        // The system's answer has been given but not yet passed on. That happens when the loop
        // runs, after which the decision equals the user's answer, yes or no.
        EXPECT_FALSE(decision->has_value()) << "answered on the next loop turn";
        loop.runUntilIdle();
        ASSERT_TRUE(decision->has_value());
        EXPECT_EQ(**decision, answer);
    }
}

TEST(WebViewOrigin, MissingPortsEqualOnlyMissingPorts) {
    // Declared first, so it is destroyed last and outlives both coordinators.
    ManualLoop loop;
    WebViewCoordinator withPort("http://127.0.0.1:49372/index.html", nullptr);
    // Path, query and fragment are ignored in the comparison.
    EXPECT_TRUE(withPort.isEntryOrigin("http://127.0.0.1:49372/other?x#y"));
    EXPECT_FALSE(withPort.isEntryOrigin("http://127.0.0.1/"));
    EXPECT_FALSE(withPort.isEntryOrigin("http://127.0.0.1:80/"));
    EXPECT_FALSE(withPort.isEntryOrigin(""));
    EXPECT_FALSE(withPort.isEntryOrigin("http://user@127.0.0.2:49372/"));
    WebViewCoordinator withoutPort("http://example.com/index.html", nullptr);
    EXPECT_TRUE(withoutPort.isEntryOrigin("http://example.com/a"));
    // Port 80 is the default for http, but it is not filled in: an origin without a port matches
    // only URLs that name none.
    EXPECT_FALSE(withoutPort.isEntryOrigin("http://example.com:80/a"));
}
