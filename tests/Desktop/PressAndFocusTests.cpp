// Pressing a control and asking for the keyboard focus, against the real GTK 4 fixture.

#include <algorithm>
#include <chrono>
#include <string>

#include "Desktop/DesktopSession.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

std::size_t countOf(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

}  // namespace

TEST_F(DesktopTest, APressActivatesExactlyTheControlWhoseActionNamesHoldIt) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    AXElement app = application();
    AXElement main = windowsOfFixture(1)[0];
    AXElement press = find(main, "AXButton", "Press me");
    AXElement other = find(main, "AXButton", "Other");
    ASSERT_TRUE(press && other);

    // Each button in turn, so a press that reaches the wrong control or none cannot pass.
    for (const auto& [button, label] : {std::pair{press, "Press me"}, std::pair{other, "Other"}}) {
        SCOPED_TRACE(label);
        ASSERT_EQ(ax_->copyActionNames(button).value, AXValue(AXValue::List{"AXPress"}));
        EXPECT_EQ(ax_->performAction(button, "AXPress"), AXError::success);
        EXPECT_TRUE(waitForLine(std::string("clicked ") + label));
    }

    // Without a "click", "press" or "activate" among its actions an element has nothing to
    // press, whatever else it offers.
    AXElement notes = find(main, "AXTextArea", "Notes");
    AXElement list = find(main, "AXList", "Items");
    ASSERT_TRUE(notes && list);
    struct Case {
        const char* what;
        AXElement element;
        AXError expected;
    } cases[] = {
        {"a text view with editing actions only", notes, AXError::actionUnsupported},
        {"a list with an empty action list", list, AXError::actionUnsupported},
        {"a window, whose \"default.activate\" is no activate", main, AXError::actionUnsupported},
        {"the application", app, AXError::actionUnsupported},
        {"no element", AXElement(), AXError::illegalArgument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.element) {
            AXOutcome names = ax_->copyActionNames(c.element);
            ASSERT_EQ(names.error, AXError::success);
            const auto& offered = *names.value.get<AXValue::List>();
            EXPECT_EQ(std::count(offered.begin(), offered.end(), AXValue("AXPress")), 0);
        }
        EXPECT_EQ(ax_->performAction(c.element, "AXPress"), c.expected);
    }
    settle(0.5);  // a press is answered before the button's "clicked"
    EXPECT_EQ(countOf(lines_, "clicked Press me"), 1u);
    EXPECT_EQ(countOf(lines_, "clicked Other"), 1u);

    // A closed window's button is no longer there to press.
    ASSERT_TRUE(command("close"));
    EXPECT_TRUE(spinUntil([&] { return ax_->performAction(press, "AXPress") == AXError::invalidUIElement; }));
}

TEST_F(DesktopTest, GtkFourRefusesToHandOutTheFocusAndTheFocusStays) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    AXElement app = application();
    AXElement main = windowsOfFixture(1)[0];
    AXElement entry = find(main, "AXTextField", "Name");
    AXElement notes = find(main, "AXTextArea", "Notes");
    AXElement press = find(main, "AXButton", "Press me");
    ASSERT_TRUE(entry && notes && press);
    // The focus in the text view, as a user's click puts it there.
    ASSERT_NO_FATAL_FAILURE(clickInto(notes));
    ASSERT_EQ(ax_->isSettable(entry, "AXFocused").value, true) << "focusable, so the write is asked of GTK";

    // GTK 4.8 answers Component GrabFocus with org.freedesktop.DBus.Error.NotSupported for every
    // element, focusable or not: notImplemented (-25208). A GTK that grants it fails here first.
    for (const AXElement& target : {entry, press}) {
        SCOPED_TRACE(title(target));
        EXPECT_EQ(ax_->setValue(target, "AXFocused", true), AXError::notImplemented);
    }
    // Only true is a focus request; these never reach the application.
    expectWrites("AXFocused", {
                                  {"false", entry, false, AXError::illegalArgument},
                                  {"a text", entry, "true", AXError::illegalArgument},
                                  {"a number", entry, 1.0, AXError::illegalArgument},
                                  {"no value", entry, AXValue(), AXError::illegalArgument},
                                  {"the application", app, true, AXError::attributeUnsupported},
                                  {"no element", AXElement(), true, AXError::illegalArgument},
                              });
    settle(0.3);
    EXPECT_EQ(ax_->copyValue(app, "AXFocusedUIElement").value, AXValue(notes));
    EXPECT_EQ(ax_->copyValue(entry, "AXFocused").value, AXValue(false));
}

TEST_F(DesktopTest, APressAndAFocusRequestWaitNoLongerThanTheElementsTimeOut) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    AXElement main = windowsOfFixture(1)[0];
    AXElement press = find(main, "AXButton", "Press me");
    AXElement entry = find(main, "AXTextField", "Name");
    ASSERT_TRUE(press && entry);
    press.setMessagingTimeout(0.5f);
    entry.setMessagingTimeout(0.5f);
    std::size_t seen = lines_.size();
    ASSERT_FALSE(fixture_->write("freeze 5\n"));
    ASSERT_TRUE(spinUntil([&] { return lines_.size() > seen && lines_.back() == "frozen"; }));

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ax_->performAction(press, "AXPress"), AXError::cannotComplete);
    EXPECT_EQ(ax_->setValue(entry, "AXFocused", true), AXError::cannotComplete);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Bounded by the time-outs, not by the five frozen seconds.
    EXPECT_LT(took, 4.0);
    ASSERT_TRUE(waitForLine("ok freeze"));
}
