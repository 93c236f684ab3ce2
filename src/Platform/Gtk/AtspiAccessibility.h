#pragma once
// Other applications' accessibility trees on Linux: AT-SPI 2 on the accessibility bus.
//
// libatspi finds and opens the bus, listens for focus changes and names roles and states (its
// own cache is off); the element calls themselves are D-Bus messages on that connection
// (AtspiBus), synchronous on the main thread, each read bounded as a whole by its element's
// messaging time-out, the calls it needs sent together. Attributes read as in
// docs/ARCHITECTURE.md: roles by table, AXTitle from Name, AXPosition/AXSize from Component
// extents made screen points by the X11 desktop's geometry (GTK 4 answers relative to its
// window), application attributes (AXWindows, AXFocusedWindow, AXMainWindow,
// AXFocusedUIElement) from the application's window children, their states and the window
// stacking. Between calls the window placements and the process ids of bus names are kept, and
// the answers of the current main-loop turn (nothing of this process runs between them); a bulk
// read also fetches the next siblings' same attributes in its own round trip, each handed over
// once within 250 ms. Activating a window, a press and a focus write forget every kept answer.
// A window's "AXRaise" asks the window manager to restack its X window above the others
// (_NET_RESTACK_WINDOW, a plain raise where the manager lacks it), on an X connection of its
// own. "AXPress" is Action DoAction on the element's first action named "click", "press" or
// "activate"; "AXFocused" true is Component GrabFocus (GTK 4 answers NotSupported:
// notImplemented). Either answers failure when the application says false.
//
// Text: "AXValue" := text is EditableText SetTextContents. "AXSelectedTextRange" reads as Text
// GetSelection(0), else the caret (CaretOffset) with length 0; a write of an empty range is
// SetCaretOffset, of another one SetSelection (AddSelection where there is none), confirmed by
// reading the selection back. "AXSelectedText" := text is DeleteText of the selection, then
// InsertText at its start. The bus counts characters, AXRange UTF-16 units: offsets are
// converted against the text read in the same call, and a range that ends inside a surrogate
// pair answers illegalArgument. A false answer or an error of any step fails the write, and
// every text write forgets the kept answers.
//
// The desktop is switched off (every call answers apiDisabled) while org.a11y.Status IsEnabled
// is false or the bus cannot be reached; this process's own tree is never read.

#include <memory>

#include "Platform/DesktopAccessibility.h"

namespace quillstar::gtk {

class X11Desktop;

class AtspiAccessibility final : public DesktopAccessibility {
public:
    explicit AtspiAccessibility(std::shared_ptr<X11Desktop> windows);
    ~AtspiAccessibility() override;
    AtspiAccessibility(const AtspiAccessibility&) = delete;
    AtspiAccessibility& operator=(const AtspiAccessibility&) = delete;

    bool isEnabled() override;
    AXElement applicationElement(std::int32_t pid) override;
    AXOutcome copyValue(const AXElement& element, std::string_view attribute) override;
    AXOutcome copyMultipleValues(const AXElement& element, const std::vector<std::string>& attributes) override;
    AXResult<std::int64_t> valueCount(const AXElement& element, std::string_view attribute) override;
    AXOutcome copyValues(const AXElement& element, std::string_view attribute, std::int64_t start,
                         std::int64_t count) override;
    AXOutcome copyAttributeNames(const AXElement& element) override;
    AXResult<bool> isSettable(const AXElement& element, std::string_view attribute) override;
    AXOutcome copyActionNames(const AXElement& element) override;
    AXError setValue(const AXElement& element, std::string_view attribute, const AXValue& value) override;
    AXError performAction(const AXElement& element, std::string_view action) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillstar::gtk
