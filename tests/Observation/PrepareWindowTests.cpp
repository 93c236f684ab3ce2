// Which window of an allowed application the engine works on, and what one look at the
// application answers: open it, restore its window, wait (and why), or the window with its
// window-server number.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Observation/Support/PreparationFixture.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

// These texts go into the Failure values the tests compare, so rewording one of the engine's
// messages means changing it here as well.
const std::string kOpenFailed = "目标应用无法自动打开，请在电脑上检查应用";
const std::string kProcessChanged = "动作后的目标应用进程已变化，结果需要重新核验";
const std::string kNotRegular = "目标应用不支持常规窗口操作";
const std::string kWindowListUnreadable = "无法读取目标应用窗口，请检查辅助功能权限";
const std::string kWindowUnreadable = "目标应用窗口暂时不可读取";
const std::string kIdentityUnresolved = "AX窗口存在，但尚未唯一匹配到同一系统窗口";
const std::string kShareableListFailed = "无法读取目标应用截图窗口";
const std::string kWindowNotReady = "目标应用窗口尚未准备好";

// The two applications with a path of their own: the first is matched straight through the window
// server, the second can also be answered with an activation while it shows only a small window.
const std::string kWeChat = "com.tencent.xinWeChat";
const std::string kQQMusic = "com.tencent.QQMusicMac";

// ---- Window choice ------------------------------------------------------------------------------

class WindowChoice : public PreparationTest {
protected:
    // Runs before each test body, since gtest builds a new fixture per test. The cases of one
    // table therefore share this single application element.
    AXElement application = runApp();

    // Keeps the order of the looks, so an index in a case names the same window in both vectors.
    // The windows are not attached to the application, because chooseWindow is handed the list as
    // an argument.
    std::vector<AXElement> make(const std::vector<WindowLook>& looks) {
        std::vector<AXElement> windows;
        for (const WindowLook& look : looks) windows.push_back(window(look));
        return windows;
    }
};

// The frame starts at the origin because these cases differ only in size and state, not in place.
// The subrole stays at the WindowLook default, which the cases count as a standard window.
WindowLook standard(double width, double height) { return {{0, 0, width, height}}; }
WindowLook withSubrole(double width, double height, std::string subrole) {
    return {{0, 0, width, height}, std::move(subrole)};
}
// Takes and returns the look by value, so the helpers nest, as in minimized(modal(standard(400,
// 300))).
WindowLook minimized(WindowLook look) {
    look.minimized = true;
    return look;
}
WindowLook modal(WindowLook look) {
    look.modal = true;
    return look;
}

TEST_F(WindowChoice, ChoosesAmongTheWindows) {
    struct Case {
        const char* name;
        std::vector<WindowLook> windows;
        // Both are indices into windows. An empty one means the application has no such attribute
        // at all.
        std::optional<int> main, focused;
        // Index of the expected window; empty means the returned element must be empty too.
        std::optional<int> chosen;
    };
    // The first two cases enclose the factor of four: 200 × 200 is 40,000, so the limit is
    // 160,000. 800 × 600 gives 480,000 and wins, while 350 × 400 gives 140,000 and the main window
    // stays. The modal case points main and focused at the largest window, so the 300 × 200 one
    // can win only by being modal. 400 × 300 and 300 × 400 both give 120,000, which leaves the
    // order to decide.
    const std::vector<Case> cases{
        {"a small main window loses to one of more than four times its area",
         {standard(200, 200), standard(800, 600)}, 0, std::nullopt, 1},
        {"a small main window keeps against one of at most four times its area",
         {standard(200, 200), standard(350, 400)}, 0, std::nullopt, 0},
        {"a focused window that is no standard window is passed over for the main one",
         {standard(500, 400), withSubrole(900, 700, "AXFloatingWindow")}, 0, 1, 0},
        {"... and for the largest standard one without a main window",
         {standard(400, 300), withSubrole(900, 700, "AXUnknown"), standard(600, 500)}, std::nullopt, 1, 2},
        {"the main window before another focused standard window",
         {standard(600, 500), standard(700, 500)}, 0, 1, 0},
        {"the focused window when the main one is no standard window",
         {withSubrole(900, 700, "AXUnknown"), standard(400, 300), standard(300, 300)}, 0, 2, 2},
        {"a modal window as soon as the walk meets it, larger ones after it",
         {standard(400, 300), modal(standard(300, 200)), standard(1200, 900)}, 2, 2, 1},
        {"a system dialog by its subrole", {withSubrole(300, 200, "AXSystemDialog"), standard(1200, 900)}, 1, 1, 0},
        {"a dialog by its subrole", {standard(500, 400), withSubrole(300, 200, "AXDialog")}, 0, 0, 1},
        {"a minimized modal window is not taken for a modal one",
         {minimized(modal(standard(400, 300))), standard(500, 400)}, std::nullopt, std::nullopt, 1},
        {"only minimized windows: the standard main one",
         {minimized(standard(800, 600)), minimized(standard(500, 400))}, 1, std::nullopt, 1},
        {"only minimized windows, the main one not standard: the first",
         {minimized(standard(800, 600)), minimized(withSubrole(500, 400, "AXUnknown"))}, 1, std::nullopt, 0},
        {"a minimized main window gives way to a shown standard window",
         {minimized(standard(800, 600)), standard(300, 300)}, 0, std::nullopt, 1},
        {"a minimized standard main window before shown windows that are not standard",
         {minimized(standard(800, 600)), withSubrole(900, 700, "AXUnknown")}, 0, 1, 0},
        {"without standard windows the largest shown one",
         {withSubrole(300, 200, "AXUnknown"), withSubrole(600, 400, "AXUnknown")}, std::nullopt, std::nullopt, 1},
        {"a standard window without size is not in the pool",
         {standard(0, 0), withSubrole(300, 300, "AXUnknown")}, std::nullopt, std::nullopt, 1},
        {"of equal areas the first", {standard(400, 300), standard(300, 400)}, std::nullopt, std::nullopt, 0},
        {"only windows without size: the first whatever its state",
         {standard(0, 0), standard(0, 0)}, 1, std::nullopt, 0},
        {"no windows", {}, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<AXElement> windows = make(c.windows);
        // The application outlives the case. Without removing both attributes, a case that sets
        // none would still see the main or focused window of the case before.
        desktop->removeAttribute(application, "AXMainWindow");
        desktop->removeAttribute(application, "AXFocusedWindow");
        if (c.main) desktop->setAttribute(application, "AXMainWindow", windows[*c.main]);
        if (c.focused) desktop->setAttribute(application, "AXFocusedWindow", windows[*c.focused]);
        // Ten seconds leave the walk room to visit the whole list, so the deadline plays no part
        // in these choices.
        const AXElement chosen = automation.chooseWindow(application, windows, loop.uptime() + 10);
        if (c.chosen) EXPECT_EQ(chosen, windows[*c.chosen]);
        else EXPECT_FALSE(chosen);
    }
}

// Each failed read takes away the reason a larger window would win. The 900 × 700 window loses its
// standard subrole, the 1000 × 800 one its area, and the main window attribute holds a string.
// That leaves the 400 × 300 window, the smallest of the three.
TEST_F(WindowChoice, FailedReadsCountAsMissingValues) {
    // A window whose subrole cannot be read is no standard window; one whose size cannot be
    // read has none; a main window that is no element is no main window.
    const std::vector<AXElement> windows = make({standard(400, 300), standard(900, 700), standard(1000, 800)});
    desktop->setAttributeOutcome(windows[1], "AXSubrole", {AXError::cannotComplete, {}});
    desktop->setAttributeOutcome(windows[2], "AXSize", {AXError::failure, {}});
    desktop->setAttribute(application, "AXMainWindow", "not an element");
    EXPECT_EQ(automation.chooseWindow(application, windows, loop.uptime() + 10), windows[0]);
    // Each accessibility call recorded so far must carry the 0.75 s timeout, so that one
    // application that hangs cannot use up the whole deadline in a single read.
    for (const auto& call : desktop->calls()) EXPECT_FLOAT_EQ(call.timeout, 0.75f) << call.attribute;
}

TEST_F(WindowChoice, TheWalkEndsAtTheDeadlineWithWhatItCollected) {
    const std::vector<AXElement> windows = make({standard(300, 300), standard(900, 900)});
    // Two application reads and five of the first window at 0.3 s each take 2.1 s.
    desktop->setLatency(0.3);
    // With 2.0 s left, the seventh read crosses the deadline. The first window still counts, but
    // the 900 × 900 one is not reached, although it would win by area.
    EXPECT_EQ(automation.chooseWindow(application, windows, loop.uptime() + 2.0), windows[0]);
    // The deadline is already here when the walk starts, so nothing is collected and the answer is
    // an empty element, even though the list has two windows.
    EXPECT_EQ(automation.chooseWindow(application, windows, loop.uptime()), AXElement());
}

// ---- The probe ----------------------------------------------------------------------------------

class PreparationProbe : public PreparationTest {
protected:
    // Carried from one look to the next within a test: the list asked for and the activation
    // already tried live here. Table tests that need a fresh start assign an empty state per case.
    ComputerAutomation::ProbeState state;
    AXElement app;  // the application element of the last oneWindow()
    // Requests hold this same object through the shared pointer, so setting failed after a request
    // was built still reaches that request.
    std::shared_ptr<ComputerAutomation::OpenResult> opened = std::make_shared<ComputerAutomation::OpenResult>();

    // isRequest is true for a look made for a request and false for one after an action. In the
    // second case, kept is the process id the action ran against.
    ComputerAutomation::ProbeRequest request(const std::string& appId = kAppId, bool isRequest = true,
                                             std::optional<std::int32_t> kept = std::nullopt) {
        return {opened, appId, isRequest, kept};
    }
    // The deadline is worked out anew at each call from the simulated clock, so left counts from
    // this look and not from the start of the test.
    Expected<State, ComputerControlError> look(const ComputerAutomation::ProbeRequest& r, double left = 15) {
        return automation.prepareWindow(r, loop.uptime() + left, state);
    }
    Expected<State, ComputerControlError> look() { return look(request()); }

    // An application with one shown window and, unless `listed` is false, its system window 7.
    AXElement oneWindow(DesktopRect frame = {100, 100, 800, 600}, bool listed = true,
                        const std::string& appId = kAppId) {
        app = runApp(appId);
        const AXElement w = window({frame});
        setWindows(app, {w});
        // With listed false the window server's rows are left as they were, and the caller has to
        // set the rows it wants.
        if (listed) desktop->setWindows({row(7, frame)});
        return w;
    }

    // Filters the log of screen reads down to requests for the shareable list, which shows whether
    // a look asked again or went on with what it had.
    std::size_t listRequests() const {
        std::size_t n = 0;
        for (const auto& call : desktop->screenCalls()) n += call.read == SimDesktop::ScreenRead::shareableWindows;
        return n;
    }
    // The switch is stored per application id, so turning it off for one application leaves the
    // others alone.
    void setDesktopV2(const std::string& appId, bool on) {
        defaults->set("FernhillDesktopV2Enabled." + appId, on);
    }
};

// For a waiting answer, leaving out error is itself a check: the answer must then carry none. For
// the other kinds error is not looked at. An ASSERT here ends only this helper, so callers must
// test the answer again before using it.
void expectAnswer(const Expected<State, ComputerControlError>& answer, State::Kind kind,
                  std::optional<Failure> error = std::nullopt) {
    ASSERT_TRUE(answer) << ::testing::PrintToString(failureOf(answer.error()));
    // Comparing names instead of enum values makes a mismatch print both kinds in words.
    EXPECT_EQ(kindName(answer->kind), std::string(kindName(kind)));
    if (kind == State::Kind::waiting) {
        if (error) {
            ASSERT_TRUE(answer->error);
            EXPECT_EQ(failureOf(*answer->error), *error);
        } else {
            EXPECT_FALSE(answer->error) << ::testing::PrintToString(failureOf(*answer->error));
        }
    }
}

void expectOpen(const Expected<State, ComputerControlError>& answer, const std::string& reason) {
    expectAnswer(answer, State::Kind::needsOpen);
    // expectAnswer may have failed and returned on an answer that holds an error, and reading
    // reason from that would be invalid.
    if (answer) {
        EXPECT_EQ(answer->reason, reason);
    }
}

// Checks the accessibility element and the window-server number together, since a ready answer has
// to join the two for the same window.
void expectReady(const Expected<State, ComputerControlError>& answer, const AXElement& window, DesktopRect frame,
                 std::uint32_t windowId) {
    expectAnswer(answer, State::Kind::ready);
    if (!answer || !answer->window) return;
    EXPECT_EQ(answer->window->window, window);
    EXPECT_EQ(answer->window->frame, frame);
    EXPECT_EQ(answer->window->captureId, windowId);
    EXPECT_EQ(answer->window->app.pid, kPid);
}

void expectFailure(const Expected<State, ComputerControlError>& answer, const Failure& failure) {
    // error() may be read only when there is no value, so the helper stops here otherwise.
    ASSERT_FALSE(answer);
    EXPECT_EQ(failureOf(answer.error()), failure);
}

TEST_F(PreparationProbe, RefusesBeforeReadingAnyWindow) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
        ComputerAutomation::ProbeRequest request;
        Failure failure;
    };
    // The requests are built before any setUp runs. The first case still works because its request
    // shares opened with the fixture. 41 stands for any process id other than kPid.
    const std::vector<Case> cases{
        {"an earlier open failed", [this] { opened->failed = true; }, request(),
         failure("APP_LAUNCH_FAILED", kOpenFailed)},
        {"after an action without a kept process", [] {}, request(kAppId, false, std::nullopt),
         failure("WINDOW_CHANGED", kProcessChanged)},
        {"after an action, the application restarted under another process", [] {}, request(kAppId, false, 41),
         failure("WINDOW_CHANGED", kProcessChanged)},
        {"no regular application",
         [this] { applications->setRunning(kAppId, {DesktopRunningApplication{.pid = kPid, .regular = false}}); },
         request(), failure("APP_DENIED", kNotRegular)},
        {"this application's own process", [this] { applications->setOwnPid(kPid); }, request(),
         failure("APP_DENIED", kNotRegular)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        oneWindow();
        // Undoes what the previous case may have left in the shared objects. Without it, the
        // failed open of the first case would refuse all the later ones.
        opened->failed = false;
        applications->setOwnPid(1);
        c.setUp();
        // Drops the calls made so far, so that the check below sees only reads made by the probe
        // itself.
        desktop->clearCalls();
        expectFailure(look(c.request), c.failure);
        EXPECT_TRUE(desktop->calls().empty());
    }
    // The kept process itself goes on.
    oneWindow();
    // The last case made kPid the engine's own process, which would be refused here as well.
    applications->setOwnPid(1);
    expectAnswer(look(request(kAppId, false, kPid)), State::Kind::waiting);
}

TEST_F(PreparationProbe, AsksForAnOpenWithoutAnyWindow) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::string reason;
    };
    // The reason depends on whether a living process exists. With none, or only an ended one, the
    // answer is launch_app; with a process but no usable window it is reopen_app. A list that has
    // no value or is of the wrong kind counts as having no windows.
    const std::vector<Case> cases{
        {"not running", [] {}, "launch_app"},
        {"only an ended process",
         [this] {
             oneWindow();
             applications->setTerminated(kPid);
         },
         "launch_app"},
        {"running without windows", [this] { runApp(); }, "reopen_app"},
        {"a window list without value",
         [this] { desktop->setAttributeOutcome(runApp(), "AXWindows", {AXError::noValue, {}}); }, "reopen_app"},
        {"a window list of another kind", [this] { desktop->setAttribute(runApp(), "AXWindows", "windows"); },
         "reopen_app"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with nothing running, which is the whole setup of the first one.
        applications->setRunning(kAppId, {});
        c.setUp();
        expectOpen(look(), c.reason);
    }
}

TEST_F(PreparationProbe, AnUnreadableWindowListIsWaitedOnWithItsCode) {
    // Unlike noValue, these codes do not say that there are no windows. Asking for an open would
    // be wrong, so the look waits and passes the code on.
    for (AXError code : {AXError::cannotComplete, AXError::apiDisabled, AXError::failure}) {
        const AXElement application = runApp();
        desktop->setAttributeOutcome(application, "AXWindows", {code, {}});
        expectAnswer(look(), State::Kind::waiting,
                     failure("ACCESSIBILITY_READ_FAILED", kWindowListUnreadable, "window_list", axCode(code)));
    }
}

TEST_F(PreparationProbe, MinimizedAndSizelessWindows) {
    const AXElement w = oneWindow();
    desktop->setAttribute(w, "AXMinimized", true);
    auto answer = look();
    // The answer carries the window, because the caller needs the element in order to restore it.
    expectAnswer(answer, State::Kind::minimized);
    if (answer) {
        EXPECT_EQ(answer->window->window, w);
    }

    desktop->setAttribute(w, "AXMinimized", false);
    // A width of zero and a size that cannot be read give the same failure: without a usable frame
    // there is nothing to match against a list.
    place(w, {100, 100, 0, 600});
    expectAnswer(look(), State::Kind::waiting, failure("WINDOW_NOT_AVAILABLE", kWindowUnreadable));
    desktop->setAttributeOutcome(w, "AXSize", {AXError::cannotComplete, {}});
    expectAnswer(look(), State::Kind::waiting, failure("WINDOW_NOT_AVAILABLE", kWindowUnreadable));
    // All three looks ended before the matching step, so no list was requested.
    EXPECT_EQ(listRequests(), 0u);
}

TEST_F(PreparationProbe, PastTheDeadlineTheLookWaitsWithoutAsking) {
    oneWindow();
    // Zero seconds left puts the deadline at this very moment. The answer is a plain waiting
    // without an error.
    expectAnswer(look(request(), 0), State::Kind::waiting);
    EXPECT_EQ(listRequests(), 0u);
}

TEST_F(PreparationProbe, TheShareableListArrivesForALaterLookAndServesOneMatch) {
    const DesktopRect frame{100, 100, 800, 600};
    const AXElement w = oneWindow(frame);

    expectAnswer(look(), State::Kind::waiting);  // asked
    EXPECT_EQ(listRequests(), 1u);
    expectAnswer(look(), State::Kind::waiting);  // not answered yet: not asked again
    EXPECT_EQ(listRequests(), 1u);
    // The simulated answer is delivered only while the loop runs, which is why the two looks above
    // could not see it.
    loop.runUntilIdle();
    expectReady(look(), w, frame, 7);
    // Used up: the next look asks for a new list.
    expectAnswer(look(), State::Kind::waiting);
    EXPECT_EQ(listRequests(), 2u);
    loop.runUntilIdle();
    expectReady(look(), w, frame, 7);
}

TEST_F(PreparationProbe, MatchesTheListWithinThreePoints) {
    struct Case {
        const char* name;
        DesktopWindowRow row;
        bool matches;
    };
    const DesktopRect frame{100, 100, 800, 600};
    // The limit is strict: 2.9 points pass and 3 do not. It holds for each value on its own, since
    // 2.9 lower plus 2.9 wider still matches. A width of -800 from x = 900 describes the same area
    // as 800 from x = 100. An equal frame does not help a row of another process.
    const std::vector<Case> cases{
        {"2.5 points to the left", row(9, {97.5, 100, 800, 600}), true},
        {"3 points to the left", row(9, {97, 100, 800, 600}), false},
        {"2.9 points lower and 2.9 wider", row(9, {100, 102.9, 802.9, 600}), true},
        {"3 points taller", row(9, {100, 100, 800, 603}), false},
        {"given with a negative width", row(9, {900, 100, -800, 600}), true},
        {"another process", row(9, frame, 43), false},
        {"without bounds", DesktopWindowRow{9, kPid, 0, std::nullopt, 1.0, true}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Forgets the list and any request of the previous case, so the first look here has to ask
        // again.
        state = {};
        const AXElement w = oneWindow(frame, false);
        desktop->setWindows({c.row});
        expectAnswer(look(), State::Kind::waiting);
        loop.runUntilIdle();
        // A list that arrived without a match is reported as an error, in contrast to the plain
        // waiting while the request is still open.
        if (c.matches) expectReady(look(), w, frame, 9);
        else expectAnswer(look(), State::Kind::waiting, failure("WINDOW_NOT_AVAILABLE", kWindowNotReady));
        // The list is used up in both outcomes, so a miss cannot be repeated from stale rows.
        EXPECT_FALSE(state.content);
    }
}

TEST_F(PreparationProbe, TheFirstListThatMatchesWins) {
    const DesktopRect frame{100, 100, 800, 600};
    const AXElement w = oneWindow(frame, false);
    // Row 5 has the exact frame but belongs to process 43. Row 8 is one point off in x and y, and
    // row 9 is exact. 8 is expected, so the first row within the limit wins, not the nearest.
    desktop->setWindows({row(5, {100, 100, 800, 600}, 43), row(8, {101, 101, 800, 600}), row(9, frame)});
    expectAnswer(look(), State::Kind::waiting);
    loop.runUntilIdle();
    expectReady(look(), w, frame, 8);
}

TEST_F(PreparationProbe, AListAskedForAnotherFrameIsDropped) {
    const AXElement w = oneWindow({100, 100, 800, 600});
    expectAnswer(look(), State::Kind::waiting);
    loop.runUntilIdle();  // answered with the window at its first place
    // The window moves before the answer is read: that answer says nothing of it now.
    const DesktopRect moved{300, 200, 800, 600};
    place(w, moved);
    desktop->setWindows({row(7, moved)});
    // This look both drops the old answer and sends the new request, which makes the count two.
    expectAnswer(look(), State::Kind::waiting);
    EXPECT_EQ(listRequests(), 2u);
    loop.runUntilIdle();
    expectReady(look(), w, moved, 7);
}

TEST_F(PreparationProbe, AListDroppedWhileAskedIsNeverRead) {
    const AXElement first = oneWindow({100, 100, 800, 600});
    // The scripted failure belongs to the first request alone and arrives one second late, after
    // the chosen window has changed.
    desktop->queueScreenAnswer(SimDesktop::ScreenRead::shareableWindows,
                               SimDesktop::ScreenScript::failure({-3, "gone"}, 1.0));
    expectAnswer(look(), State::Kind::waiting);
    // Another window is chosen now; the first request's failure arrives for a dropped box.
    const AXElement application = runApp();
    const AXElement second = window({{400, 100, 900, 700}});
    setWindows(application, {first, second});
    // Makes the second window the choice, so the next look wants a different frame and gives up
    // the open request.
    desktop->setAttribute(application, "AXMainWindow", second);
    desktop->setWindows({row(11, {400, 100, 900, 700})});
    expectAnswer(look(), State::Kind::waiting);
    // Lets the late failure arrive before the look below. If it reached the new request, that look
    // would fail instead of being ready.
    loop.advance(1.0);
    loop.runUntilIdle();
    expectReady(look(), second, {400, 100, 900, 700}, 11);
}

TEST_F(PreparationProbe, AFailedListEndsThePreparation) {
    struct Case {
        const char* name;
        SimDesktop::ScreenScript script;
        std::optional<std::int32_t> status;
    };
    // The status of the error is passed on unchanged and stays empty when no error came. In the
    // last case windows arrive together with an error, and the error decides.
    const std::vector<Case> cases{
        {"an error", SimDesktop::ScreenScript::failure({-3, "gone"}), -3},
        {"the window system's error", SimDesktop::ScreenScript::failure({170, "BadMatch"}), 170},
        {"neither windows nor an error", SimDesktop::ScreenScript::nothing(), std::nullopt},
        {"windows with an error", SimDesktop::ScreenScript::valueWithError({-1, "late"}), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed because a failed list stays in the state and would fail the next case at its
        // first look.
        state = {};
        oneWindow();
        desktop->queueScreenAnswer(SimDesktop::ScreenRead::shareableWindows, c.script);
        expectAnswer(look(), State::Kind::waiting);
        loop.runUntilIdle();
        const Failure failed =
            failure("SCREEN_CAPTURE_FAILED", kShareableListFailed, "screenshot_window_list", c.status);
        expectFailure(look(), failed);
        // The failed box stays: every later look fails the same way.
        expectFailure(look(), failed);
    }
}

TEST_F(PreparationProbe, VisualFirstApplicationsMatchThroughTheWindowServerAtOnce) {
    const DesktopRect frame{100, 100, 800, 600};
    const AXElement w = oneWindow(frame, true, kWeChat);
    // Ready at the first look, without running the loop, because this path does not wait for a
    // list to be delivered.
    expectReady(look(request(kWeChat)), w, frame, 7);
    EXPECT_EQ(listRequests(), 0u);

    // An empty window server gives an identity failure to wait on; the look does not fall back to
    // the shareable list.
    desktop->setWindows({});
    expectAnswer(look(request(kWeChat)), State::Kind::waiting,
                 failure("WINDOW_IDENTITY_UNRESOLVED", kIdentityUnresolved));

    // With their switch off they go the shareable list's way.
    desktop->setWindows({row(7, frame)});
    setDesktopV2(kWeChat, false);
    expectAnswer(look(request(kWeChat)), State::Kind::waiting);
    EXPECT_EQ(listRequests(), 1u);
}

TEST_F(PreparationProbe, VisualFirstApplicationsTakeTheOneAlternativeTheWindowServerKnows) {
    const DesktopRect chosenFrame{100, 100, 500, 400};
    struct Case {
        const char* name;
        std::vector<WindowLook> others;
        std::vector<DesktopWindowRow> rows;  // besides none for the chosen window
        std::optional<std::uint32_t> answer;  // the window number of the ready answer; none: unresolved
        std::optional<int> alternative;       // which of the others is answered
    };
    // An alternative must be at least 300 wide and 240 high, both limits included, shown, known to
    // the window server, and the only one of its kind. With two candidates neither is taken, as a
    // guess could act on the wrong window.
    const std::vector<Case> cases{
        {"one known alternative", {{{600, 100, 800, 600}}}, {row(21, {600, 100, 800, 600})}, 21, 0},
        {"one known alternative of exactly 300 × 240", {{{600, 100, 300, 240}}}, {row(21, {600, 100, 300, 240})},
         21, 0},
        {"two known alternatives",
         {{{600, 100, 800, 600}}, {{700, 100, 800, 600}}},
         {row(21, {600, 100, 800, 600}), row(22, {700, 100, 800, 600})}, std::nullopt, std::nullopt},
        {"an alternative 299 points wide", {{{600, 100, 299, 600}}}, {row(21, {600, 100, 299, 600})}, std::nullopt,
         std::nullopt},
        {"an alternative 239 points high", {{{600, 100, 800, 239}}}, {row(21, {600, 100, 800, 239})}, std::nullopt,
         std::nullopt},
        {"a minimized alternative", {minimized({{600, 100, 800, 600}})}, {row(21, {600, 100, 800, 600})},
         std::nullopt, std::nullopt},
        {"an alternative the window server does not know", {{{600, 100, 800, 600}}}, {}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AXElement application = runApp(kWeChat);
        const AXElement chosen = window({chosenFrame});
        std::vector<AXElement> windows{chosen};
        for (const WindowLook& look : c.others) windows.push_back(window(look));
        setWindows(application, windows);
        // The main window holds the choice in each case: 500 × 400 is 200,000, and the largest
        // alternative, 800 × 600, is 480,000, only 2.4 times as much and below the factor of four.
        desktop->setAttribute(application, "AXMainWindow", chosen);
        desktop->setWindows(c.rows);
        auto answer = look(request(kWeChat));
        if (c.answer) {
            // Index 0 is the chosen window, so the alternatives start at 1. The answer must carry
            // the alternative's own frame and number, not those of the chosen window.
            expectReady(answer, windows[1 + *c.alternative], c.others[*c.alternative].frame, *c.answer);
        } else {
            expectAnswer(answer, State::Kind::waiting, failure("WINDOW_IDENTITY_UNRESOLVED", kIdentityUnresolved));
        }
    }
}

TEST_F(PreparationProbe, VisualFirstApplicationsKeepAChosenWindowThatIsKnownOrADialog) {
    const AXElement application = runApp(kWeChat);
    const AXElement chosen = window({{100, 100, 500, 400}});
    const AXElement other = window({{600, 100, 800, 600}});
    setWindows(application, {chosen, other});
    desktop->setAttribute(application, "AXMainWindow", chosen);
    desktop->setWindows({row(20, {100, 100, 500, 400}), row(21, {600, 100, 800, 600})});
    // Window 21 would qualify as an alternative, but it is not considered while the chosen window
    // has a row of its own.
    expectReady(look(request(kWeChat)), chosen, {100, 100, 500, 400}, 20);

    // A dialog the window server does not know stays the window to wait for.
    desktop->setAttribute(chosen, "AXSubrole", "AXDialog");
    desktop->setWindows({row(21, {600, 100, 800, 600})});
    expectAnswer(look(request(kWeChat)), State::Kind::waiting,
                 failure("WINDOW_IDENTITY_UNRESOLVED", kIdentityUnresolved));
}

TEST_F(PreparationProbe, QQMusicShowingOnlyItsSmallPlayerIsActivatedOnceThenReopened) {
    const AXElement player = oneWindow({100, 100, 200, 80}, true, kQQMusic);
    expectOpen(look(request(kQQMusic)), "activate_app");
    // The state remembers the activation, so the same small window now leads to a reopen, and the
    // third look repeats that instead of starting over.
    expectOpen(look(request(kQQMusic)), "reopen_app");
    expectOpen(look(request(kQQMusic)), "reopen_app");
    // After an action the small window is taken as it is.
    expectReady(look(request(kQQMusic, false, kPid)), player, {100, 100, 200, 80}, 7);
    // 241 points wide is no longer small.
    state = {};
    // The height is still 80, so the width alone lifts the window out of the small case. The state
    // was cleared above so that the earlier activation has no influence.
    place(player, {100, 100, 241, 80});
    desktop->setWindows({row(7, {100, 100, 241, 80})});
    expectReady(look(request(kQQMusic)), player, {100, 100, 241, 80}, 7);
}

TEST_F(PreparationProbe, TheActivationPathAndAMissingWindowDropTheKeptList) {
    oneWindow({100, 100, 200, 80}, true, kQQMusic);
    // With the switch on, the window server would answer at once and no list would be kept, which
    // would leave nothing for this test to see dropped.
    setDesktopV2(kQQMusic, false);
    // A look after an action skips the activation path, so the small window goes on to the
    // matching step and a list is requested.
    expectAnswer(look(request(kQQMusic, false, kPid)), State::Kind::waiting);
    EXPECT_TRUE(state.content);
    // The same window seen for a request takes the activation path, which must leave neither a
    // kept list nor an open request behind.
    expectOpen(look(request(kQQMusic)), "activate_app");
    EXPECT_FALSE(state.content);
    EXPECT_FALSE(state.pending);

    // Fills the state again, so that the missing window below has something to drop.
    expectAnswer(look(request(kQQMusic, false, kPid)), State::Kind::waiting);
    EXPECT_TRUE(state.content);
    // Now the process runs without windows, the second way out that has to clear both fields.
    setWindows(app, {});
    expectOpen(look(request(kQQMusic)), "reopen_app");
    EXPECT_FALSE(state.content);
    EXPECT_FALSE(state.pending);
}

}  // namespace
