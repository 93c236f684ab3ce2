/*
 * Drives a sign-in session on a simulated platform and a hand-advanced loop, so page events and
 * the passing of time happen when a test causes them. startSession creates a session, spawns its
 * start() and runs the loop; a test then acts on the newest window or view and calls result(),
 * which runs the loop again and reads the stored outcome. What is checked before result() is
 * therefore the state inside the event, and what is checked after it is the state once the
 * teardown has run. Closed windows and views stay in the platform's lists, so they can still be
 * inspected.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Sim/SimPlatform.h"
#include "Quillstar/Account/InAppAuthSession.h"
#include "Support/ManualLoop.h"
#include "Support/Task.h"
#include "TestSupport/TempDir.h"

namespace quillstar {
namespace {

constexpr const char* kAuthorizationURL = "https://id.example.test/oidc/auth?client_id=c&state=s";
// The session matches scheme and host of this; the capture test varies case, path, host suffix and
// scheme against it.
constexpr const char* kCallbackURL = "cn.ostrovan.app://callback";

// result() turns an error into its text, so comparing with these also tells which kind of error
// ended the session.
const std::string kCancelledText = "已取消登录";
const std::string kLoadFailedText = "登录页加载失败，请检查网络后重试";
const std::string kTimedOutText = "登录页加载超时，请检查网络后重试";

class InAppAuthSessionTest : public ::testing::Test {
protected:
    // Creates a session, starts it and lets the presentation run.
    void startSession(std::weak_ptr<PlatformWebView> host = {}) {
        auto created = InAppAuthSession::create(kAuthorizationURL, kCallbackURL, std::move(host));
        ASSERT_TRUE(created);
        session = *created;
        // Table tests start several sessions on one fixture; without this reset, result() could
        // return the outcome of the case before.
        outcome.reset();
        task = spawn<std::string>(session->start(), [this](Outcome<std::string> o) {
            // The caller resumes only once the window is down and the page has let go of its view.
            const SimWindow& auth = window();
            // Recorded inside the callback because a check made after the loop is idle could not
            // tell whether the teardown came before or after the caller resumed.
            torndownAtResume = auth.wasClosed() && auth.delegate() == nullptr && auth.sheetParent() == nullptr &&
                               view().delegate() == nullptr && view().stopCount() >= 1;
            outcome = std::move(o);
        });
        loop.runUntilIdle();
    }

    // Both accessors take the newest object, so a host window or view has to be created before
    // startSession. They need a non-empty list, which holds once the presentation has run.
    SimPlatformWebView& view() const { return *platform.webViews->created().back(); }
    SimWindow& window() const { return *platform.windows->windows().back(); }

    // What the session ended with once the loop has run: the URL, or the error's text.
    std::optional<std::string> result() {
        // Pending teardown and the caller's resumption happen in this run, so a test that wants
        // the state before them has to look before calling result().
        loop.runUntilIdle();
        // Nothing means that the session is still waiting, which the tests assert as
        // EXPECT_FALSE(result()).
        if (!outcome) return std::nullopt;
        return outcome->ok() ? *outcome->value : outcome->errorDescription();
    }

    // Members are destroyed from the last to the first: the task goes before the session, and the
    // loop outlives them all. The directory precedes the platform, whose initializer uses its
    // path.
    ManualLoop loop;
    test::TempDir dir;
    SimPlatform platform{dir.path()};
    std::shared_ptr<InAppAuthSession> session;
    std::optional<Outcome<std::string>> outcome;
    bool torndownAtResume = false;
    TaskHandle task;
};

TEST_F(InAppAuthSessionTest, OpensItsOwnCentredWindowWithTheButtonOverAnEmptyViewAndLoadsTheAuthorizationURL) {
    startSession();
    ASSERT_EQ(platform.windows->windows().size(), 1u);
    ASSERT_EQ(platform.webViews->created().size(), 1u);
    const WindowSpec& spec = window().spec();
    EXPECT_EQ(spec.identifier, "auth");
    EXPECT_EQ(spec.title, "统一登录");
    EXPECT_EQ(spec.defaultWidth, 760);
    EXPECT_EQ(spec.defaultHeight, 720);
    EXPECT_EQ(spec.minWidth, 480);
    EXPECT_EQ(spec.minHeight, 520);
    EXPECT_TRUE(spec.centered);
    EXPECT_FALSE(spec.miniaturizable);
    EXPECT_FALSE(spec.menuBar);

    ASSERT_TRUE(window().topButton());
    EXPECT_EQ(window().topButton()->title, "取消登录");
    EXPECT_EQ(window().topButton()->topInset, 12);
    EXPECT_EQ(window().topButton()->trailingInset, 16);
    EXPECT_EQ(window().topButton()->gapBelow, 12);
    // The window must show the very view the session created, not merely some view.
    EXPECT_EQ(window().webView().get(), &view());

    // No handlers or scripts reach the provider's pages.
    EXPECT_TRUE(view().configuration().handlers.empty());
    EXPECT_TRUE(view().configuration().userScripts.empty());

    EXPECT_TRUE(window().isVisible());
    EXPECT_TRUE(window().isKey());
    EXPECT_EQ(window().orderFrontCount(), 1);
    // startSession got no host here, so the weak pointer is empty and the window stands alone
    // instead of becoming a sheet.
    EXPECT_EQ(window().sheetParent(), nullptr);
    ASSERT_EQ(view().loads().size(), 1u);
    EXPECT_EQ(view().loads()[0].url, kAuthorizationURL);
    // The view gets the same 30 seconds that the page counts for itself on the loop; either limit
    // ends the session with the time-out text.
    EXPECT_EQ(view().loads()[0].timeoutSeconds, 30);
    // Presenting and loading alone give no result; the session waits for an event.
    EXPECT_FALSE(result());
}

TEST_F(InAppAuthSessionTest, TheHostViewsWindowTakesTheWindowAsASheetUntilTheSessionEnds) {
    // The session is handed a weak pointer, so this local and the window showing the view are what
    // keep it alive.
    auto hostView = std::make_shared<SimPlatformWebView>(WebViewConfiguration{});
    auto hostWindow = std::static_pointer_cast<SimWindow>(platform.windows->createWindow({"main", "Main"}));
    // The session is given a view, not a window; showing the view here is what lets it find the
    // window to attach to.
    hostWindow->showWebView(hostView);
    startSession(hostView);

    SimWindow& auth = window();
    // window() means the newest window, so this makes sure that the checks below look at the
    // session's window and not at the host's.
    ASSERT_NE(&auth, hostWindow.get());
    EXPECT_EQ(auth.sheetParent(), hostWindow.get());
    EXPECT_EQ(hostWindow->attachedSheet().get(), &auth);
    EXPECT_TRUE(auth.isVisible());
    EXPECT_TRUE(auth.isKey());

    auth.pressTopButton();
    EXPECT_EQ(result(), kCancelledText);
    // Ending the session has to undo both sides of the sheet link and leave the host open, or the
    // host would keep a closed window as its sheet.
    EXPECT_EQ(hostWindow->attachedSheet(), nullptr);
    EXPECT_EQ(auth.sheetParent(), nullptr);
    EXPECT_TRUE(auth.wasClosed());
    EXPECT_FALSE(hostWindow->wasClosed());
}

TEST_F(InAppAuthSessionTest, AHostWindowBusyWithAnotherSheetLeavesTheWindowOnItsOwnAndThatSheetAlone) {
    auto hostView = std::make_shared<SimPlatformWebView>(WebViewConfiguration{});
    auto hostWindow = std::static_pointer_cast<SimWindow>(platform.windows->createWindow({"main", "Main"}));
    hostWindow->showWebView(hostView);
    auto other = std::static_pointer_cast<SimWindow>(platform.windows->createWindow({"alert", "Alert"}));
    // Takes the host's sheet place before the session starts, so that the session has to fall back
    // to a separate window.
    hostWindow->beginSheet(other);
    startSession(hostView);

    SimWindow& auth = window();
    EXPECT_EQ(auth.sheetParent(), nullptr);
    EXPECT_EQ(hostWindow->attachedSheet(), other);
    EXPECT_TRUE(auth.isVisible());
    EXPECT_TRUE(auth.isKey());
    // The fallback brings the window forward once, just as with no host at all.
    EXPECT_EQ(auth.orderFrontCount(), 1);
    ASSERT_EQ(view().loads().size(), 1u);

    auth.pressKey({"escape", {}});
    EXPECT_EQ(result(), kCancelledText);
    EXPECT_TRUE(auth.wasClosed());
    // A teardown that ended whatever sheet the host carries would take down the other one here;
    // the session may end only a sheet it began itself.
    EXPECT_EQ(hostWindow->attachedSheet(), other);
    EXPECT_EQ(other->sheetParent(), hostWindow.get());
    EXPECT_TRUE(other->isVisible());
}

TEST_F(InAppAuthSessionTest, AHostViewInNoWindowOrGoneLeavesTheWindowOnItsOwn) {
    // In no window.
    auto loose = std::make_shared<SimPlatformWebView>(WebViewConfiguration{});
    // The view is alive, but no window shows it, so there is nothing to attach a sheet to.
    startSession(loose);
    EXPECT_EQ(window().sheetParent(), nullptr);
    EXPECT_EQ(window().orderFrontCount(), 1);
    window().pressTopButton();
    EXPECT_EQ(result(), kCancelledText);

    // Gone.
    std::weak_ptr<PlatformWebView> gone;
    // Created before the second session starts, so that window() still finds the session's window
    // as the newest.
    auto hostWindow = std::static_pointer_cast<SimWindow>(platform.windows->createWindow({"main", "Main"}));
    {
        auto hostView = std::make_shared<SimPlatformWebView>(WebViewConfiguration{});
        hostWindow->showWebView(hostView);
        gone = hostView;
        // Replaces the view in the window, which drops the window's hold on it; the local is then
        // the last owner, and the view dies at the end of the block.
        hostWindow->showLoading({});
    }
    // Guards the setup: if something still held the view, the session would find the host window
    // and the case would test something else.
    ASSERT_TRUE(gone.expired());
    startSession(gone);
    EXPECT_EQ(window().sheetParent(), nullptr);
    EXPECT_EQ(hostWindow->attachedSheet(), nullptr);
    EXPECT_EQ(window().orderFrontCount(), 1);
}

TEST_F(InAppAuthSessionTest, EscapeTheButtonAndTheCloseButtonCancelAndCloseTheWindow) {
    struct Case {
        const char* name;
        std::function<void(SimWindow&)> act;
    };
    // The key and the button report whether they were handled, so those two cases check that as
    // well; performClose is judged by its effects alone.
    const std::vector<Case> cases{
        {"escape", [](SimWindow& w) { EXPECT_TRUE(w.pressKey({"escape", {}})); }},
        {"button", [](SimWindow& w) { EXPECT_TRUE(w.pressTopButton()); }},
        {"close button", [](SimWindow& w) { w.performClose(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startSession();
        // Taken before the action, so the later checks are bound to this case's window.
        SimWindow& auth = window();
        c.act(auth);
        EXPECT_EQ(result(), kCancelledText);
        EXPECT_TRUE(torndownAtResume);
        EXPECT_TRUE(auth.wasClosed());
        EXPECT_FALSE(auth.isVisible());
        EXPECT_EQ(auth.delegate(), nullptr);
        EXPECT_TRUE(session->isFinished());
        // The fixture still owns the session, so these show that a finished session lets go of its
        // page and window controller without being destroyed itself.
        EXPECT_EQ(session->authPage(), nullptr);
        EXPECT_EQ(session->windowController(), nullptr);
        EXPECT_EQ(view().delegate(), nullptr);
        // At least one stop is required; more than one is accepted.
        EXPECT_GE(view().stopCount(), 1);
    }
}

TEST_F(InAppAuthSessionTest, EscapeWithAModifierAndOtherKeysPassToThePage) {
    startSession();
    // pressKey returns false when the window leaves the key to the page. Escape cancels only when
    // pressed without a modifier.
    EXPECT_FALSE(window().pressKey({"escape", {.shift = true}}));
    EXPECT_FALSE(window().pressKey({"escape", {.control = true}}));
    EXPECT_FALSE(window().pressKey({"a", {}}));
    // All three keys have to arrive at the page, not just go unhandled.
    EXPECT_EQ(window().passedKeys().size(), 3u);
    EXPECT_FALSE(result());
    EXPECT_FALSE(window().wasClosed());
}

TEST_F(InAppAuthSessionTest, TheCallbackIsCapturedInEveryFrameWithoutRegardToCaseOfSchemeAndHost) {
    struct Case {
        std::string url;
        TargetFrame target;
        bool captured;
    };
    // Scheme and host must match in full, ignoring case, and the frame does not matter.
    // "callback/extra" fails by its path, "callback.example" by a longer host and
    // "cn.ostrovan.apps" by a longer scheme, so a plain prefix comparison would wrongly capture
    // them. Query and fragment may be anything or absent.
    const std::vector<Case> cases{
        {"CN.OSTROVAN.APP://CALLBACK?code=a%2Bb&state=x&state=y", TargetFrame::Main, true},
        {"cn.ostrovan.app://callback?code=c", TargetFrame::Sub, true},
        {"Cn.Ostrovan.App://Callback?error=access_denied#frag", TargetFrame::Unknown, true},
        {"cn.ostrovan.app://callback", TargetFrame::Main, true},
        {"cn.ostrovan.app://callback/extra?code=a", TargetFrame::Main, false},
        {"cn.ostrovan.app://callback.example?code=a", TargetFrame::Main, false},
        {"cn.ostrovan.apps://callback?code=a", TargetFrame::Main, false},
        {"https://id.example.test/sign-in", TargetFrame::Main, false},
        {"about:blank", TargetFrame::Sub, false},
        {"not a url", TargetFrame::Main, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        startSession();
        SimPlatformWebView& page = view();
        SimWindow& auth = window();
        NavigationPolicy policy = page.navigate({c.url, c.target, NavigationType::Other});
        if (!c.captured) {
            EXPECT_EQ(policy, NavigationPolicy::Allow);
            EXPECT_FALSE(result());
            // The navigation left the session waiting; cancelling proves it still works and ends
            // it before the next case.
            window().pressTopButton();
            EXPECT_EQ(result(), kCancelledText);
            continue;
        }
        EXPECT_EQ(policy, NavigationPolicy::Cancel);
        // Decided inside the engine's callback; the window and the view go after it returned.
        EXPECT_TRUE(session->isFinished());
        EXPECT_FALSE(auth.wasClosed());
        // The delegate is detached at once, although the window is still open and the view not yet
        // stopped, so the engine has nobody to report further events to.
        EXPECT_EQ(page.delegate(), nullptr);
        EXPECT_EQ(page.stopCount(), 0);
        // The URL comes back exactly as written: upper-case letters, the repeated "state" and the
        // fragment are kept, and "a%2Bb" is not decoded to "a+b".
        EXPECT_EQ(result(), c.url);
        EXPECT_TRUE(torndownAtResume);
        EXPECT_TRUE(auth.wasClosed());
        EXPECT_GE(page.stopCount(), 1);
        EXPECT_EQ(session->authPage(), nullptr);
    }
}

TEST_F(InAppAuthSessionTest, AnHttpErrorEndsTheSessionOnlyInTheMainFrame) {
    struct Case {
        int status;
        bool mainFrame;
        bool http;
        std::optional<std::string> result;
    };
    // 400 is the lowest status that ends the session and 399 still passes. A 404 in a subframe, or
    // one in a response that is not HTTP, is let through as well.
    const std::vector<Case> cases{
        {404, true, true, "登录服务暂时不可用（HTTP 404），请稍后重试"},
        {500, true, true, "登录服务暂时不可用（HTTP 500），请稍后重试"},
        {400, true, true, "登录服务暂时不可用（HTTP 400），请稍后重试"},
        {399, true, true, std::nullopt},
        {200, true, true, std::nullopt},
        {404, false, true, std::nullopt},
        {404, true, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + (c.mainFrame ? " main" : " sub") + (c.http ? " http" : " other"));
        startSession();
        NavigationResponse response;
        response.url = "https://id.example.test/sign-in";
        response.mimeType = "text/html";
        response.statusCode = c.status;
        response.isMainFrame = c.mainFrame;
        response.isHTTP = c.http;
        NavigationPolicy policy = view().respond(response);
        // A response that ends the session is also refused, so the error page is not shown; the
        // others load normally.
        EXPECT_EQ(policy, c.result ? NavigationPolicy::Cancel : NavigationPolicy::Allow);
        EXPECT_EQ(result(), c.result);
        if (!c.result) {
            // Cases without a result leave the session running, so it is cancelled here before the
            // next one starts.
            window().pressTopButton();
            EXPECT_EQ(result(), kCancelledText);
        }
    }
}

TEST_F(InAppAuthSessionTest, FailuresOfTheCurrentLoadEndTheSessionExceptACancellation) {
    struct Case {
        const char* name;
        std::function<void(SimPlatformWebView&)> act;
        std::optional<std::string> result;
    };
    // The last argument of failNavigation says whether the load failed before it was committed;
    // both stages give the same text. A cancelled load is no failure of the page, so the session
    // goes on waiting.
    const std::vector<Case> cases{
        {"cancelled", [](SimPlatformWebView& v) { v.failNavigation({NavigationError::Kind::Cancelled, "已取消"}, true); },
         std::nullopt},
        {"network", [](SimPlatformWebView& v) { v.failNavigation({NavigationError::Kind::Other, "x"}, true); },
         kLoadFailedText},
        {"after commit", [](SimPlatformWebView& v) { v.failNavigation({NavigationError::Kind::Other, "x"}, false); },
         kLoadFailedText},
        {"interrupted",
         [](SimPlatformWebView& v) { v.failNavigation({NavigationError::Kind::PolicyInterrupted, "x"}, true); },
         kLoadFailedText},
        {"view's time-out", [](SimPlatformWebView& v) { v.timeOutLoad(); }, kTimedOutText},
        {"process ended", [](SimPlatformWebView& v) { v.terminateContentProcess(); }, kLoadFailedText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startSession();
        // Makes the page's load the current one; without a start, the failure would count as that
        // of an older load and be ignored.
        view().startProvisionalNavigation();
        c.act(view());
        EXPECT_EQ(result(), c.result);
        // The window closes exactly in the cases that end the session.
        EXPECT_EQ(window().wasClosed(), c.result.has_value());
        if (!c.result) {
            window().pressTopButton();
            EXPECT_EQ(result(), kCancelledText);
        }
    }
}

TEST_F(InAppAuthSessionTest, AFailureOfALoadThatIsNoLongerCurrentIsIgnored) {
    startSession();
    // The page's own load has not started yet: what fails now is an older load.
    view().failNavigation({NavigationError::Kind::Other, "x"}, true);
    EXPECT_FALSE(result());
    // The start event is what makes the load current, so the very same failure now ends the
    // session.
    view().startProvisionalNavigation();
    view().failNavigation({NavigationError::Kind::Other, "x"}, true);
    EXPECT_EQ(result(), kLoadFailedText);
}

TEST_F(InAppAuthSessionTest, ALoadUnfinishedAfterThirtySecondsTimesOut) {
    startSession();
    view().startProvisionalNavigation();
    // The two steps bracket the limit: 29.5 seconds is still within it and 30.5 is past it,
    // without relying on what happens at exactly 30.
    loop.advance(29.5);
    EXPECT_FALSE(result());
    loop.advance(1);
    EXPECT_EQ(result(), kTimedOutText);
    EXPECT_TRUE(torndownAtResume);
}

TEST_F(InAppAuthSessionTest, AFinishedPageWaitsWithoutLimitAndASubmitCountsThirtySecondsAnew) {
    startSession();
    loop.advance(20);
    // 40 seconds pass before the load finishes, but only 20 of them after this restart; a count
    // kept from the opening would have run out at 30.
    view().startProvisionalNavigation();  // restarts the count
    loop.advance(20);
    view().finishNavigation();
    ASSERT_NE(session->authPage(), nullptr);
    // Finishing the load stops the count, so the user may take any time to fill in the form; the
    // hour below would otherwise end the session.
    EXPECT_FALSE(session->authPage()->isLoadTimeoutRunning());
    loop.advance(3600);
    EXPECT_FALSE(result());

    // The user submits the form.
    view().startProvisionalNavigation();
    // A navigation started from the finished page gets a full 30 seconds of its own, nothing being
    // carried over from the first load.
    EXPECT_TRUE(session->authPage()->isLoadTimeoutRunning());
    loop.advance(29.5);
    EXPECT_FALSE(result());
    loop.advance(1);
    EXPECT_EQ(result(), kTimedOutText);
}

TEST_F(InAppAuthSessionTest, TheFirstResultStandsAndLaterEventsChangeNothing) {
    startSession();
    view().startProvisionalNavigation();
    std::string callback = "cn.ostrovan.app://callback?code=a&state=b";
    EXPECT_EQ(view().navigate({callback, TargetFrame::Main, NavigationType::Other}), NavigationPolicy::Cancel);
    // The engine goes on before the teardown: nothing of it counts.
    view().failNavigation({NavigationError::Kind::PolicyInterrupted, "x"}, true);
    // On a live session, the ended process would give the load-failed text, and the key or the
    // close button below the cancelled one. They come before the loop has run, so the window still
    // exists and only the stored first result keeps them out.
    view().terminateContentProcess();
    window().pressKey({"escape", {}});
    window().performClose();
    EXPECT_EQ(result(), callback);
    // Twice the time-out: a count left running after the capture would fire in this span.
    loop.advance(60);
    EXPECT_EQ(result(), callback);
    // A finished session must leave no timer behind, not even one whose firing would be ignored.
    EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST_F(InAppAuthSessionTest, ANewWindowRequestLoadsInTheSignInView) {
    startSession();
    view().startProvisionalNavigation();
    view().finishNavigation();
    EXPECT_EQ(view().requestNewWindow({"https://id.example.test/help", TargetFrame::None, NavigationType::LinkActivated}),
              NavigationPolicy::Allow);
    // The request is allowed, but no second view or window is made for it; its address becomes the
    // second load of the existing view.
    EXPECT_EQ(platform.webViews->created().size(), 1u);
    ASSERT_EQ(view().loads().size(), 2u);
    EXPECT_EQ(view().loads()[1].url, "https://id.example.test/help");
    EXPECT_EQ(view().loads()[1].timeoutSeconds, 30);
    // Its start makes it the current load, with the time-out.
    view().startProvisionalNavigation();
    EXPECT_TRUE(session->authPage()->isLoadTimeoutRunning());
    // Shows that the second load is watched like the first: once started, its failure ends the
    // session.
    view().failNavigation({NavigationError::Kind::Other, "x"}, true);
    EXPECT_EQ(result(), kLoadFailedText);

    // A new window aimed at the callback is captured.
    startSession();
    std::string callback = "cn.ostrovan.app://callback?code=z";
    EXPECT_EQ(view().requestNewWindow({callback, TargetFrame::None, NavigationType::LinkActivated}),
              NavigationPolicy::Cancel);
    // This session has a new view, so the one load is the authorization page; the callback was
    // captured without being loaded.
    EXPECT_EQ(view().loads().size(), 1u);
    EXPECT_EQ(result(), callback);
}

TEST_F(InAppAuthSessionTest, ACallbackThatIsNoURLCannotBePresented) {
    // In order: empty text, a port above 65535, a space in the host, and a percent sign not
    // followed by two hex digits.
    for (const char* bad : {"", "cn.ostrovan.app://callback:99999", "cn.ostrovan.app://call back",
                            "cn.ostrovan.app://callback?x=%zz"}) {
        SCOPED_TRACE(bad);
        auto created = InAppAuthSession::create(kAuthorizationURL, bad, {});
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), AuthSessionError(AuthSessionError::Kind::PresentationUnavailable));
        EXPECT_EQ(created.error().description(), "无法打开登录页面，请重试");
    }
    // The callback is checked before anything is created, so a refused session leaves no window or
    // view to clean up.
    EXPECT_TRUE(platform.windows->windows().empty());
    EXPECT_TRUE(platform.webViews->created().empty());
}

TEST_F(InAppAuthSessionTest, CancellingTheTaskClosesTheWindowAndStopsThePage) {
    auto hostView = std::make_shared<SimPlatformWebView>(WebViewConfiguration{});
    auto hostWindow = std::static_pointer_cast<SimWindow>(platform.windows->createWindow({"main", "Main"}));
    hostWindow->showWebView(hostView);
    startSession(hostView);
    SimWindow& auth = window();
    SimPlatformWebView& page = view();
    // Cancelling the task tears down within the call: the checks below hold before the loop runs
    // again, unlike after a captured callback, where the window closes later.
    task.cancel();
    EXPECT_TRUE(auth.wasClosed());
    EXPECT_EQ(hostWindow->attachedSheet(), nullptr);
    EXPECT_EQ(page.delegate(), nullptr);
    EXPECT_GE(page.stopCount(), 1);
    loop.runUntilIdle();
    ASSERT_TRUE(outcome);
    // A cancelled task is reported as cancelled, whereas the user's own cancelling arrives as an
    // error with the cancelled text.
    EXPECT_TRUE(outcome->cancelled());
    EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST(InAppAuthSessionLifetimeTest, ASessionGoneBeforeItsResultTakesItsWindowAndSheetWithIt) {
    test::TempDir dir;
    SimPlatform platform{dir.path()};
    // Held by pointer because the test has to destroy the loop midway, which the fixture's member
    // loop does not allow.
    auto loop = std::make_unique<ManualLoop>();
    auto hostView = std::make_shared<SimPlatformWebView>(WebViewConfiguration{});
    auto hostWindow = std::static_pointer_cast<SimWindow>(platform.windows->createWindow({"main", "Main"}));
    hostWindow->showWebView(hostView);
    // The test must not own the session itself; this only observes when it dies.
    std::weak_ptr<InAppAuthSession> weak;
    {
        auto created = InAppAuthSession::create(kAuthorizationURL, kCallbackURL, hostView);
        ASSERT_TRUE(created);
        weak = *created;
        // The returned handle is dropped, yet the task goes on. After this block, it is the
        // waiting task that keeps the session alive.
        spawn<std::string>((*created)->start(), [](Outcome<std::string>) {});
    }
    loop->runUntilIdle();
    // A shared pointer of its own, so the window can be examined after the session is gone.
    auto auth = platform.windows->windows().back();
    SimPlatformWebView& page = *platform.webViews->created().back();
    ASSERT_EQ(hostWindow->attachedSheet(), auth);
    ASSERT_FALSE(weak.expired()) << "the waiting caller keeps its session";

    // The loop goes (the application quits) with the caller still waiting.
    loop.reset();
    // Destroying the loop drops the waiting task and with it the last owner of the session, so the
    // session's own destruction has to do the teardown; no result comes and no further loop run
    // can help.
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(auth->wasClosed());
    EXPECT_EQ(auth->delegate(), nullptr);
    EXPECT_EQ(hostWindow->attachedSheet(), nullptr);
    EXPECT_EQ(page.delegate(), nullptr);
    EXPECT_GE(page.stopCount(), 1);
    // What the window still offers reaches nothing.
    EXPECT_FALSE(auth->pressKey({"escape", {}}));
    // The session is destroyed by now; the button and the close request must find no handler that
    // still refers to it.
    auth->pressTopButton();
    auth->performClose();
}

TEST(AuthSessionErrorTest, DescriptionsAreTheSystemsTexts) {
    using K = AuthSessionError::Kind;
    // The status is passed only for HttpError, and its text shows it; the other kinds are built
    // without one.
    EXPECT_EQ(AuthSessionError(K::HttpError, 503).description(), "登录服务暂时不可用（HTTP 503），请稍后重试");
    EXPECT_EQ(AuthSessionError(K::PresentationUnavailable).description(), "无法打开登录页面，请重试");
    EXPECT_EQ(AuthSessionError(K::Cancelled).description(), "已取消登录");
    EXPECT_EQ(AuthSessionError(K::LoadFailed).description(), "登录页加载失败，请检查网络后重试");
    EXPECT_EQ(AuthSessionError(K::TimedOut).description(), "登录页加载超时，请检查网络后重试");
}

}  // namespace
}  // namespace quillstar
