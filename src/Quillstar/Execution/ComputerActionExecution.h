#pragma once
// One approved action of the box, from the engine's snapshot to the input that reaches the
// window. The bridge calls `execute` once per "execute" request and reads the engine's
// `lastExecution()` afterwards:
//
//   co_await ComputerActionExecution::execute(engine, action, previewBounds, draftHeader, deadline,
//                                             {isBound, recordDispatchStarted, markExecutedTarget,
//                                              keepPanelClear});
//
// The entry checks snapshot, process and edit mode, decides once how the action will be
// delivered, consumes the snapshot, binds and (unless the action needs no foreground) activates
// the window, rescans it and compares the scan; the dispatch then goes on with the same working
// state. Every refusal is a `ComputerControlError` with code and message.
//
// Every suspension resumes through `checked` (or `sleepChecked`, `yieldChecked`), which runs the
// step check at once, so a reset of the observation, a lost binding or a passed deadline ends
// the action at the first step after it. While the action holds its epoch the engine's
// `activeInputEpoch` carries it; every exit clears it again unless a reset or another action has
// replaced it. Main thread only.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Platform/DesktopAccessibility.h"
#include "Platform/DesktopApplications.h"
#include "Platform/DesktopInput.h"
#include "Platform/DesktopWindows.h"
#include "Quillstar/Computer/ComputerControlError.h"
#include "Quillstar/Execution/ComputerActionRequest.h"
#include "Quillstar/Execution/ComputerInputGuards.h"
#include "Quillstar/Observation/ComputerAutomation.h"
#include "Support/Json.h"
#include "Support/Task.h"

namespace quillstar {

class UserDefaults;

// What the bridge hands one action, bound to its request.
struct ComputerActionCallbacks {
    // Still bound to the task and before the bridge's deadline.
    std::function<bool()> isBound;
    // Right before the first input reaches the window; may throw, and then nothing is sent.
    std::function<void()> recordDispatchStarted;
    // The action reached its window; the marker in the engine's marker form.
    std::function<void(const Json& marker)> markExecutedTarget;
    // Before foreground pointer and text input: the screen point the input aims at.
    std::function<void(DesktopPoint point)> keepPanelClear;
};

class ComputerActionExecution {
public:
    static constexpr double kActionBudget = 60;        // seconds from the entry at most
    static constexpr double kActivationWait = 3;       // seconds for the focus after the raise
    static constexpr double kFocusPollPause = 0.1;
    static constexpr double kRebindTolerance = 3;      // points, window server against snapshot
    static constexpr double kMessagingTimeout = 0.75;  // of every accessibility call

    // The settings read at every action.
    static constexpr std::string_view kBackgroundCuaKey = "FernhillBackgroundCuaEnabled";
    static constexpr std::string_view kExperimentalPixelKey = "FernhillExperimentalBackgroundPixelInputEnabled";
    // The executable a usable driver build holds.
    static constexpr std::string_view kDriverExecutable = "cua-driver";

    // Keyboard events of these applications always go the foreground way.
    static bool isForegroundOnlyApplication(std::string_view appId);

    // The whole action on `engine`'s current snapshot. `deadline` is in seconds of the main
    // loop's uptime; without one only the 60 s cap applies.
    static Task<void> execute(ComputerAutomation& engine, Json action, std::optional<Json> approvedPreviewBounds,
                              std::optional<Json> draftHeaderTarget, std::optional<double> deadline,
                              ComputerActionCallbacks callbacks);

    ComputerActionExecution(ComputerAutomation& engine, Json action, std::optional<Json> approvedPreviewBounds,
                            std::optional<Json> draftHeaderTarget, ComputerActionCallbacks callbacks);
    ComputerActionExecution(const ComputerActionExecution&) = delete;
    ComputerActionExecution& operator=(const ComputerActionExecution&) = delete;

    // ---- Working state ----------------------------------------------------------------------------

    ComputerAutomation& engine;
    Json action;
    std::optional<Json> approvedPreviewBounds;  // passed on untouched to the dispatch
    std::optional<Json> draftHeaderTarget;      // the request's "wechatDraftHeader", unconverted
    ComputerActionCallbacks callbacks;
    ComputerAutomation::Binding binding;        // the bridge's check and this task's cancellation
    double deadline = 0;                        // the action deadline, uptime seconds
    ComputerAutomation::Snapshot snapshot;      // the copy taken at entry; its window is the bound one
    DesktopRunningApplication runningApplication;
    AXElement applicationElement;
    AXElement element;                          // the snapshot's element under "elementId", if any
    std::string type;                           // "type" when a string, else empty
    std::string editMode;
    std::optional<bool> axWritable;
    bool driverUsable = false;
    std::vector<std::string> keys;              // lower-cased
    bool backgroundKey = false;
    bool backgroundPixelClick = false;
    bool visualKey = false;
    bool foregroundFree = false;
    std::optional<ComputerAutomation::VisualFrame> visualFrame;
    std::optional<WechatDraftHeaderGuard::Reference> draftHeaderReference;
    std::int64_t actionEpoch = 0;
    std::vector<AXElement> windowList;
    std::optional<double> activationDeadline;
    std::vector<Json> rescanNodes;
    ComputerAutomation::ElementTable rescanElements;
    std::int64_t elementCount = 0;
    bool targetCheckRequired = false;
    bool dispatchStarted = false;
    // Set by the dispatch.
    std::map<std::string, std::string> carriedElementIds;  // rescan id → snapshot id
    AXElement targetElement;    // the element "elementId" names, re-found in the live window
    DesktopPoint point;         // the action's screen point

    // ---- Steps --------------------------------------------------------------------------------------

    // Entry checks, delivery decisions and the consumption; never suspends. Throws its refusals.
    void enter(std::optional<double> givenDeadline);
    // The application's window list, read after the consumption ("WINDOW_NOT_AVAILABLE" when
    // empty).
    Task<void> readWindowList();
    // Binds the snapshot's window to a live one, checks its geometry and, unless
    // `foregroundFree`, raises and activates it and waits for the focus.
    Task<void> bindAndActivate();
    // The rescan of the bound window, the state and the dialog comparison.
    Task<void> rescanAndCompare();
    // The window and target checks, the point, the panel, the verification and the route.
    Task<void> dispatch();

    // ---- Checked suspension -------------------------------------------------------------------------

    // The step check now; throws its error.
    void check() const;
    // Awaits `step`, then the step check.
    template <typename T>
    Task<T> checked(Task<T> step) {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(step);
            check();
        } else {
            T value = co_await std::move(step);
            check();
            co_return value;
        }
    }
    Task<void> sleepChecked(double seconds);
    Task<void> yieldChecked();

    // ---- Entry decisions ----------------------------------------------------------------------------

    // "AXRole" with a 0.75 s messaging time-out; nothing when unreadable or not a string.
    std::optional<std::string> axRole(const AXElement& element) const;
    // Nothing without an element.
    std::optional<std::string> roleIfPresent(const AXElement& element) const;
    static std::optional<bool> isOneOf(const std::optional<std::string>& value, const std::vector<std::string>& list);
    // Key names lower-cased as Unicode in the root locale.
    static std::vector<std::string> lowercasedAll(const std::vector<std::string>& values);
    static bool containsCommandModifier(const std::vector<std::string>& values);
    // Only a stored Boolean false turns the background driver off.
    static bool backgroundCuaEnabled(const UserDefaults& defaults);
    // A driver build the engine's listing named ("cua-driver-…-linux-x64") that holds a regular
    // "cua-driver" the user may execute.
    static bool isUsableDriverEntry(const std::filesystem::path& folder, const std::string& name);
    // Whether `<home>/.rovuzu/tools` holds a usable entry; an unlistable folder holds none.
    static bool driverInstalled(const std::filesystem::path& home);

    // ---- Synthesized input ----------------------------------------------------------------------------

    // The action's one screen point: the element's frame centre when readable, else the window's
    // centre for a key, hold or wait without "x", else "x", "y" mapped from image pixels.
    DesktopPoint targetPoint(const Json& actionObject, const AXElement& target);
    // Runs `body` while the flag is clear and sets it once `body` returned.
    static void runOnce(bool& flag, const std::function<void()>& body);
    // The execution's own hook through its flag.
    void runDispatchStarted();
    // The event masks of the modifiers.
    static std::uint64_t eventFlags(const ComputerModifierFlags& modifiers);
    // A mouse event at `at` for `button` (0 left, 1 right, 2 other) with the click state and
    // flags, delivered checked with the execution's hook.
    void postMouseEvent(DesktopInputEventType type, DesktopPoint at, int button, std::int64_t clickState,
                        std::uint64_t flags);
    // Checked delivery with the execution's hook: "WINDOW_FOCUS_CHANGED" "前台输入窗口已变化，
    // 未继续投递" when the target window is not the frontmost, focused, unmoved one.
    void deliverCheckedEvent(DesktopInputEvent event);
    // The same with `beforePost` in place of the hook.
    void deliverCheckedEvent(DesktopInputEvent event, const std::function<void()>& beforePost);
    // Tagged and posted without any check or hook. Never fails.
    void postEvent(DesktopInputEvent event);
    // The part of `a` inside `b`, for rectangles of either orientation; nothing without area (a
    // shared edge or corner is none).
    static std::optional<DesktopRect> overlapOf(const DesktopRect& a, const DesktopRect& b);
    // The smallest element of the snapshot's table whose frame holds the point.
    AXElement elementAtPoint(DesktopPoint point);

    // A plain left click at the action's point, checked; a refused release is followed by a
    // plain one, so the button never stays down.
    void postFocusingClick();
    // An event as `postEvent` sends it in an emergency: the release of `button` at `at`, without
    // flags or click state, so nothing stays pressed after a failure.
    void emergencyRelease(DesktopInputEventType upType, int button, DesktopPoint at);

    // ---- Re-resolution and verification ------------------------------------------------------------

    // "WINDOW_CHANGED" unless the snapshot's window has exactly its frame and the process is
    // still the snapshot's application.
    void recheckWindow();
    // `carriedElementIds` and, when "elementId" is a string, `targetElement`
    // ("TARGET_IDENTITY_UNRESOLVED" when it cannot be re-found inside the window).
    void resolveTarget();
    // Whether `candidate` is a rescanned element that stands for a snapshot element whose state
    // has not changed. Step-check errors pass.
    bool snapshotElementId(const AXElement& candidate);
    // The element under `key`, or an empty handle.
    static AXElement elementForKey(const std::string& key, const ComputerAutomation::ElementTable& table);
    // The first entry whose value is `value`, as key and value.
    static std::optional<std::pair<std::string, std::string>> firstKey(
        const std::string& value, const std::map<std::string, std::string>& table);
    bool belongsToSnapshotProcess(const AXElement& candidate) const;
    // The approved preview rectangle holds the image point (px, py): all four numbers finite,
    // x, y ≥ 0, both sides ≥ 1, inside the image, minimum edges in and maximum edges out.
    static bool previewBoundsHold(const Json& bounds, std::int64_t width, std::int64_t height, double px, double py);
    // The preview exemption of the desktop-v2 applications.
    bool previewExemptionApplies() const;
    // The keys split at "+", lower-cased, "command" as "cmd".
    static std::vector<std::string> normalizedKeys(const Json& actionObject);
    // cmd+l in one of the three browsers.
    bool isAddressBarShortcut() const;
    // The exemption, else (when `targetCheckRequired`) the verification rule; throws
    // "FOCUS_UNAVAILABLE" or "TARGET_STATE_CHANGED".
    void verifyTargetAndFocus();

    // ---- Record and marker ----------------------------------------------------------------------------

    // The marker of `method` aimed at `at` (screen points), in the snapshot's image pixels.
    static Json actionMarker(std::string_view method, const std::optional<DesktopRect>& target,
                             const ComputerAutomation::Snapshot& snapshot, DesktopPoint at);
    // Builds the marker and hands it to the session's report.
    void showActionMarker(std::string_view method, const std::optional<DesktopRect>& target, DesktopPoint at);
    // Replaces the engine's record with {"path", "effect"}.
    void recordExecution(std::string_view path, std::string_view effect);

    // ---- Dispatch ---------------------------------------------------------------------------------------

    // Whether the panel is moved off the point, with one yield, before the input.
    bool clearsPanel() const;
    // A plain left click on a pressable element: true when it was pressed.
    bool pressThroughAccessibility(const ComputerClickParameters& click);
    // Keyboard window, visual key's click, approved input, hold, then the keys.
    Task<void> dispatchKey(ComputerActionType keyType);
    // A "key" or "click" the background driver carries out.
    Task<void> dispatchBackground();
    // A "type": the accessibility route when the target's value reads as a text and nothing
    // needs the foreground, else foreground typing.
    Task<void> dispatchText();

    // ---- Background driver -----------------------------------------------------------------------

    static constexpr double kDriverCapMs = 20000;      // key and pixel-click requests
    static constexpr double kDriverTextCapMs = 25000;  // text requests
    // Whether one of the names begins "cua-driver-".
    static bool hasDriverPrefix(const std::vector<std::string>& names);
    // "op", "pid", "windowId", "mode" and "expiresAt": the main loop's wall clock in ms plus
    // min(`capMs`, the time left in ms), the time left never below 0.
    Json driverRequestHead(std::string_view mode, double capMs) const;
    // Sends `request` on the engine's runtime with min(`capMs` / 1000, max(1, seconds left)),
    // taken just before sending. Throws the runtime's `BrowserRuntimeError`, or
    // "COMPUTER_NOT_BOUND" when the task is cancelled meanwhile. No step check after it.
    Task<Json> sendDriverRequest(Json request, double capMs);
    // One of the four effects, else "unverifiable".
    static std::string effectOf(const Json& reply);
    // The started report once the driver acted or may have: a failing report ends the action
    // with "OUTCOME_UNKNOWN" and the report's message.
    void reportStartedAfterDriver();

    // ---- Accessibility text ----------------------------------------------------------------------

    static constexpr std::size_t kTextBudget = 1000000;  // UTF-16 units, current and expected text
    static constexpr double kReadBackWindow = 1.0;
    static constexpr double kReadBackPause = 0.1;
    // The checks, the preparation and the write of a "type" whose element holds `currentText`,
    // then the read-back and the record.
    Task<void> writeTextThroughAccessibility(std::string currentText);
    // One edit as the checks before writing settled it.
    struct TextEdit {
        std::string text;             // the action's
        std::string expected;         // the whole text the element must hold afterwards
        std::string beforeHash;
        std::int64_t currentLength = 0;  // UTF-16 units of the text before the write
        bool valueSettable = false;
    };
    // An attribute of `targetElement`, with the 0.75 s messaging time-out.
    AXOutcome readTargetAttribute(std::string_view attribute);
    // Its "AXValue" when that reads as a text.
    std::optional<std::string> readTargetText();
    // The selection "append" and "replace" write through: after the text, or all of it. False
    // when the element refused it.
    bool selectForEdit(const TextEdit& edit);
    // The whole text when the value is settable, else the action's text in place of the
    // selection. False when the element refused the write.
    bool writeEdit(const TextEdit& edit);
    // Whether `<home>/.rovuzu/tools` lists a name beginning "cua-driver-"; an unlistable folder
    // lists none.
    bool driverFolderListsDriver() const;
    // The driver's write of `edit` and what its answer leads to; the fallback write when it sent
    // nothing. `edit` outlives the call (awaited at once).
    Task<void> writeThroughDriver(const TextEdit& edit, std::string role, DesktopRect frame);
    // Reads the whole text back until it equals the expected one or the window closes, then
    // writes the record.
    Task<void> confirmTextWrite(std::string path, const TextEdit& edit);
    // Equal under canonical equivalence (NFD forms).
    static bool canonicallyEqual(std::string_view a, std::string_view b);

    // ---- Foreground typing -----------------------------------------------------------------------

    static constexpr double kTypingSettle = 0.15;  // after the focusing click
    // The per-character chunks: each grapheme cluster through `keyEventTextChunks`.
    static std::vector<std::u16string> utf16Units(std::string_view text);
    // Click, settle, rescan, select-all for "replace", then the chunks and the record.
    Task<void> typeForeground();

    // ---- Pointer, scroll and wait ---------------------------------------------------------------------

    Task<void> clickThroughWindowServer(const ComputerClickParameters& click);
    Task<void> moveMouse();
    Task<void> holdMouse();
    void scroll();
    Task<void> waitFor();

    // ---- Drag, keys and chords ------------------------------------------------------------------------

    Task<void> drag();
    // The foreground key path after the dispatch's checks: a visual key pauses 100 ms first and
    // holds nothing.
    Task<void> pressKeys(double holdMs);
    // One chord, held for `holdMs` under the hold watch.
    Task<void> pressKeyChord(const std::vector<std::string>& names, double holdMs);
    // Waits `durationMs` while the window stays frontmost, focused and unmoved, at most 50 ms
    // between checks; one full check even for zero. "WINDOW_FOCUS_CHANGED" otherwise.
    Task<void> watchWindowDuringHold(double durationMs);
    // The key code and flags of a chord; throws its refusals.
    struct KeyChord {
        std::uint16_t keyCode = 0;
        std::uint64_t flags = 0;
        bool operator==(const KeyChord&) const = default;
    };
    static KeyChord keyChord(const std::vector<std::string>& names, DesktopInput& input);

private:
    DesktopAccessibility& accessibility() const;
    DesktopInput& input() const;
    DesktopWindows& windows() const;
    DesktopApplications& applications() const;
    // The foreground checks of checked delivery, for an event going the system way.
    bool targetHasForeground();
};

}  // namespace quillstar
