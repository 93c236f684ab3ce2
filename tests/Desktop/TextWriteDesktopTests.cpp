// Text written into the GTK 4 fixture's entry and text view through the accessibility bus: the
// whole value, the selection in UTF-16 units (the bus counts characters), and the selected text.

#include <string>

#include "Desktop/DesktopSession.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

// The fixture's two text controls.
class TextWriteTest : public DesktopTest {
public:
    void SetUp() override {
        DesktopTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(startFixture());
        AXElement main = windowsOfFixture(1)[0];
        entry = find(main, "AXTextField", "Name");
        notes = find(main, "AXTextArea", "Notes");
        press = find(main, "AXButton", "Press me");
        ASSERT_TRUE(entry && notes && press);
    }
    AXOutcome read(const AXElement& element, const char* attribute) { return ax_->copyValue(element, attribute); }
    // A click into the control and Control+A, as a user selects its whole text.
    void selectAllByKeyboard(const AXElement& control) {
        ASSERT_NO_FATAL_FAILURE(clickInto(control));
        shell("xdotool key ctrl+a");
        ASSERT_TRUE(spinUntil([&] {
            AXOutcome range = read(control, "AXSelectedTextRange");
            const auto* r = range.value.get<AXRange>();
            return r && r->length > 0;
        }));
    }

    AXElement entry, notes, press;
};

}  // namespace

TEST_F(TextWriteTest, TheWholeValueIsWrittenAsOneTextIntoEntryAndTextView) {
    const std::string text = "Zürich 東京 €5 😀";
    for (const AXElement& target : {entry, notes}) {
        SCOPED_TRACE(title(target));
        EXPECT_EQ(ax_->setValue(target, "AXValue", text), AXError::success);
        EXPECT_EQ(read(target, "AXValue").value, AXValue(text));
    }
    ASSERT_EQ(ax_->setValue(notes, "AXValue", "two\nlines"), AXError::success);
    EXPECT_EQ(read(notes, "AXValue").value, AXValue("two\nlines"));

    expectWrites("AXValue", {
                                {"a number", entry, 5.0, AXError::illegalArgument},
                                {"no value", entry, AXValue(), AXError::illegalArgument},
                                {"broken UTF-8", entry, std::string("a\xff"), AXError::illegalArgument},
                                {"a NUL inside", entry, std::string("a\0b", 3), AXError::illegalArgument},
                                {"a button, which has no editable text", press, "x", AXError::attributeUnsupported},
                            });
    EXPECT_EQ(read(notes, "AXValue").value, AXValue("two\nlines"));
}

TEST_F(TextWriteTest, SelectionsAndCaretsAreUtf16RangesOfTheCharactersTheBusCounts) {
    // "a😀b東京": the emoji is one character on the bus and two UTF-16 units.
    ASSERT_EQ(ax_->setValue(entry, "AXValue", "a😀b東京"), AXError::success);
    // A caret first (the write leaves nothing selected), then a selection made where there was
    // none, then one changed while it exists.
    EXPECT_EQ(ax_->setValue(entry, "AXSelectedTextRange", AXRange{3, 0}), AXError::success);
    EXPECT_EQ(read(entry, "AXSelectedTextRange").value, AXValue(AXRange{3, 0}));
    EXPECT_EQ(read(entry, "AXSelectedText").value, AXValue(std::string()));
    EXPECT_EQ(ax_->setValue(entry, "AXSelectedTextRange", AXRange{1, 2}), AXError::success);
    EXPECT_EQ(read(entry, "AXSelectedTextRange").value, AXValue(AXRange{1, 2}));
    EXPECT_EQ(read(entry, "AXSelectedText").value, AXValue("😀"));
    EXPECT_EQ(ax_->setValue(entry, "AXSelectedTextRange", AXRange{3, 3}), AXError::success);
    EXPECT_EQ(read(entry, "AXSelectedTextRange").value, AXValue(AXRange{3, 3}));
    EXPECT_EQ(read(entry, "AXSelectedText").value, AXValue("b東京"));

    // Inside the emoji, before the start, past the end, or not a range: refused, and the
    // selection stays.
    for (const AXValue& bad : {AXValue(AXRange{2, 0}), AXValue(AXRange{0, 2}), AXValue(AXRange{-1, 1}),
                               AXValue(AXRange{5, 2}), AXValue(AXRange{0, -1}), AXValue("0,1")})
        EXPECT_EQ(ax_->setValue(entry, "AXSelectedTextRange", bad), AXError::illegalArgument);
    EXPECT_EQ(read(entry, "AXSelectedTextRange").value, AXValue(AXRange{3, 3}));

    // The text view: a caret, and a selection the user made.
    ASSERT_EQ(ax_->setValue(notes, "AXValue", "a😀b東京"), AXError::success);
    EXPECT_EQ(ax_->setValue(notes, "AXSelectedTextRange", AXRange{3, 0}), AXError::success);
    EXPECT_EQ(read(notes, "AXSelectedTextRange").value, AXValue(AXRange{3, 0}));
    ASSERT_NO_FATAL_FAILURE(selectAllByKeyboard(notes));
    EXPECT_EQ(read(notes, "AXSelectedTextRange").value, AXValue(AXRange{0, 6}));
    // GTK 4.8's text view answers true to a changed selection but moves only its caret: the
    // write must not claim a selection that is not there.
    const AXError changed = ax_->setValue(notes, "AXSelectedTextRange", AXRange{1, 2});
    EXPECT_EQ(changed == AXError::success, read(notes, "AXSelectedTextRange").value == AXValue(AXRange{1, 2}))
        << axCode(changed);
}

TEST_F(TextWriteTest, TheSelectedTextReplacesTheSelectionOrGoesInAtTheCaret) {
    ASSERT_EQ(ax_->setValue(entry, "AXValue", "a😀b東京"), AXError::success);
    ASSERT_EQ(ax_->setValue(entry, "AXSelectedTextRange", AXRange{1, 3}), AXError::success);
    EXPECT_EQ(ax_->setValue(entry, "AXSelectedText", "Zü😀"), AXError::success);
    EXPECT_EQ(read(entry, "AXValue").value, AXValue("aZü😀東京"));
    // At a caret nothing goes.
    ASSERT_EQ(ax_->setValue(entry, "AXSelectedTextRange", AXRange{7, 0}), AXError::success);
    EXPECT_EQ(ax_->setValue(entry, "AXSelectedText", "!"), AXError::success);
    EXPECT_EQ(read(entry, "AXValue").value, AXValue("aZü😀東京!"));
    EXPECT_EQ(ax_->setValue(entry, "AXSelectedText", 1.0), AXError::illegalArgument);
    EXPECT_EQ(read(entry, "AXValue").value, AXValue("aZü😀東京!"));

    // The text view, at a caret after the emoji and over a selection the user made.
    ASSERT_EQ(ax_->setValue(notes, "AXValue", "a😀b\n東京"), AXError::success);
    ASSERT_EQ(ax_->setValue(notes, "AXSelectedTextRange", AXRange{3, 0}), AXError::success);
    EXPECT_EQ(ax_->setValue(notes, "AXSelectedText", "Zü"), AXError::success);
    EXPECT_EQ(read(notes, "AXValue").value, AXValue("a😀Züb\n東京"));
    ASSERT_NO_FATAL_FAILURE(selectAllByKeyboard(notes));
    EXPECT_EQ(ax_->setValue(notes, "AXSelectedText", "one 😀"), AXError::success);
    EXPECT_EQ(read(notes, "AXValue").value, AXValue("one 😀"));
    EXPECT_EQ(read(notes, "AXSelectedTextRange").value, AXValue(AXRange{6, 0}));
}
