/*
 * Follows the application from launch to a loaded page, through its failures and retries, in
 * virtual time. The host starts the loopback server and publishes an entry URL or a failure
 * message; the content view reacts by showing the loading ring, a web view or a failure with a
 * retry button. A failed start retries by starting the host again, while a failed page load keeps
 * the running server and only builds a new web view. The loop has to be run between steps, because
 * starts and retries finish asynchronously. The ring's geometry is checked separately with plain
 * numbers.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "Quillstar/Shell/ContentView.h"
#include "Quillstar/LocalServer/LocalWebServer.h"
#include "Quillstar/Shell/OstrovanApp.h"
#include "Quillstar/Printer/NativePrinterLanBridge.h"
#include "Quillstar/Shell/StartupLoadingView.h"
#include "TestSupport/ShellFixture.h"
#include "TestSupport/ScopedTmpdir.h"

using namespace quillstar;

namespace {

class Startup : public test::ShellFixture {
protected:
    std::shared_ptr<SimWindow> mainWindow() { return platform->windows->window("main"); }
    // Uses the fixture's remembered port, so a host that moved to another port would fail the
    // comparison.
    std::string expectedURL() const { return "http://127.0.0.1:" + std::to_string(port) + "/index.html"; }
};

class StartupWithoutIndex : public test::ShellFixture {
protected:
    StartupWithoutIndex() : ShellFixture(false) {}
};

}  // namespace

// The first start has only reached a waiting point when the second one is spawned, so the second
// must notice the start under way. Later a start after a page failure must notice the running
// server instead.
TEST_F(Startup, TwoStartsInQuickSuccessionMakeOneServer) {
    WebAppHost host;
    int changes = 0;
    auto c = host.changed.connect([&] { ++changes; });
    spawn<void>(host.start());
    EXPECT_TRUE(host.isStarting());
    spawn<void>(host.start());  // returns at once
    loop.runUntil([&] { return !host.isStarting(); });
    ASSERT_TRUE(host.server());
    EXPECT_EQ(host.entryURL(), expectedURL());
    EXPECT_FALSE(host.failureMessage());
    // The address is kept for comparison: the same pointer after another start means the server
    // was not replaced.
    LocalWebServer* server = host.server();

    host.setPageLoadFailure("页面加载失败：x");
    spawn<void>(host.start());
    loop.runUntilIdle();
    EXPECT_EQ(host.server(), server) << "a running host never starts again";
    EXPECT_EQ(host.entryURL(), expectedURL());
    // Only a lower bound, since the exact number of notifications is not part of what is checked.
    EXPECT_GE(changes, 2);
}

TEST_F(StartupWithoutIndex, MissingEntryFileShowsTheStartFailureAndRetryLooksAgain) {
    OstrovanApp app;
    loop.runUntilIdle();
    auto window = platform->windows->window("main");
    ASSERT_EQ(window->content(), SimWindow::Content::Failure);
    EXPECT_EQ(window->failure().title, "启动失败");
    EXPECT_EQ(window->failure().message, "应用资源缺失，请重新安装或联系技术支持");
    EXPECT_EQ(window->failure().retryTitle, "重试");
    EXPECT_FALSE(app.webAppHost().server());

    // The file appears only now, so reaching the web view shows that the retry looks at the bundle
    // again instead of repeating the earlier result.
    bundleDir.write("www/index.html", "<!doctype html>");
    window->clickRetry();
    loop.runUntil([&] { return app.webAppHost().entryURL().has_value(); });
    EXPECT_EQ(window->content(), SimWindow::Content::WebView);
}

TEST_F(StartupWithoutIndex, AStartRetryPressedAfterTheHostWentDoesNothing) {
    auto host = std::make_unique<WebAppHost>();
    auto window = std::make_shared<SimWindow>(OstrovanApp::mainWindowSpec());
    ContentView view(*host, window);
    view.appear();
    loop.runUntilIdle();
    ASSERT_EQ(view.shown(), ContentView::Shown::StartFailure);

    // The view was built on a reference to the host, and the host now goes first. The button is
    // still on screen, so its action has to cope with a host that is gone.
    host.reset();
    // With the page in place a start would succeed and change the content. Without it, an
    // unchanged failure would not show that nothing ran.
    bundleDir.write("www/index.html", "<!doctype html>");
    window->clickRetry();
    loop.runUntilIdle();
    EXPECT_EQ(window->content(), SimWindow::Content::Failure);
    EXPECT_TRUE(window->failure().retryEnabled) << "the retry ended at once and gave the button back";
}

TEST_F(Startup, BusyPortFailsTheStartAndTheRetryStartsANewServer) {
    // Another socket holds the remembered port for the whole first start.
    auto holder = holdRememberedPort();

    OstrovanApp app;
    auto window = mainWindow();
    EXPECT_EQ(window->content(), SimWindow::Content::Loading);
    // The failure comes only after the host has used up its attempts on the port; the loop moves
    // virtual time through the pauses.
    loop.runUntil([&] { return window->content() == SimWindow::Content::Failure; });
    EXPECT_EQ(window->failure().message, "本地服务地址暂时被占用，请关闭其他应用副本，稍后重试");
    EXPECT_FALSE(app.webAppHost().server()) << "a failed start leaves no server behind";

    holder->release();
    window->clickRetry();
    EXPECT_EQ(window->content(), SimWindow::Content::Loading) << "the retry clears the failure first";
    loop.runUntil([&] { return app.webAppHost().entryURL().has_value(); });
    EXPECT_EQ(app.webAppHost().entryURL(), expectedURL());
    EXPECT_EQ(window->content(), SimWindow::Content::WebView);
}

TEST_F(Startup, PageLoadFailureReplacesTheWebViewAndRetryBuildsANewOne) {
    OstrovanApp app;
    auto window = mainWindow();
    loop.runUntil([&] { return window->content() == SimWindow::Content::WebView; });
    ASSERT_EQ(platform->webViews->created().size(), 1u);
    auto first = platform->webViews->created()[0];
    ASSERT_EQ(first->loads().size(), 1u);
    EXPECT_EQ(first->loads()[0].url, expectedURL());
    EXPECT_EQ(first->loads()[0].timeoutSeconds, 60);
    EXPECT_TRUE(first->configuration().autoplayWithoutGesture);

    app.webAppHost().setPageLoadFailure("页面加载失败：连接被拒绝");
    ASSERT_EQ(window->content(), SimWindow::Content::Failure);
    EXPECT_EQ(window->failure().title, "页面加载失败");
    EXPECT_EQ(window->failure().message, "页面加载失败：连接被拒绝");
    EXPECT_EQ(first->delegate(), nullptr) << "the old web view is dismantled";

    window->clickRetry();
    EXPECT_FALSE(window->failure().retryEnabled) << "no second retry while one runs";
    loop.runUntilIdle();
    ASSERT_EQ(window->content(), SimWindow::Content::WebView);
    ASSERT_EQ(platform->webViews->created().size(), 2u);
    // The new view loads the same URL, as the server kept running throughout the page failure.
    EXPECT_EQ(platform->webViews->created()[1]->loads().at(0).url, expectedURL());
}

// Each web view "重试" builds has a printer bridge of its own; the one of the failed page goes with
// its view and takes its private folder along.
TEST_F(Startup, RetryAfterAPageLoadFailureBuildsASecondPrinterBridgeAndTheFirstOneGoes) {
    test::TempDir tmp;
    // In place before the application is built, so the bridge creates its folder under `tmp` and
    // the parent check below can hold.
    test::ScopedTmpdir tmpdir(tmp.path());
    namespace fs = std::filesystem;

    OstrovanApp app;
    auto window = mainWindow();
    loop.runUntil([&] { return window->content() == SimWindow::Content::WebView; });
    ASSERT_TRUE(app.contentView().webView());
    // Held weakly, as a strong reference here would keep the bridge and its folder alive past the
    // failed page.
    std::weak_ptr<NativePrinterLanBridge> first = app.contentView().webView()->printerLanBridge();
    ASSERT_FALSE(first.expired());
    // A copy of the path, because it is needed after the bridge has gone.
    const fs::path firstFolder = first.lock()->directory();
    ASSERT_TRUE(fs::is_directory(firstFolder)) << firstFolder;
    EXPECT_EQ(firstFolder.parent_path().parent_path(), tmp.path());

    app.webAppHost().setPageLoadFailure("页面加载失败：连接被拒绝");
    ASSERT_EQ(window->content(), SimWindow::Content::Failure);
    ASSERT_EQ(window->failure().retryTitle, "重试");

    window->clickRetry();
    loop.runUntilIdle();
    ASSERT_EQ(window->content(), SimWindow::Content::WebView);
    ASSERT_EQ(platform->webViews->created().size(), 2u);
    // The simulated platform keeps every view it made; letting go of them here is what the real
    // platform does when a view leaves its window. The shown one stays with the content view.
    platform->webViews = std::make_shared<SimPlatformWebViewFactory>();
    platform->install();

    EXPECT_TRUE(first.expired()) << "the failed page's bridge outlives its view";
    std::error_code error;
    // symlink_status does not follow links, so even a dangling link left at this path would count
    // as still existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(firstFolder, error))) << firstFolder;

    ASSERT_TRUE(app.contentView().webView());
    const auto& second = app.contentView().webView()->printerLanBridge();
    ASSERT_TRUE(second);
    EXPECT_NE(second->directory(), firstFolder);
    EXPECT_TRUE(fs::is_directory(second->directory())) << second->directory();
    EXPECT_EQ(second->directory().parent_path(), firstFolder.parent_path());
}

TEST_F(Startup, RetryButtonIsDisabledUntilItsRetryReturns) {
    int runs = 0, redraws = 0;
    StartupFailureView view(
        "m", "t",
        [&]() -> Task<void> {
            ++runs;
            // Keeps the retry pending for one virtual second, so the second press arrives while
            // the first is still running.
            return sleepFor(1);
        },
        [&] { ++redraws; });
    EXPECT_TRUE(view.model().retryEnabled);
    view.model().onRetry();
    view.model().onRetry();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(view.model().retryEnabled);
    loop.advance(1);
    EXPECT_TRUE(view.model().retryEnabled);
    // One redraw for disabling the button and one for enabling it; the ignored press causes none.
    EXPECT_EQ(redraws, 2);
}

TEST(StartupLoadingView, StillDotsSitOnTheRingWithReducedMotion) {
    for (double t : {0.0, 1.2, 5.0}) {
        auto dots = StartupLoadingView::dots(t, true, 28, 28);
        for (int i = 0; i < 8; ++i) {
            // A dot's position is the corner of its 3-point box. Adding 1.5 gives its centre, and
            // subtracting 14 measures that from the centre of the 28-point frame.
            double cx = dots[static_cast<std::size_t>(i)].x + 1.5 - 14, cy = dots[static_cast<std::size_t>(i)].y + 1.5 - 14;
            EXPECT_NEAR(std::hypot(cx, cy), 7, 1e-9);
            // Dots are an eighth of a turn apart, starting a quarter turn back from the x axis.
            // For i = 2 the angle is 0, which puts the dot at (7, 0).
            double a = i / 8.0 * 2 * M_PI - M_PI / 2;
            EXPECT_NEAR(cx, 7 * std::cos(a), 1e-9);
            EXPECT_NEAR(cy, 7 * std::sin(a), 1e-9);
        }
    }
    // Dot 0 at the top of the 28 × 28 frame.
    auto dots = StartupLoadingView::dots(0, true, 28, 28);
    // Horizontally 14 - 1.5 = 12.5; vertically 14 - 7 - 1.5 = 5.5.
    EXPECT_NEAR(dots[0].x, 12.5, 1e-9);
    EXPECT_NEAR(dots[0].y, 5.5, 1e-9);
}

TEST(StartupLoadingView, MorphHoldsEasesAndTurns) {
    struct Case {
        double u;
        double m;
    };
    // u is a fraction of the 4.8 s period and m the progress from circle (0) to diamond (1). For
    // example u = 0.15 is 0.72 s, halfway into the first change; equal neighbours such as 0.25 and
    // 0.29 lie in a hold.
    for (Case c : {Case{0.0, 0}, Case{0.04, 0}, Case{0.15, 0.5}, Case{0.25, 1}, Case{0.29, 1}, Case{0.40, 0.5},
                   Case{0.52, 0}, Case{0.65, 0.5}, Case{0.78, 1}, Case{0.90, 0.5}}) {
        EXPECT_NEAR(StartupLoadingView::morphProgress(c.u * 4.8), c.m, 1e-9) << c.u;
        EXPECT_NEAR(StartupLoadingView::morphProgress(c.u * 4.8 + 4.8), c.m, 1e-9) << "period 4.8 s";
    }
    // At 1.2 s (u = 0.25) the ring is a diamond turned by an eighth of a turn.
    auto dots = StartupLoadingView::dots(1.2, false, 28, 28);
    // 1.2 / 9.6 is 1/8, so the angle is 45 degrees. A full turn takes 9.6 s, two morph periods.
    double turn = 1.2 / 9.6 * 2 * M_PI;
    auto rotated = [&](double x, double y) {
        return Point{x * std::cos(turn) - y * std::sin(turn) + 12.5, x * std::sin(turn) + y * std::cos(turn) + 12.5};
    };
    // Before turning, dot 0 is the diamond's top corner (0, -7) and dot 1 lies halfway to the next
    // corner (7, 0), at (3.5, -3.5).
    Point corner = rotated(0, -7), midpoint = rotated(3.5, -3.5);
    EXPECT_NEAR(dots[0].x, corner.x, 1e-9);
    EXPECT_NEAR(dots[0].y, corner.y, 1e-9);
    EXPECT_NEAR(dots[1].x, midpoint.x, 1e-9);
    EXPECT_NEAR(dots[1].y, midpoint.y, 1e-9);
    // A negative elapsed time counts as 0.
    auto early = StartupLoadingView::dots(-3, false, 28, 28);
    EXPECT_NEAR(early[0].y, 5.5, 1e-9);
}

TEST_F(Startup, LoadingViewModelIsTheSpecifiedFrame) {
    // Set before the application exists, because the loading content read below is made during
    // construction, and the loop is not run in between.
    platform->application->setReduceMotion(true);
    OstrovanApp app;
    auto window = mainWindow();
    ASSERT_EQ(window->content(), SimWindow::Content::Loading);
    const LoadingViewModel& m = window->loading();
    EXPECT_EQ(m.frameSize, 28);
    EXPECT_EQ(m.dotDiameter, 3);
    EXPECT_EQ(m.accessibilityLabel, "正在加载");
    EXPECT_TRUE(m.reduceMotion);
    EXPECT_NEAR(m.dots(28, 28)[0].y, 5.5, 1e-9);
}
