// The scripted desktop's press and focus write, which the dispatch's tests script failures and
// focus moves with.

#include "Platform/Sim/SimDesktop.h"

#include <gtest/gtest.h>

#include <string>

#include "Support/ManualLoop.h"

using namespace quillstar;

TEST(SimDesktopWrites, APressAnswersItsScriptedResultElseWhatTheActionNamesSay) {
    ManualLoop loop;
    SimDesktop desktop;
    AXElement button = desktop.makeElement(7), label = desktop.makeElement(7);
    desktop.setActionNames(button, {AXError::success, AXValue::List{"AXPress"}});
    desktop.setActionNames(label, {AXError::success, AXValue::List{"AXShowMenu"}});
    button.setMessagingTimeout(0.75f);

    EXPECT_EQ(desktop.performAction(button, "AXPress"), AXError::success);
    EXPECT_EQ(desktop.performAction(label, "AXPress"), AXError::actionUnsupported);
    desktop.setActionResult(button, "AXPress", AXError::failure);
    EXPECT_EQ(desktop.performAction(button, "AXPress"), AXError::failure);
    EXPECT_EQ(desktop.performAction(button, "AXPress"), AXError::failure) << "standing, not used up";
    EXPECT_EQ(desktop.performAction(button, "AXRaise"), AXError::success) << "scripted per action";
    desktop.setActionResult(label, "AXPress", AXError::success);
    EXPECT_EQ(desktop.performAction(label, "AXPress"), AXError::success) << "even without the name";

    // Gates still come first.
    desktop.destroy(button);
    EXPECT_EQ(desktop.performAction(button, "AXPress"), AXError::invalidUIElement);

    ASSERT_EQ(desktop.callCount("performAction"), 7u);
    const auto& first = desktop.calls().front();
    EXPECT_EQ(first.method, "performAction");
    EXPECT_EQ(first.element, button);
    EXPECT_EQ(first.attribute, "AXPress");
    EXPECT_FLOAT_EQ(first.timeout, 0.75f);
}

// An application with a field focused and one to move the focus to.
struct FocusDesk {
    ManualLoop loop;
    SimDesktop desktop;
    AXElement app = desktop.makeElement(7), field = desktop.makeElement(7), other = desktop.makeElement(7);
    FocusDesk() {
        desktop.setApplication(7, app);
        desktop.setAttribute(app, "AXFocusedUIElement", other);
        desktop.setAttribute(other, "AXFocused", true);
        desktop.setAttribute(field, "AXFocused", false);
        desktop.setSettable(field, "AXFocused", {AXError::success, true});
    }
    AXValue focused() { return desktop.copyValue(desktop.applicationElement(7), "AXFocusedUIElement").value; }
};

TEST(SimDesktopWrites, AnAcceptedFocusWriteMovesTheFocusOnlyWhereScripted) {
    FocusDesk d;
    // Accepted, but the application keeps its focus.
    EXPECT_EQ(d.desktop.setValue(d.field, "AXFocused", true), AXError::success);
    EXPECT_EQ(d.focused(), AXValue(d.other));
    EXPECT_EQ(d.desktop.copyValue(d.field, "AXFocused").value, AXValue(false));

    d.desktop.setTakesFocus(d.field);
    EXPECT_EQ(d.desktop.setValue(d.field, "AXFocused", true), AXError::success);
    EXPECT_EQ(d.focused(), AXValue(d.field));
    EXPECT_EQ(d.desktop.copyValue(d.field, "AXFocused").value, AXValue(true));
    EXPECT_EQ(d.desktop.copyValue(d.other, "AXFocused").value, AXValue(false));

    // A refused write moves nothing, however the element would take the focus: refused as
    // scripted, or because the element's focus is not settable.
    d.desktop.setTakesFocus(d.other);
    d.desktop.setSettable(d.other, "AXFocused", {AXError::success, true});
    d.desktop.setWriteResult(d.other, "AXFocused", AXError::cannotComplete);
    EXPECT_EQ(d.desktop.setValue(d.other, "AXFocused", true), AXError::cannotComplete);
    EXPECT_EQ(d.focused(), AXValue(d.field));
    AXElement label = d.desktop.makeElement(7);
    d.desktop.setTakesFocus(label);
    EXPECT_EQ(d.desktop.setValue(label, "AXFocused", true), AXError::attributeUnsupported);
    EXPECT_EQ(d.focused(), AXValue(d.field));

    ASSERT_EQ(d.desktop.callCount("setValue"), 4u);
    for (const auto& call : d.desktop.calls())
        if (call.method == "setValue") {
            EXPECT_EQ(call.attribute, "AXFocused");
            EXPECT_EQ(call.written, AXValue(true));
        }
}

TEST(SimDesktopWrites, OnlyTrueIsAFocusRequest) {
    FocusDesk d;
    d.desktop.setTakesFocus(d.field);
    // Checked before any scripted answer, as the real desktop checks it before asking.
    d.desktop.setWriteResult(d.field, "AXFocused", AXError::success);
    for (const AXValue& value : {AXValue(false), AXValue("true"), AXValue(1.0), AXValue()}) {
        EXPECT_EQ(d.desktop.setValue(d.field, "AXFocused", value), AXError::illegalArgument);
        EXPECT_EQ(d.focused(), AXValue(d.other));
    }
}

TEST(SimDesktopWrites, AFocusWriteThatTimesOutMovesNothing) {
    FocusDesk d;
    d.desktop.setTakesFocus(d.field);
    d.desktop.setLatency(1.0);
    d.field.setMessagingTimeout(0.75f);
    EXPECT_EQ(d.desktop.setValue(d.field, "AXFocused", true), AXError::cannotComplete);
    EXPECT_DOUBLE_EQ(d.loop.uptime(), 1000.0 + 0.75);
    d.desktop.setLatency(0);
    EXPECT_EQ(d.focused(), AXValue(d.other));
}
