// The scripted desktop that computer control's tests stand on: its time-outs, gates and screen
// answers must behave like the real desktop's, or those tests prove nothing.

#include "Platform/Sim/SimDesktop.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Support/ManualLoop.h"

using namespace quillstar;

TEST(SimDesktop, ACallSlowerThanTheElementsTimeOutTakesTheTimeOutAndAnswersCannotComplete) {
    ManualLoop loop;
    SimDesktop desktop;
    AXElement window = desktop.makeElement(7);
    desktop.setAttribute(window, "AXTitle", "Report");
    // Widened to double, 0.2f is about 0.200000003, a little more than 0.2, so a plain comparison
    // in double would call the second case faster than its time-out. The case expects the two to
    // count as equal, and equal as too slow.
    struct Case {
        double latency;
        float timeout;
        AXError error;
        double took;
    } cases[] = {
        {0.1, 0.2f, AXError::success, 0.1},
        {0.2, 0.2f, AXError::cannotComplete, 0.2},  // not shorter than the time-out
        {5.0, 0.2f, AXError::cannotComplete, 0.2},
        {5.0, 0.0f, AXError::success, 5.0},         // 0: the 6 s default
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.latency) + " s against " + std::to_string(c.timeout) + " s");
        window.setMessagingTimeout(c.timeout);
        // The latency belongs to this one queued answer. The standing title read afterwards comes
        // without a wait.
        desktop.queueOutcome(window, "AXTitle", {AXError::success, "Queued"}, c.latency);
        double before = loop.uptime();
        AXOutcome outcome = desktop.copyValue(window, "AXTitle");
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_NEAR(loop.uptime() - before, c.took, 1e-6);  // time-outs are 32-bit floats
        EXPECT_EQ(outcome.value, c.error == AXError::success ? AXValue("Queued") : AXValue());
        // The queued answer is used up either way; the standing one follows.
        EXPECT_EQ(desktop.copyValue(window, "AXTitle").value, AXValue("Report"));
        ASSERT_GE(desktop.calls().size(), 2u);
        // The follow-up read is the last entry in the log, so the call under test is the last but
        // one.
        const auto& call = desktop.calls()[desktop.calls().size() - 2];
        EXPECT_EQ(call.timedOut, c.error == AXError::cannotComplete);
        // The log holds the time-out that was in force, not the one that was set: a handle set to
        // 0 is recorded with the default.
        EXPECT_FLOAT_EQ(call.timeout, c.timeout > 0 ? c.timeout : AXElement::kDefaultMessagingTimeout);
        EXPECT_DOUBLE_EQ(call.at, before);
    }
}

TEST(SimDesktop, GatesComeBeforeScriptedAnswersInTheRealDesktopsOrder) {
    ManualLoop loop;
    SimDesktop desktop;
    AXElement button = desktop.makeElement(7);
    desktop.setAttribute(button, "AXRole", "AXButton");
    desktop.queueOutcome(button, "AXRole", {AXError::success, "AXCheckBox"});
    desktop.setLatency(1.0);

    // The element is destroyed and the interface disabled together, then the obstacles are lifted
    // one at a time, so each error shows which gate answers first. The queued answer and the 1 s
    // latency are there to be noticed if a call got past the gates.
    desktop.destroy(button);
    desktop.setEnabled(false);
    EXPECT_EQ(desktop.copyValue(button, "AXRole").error, AXError::apiDisabled);
    desktop.setEnabled(true);
    EXPECT_EQ(desktop.copyValue(button, "AXRole").error, AXError::invalidUIElement);
    EXPECT_EQ(desktop.copyValue(AXElement(), "AXRole").error, AXError::illegalArgument);
    // The clock starts at 1000, and three calls at 1 s each would have brought it to 1003. They
    // are still logged, as the next check shows.
    EXPECT_DOUBLE_EQ(loop.uptime(), 1000.0) << "a refused call reaches no application";
    EXPECT_EQ(desktop.calls().size(), 3u);
    // Nobody answers for a process without a scripted application.
    EXPECT_EQ(desktop.copyValue(desktop.applicationElement(99), "AXWindows").error, AXError::invalidUIElement);
}

TEST(SimDesktop, HandlesOfOneElementAreEqualAndCollidingHashesAreNot) {
    ManualLoop loop;
    SimDesktop desktop;
    AXElement app = desktop.makeElement(7), a = desktop.makeElement(7), b = desktop.makeElement(7);
    desktop.setApplication(7, app);
    desktop.setChildren(app, {a, b});
    // A second handle to the application's element, obtained by pid, where the first came from its
    // making.
    AXElement again = desktop.applicationElement(7);
    EXPECT_EQ(again, app);
    EXPECT_EQ(again.hash(), app.hash());
    again.setMessagingTimeout(0.3f);
    EXPECT_FLOAT_EQ(app.messagingTimeout(), AXElement::kDefaultMessagingTimeout) << "each handle has its own time-out";

    // Forces a collision between two different elements, so equality must compare the elements and
    // cannot rest on the hash.
    desktop.setHash(b, a.hash());
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_FALSE(a == b);
    auto children = desktop.copyValue(again, "AXChildren");
    ASSERT_NE(children.value.get<AXValue::List>(), nullptr);
    EXPECT_EQ(*children.value.get<AXValue::List>(), (AXValue::List{a, b}));
    // The test never sets a parent: giving the application its children did that.
    EXPECT_EQ(desktop.copyValue(b, "AXParent").value, AXValue(app));

    // Bulk entries: the value, the null object for an empty success, the error otherwise.
    desktop.setAttribute(a, "AXRole", "AXButton");
    desktop.setAttributeOutcome(a, "AXTitle", {AXError::success, {}});
    desktop.setAttributeOutcome(a, "AXDescription", {AXError::cannotComplete, {}});
    // The bulk read succeeds as a whole even when single entries fail, and the entries follow the
    // order of the names asked for. The subrole was never set, so its place holds the unsupported
    // error.
    auto bulk = desktop.copyMultipleValues(a, {"AXRole", "AXTitle", "AXDescription", "AXSubrole"});
    ASSERT_EQ(bulk.error, AXError::success);
    EXPECT_EQ(bulk.value, AXValue(AXValue::List{"AXButton", AXNull{}, AXError::cannotComplete,
                                                 AXError::attributeUnsupported}));
}

TEST(SimDesktop, ScreenReadsAnswerOnTheLoopAsScripted) {
    ManualLoop loop;
    SimDesktop desktop;
    desktop.setWindows({DesktopWindowRow{11, 7, 0, DesktopRect{0, 0, 80, 60}, 1.0, true}});
    // The scripts are used up in call order: the first four captures take one each, and the fifth
    // is left with the plain answer for its window.
    desktop.queueScreenAnswer(SimDesktop::ScreenRead::captureWindow, SimDesktop::ScreenScript::after(2.5));
    desktop.queueScreenAnswer(SimDesktop::ScreenRead::captureWindow, SimDesktop::ScreenScript::noAnswer());
    desktop.queueScreenAnswer(SimDesktop::ScreenRead::captureWindow,
                              SimDesktop::ScreenScript::failure({8, "BadMatch"}));
    desktop.queueScreenAnswer(SimDesktop::ScreenRead::captureWindow, SimDesktop::ScreenScript::nothing());

    std::vector<ScreenAnswer<Bitmap>> answers;
    std::vector<double> times;
    auto record = [&](ScreenAnswer<Bitmap> a) {
        answers.push_back(std::move(a));
        // Times are kept relative to the clock's start at 1000.
        times.push_back(loop.uptime() - 1000.0);
    };
    // The window is 80 by 60 and the captures ask for 40 by 30, so the size check at the end tells
    // the requested size from the window's own.
    for (int i = 0; i < 4; ++i) desktop.captureWindow(11, 40, 30, record);
    desktop.captureWindow(12, 40, 30, record);  // no such window
    EXPECT_TRUE(answers.empty()) << "never inside the call";
    loop.advance(10);
    // Five captures, four answers: the second capture is scripted to stay silent and is counted as
    // unanswered. From here the index is the order of arrival, so the first capture, delayed by
    // 2.5 s, is the last entry.
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(desktop.unansweredScreenReads(), 1u);
    // Answered at once, in call order: the failure, the empty answer, the missing window...
    EXPECT_EQ(answers[0].error, (DesktopScreenError{8, "BadMatch"}));
    EXPECT_FALSE(answers[0].value);
    EXPECT_FALSE(answers[1].value || answers[1].error);
    EXPECT_EQ(answers[2].error->code, DesktopScreenError::kNoSuchWindow);
    // ... and the delayed image last, at the size asked.
    EXPECT_DOUBLE_EQ(times[3], 2.5);
    ASSERT_TRUE(answers[3].value);
    EXPECT_EQ(answers[3].value->width(), 40);
    EXPECT_EQ(answers[3].value->height(), 30);
}
