/*
 * Drives quitting, window closing and push registration against the simulated platform, where
 * alerts are answered by the test. A quit request reaches the application delegate, which shows an
 * alert and replies once it is answered; closing the main window goes through a guard that takes
 * the window's delegate role and turns the close into the same quit request. The guard remembers
 * the delegate it displaced, forwards to it and gives the role back when dismantled. Once the
 * updater has announced a relaunch, the alert is skipped. Tests about shared services rely on
 * scopes, since the application's instances are in force only while it lives.
 */
#include <gtest/gtest.h>

#include "FernhillUpdater/MacUpdater.h"
#include "Quillstar/Notifications/NativeNotificationService.h"
#include "Quillstar/Shell/OstrovanApp.h"
#include "TestSupport/ShellFixture.h"

using namespace quillstar;

namespace {

// A window delegate that was there before the guard.
struct RecordingDelegate : WindowDelegate {
    // The verdict passed back to the window; a test changes it between two attempts to see a
    // refusal and then a close.
    bool answer = true;
    int shouldClose = 0, becameKey = 0;
    bool windowShouldClose(Window&) override {
        ++shouldClose;
        return answer;
    }
    void windowDidBecomeKey(Window&) override { ++becameKey; }
};

class QuitAndClose : public test::ShellFixture {
protected:
    // The reply may come after this returns (when the alert is answered): it lands in `replies`.
    std::optional<TerminateReply> ask(MacAppDelegate& d) {
        // Comparing sizes tells a reply given inside the call from one still pending. Without it,
        // a reply left by an earlier request would be returned as this one's.
        auto before = replies.size();
        d.applicationShouldTerminate([this](TerminateReply r) { replies.push_back(r); });
        if (replies.size() == before) return std::nullopt;
        return replies.back();
    }
    // A window built like the app's main one, with `original` as its delegate before any guard.
    std::shared_ptr<SimWindow> mainWindow(WindowDelegate* original = nullptr) {
        // The cast is unchecked and relies on the fixture's simulated window system having made
        // the window.
        auto window = std::static_pointer_cast<SimWindow>(platform->windows->createWindow(OstrovanApp::mainWindowSpec()));
        if (original) window->setDelegate(original);
        return window;
    }
    // Holds replies in the order they are given, not the order of asking: a second request refused
    // while the alert is open lands here before the first one's answer.
    std::vector<TerminateReply> replies;
    // The notification service the application delegate forwards to, fresh for each test.
    NativeNotificationService notifications;
    // Declared after the service, so it is destroyed before it and the registration does not
    // outlast what it refers to.
    Connection notificationsRegistration = NativeNotificationService::registerShared(notifications);
};

}  // namespace

// Every case makes two requests: the first stays pending behind the alert, the second is refused
// at once. Only then is the alert answered with the case's response, so both a plain second button
// and a dismissal are seen to cancel.
TEST_F(QuitAndClose, QuitAsksWithTheWarningAlertAndOnlyTheFirstButtonQuits) {
    struct Case {
        int response;
        TerminateReply expected;
    };
    for (Case c : {Case{kAlertFirstButtonReturn, TerminateReply::Now}, Case{kAlertFirstButtonReturn + 1, TerminateReply::Cancel},
                   Case{kAlertDismissed, TerminateReply::Cancel}}) {
        MacAppDelegate delegate;
        // Counting from the current size keeps the check valid whatever alerts the earlier cases
        // left on record.
        auto before = platform->alerts->shown().size();
        auto reply = ask(delegate);
        EXPECT_FALSE(reply);
        ASSERT_EQ(platform->alerts->shown().size(), before + 1);
        const AlertSpec& alert = platform->alerts->shown().back();
        EXPECT_EQ(alert.style, AlertSpec::Style::Warning);
        EXPECT_EQ(alert.messageText, "退出 Quillstar");
        EXPECT_EQ(alert.informativeText, "是否确认退出 Quillstar？");
        EXPECT_EQ(alert.buttons, (std::vector<std::string>{"退出", "取消"}));
        EXPECT_TRUE(delegate.isShowingQuitConfirmation());

        EXPECT_EQ(ask(delegate), TerminateReply::Cancel) << "a second request while the alert is open is refused";
        EXPECT_EQ(platform->alerts->openCount(), 1u) << "and shows no second alert";
        // The refused second request has already added its Cancel, so the count is taken again
        // here; the one reply that follows belongs to the first request.
        auto answeredBefore = replies.size();
        platform->alerts->answer(c.response);
        ASSERT_EQ(replies.size(), answeredBefore + 1) << "the first request is answered with the alert";
        EXPECT_EQ(replies.back(), c.expected);
        EXPECT_FALSE(delegate.isShowingQuitConfirmation());
    }
}

// The relaunch is announced before the request. The delegate then replies inside the call, so
// ask() returns a value instead of nullopt.
TEST_F(QuitAndClose, RelaunchingUpdaterQuitsWithoutAsking) {
    MacUpdater::shared().updaterWillRelaunchApplication();
    MacAppDelegate delegate;
    EXPECT_EQ(ask(delegate), TerminateReply::Now);
    EXPECT_TRUE(platform->alerts->shown().empty());
}

// The guard answers the window's close attempt with no and asks the application to quit instead.
// The first round cancels and must leave the window usable; the second confirms, which also shows
// that a cancelled quit does not block a later one.
TEST_F(QuitAndClose, ClosingTheMainWindowAsksToQuitAndKeepsTheWindowOnCancel) {
    OstrovanApp app;
    auto window = platform->windows->window("main");
    ASSERT_TRUE(window);
    window->performClose();
    EXPECT_FALSE(window->wasClosed());
    ASSERT_EQ(platform->alerts->openCount(), 1u);
    platform->alerts->answer(kAlertFirstButtonReturn + 1);  // 取消
    EXPECT_FALSE(platform->application->hasTerminated());
    EXPECT_TRUE(window->isVisible());

    window->performClose();
    // This makes a second quit request while the first is pending. It adds no alert, and the
    // single answer below still ends the application.
    platform->application->terminate();  // e.g. the Quit menu item while the alert is open
    EXPECT_EQ(platform->alerts->openCount(), 1u);
    platform->alerts->answer(kAlertFirstButtonReturn);  // 退出
    EXPECT_TRUE(platform->application->hasTerminated());
    EXPECT_FALSE(window->wasClosed()) << "the window itself never closes; the application quits";
}

// With a relaunch announced, the guard asks no question of its own and hands the decision to the
// delegate it displaced. A refusal keeps the window open, an acceptance closes it, and neither
// turns into a quit request.
TEST_F(QuitAndClose, DuringARelaunchTheRememberedDelegateDecidesTheClose) {
    RecordingDelegate original;
    original.answer = false;
    auto window = mainWindow(&original);
    MacMainWindowCloseGuard guard;
    guard.viewDidMoveToWindow(window);
    // The guard must really stand in front here, otherwise the window would be asking `original`
    // directly and the rest would prove nothing about forwarding.
    EXPECT_EQ(window->delegate(), &guard.coordinator());
    MacUpdater::shared().updaterWillRelaunchApplication();

    window->performClose();
    EXPECT_EQ(original.shouldClose, 1);
    EXPECT_FALSE(window->wasClosed());
    original.answer = true;
    window->performClose();
    EXPECT_TRUE(window->wasClosed());
    EXPECT_TRUE(platform->alerts->shown().empty());
    EXPECT_EQ(platform->application->terminateRequests(), 0);
}

// With nobody to forward to, the guard's answer during a relaunch is yes, so the close goes
// through.
TEST_F(QuitAndClose, WithoutARememberedDelegateARelaunchLetsTheWindowClose) {
    auto window = mainWindow();
    MacMainWindowCloseGuard guard;
    guard.viewDidMoveToWindow(window);
    MacUpdater::shared().updaterWillRelaunchApplication();
    window->performClose();
    EXPECT_TRUE(window->wasClosed());
}

TEST_F(QuitAndClose, ADelegateMayLetGoOfTheWindowWhileItCloses) {
    // The delegate holds the last reference and drops it when told the window closes.
    struct Releasing : WindowDelegate {
        std::shared_ptr<SimWindow> window;
        int willClose = 0;
        void windowWillClose(Window&) override {
            ++willClose;
            // Destroys the window in the middle of its own close() or performClose(). Whatever
            // those run after this callback must not rely on the caller keeping the window alive.
            window.reset();
        }
    };
    for (bool viaPerformClose : {false, true}) {
        SCOPED_TRACE(viaPerformClose ? "performClose" : "close");
        Releasing delegate;
        delegate.window = std::make_shared<SimWindow>(OstrovanApp::mainWindowSpec());
        // A weak pointer observes the release without preventing it; a shared copy would keep the
        // window alive and the check could not pass.
        std::weak_ptr<SimWindow> watched = delegate.window;
        delegate.window->setDelegate(&delegate);
        delegate.window->show();
        if (viaPerformClose) delegate.window->performClose();
        else delegate.window->close();
        EXPECT_EQ(delegate.willClose, 1);
        EXPECT_TRUE(watched.expired()) << "gone inside the call, which then touched nothing of it";
    }
}

// The guard remembers one delegate at a time. When `later` has replaced the guard, the next
// update() remembers `later` in place of `first` and puts the coordinator back, so forwarded
// events and the final hand-back both go to `later`.
TEST_F(QuitAndClose, GuardTakesTheDelegateRoleBackAndForwardsToTheNewcomer) {
    RecordingDelegate first, later;
    auto window = mainWindow(&first);
    MacMainWindowCloseGuard guard;
    guard.viewDidMoveToWindow(window);
    loop.runUntilIdle();  // the second report on the next turn changes nothing
    EXPECT_EQ(window->delegate(), &guard.coordinator());
    EXPECT_EQ(guard.coordinator().originalDelegate(), &first);

    window->setDelegate(&later);  // another component replaces the delegate
    guard.update(window);
    EXPECT_EQ(window->delegate(), &guard.coordinator());
    EXPECT_EQ(guard.coordinator().originalDelegate(), &later);
    guard.coordinator().windowDidBecomeKey(*window);
    EXPECT_EQ(later.becameKey, 1);
    EXPECT_EQ(first.becameKey, 0);

    guard.dismantle();
    EXPECT_EQ(window->delegate(), &later);
}

TEST_F(QuitAndClose, TheAppsNextContentUpdatePutsTheGuardBackInFront) {
    OstrovanApp app;
    loop.runUntilIdle();
    auto& window = *app.mainWindow();
    ASSERT_EQ(window.delegate(), &app.closeGuard().coordinator());

    RecordingDelegate intruder;
    window.setDelegate(&intruder);
    // Nothing here calls update() on the guard. Reporting the failure changes the content, and
    // that content update is what makes the guard reclaim the role.
    app.webAppHost().setPageLoadFailure("页面加载失败：x");
    EXPECT_EQ(window.delegate(), &app.closeGuard().coordinator());
    EXPECT_EQ(app.closeGuard().coordinator().originalDelegate(), &intruder);
    app.closeGuard().coordinator().windowDidBecomeKey(window);
    EXPECT_EQ(intruder.becameKey, 1);
}

// The guard gives the role back only while it still holds it. Restoring `first` unconditionally
// would throw out a delegate that was installed after the guard.
TEST_F(QuitAndClose, DismantlingLeavesADelegateInstalledByOthers) {
    RecordingDelegate first, intruder;
    auto window = mainWindow(&first);
    MacMainWindowCloseGuard guard;
    guard.viewDidMoveToWindow(window);
    window->setDelegate(&intruder);
    guard.dismantle();
    EXPECT_EQ(window->delegate(), &intruder);
    guard.viewDidMoveToWindow(window);  // a dismantled guard guards nothing
    loop.runUntilIdle();
    EXPECT_EQ(window->delegate(), &intruder);
}

TEST_F(QuitAndClose, AppBuildsOneMainWindowAndItsCommands) {
    OstrovanApp app;
    EXPECT_EQ(&MacUpdater::shared(), &app.updater()) << "the application's own, while it lives";
    EXPECT_EQ(&NativeNotificationService::shared(), &app.notificationService());
    EXPECT_EQ(&ExternalBrowserPresenter::shared(), &app.browserPresenter());
    ASSERT_EQ(platform->windows->windows().size(), 1u);
    const WindowSpec& spec = platform->windows->windows()[0]->spec();
    EXPECT_EQ(spec.identifier, "main");
    EXPECT_EQ(spec.title, "Quillstar");
    EXPECT_EQ(spec.defaultWidth, 1200);
    EXPECT_EQ(spec.defaultHeight, 800);
    EXPECT_EQ(spec.minWidth, 768);
    EXPECT_EQ(spec.minHeight, 600);
    EXPECT_EQ(platform->application->delegate(), &app.appDelegate());

    ASSERT_EQ(platform->application->commands().afterAppInfo.size(), 1u);
    const MenuCommand* check = platform->application->command("check-for-updates");
    ASSERT_TRUE(check);
    EXPECT_EQ(check->title, "检查更新…");
    EXPECT_FALSE(check->enabled) << "disabled until the updater can check";
    MacUpdater::shared().setCanCheckForUpdates(true);
    // The command is looked up again, so the check does not depend on the earlier pointer still
    // describing the current menu.
    EXPECT_TRUE(platform->application->command("check-for-updates")->enabled);

    // Building the application does not yet make its service the notification delegate; that
    // happens when launching finishes.
    EXPECT_EQ(platform->notifications->delegate(), nullptr);
    app.appDelegate().applicationDidFinishLaunching();
    EXPECT_EQ(platform->notifications->delegate(), &app.notificationService());
}

// The inner scope ends the application while the platform lives on. What it installed must be
// withdrawn by then, and the shared accessors must lead back to the instances in force before it
// was built.
TEST_F(QuitAndClose, TheApplicationsServicesGoWithItAndTheOnesBeforeComeBack) {
    std::weak_ptr<Window> browserWindow;
    {
        OstrovanApp app;
        app.appDelegate().applicationDidFinishLaunching();
        ExternalBrowserPresenter::shared().showInAppBrowser("https://example.com/");
        ASSERT_TRUE(app.browserPresenter().browserWindowController());
        // Kept weakly so that the use count afterwards shows who still owns the window, without
        // this test adding an owner.
        browserWindow = app.browserPresenter().browserWindowController()->window();
    }
    EXPECT_EQ(browserWindow.use_count(), 1) << "only the simulated window system still lists it";
    EXPECT_EQ(platform->notifications->delegate(), nullptr) << "no delegate left dangling";
    EXPECT_EQ(&MacUpdater::shared(), &updater);
    EXPECT_EQ(&NativeNotificationService::shared(), &notifications);
}

TEST_F(QuitAndClose, PushRegistrationResultsReachWaitingRegistrations) {
    MacAppDelegate delegate;
    LogCapture log;
    std::vector<std::optional<std::string>> results;
    // Each call adds one waiting callback. While a platform registration is under way, further
    // callers wait for its result instead of starting another.
    auto wait = [&] { notifications.waitForRegistration([&](auto token) { results.push_back(token); }); };
    wait();
    wait();
    EXPECT_EQ(platform->application->remoteNotificationRegistrations(), 1) << "the second joins the first";
    delegate.didFailToRegisterForRemoteNotifications("no network");
    loop.runUntilIdle();
    // One failure answers both waiting callers, each with an empty token, and is logged once.
    EXPECT_EQ(results, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
    EXPECT_EQ(log.count("APNs 注册失败: no network"), 1u);

    wait();
    EXPECT_EQ(platform->application->remoteNotificationRegistrations(), 2) << "a failure ends the registration";
    delegate.didRegisterForRemoteNotifications({0xAB, 0x01});
    loop.runUntilIdle();
    ASSERT_EQ(results.size(), 3u);
    // Each byte becomes two lowercase hex digits with the leading zero kept: 0xAB gives "ab" and
    // 0x01 gives "01".
    EXPECT_EQ(results[2], "ab01");
    wait();  // answered from the token at hand, without asking again
    EXPECT_EQ(results.back(), "ab01");
    EXPECT_EQ(platform->application->remoteNotificationRegistrations(), 2);
}

// Both results are reported while the service lives, but the loop runs only after it is gone. The
// callback must not fire then, and the failure must not be logged either.
TEST_F(QuitAndClose, ARegistrationResultForAServiceThatWentDoesNothing) {
    LogCapture log;
    {
        NativeNotificationService gone;
        gone.waitForRegistration([](auto) { ADD_FAILURE() << "answered after its service went"; });
        gone.didFailToRegister("late");
        gone.didRegister({0x01});
    }
    loop.runUntilIdle();
    EXPECT_FALSE(log.contains("APNs 注册失败"));
}
