#pragma once
// A scripted desktop on virtual time: element trees and their answers, windows, and screen
// reads, for tests of computer control.
//
//   SimDesktop desktop;
//   AXElement app = desktop.makeElement(42), window = desktop.makeElement(42);
//   desktop.setApplication(42, app);
//   desktop.setChildren(app, {window});
//   desktop.setAttribute(window, "AXRole", "AXWindow");
//   desktop.queueOutcome(window, "AXTitle", {AXError::cannotComplete, {}});  // first read only
//   desktop.setLatency(0.3);  // every call keeps the main thread 0.3 s (virtual) ...
//   window.setMessagingTimeout(0.2);  // ... so this element's calls time out
//
// Accessibility calls answer, in this order: apiDisabled while the desktop is switched off,
// illegalArgument for an empty handle, invalidUIElement for a destroyed element, then the next
// queued answer of the call, else the standing one. A call whose latency is not shorter than
// the element's messaging time-out keeps the loop busy for the time-out and answers
// cannotComplete (a queued answer is used up all the same). Latency moves the clock of the
// ManualLoop that is the main loop (ManualLoop::block): nothing else runs during a call.
//
// Screen reads answer on the main loop: at once (posted), after a delay, never, with an
// error, with nothing, or with a value and an error, as queued per kind of read; by default at
// once with the scripted windows and images. Main thread only.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/DesktopAccessibility.h"
#include "Platform/DesktopWindows.h"

namespace quillstar {

class SimDesktop final : public DesktopAccessibility, public DesktopWindows {
public:
    SimDesktop();
    ~SimDesktop() override;

    // ---- Accessibility: scripting ----------------------------------------------------------

    void setEnabled(bool on) { enabled_ = on; }
    // A new element of process `pid`, distinct from every other (its hash is its own number).
    AXElement makeElement(std::int32_t pid);
    // Another handle of the same element, as a second read would give: equal, same hash, its
    // own messaging time-out.
    AXElement alias(const AXElement& element);
    // What applicationElement(pid) answers (a new handle of it each time). Without one, calls on
    // the answer fail with invalidUIElement.
    void setApplication(std::int32_t pid, const AXElement& application);
    // Makes distinct elements collide.
    void setHash(const AXElement& element, std::size_t hash);
    // From now on every call on the element answers invalidUIElement.
    void destroy(const AXElement& element);

    // Standing answers of copyValue (also the entries of copyMultipleValues).
    void setAttribute(const AXElement& element, const std::string& attribute, AXValue value);
    void setAttributeOutcome(const AXElement& element, const std::string& attribute, AXOutcome outcome);
    void removeAttribute(const AXElement& element, const std::string& attribute);
    // "AXChildren" of the parent and "AXParent" of each child.
    void setChildren(const AXElement& parent, const std::vector<AXElement>& children);

    // One-shot answers, used in order before the standing ones; `latency` < 0 takes the
    // desktop's latency.
    void queueOutcome(const AXElement& element, const std::string& attribute, AXOutcome outcome,
                      double latency = -1);
    void queueBulk(const AXElement& element, AXOutcome outcome, double latency = -1);
    void queueCount(const AXElement& element, const std::string& attribute, AXResult<std::int64_t> count,
                    double latency = -1);
    void queuePage(const AXElement& element, const std::string& attribute, AXOutcome page, double latency = -1);
    void queueNames(const AXElement& element, AXOutcome names, double latency = -1);

    // Standing answers of the other calls. Without them: names are the element's attributes;
    // an attribute is settable when set so (else not, and attributeUnsupported when absent);
    // there are no actions; writes answer attributeUnsupported unless the attribute is settable,
    // and then store the value; a write result, once set, answers every later write of the
    // attribute and changes nothing. "AXFocused" takes true only (anything else answers
    // illegalArgument before any of that), and a write of it that succeeds moves the focus
    // only where setTakesFocus says so.
    //
    // Text writes, in UTF-16 units of the element's stored "AXValue" text:
    // - "AXSelectedTextRange" takes an AXRange inside that text (anything else answers
    //   illegalArgument) and stores it, to be read back as it was written;
    // - "AXSelectedText" takes a text and puts it in place of the stored range of the stored
    //   text, leaving an empty range after the inserted text; without a stored text and range,
    //   or with a range outside the text, it answers illegalArgument. Only "AXSelectedText" has
    //   to be settable: "AXValue" changes with it all the same.
    void setNames(const AXElement& element, AXOutcome names);
    void setSettable(const AXElement& element, const std::string& attribute, AXResult<bool> settable);
    void setActionNames(const AXElement& element, AXOutcome actions);
    void setWriteResult(const AXElement& element, const std::string& attribute, AXError error);
    // An accepted write of the attribute answers at once but changes what the element holds
    // only `seconds` of virtual time later (on the ManualLoop that is the main loop); an
    // infinite delay never applies it. Reads meanwhile answer what was there before.
    void setWriteDelay(const AXElement& element, const std::string& attribute, double seconds);
    // What performAction of that action answers from now on, whatever the action names say.
    void setActionResult(const AXElement& element, const std::string& action, AXError error);
    // Whether an accepted "AXFocused" write gives the element the focus: it becomes
    // "AXFocusedUIElement" of its process's application (setApplication) and reads "AXFocused"
    // true, the element focused before false. Otherwise the write is accepted and the focus stays.
    void setTakesFocus(const AXElement& element, bool takes = true);

    // Seconds every call keeps the main thread, unless a queued answer says otherwise.
    void setLatency(double seconds) { latency_ = seconds; }

    // One accessibility call as the desktop saw it.
    struct Call {
        std::string method;  // "copyValue", "copyMultipleValues", "valueCount", "copyValues",
                             // "copyAttributeNames", "isSettable", "copyActionNames", "setValue",
                             // "performAction"
        AXElement element;
        std::string attribute;  // names joined by "," for copyMultipleValues; the action's name
        float timeout = 0;      // the element's messaging time-out at the call
        double at = 0;          // uptime when the call began
        bool timedOut = false;
        AXValue written;        // setValue only
    };
    const std::vector<Call>& calls() const { return calls_; }
    void clearCalls() { calls_.clear(); }
    std::size_t callCount(const std::string& method) const;

    // ---- Accessibility: the interface --------------------------------------------------------

    bool isEnabled() override { return enabled_; }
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
    // Recorded as a "performAction" call (the action in `attribute`); answers the action's
    // scripted result, else success for an action among the element's action names or
    // "AXRaise" on any element, else actionUnsupported.
    AXError performAction(const AXElement& element, std::string_view action) override;

    // ---- Windows: scripting ------------------------------------------------------------------

    // Front to back. The window list answers them (on-screen ones only when asked).
    void setWindows(std::vector<DesktopWindowRow> rows) { windows_ = std::move(rows); }
    const std::vector<DesktopWindowRow>& windows() const { return windows_; }
    // Whether the window list can be read at all.
    void setWindowListReadable(bool readable) { windowListReadable_ = readable; }
    void setFrontmostPid(std::optional<std::int32_t> pid) { frontmostPid_ = pid; }
    void setPointer(std::optional<DesktopPoint> point) { pointer_ = point; }
    void setActivationResult(bool sent) { activationSent_ = sent; }
    // What the window manager does with a sent activateWindow (the window's id), such as making
    // its process frontmost; without one nothing changes.
    void setActivationEffect(std::function<void(std::uint32_t)> effect) { activationEffect_ = std::move(effect); }
    const std::vector<std::uint32_t>& activations() const { return activations_; }
    // The window's content at its own size; captures scale it. Without one a capture answers an
    // opaque white image of the window's bounds.
    void setWindowImage(std::uint32_t windowId, Bitmap image);

    enum class ScreenRead { shareableWindows, captureWindow, windowServerImage };
    // How one screen read answers.
    struct ScreenScript {
        double delay = 0;   // seconds of virtual time before the answer
        bool never = false;  // no answer at all (the completion is kept, never called)
        bool withValue = true;
        std::optional<DesktopScreenError> error;

        static ScreenScript after(double seconds) { return {seconds}; }
        static ScreenScript noAnswer() { return {0, true}; }
        static ScreenScript failure(DesktopScreenError e, double seconds = 0) { return {seconds, false, false, e}; }
        static ScreenScript nothing(double seconds = 0) { return {seconds, false, false, std::nullopt}; }
        static ScreenScript valueWithError(DesktopScreenError e) { return {0, false, true, e}; }
    };
    // Used once each, in order, by the reads of that kind; then reads answer at once.
    void queueScreenAnswer(ScreenRead read, ScreenScript script);

    struct ScreenCall {
        ScreenRead read;
        std::uint32_t windowId = 0;
        int width = 0, height = 0;  // captureWindow only
        double at = 0;
    };
    const std::vector<ScreenCall>& screenCalls() const { return screenCalls_; }
    // Completions of reads scripted never to answer.
    std::size_t unansweredScreenReads() const { return never_.size(); }

    // ---- Windows: the interface --------------------------------------------------------------

    std::optional<std::vector<DesktopWindowRow>> windowList(bool onScreenOnly) override;
    std::optional<std::int32_t> frontmostPid() override { return frontmostPid_; }
    std::optional<DesktopPoint> pointerLocation() override { return pointer_; }
    bool activateWindow(std::uint32_t windowId) override;
    void shareableWindows(std::function<void(ScreenAnswer<std::vector<DesktopWindowRow>>)> done) override;
    void captureWindow(std::uint32_t windowId, int width, int height,
                       std::function<void(ScreenAnswer<Bitmap>)> done) override;
    void captureWindowServerImage(std::uint32_t windowId, std::function<void(ScreenAnswer<Bitmap>)> done) override;

private:
    template <typename T>
    struct Scripted {
        T answer;
        double latency = -1;
    };
    struct Element {
        std::int32_t pid = 0;
        std::shared_ptr<std::size_t> hash;
        bool destroyed = false;
        std::map<std::string, AXOutcome, std::less<>> attributes;
        std::map<std::string, std::deque<Scripted<AXOutcome>>, std::less<>> queued;
        std::deque<Scripted<AXOutcome>> bulk;
        std::map<std::string, std::deque<Scripted<AXResult<std::int64_t>>>, std::less<>> counts;
        std::map<std::string, std::deque<Scripted<AXOutcome>>, std::less<>> pages;
        std::deque<Scripted<AXOutcome>> queuedNames;
        std::optional<AXOutcome> names;
        std::map<std::string, AXResult<bool>, std::less<>> settable;
        std::optional<AXOutcome> actions;
        std::map<std::string, AXError, std::less<>> writeResults;
        std::map<std::string, double, std::less<>> writeDelays;
        std::map<std::string, AXError, std::less<>> actionResults;
        bool takesFocus = false;
    };
    class Node;

    Element* state(const AXElement& element);
    Element& scripted(const AXElement& element);  // throws for a handle of another desktop
    // Logs the call, applies the gates and the latency, and answers `answer()` unless the call
    // failed or timed out before it.
    template <typename R, typename Answer>
    R call(const char* method, const AXElement& element, std::string attribute, double latency, Answer answer,
           AXValue written = {});
    template <typename T>
    static double takeLatency(std::deque<Scripted<T>>& queue);
    void moveFocus(const AXElement& element);
    // The attributes an accepted text write leaves, or the error that refuses it.
    using Stores = std::vector<std::pair<std::string, AXValue>>;
    static AXResult<Stores> textWrite(const Element& e, std::string_view attribute, const AXValue& value);
    void applyLater(const AXElement& element, Stores stores, double seconds);

    template <typename T>
    void deliver(ScreenRead read, std::function<void(ScreenAnswer<T>)> done, bool windowKnown,
                 std::function<T()> value);
    std::optional<DesktopWindowRow> row(std::uint32_t windowId) const;
    bool known(std::uint32_t windowId) const;
    Bitmap imageOf(std::uint32_t windowId) const;

    bool enabled_ = true;
    double latency_ = 0;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, Element> elements_;
    std::map<std::int32_t, AXElement> applications_;
    std::vector<Call> calls_;

    std::vector<DesktopWindowRow> windows_;
    bool windowListReadable_ = true;
    std::optional<std::int32_t> frontmostPid_;
    std::optional<DesktopPoint> pointer_;
    bool activationSent_ = true;
    std::function<void(std::uint32_t)> activationEffect_;
    std::vector<std::uint32_t> activations_;
    std::map<std::uint32_t, Bitmap> images_;
    std::map<ScreenRead, std::deque<ScreenScript>> screenScripts_;
    std::vector<ScreenCall> screenCalls_;
    std::vector<std::shared_ptr<void>> never_;
    // Late writes check it: the desktop may be gone when they fall due.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quillstar
