// The scripted desktop's press, focus and text writes, which the execution's tests script
// failures, focus moves and late applications with.

#include "Platform/Sim/SimDesktop.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "Support/ManualLoop.h"

using namespace quillstar;

TEST(SimDesktopWrites, APressAnswersItsScriptedResultElseWhatTheActionNamesSay) {
    ManualLoop loop;
    SimDesktop desktop;
    AXElement button = desktop.makeElement(7), label = desktop.makeElement(7);
    // Without a scripted result these names decide a press: the button lists it and the label does
    // not.
    desktop.setActionNames(button, {AXError::success, AXValue::List{"AXPress"}});
    desktop.setActionNames(label, {AXError::success, AXValue::List{"AXShowMenu"}});
    button.setMessagingTimeout(0.75f);

    EXPECT_EQ(desktop.performAction(button, "AXPress"), AXError::success);
    EXPECT_EQ(desktop.performAction(label, "AXPress"), AXError::actionUnsupported);
    desktop.setActionResult(button, "AXPress", AXError::failure);
    EXPECT_EQ(desktop.performAction(button, "AXPress"), AXError::failure);
    EXPECT_EQ(desktop.performAction(button, "AXPress"), AXError::failure) << "standing, not used up";
    // The button does not list this action either, yet it succeeds: neither the missing name nor
    // the failure scripted for the press affects it.
    EXPECT_EQ(desktop.performAction(button, "AXRaise"), AXError::success) << "scripted per action";
    desktop.setActionResult(label, "AXPress", AXError::success);
    EXPECT_EQ(desktop.performAction(label, "AXPress"), AXError::success) << "even without the name";

    // Gates still come first.
    desktop.destroy(button);
    // The failure scripted above is still standing, so this different error shows that the
    // destroyed element was noticed first.
    EXPECT_EQ(desktop.performAction(button, "AXPress"), AXError::invalidUIElement);

    // Presses that failed or were refused are in the log as well, and the destroyed button's is
    // the seventh. The first entry also keeps the time-out of the handle it was made through.
    ASSERT_EQ(desktop.callCount("performAction"), 7u);
    const auto& first = desktop.calls().front();
    EXPECT_EQ(first.method, "performAction");
    EXPECT_EQ(first.element, button);
    EXPECT_EQ(first.attribute, "AXPress");
    EXPECT_FLOAT_EQ(first.timeout, 0.75f);
}

// An application with a field focused and one to move the focus to.
struct FocusDesk {
    // The order of the members matters: the elements are made by the desktop in their
    // initializers, so it must be declared before them, and the loop outlives the desktop because
    // members are destroyed in reverse.
    ManualLoop loop;
    SimDesktop desktop;
    AXElement app = desktop.makeElement(7), field = desktop.makeElement(7), other = desktop.makeElement(7);
    FocusDesk() {
        desktop.setApplication(7, app);
        // The focus is recorded in two places, on the application and as a flag on each element,
        // and the two must agree at the start. Only the first field's focus is made settable; a
        // test that writes to another element has to allow that itself.
        desktop.setAttribute(app, "AXFocusedUIElement", other);
        desktop.setAttribute(other, "AXFocused", true);
        desktop.setAttribute(field, "AXFocused", false);
        desktop.setSettable(field, "AXFocused", {AXError::success, true});
    }
    // Asks through the application, as a client would. The read goes into the same call log as the
    // writes, which is why the tests count and filter by method.
    AXValue focused() { return desktop.copyValue(desktop.applicationElement(7), "AXFocusedUIElement").value; }
};

TEST(SimDesktopWrites, AnAcceptedFocusWriteMovesTheFocusOnlyWhereScripted) {
    FocusDesk d;
    // Accepted, but the application keeps its focus.
    EXPECT_EQ(d.desktop.setValue(d.field, "AXFocused", true), AXError::success);
    EXPECT_EQ(d.focused(), AXValue(d.other));
    EXPECT_EQ(d.desktop.copyValue(d.field, "AXFocused").value, AXValue(false));

    // From here an accepted write changes three values together: the application's focused
    // element, the flag of the field that gains the focus and the flag of the one that loses it.
    d.desktop.setTakesFocus(d.field);
    EXPECT_EQ(d.desktop.setValue(d.field, "AXFocused", true), AXError::success);
    EXPECT_EQ(d.focused(), AXValue(d.field));
    EXPECT_EQ(d.desktop.copyValue(d.field, "AXFocused").value, AXValue(true));
    EXPECT_EQ(d.desktop.copyValue(d.other, "AXFocused").value, AXValue(false));

    // A refused write moves nothing, however the element would take the focus: refused as
    // scripted, or because the element's focus is not settable.
    d.desktop.setTakesFocus(d.other);
    // The write has to be allowed first; otherwise the refusal could come from the missing
    // permission and not from the scripted result.
    d.desktop.setSettable(d.other, "AXFocused", {AXError::success, true});
    d.desktop.setWriteResult(d.other, "AXFocused", AXError::cannotComplete);
    EXPECT_EQ(d.desktop.setValue(d.other, "AXFocused", true), AXError::cannotComplete);
    EXPECT_EQ(d.focused(), AXValue(d.field));
    AXElement label = d.desktop.makeElement(7);
    d.desktop.setTakesFocus(label);
    EXPECT_EQ(d.desktop.setValue(label, "AXFocused", true), AXError::attributeUnsupported);
    EXPECT_EQ(d.focused(), AXValue(d.field));

    // Two writes to the field, one to the other element and one to the label. The refused ones are
    // logged with the value they tried to write.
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
    // Nothing is converted: the text "true" and the number 1 are refused just like false and an
    // empty value. Since success is scripted for the write, the error can only come from the check
    // of the value.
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
    // The write would need 1 s and is given up after 0.75 s, so the clock moves by the time-out
    // and not by the latency. 0.75 is exact in binary, which allows the exact comparison.
    EXPECT_DOUBLE_EQ(d.loop.uptime(), 1000.0 + 0.75);
    d.desktop.setLatency(0);
    EXPECT_EQ(d.focused(), AXValue(d.other));
}

// ---- Text writes ------------------------------------------------------------------------------

// A text field holding "a😀b" (four UTF-16 units).
struct TextDesk {
    // In UTF-16 units the "a" is at 0, the emoji at 1 and 2, and the "b" at 3, so 4 is the end of
    // the text. Offsets counted in UTF-8 bytes or in characters would differ, which is what the
    // text is chosen for. No attribute is settable and no selection is stored until a test
    // provides them.
    ManualLoop loop;
    SimDesktop desktop;
    AXElement field = desktop.makeElement(7);
    TextDesk() { desktop.setAttribute(field, "AXValue", "a😀b"); }
    AXValue read(const std::string& attribute) { return desktop.copyValue(field, attribute).value; }
};

TEST(SimDesktopWrites, TheSelectedTextReplacesTheStoredRangeInUtf16UnitsAndLeavesTheCaretAfterIt) {
    TextDesk d;
    d.desktop.setSettable(d.field, "AXSelectedTextRange", {AXError::success, true});
    d.desktop.setSettable(d.field, "AXSelectedText", {AXError::success, true});
    // Location 1 and length 2 cover exactly the emoji. The replacement is two units long as well,
    // so the caret lands at 1 + 2 = 3 with length 0.
    ASSERT_EQ(d.desktop.setValue(d.field, "AXSelectedTextRange", AXRange{1, 2}), AXError::success);
    EXPECT_EQ(d.read("AXSelectedTextRange"), AXValue(AXRange{1, 2}));
    EXPECT_EQ(d.desktop.setValue(d.field, "AXSelectedText", "東京"), AXError::success);
    EXPECT_EQ(d.read("AXValue"), AXValue("a東京b")) << "the emoji's two units went, \"AXValue\" unsettable or not";
    EXPECT_EQ(d.read("AXSelectedTextRange"), AXValue(AXRange{3, 0}));
    // An empty range inserts at the caret.
    EXPECT_EQ(d.desktop.setValue(d.field, "AXSelectedText", "!"), AXError::success);
    EXPECT_EQ(d.read("AXValue"), AXValue("a東京!b"));
    // The text is now five units long, so 5 is the position after its last unit, the furthest
    // place a caret may stand. The emoji inserted there adds two units, which puts the caret at 7.
    ASSERT_EQ(d.desktop.setValue(d.field, "AXSelectedTextRange", AXRange{5, 0}), AXError::success);
    EXPECT_EQ(d.desktop.setValue(d.field, "AXSelectedText", "😀"), AXError::success);
    EXPECT_EQ(d.read("AXValue"), AXValue("a東京!b😀"));
    EXPECT_EQ(d.read("AXSelectedTextRange"), AXValue(AXRange{7, 0}));
}

TEST(SimDesktopWrites, TextWritesOutsideTheTextOrOfAnotherKindChangeNothing) {
    TextDesk d;
    d.desktop.setSettable(d.field, "AXSelectedTextRange", {AXError::success, true});
    d.desktop.setSettable(d.field, "AXSelectedText", {AXError::success, true});
    // No stored range yet: nothing to replace.
    EXPECT_EQ(d.desktop.setValue(d.field, "AXSelectedText", "x"), AXError::illegalArgument);
    // The first range ends at 3 + 2 = 5, one past the text's four units. The negative ones are
    // refused for their sign alone: -1 with length 1 would end at 0, and 2 with length -1 at 1,
    // both inside the text.
    struct Case {
        const char* what;
        const char* attribute;
        AXValue value;
    } cases[] = {
        {"a range past the end", "AXSelectedTextRange", AXRange{3, 2}},
        {"a negative location", "AXSelectedTextRange", AXRange{-1, 1}},
        {"a negative length", "AXSelectedTextRange", AXRange{2, -1}},
        {"a range that is no range", "AXSelectedTextRange", AXValue(AXOther{"range"})},
        {"a selected text that is no text", "AXSelectedText", 5.0},
    };
    // A valid selection at the very end, different from the ranges in the cases, so a refused
    // write that still stored its range would be seen.
    ASSERT_EQ(d.desktop.setValue(d.field, "AXSelectedTextRange", AXRange{4, 0}), AXError::success);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(d.desktop.setValue(d.field, c.attribute, c.value), AXError::illegalArgument);
        EXPECT_EQ(d.read("AXValue"), AXValue("a😀b"));
        EXPECT_EQ(d.read("AXSelectedTextRange"), AXValue(AXRange{4, 0}));
    }
    // The text shrank under a stored range: the range no longer fits.
    d.desktop.setAttribute(d.field, "AXValue", "ab");
    EXPECT_EQ(d.desktop.setValue(d.field, "AXSelectedText", "x"), AXError::illegalArgument);
    EXPECT_EQ(d.read("AXValue"), AXValue("ab"));
    // Unsettable: refused before the text is looked at.
    AXElement label = d.desktop.makeElement(7);
    d.desktop.setAttribute(label, "AXValue", "ab");
    // The stored range fits the label's text, so the only thing in the way of the writes is that
    // they were not made settable.
    d.desktop.setAttribute(label, "AXSelectedTextRange", AXRange{0, 0});
    EXPECT_EQ(d.desktop.setValue(label, "AXSelectedText", "x"), AXError::attributeUnsupported);
    EXPECT_EQ(d.desktop.setValue(label, "AXValue", "x"), AXError::attributeUnsupported);
    EXPECT_EQ(d.desktop.copyValue(label, "AXValue").value, AXValue("ab"));
}

TEST(SimDesktopWrites, AScriptedResultAnswersTextWritesAndChangesNothing) {
    TextDesk d;
    // The attribute is settable, so without the scripted result the new text would have been
    // accepted.
    d.desktop.setSettable(d.field, "AXValue", {AXError::success, true});
    d.desktop.setWriteResult(d.field, "AXValue", AXError::cannotComplete);
    EXPECT_EQ(d.desktop.setValue(d.field, "AXValue", "new"), AXError::cannotComplete);
    EXPECT_EQ(d.read("AXValue"), AXValue("a😀b"));
    ASSERT_EQ(d.desktop.callCount("setValue"), 1u);
    // The log keeps the value that was offered, although the field never took it. It is the first
    // entry because the read came after it.
    EXPECT_EQ(d.desktop.calls().front().written, AXValue("new"));
}

TEST(SimDesktopWrites, ALateWriteIsAcceptedAtOnceAndAppliedAfterItsDelay) {
    TextDesk d;
    AXElement other = d.desktop.makeElement(7);
    d.desktop.setAttribute(other, "AXValue", "old");
    for (const AXElement& e : {d.field, other}) d.desktop.setSettable(e, "AXValue", {AXError::success, true});
    // Delays are set per element and attribute. An infinite one describes an application that
    // accepts a write and never applies it, which the last check follows for an hour of loop time.
    d.desktop.setWriteDelay(d.field, "AXValue", 0.3);
    d.desktop.setWriteDelay(other, "AXValue", std::numeric_limits<double>::infinity());

    EXPECT_EQ(d.desktop.setValue(d.field, "AXValue", "late"), AXError::success);
    EXPECT_EQ(d.desktop.setValue(other, "AXValue", "never"), AXError::success);
    // Just short of the 0.3 s; the next step of 0.01 s reaches it. The success above has already
    // been returned, so a caller has to read the value back to know whether it arrived.
    d.loop.advance(0.29);
    EXPECT_EQ(d.read("AXValue"), AXValue("a😀b"));
    d.loop.advance(0.01);
    EXPECT_EQ(d.read("AXValue"), AXValue("late"));
    d.loop.advance(3600);
    EXPECT_EQ(d.desktop.copyValue(other, "AXValue").value, AXValue("old"));
}

TEST(SimDesktopWrites, ALateWriteThatFallsDueAfterTheDesktopWentDoesNothing) {
    // Declared outside the block so that it outlives the desktop and still holds the pending write
    // when the desktop is destroyed.
    ManualLoop loop;
    {
        SimDesktop desktop;
        AXElement field = desktop.makeElement(7);
        desktop.setSettable(field, "AXValue", {AXError::success, true});
        desktop.setWriteDelay(field, "AXValue", 1);
        EXPECT_EQ(desktop.setValue(field, "AXValue", "late"), AXError::success);
    }
    // There is no value left to compare: the check is that the loop gets past the due time of 1 s
    // without the write reaching for destroyed objects.
    loop.advance(2);  // must not touch the gone desktop
}
