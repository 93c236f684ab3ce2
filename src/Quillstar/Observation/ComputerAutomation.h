#pragma once
// The computer-control engine: it reads the window of an allowed application into a snapshot
// (observation) and acts on the window that snapshot describes (execution). One belongs to each
// computer bridge, made with it and kept for its whole life. This header holds the state both
// sides share, the step checkpoint, and the budgeted accessibility reads the tree scans are
// made of:
//
//   auto cancel = co_await currentCancelState();  // never inside the braces (see ARCHITECTURE.md)
//   ComputerAutomation::Binding binding{isBound, std::move(cancel)};
//   auto now = engine.checkpoint(binding, deadline);        // before every step
//   if (!now) throw now.error();
//   auto table = co_await engine.readMultipleAttributes(element, deadline, isBound);
//   auto title = co_await engine.readAttributeBudgeted("AXTitle", "title", element, table, isBound,
//                                                      deadline, appId, role, unavailable);
//
// Every read runs against a deadline (absolute seconds of the main loop's uptime) and the
// session's binding check; each accessibility call is bounded by the element's messaging
// time-out, set just before the call to the smaller of the seconds left and the read's cap and
// left set afterwards. Failures are `ComputerControlError`s: thrown by the asynchronous reads,
// returned by the synchronous checks. Main thread only; staleness is caught by the input epoch
// and the binding check, never by locks.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/DesktopAccessibility.h"
#include "Platform/DesktopApplications.h"
#include "Platform/DesktopInput.h"
#include "Platform/DesktopWindows.h"
#include "Quillstar/Computer/BrowserRuntimeProcess.h"
#include "Quillstar/Computer/ComputerControlError.h"
#include "Quillstar/Computer/ComputerReadDiagnostic.h"
#include "Quillstar/Computer/ComputerTakeoverPolicy.h"
#include "Quillstar/Observation/ComputerApplicationPreparation.h"
#include "Quillstar/Observation/ComputerScreenReadGate.h"
#include "Support/Error.h"
#include "Support/Image/Bitmap.h"
#include "Support/Json.h"
#include "Support/Task.h"
#include "Support/WeakPtr.h"

namespace quillstar {

class Bundle;
class UserDefaults;

class ComputerAutomation {
public:
    // What the engine reads through. Creation without arguments takes the current platform's.
    struct Services {
        std::shared_ptr<DesktopAccessibility> accessibility;
        std::shared_ptr<UserDefaults> defaults;
        // Where the runtime process is found; empty: the current platform's bundle.
        BrowserRuntimeProcess::LocationProvider runtimeLocations;
        // The window list and screen images, and the programs behind the windows; empty: the
        // current platform's.
        std::shared_ptr<DesktopWindows> windows;
        std::shared_ptr<DesktopApplications> applications;
        // This application's bundle (its identifier, its build's source commit); empty: the
        // current platform's.
        std::shared_ptr<Bundle> bundle;
        // Where the background driver's tools folder is looked for; empty: the user's home.
        std::filesystem::path homeFolder;
        // (image, quality 1–100) → JPEG bytes, or nothing; empty: libjpeg. Tests hand in bytes
        // of a chosen length here.
        std::function<std::optional<std::string>(const Bitmap&, int quality)> encodeJpeg;
        // Synthetic input for actions; empty: the current platform's.
        std::shared_ptr<DesktopInput> input;
    };

    // The session's binding check together with the cancellation state of the task the step
    // runs in, taken once per operation, so that a synchronous check can also answer that the
    // task was stopped. A missing closure counts as unbound.
    struct Binding {
        std::function<bool()> isBound;
        std::shared_ptr<CancelState> cancel;
        // Calls the closure first, then looks at the task.
        bool holds() const;
    };

    // The window image kept for the desktop-v2 applications, under the id of the snapshot it
    // belongs to.
    struct VisualFrame {
        std::string id;
        Bitmap image;
    };

    // The last observation of the target window, kept so an action can be verified against it.
    struct Snapshot {
        std::string id;  // a fresh UUID per observation; the reply's "snapshot"
        std::string appId;
        std::int32_t pid = 0;
        std::uint32_t windowId = 0;  // the captured window's window-server id
        AXElement window;
        DesktopRect frame;           // screen points, as the window's position and size say
        std::int64_t width = 0;      // screenshot pixels
        std::int64_t height = 0;
        double createdAt = 0;        // capture time, seconds since 1970
        double scale = 1;            // image pixels per screen point
        std::string state;           // execution encoding of the scan, or "AX_UNAVAILABLE"
        std::map<std::string, AXElement> elements;
        std::vector<std::string> elementOrder;  // ids of `elements` in the scan's order
        std::map<std::string, std::string> targetStates;       // element id → its own encoding
        std::map<std::string, std::string> targetIdentifiers;  // element id → native identifier
        bool stableOnly = false;
        std::string modalState;
    };

    // What the preparation of an application hands to the read chains.
    struct PreparedWindow {
        struct RunningApp {
            std::string appId;
            std::int32_t pid = 0;
        };
        RunningApp app;
        AXElement window;
        DesktopRect frame;  // screen points
        std::optional<std::uint32_t> captureId;  // the window-server window already matched
    };

    // Attribute name → (its code, its value) for the eight attributes of the bulk read: all
    // eight or none.
    using AttributeTable = std::map<std::string, AXOutcome, std::less<>>;
    // Element id → element.
    using ElementTable = std::map<std::string, AXElement>;

    // One attribute of a bulk answer.
    struct DecodedEntry {
        std::string name;
        AXValue value;
        AXError code = AXError::success;
        bool operator==(const DecodedEntry&) const = default;
    };

    // One budgeted read of one attribute.
    struct AttributeRead {
        std::string attribute;
        AXElement element;
        std::string stage;  // names every failure of the read
        bool required = false;  // absence of the value is a failure
        double deadline = 0;
        std::function<bool()> isBound;
        // (time-out, deadline) → true when the attribute is not on the element, so a refused
        // read gives no value.
        std::function<bool(double, double)> absenceProbe;
        // The attribute's outcome in an earlier bulk read, used instead of the first call while
        // `*prefetchUsable` is true (which the first attempt clears). The flag belongs to the
        // caller and must outlive the read; without one the outcome is never used.
        std::optional<AXOutcome> prefetched;
        bool* prefetchUsable = nullptr;
    };

    static constexpr double kReadTimeout = 0.75;      // cap of a read call's messaging time-out
    static constexpr double kRetryPause = 0.2;        // most a read waits before its second try
    static constexpr double kAbsenceProbeTimeout = 0.2;

    ComputerAutomation();
    explicit ComputerAutomation(Services services);
    ~ComputerAutomation();
    ComputerAutomation(const ComputerAutomation&) = delete;
    ComputerAutomation& operator=(const ComputerAutomation&) = delete;

    // ---- Shared state and the step checkpoint -------------------------------------------------

    // Every earlier observation stops counting: the epoch moves on, the snapshot, the visual
    // frame, the verified process and the scan's focused element go, and the runtime process
    // stops (failing what waits on it). Capture evidence, the last execution record, the
    // screen-read gate, the running action's epoch and the read counters stay. Never fails.
    void resetObservation();
    // The current snapshot's window and process, or nothing without a snapshot.
    std::optional<ComputerTakeoverPolicy::WindowIdentity> snapshotWindowIdentity() const;
    // Before every step: a reset during the running action, the binding, the task's
    // cancellation and the deadline, in that order. Answers the one uptime it read, which
    // action execution goes on with. Changes nothing.
    Expected<double, ComputerControlError> checkpoint(const Binding& binding, double deadline) const;

    // The last action's execution record.
    const Json& lastExecution() const { return lastExecution_; }
    // The runtime process that the background input driver goes through.
    BrowserRuntimeProcess& cuaRuntime() { return cuaRuntime_; }

    // ---- Action execution's side ----------------------------------------------------------------
    //
    // What one action reads and writes of the engine; only action execution writes.

    const std::optional<Snapshot>& snapshot() const { return snapshot_; }
    const std::optional<VisualFrame>& visualFrame() const { return visualFrame_; }
    std::int64_t inputEpoch() const { return inputEpoch_; }
    std::optional<std::int64_t> activeInputEpoch() const { return activeInputEpoch_; }
    void setActiveInputEpoch(std::optional<std::int64_t> epoch) { activeInputEpoch_ = epoch; }
    void setLastExecution(Json record) { lastExecution_ = std::move(record); }
    void setVerificationProcess(std::optional<std::int32_t> pid) { verificationProcess_ = pid; }
    const Services& services() const { return services_; }
    // Read afresh at every call; without defaults of its own, the current platform's.
    bool desktopV2Enabled(std::string_view appId) const;
    // Background pixel input for `appId`: a stored Boolean true under its key, consulted only
    // while desktop v2 is on for it.
    bool usesBackgroundPixel(std::string_view appId) const;
    // The engine's own defaults, else the current platform's; nothing without either.
    std::shared_ptr<UserDefaults> currentDefaults() const;

    // ---- Budgeted attribute reads ---------------------------------------------------------------

    // The binding, the task's cancellation and the deadline: the seconds left (always > 0).
    static Expected<double, ComputerControlError> remainingBudget(const Binding& binding, double deadline);
    // At most two calls: the value, no value (AXValue of kind none) for a tolerated absence, or
    // a coded failure naming the request's stage and the accessibility code. Only
    // cannotComplete and failure are tried again, once, after a pause of at most 0.2 s.
    Task<AXValue> readAttributeValue(AttributeRead request);
    // Whether the element's attribute names prove that `attribute` is simply not there; false
    // for any stage but "subrole", "title", "description" and "children", and whenever the names
    // cannot be read.
    bool attributeIsAbsent(std::string_view attribute, const AXElement& element, std::string_view stage,
                           double timeout);

    // ---- Read-failure rules (pure) --------------------------------------------------------------

    // The few (application, role, attribute) reads known to answer kAXErrorFailure without
    // meaning anything: the scan goes on without that attribute.
    static bool isToleratedReadFailure(std::string_view appId, std::string_view role, std::string_view stage,
                                       std::optional<std::int32_t> status);
    // Whether an observation that ended with `error` is worth another attempt.
    static bool isTransientReadFailure(const ComputerControlError& error);
    // WeChat, QQ Music and Lark: drawn largely by themselves, so observed by their pixels first.
    static bool isVisualFirstApplication(std::string_view appId);

    // ---- Element reads and helpers --------------------------------------------------------------

    // "AXRole", "AXSubrole", "AXTitle", "AXDescription", "AXChildren", "AXPosition", "AXSize",
    // "AXIdentifier", in that order.
    static const std::vector<std::string>& bulkAttributes();
    // The eight attributes in one call. An empty table when the call failed in a way the
    // attributes may still be read one by one.
    Task<AttributeTable> readMultipleAttributes(AXElement element, double deadline, std::function<bool()> isBound);
    // One text attribute, its first answer taken from `table` when it holds the attribute.
    // Failures that the application is known for are tolerated: the stage is appended to
    // `unavailable` and nothing is answered. The caller awaits at once; `table` and
    // `unavailable` outlive the read.
    Task<std::optional<std::string>> readAttributeBudgeted(std::string attribute, std::string stage, AXElement element,
                                                           const AttributeTable& table, std::function<bool()> isBound,
                                                           double deadline, std::string appId, std::string role,
                                                           std::vector<std::string>& unavailable);
    // One attribute as the platform gives it (the caller checks its kind), or no value.
    Task<AXValue> readAttribute(AXElement element, std::string attribute, std::string stage, bool required,
                                std::optional<AXOutcome> prefetched, std::function<bool()> isBound, double deadline);

    // Pairs names and bulk entries by position, as far as the shorter list goes.
    static std::vector<DecodedEntry> decodeAttributeValues(const AXValue::List& values,
                                                           const std::vector<std::string>& names);
    // The element's frame from its table, without a call.
    static std::optional<DesktopRect> positionAndSize(const AttributeTable& table);
    // Ids of `second` → ids of `first` naming the same element; elements found only in `second`
    // are left out. Among equal elements of `first` the one met first (in id order) wins.
    static std::map<std::string, std::string> carryElementIds(const ElementTable& first, const ElementTable& second);
    bool selectedTextRangeIsSettable(const AXElement& element);
    // Nothing without an element.
    std::optional<bool> valueIsSettable(const AXElement& element);
    bool supportsPress(const AXElement& element);
    // Screen points, from two reads of 0.75 s each.
    std::optional<DesktopRect> elementFrame(const AXElement& element);
    // 64 lower-case hexadecimal digits of the SHA-256 of the UTF-8 bytes.
    static std::string sha256Hex(std::string_view text);
    // Which document a text element shows: the same for every text whose first line agrees,
    // within one application, process and "AXDocument".
    std::string documentIdentity(std::string_view appId, std::int32_t pid, const AXElement& element,
                                 std::string_view text);

    // ---- Children reads -------------------------------------------------------------------------

    static constexpr std::int64_t kMaxChildren = 6000;  // more children than this: a person checks
    static constexpr std::int64_t kFirstChildPage = 128;
    static constexpr double kRelationTimeout = 0.2;     // cap of an alternate relation's one call

    // The element's children in order, possibly none. One budgeted "AXChildren" read whose first
    // answer may come from `prefetched` (the element's bulk read). When it keeps failing with
    // kAXErrorFailure in an application known to do so, the children are read in indexed pages
    // instead (`indexedChildReads`), and when a page fails the same way, from an alternate
    // relation whose every member names the element as its parent (`alternateChildReads`).
    Task<std::vector<AXElement>> readChildren(AXElement element, std::string appId,
                                              std::optional<AXOutcome> prefetched, double deadline,
                                              std::function<bool()> isBound);
    // The number of children ("children_count").
    Task<std::int64_t> readChildCount(AXElement element, double deadline, std::function<bool()> isBound);
    // `count` children from index `start` in one call ("children_page").
    Task<std::vector<AXElement>> readChildrenPage(AXElement element, std::int64_t start, std::int64_t count,
                                                  double deadline, std::function<bool()> isBound);
    // Every child in pages of 128, halved for the rest of the read whenever a page fails with
    // kAXErrorFailure; the count is read before and after and must agree.
    Task<std::vector<AXElement>> readChildrenPaged(AXElement element, double deadline,
                                                   std::function<bool()> isBound);

    // ---- Tree scan ------------------------------------------------------------------------------

    static constexpr int kMaxScanDepth = 31;              // the window is depth 0
    static constexpr std::int64_t kMaxScanElements = 6000;

    // One depth-first run over `element` and everything below it. Each element that lies in
    // `windowFrame` (screen points) with a positive size becomes a node in `nodes`, in pre-order:
    // "id" (fresh upper-case UUID), "role", "label", "bounds" (image pixels relative to the
    // window: offset and size times `scale`), and what the element adds (value, hash, selection,
    // document, edit and private "_" keys). Nodes actions may target are entered in `elements`
    // under their id. `elementCount` counts every element visited, node or not. The run refuses
    // what a person must handle ("HUMAN_REQUIRED"): password fields, system authorisation and
    // privacy dialogs, terminals (by their label, or the "AXTerminal" subrole the desktop gives
    // a terminal widget), more than 32 levels or 6000 elements. At depth 0 it also records the
    // application's focused element. Callers start at depth 0 with a count of 0 and empty
    // accumulators, await at once, and use the accumulators only when the run succeeds.
    Task<void> readTree(AXElement element, std::string appId, DesktopRect windowFrame, double scale,
                        std::function<bool()> isBound, double deadline, int depth, std::int64_t& elementCount,
                        ElementTable& elements, std::vector<Json>& nodes);
    // Adds the diagnostic of one failed attribute read to `diagnostics` unless the code means the
    // attribute is merely missing (0, -25212, -25205), the list already holds 32, the stage is not
    // a read stage, or an equal diagnostic is already there.
    static void recordUnavailableAttribute(std::string_view stage, std::int32_t code,
                                           std::vector<ComputerReadDiagnostic>& diagnostics,
                                           std::optional<std::string> role);

    // ---- Guard scans ----------------------------------------------------------------------------

    static constexpr double kGuardScanTimeout = 0.1;  // cap of each call's messaging time-out
    static constexpr int kGuardScanMaxDepth = 32;     // the root is depth 0
    static constexpr std::size_t kGuardScanMaxElements = 6000;
    static constexpr std::size_t kDiagnosticScanMaxElements = 1000;
    static constexpr std::size_t kDiagnosticScanMaxDiagnostics = 32;

    // Whether the window may be shown without its tree: true only when the whole subtree below
    // `root` was examined within depth 32 and 6000 elements and holds no password field, sheet,
    // dialog or terminal ("AXTerminal" subrole), and `appId` is no terminal application. Any
    // doubt (a failed or odd read, an element without a subrole, a limit, the deadline) answers
    // false; only a lost binding or a stopped task throws ("COMPUTER_NOT_BOUND").
    Task<bool> verifySubtreeFreeOfSecureFields(AXElement root, std::string appId, double deadline,
                                               std::function<bool()> isBound);
    // Which role, subrole and children reads fail in the subtree below `root`, in the order met:
    // distinct diagnostics, at most 32, from at most 1000 elements, ending quietly at the
    // deadline. Throws only "COMPUTER_NOT_BOUND".
    Task<std::vector<ComputerReadDiagnostic>> scanRolesForDiagnostic(AXElement root, double deadline,
                                                                     std::function<bool()> isBound);

    // ---- Re-resolution --------------------------------------------------------------------------
    //
    // Finding the approved targets of a snapshot again in the rescan action execution makes
    // before it sends anything. Both id maps here run from rescan id to snapshot id, the
    // direction in which action execution carries ids from its rescan onto the snapshot; the
    // pairs are one-to-one, since a native identifier is unique on both sides. `budget` is the
    // step check (ComputerObservationState::StepCheck); its errors, the geometry error and a
    // serialiser error end either operation unchanged, without a partial result.

    static constexpr int kFocusWalkLimit = 8;  // the start element and at most 7 ancestors

    // Rescan id → snapshot id for every target whose native identifier (`targetIdentifiers`,
    // snapshot id → "_nativeIdentifier") names exactly one target and exactly one actionable
    // rescanned element, and whose execution encoding is still the stored target state.
    static std::map<std::string, std::string> collectNativeIdentifiers(
        const std::map<std::string, std::string>& targetIdentifiers,
        const std::map<std::string, std::string>& targetStates, const std::vector<Json>& rescanElements,
        const std::function<void()>& budget);
    // Whether `start` (the focused element) is, or lies inside, an approved target whose state is
    // unchanged: walks up from it through "AXParent" (0.75 s each) over at most 8 elements,
    // answering false at the first element `staysInside` refuses or whose parent cannot be read.
    // `idMap` runs from rescan id to snapshot id.
    bool readAncestorChain(const AXElement& start, const std::function<bool(const AXElement&)>& staysInside,
                           const ElementTable& rescanTable, const std::map<std::string, std::string>& idMap,
                           const std::map<std::string, std::string>& targetStates,
                           const std::vector<Json>& rescanElements, const std::function<void()>& budget);

    // ---- Screen reads -------------------------------------------------------------------------
    //
    // Every call into the screen services (the shareable window list, a window's image, the
    // window server's image of a window) is one screen read: awaited, bounded by the deadline
    // and by the stage's own longest wait, and, with single flight, refused while an earlier
    // call of the same stage still waits for the system:
    //
    //   auto rows = co_await engine.screenRead<ComputerAutomation::ShareableContent>(
    //       deadline, "screenshot_window_list", 8.0, false,
    //       [&engine](auto done) { engine.shareableWindows(std::move(done)); });
    //
    // Failures are "SCREEN_CAPTURE_FAILED" errors, the system's own ScreenServiceError, or,
    // for single-flight reads only, CaptureReadFailure.

    // The windows the capture service can capture.
    using ShareableContent = std::vector<DesktopWindowRow>;

    // What a start function hands its completion: a value, or an error.
    template <typename T>
    struct ScreenResult {
        std::optional<T> value;
        std::exception_ptr error;
    };
    template <typename T>
    using ScreenCompletion = std::function<void(ScreenResult<T>)>;
    // Starts one system call and calls the completion once, on any thread.
    template <typename T>
    using ScreenStart = std::function<void(ScreenCompletion<T>)>;

    // Why a single-flight read got no answer: its time ran out (`timeout`), or an earlier read
    // of the stage still waits for its system answer (`pending`).
    class CaptureReadFailure final : public Error {
    public:
        enum class Kind { timeout, pending };
        explicit CaptureReadFailure(Kind kind) : kind_(kind) {}
        Kind kind() const { return kind_; }
        std::string description() const override;
        bool operator==(const CaptureReadFailure& other) const { return kind_ == other.kind_; }

    private:
        Kind kind_;
    };

    // An error the screen service answered with, as it gave it.
    class ScreenServiceError final : public Error {
    public:
        explicit ScreenServiceError(DesktopScreenError error) : error_(std::move(error)) {}
        const DesktopScreenError& error() const { return error_; }
        std::string description() const override { return error_.message; }

    private:
        DesktopScreenError error_;
    };

    // One shareable-list answer, shared by the probe that asked and the one that finds it.
    struct ContentResult {
        std::optional<ShareableContent> content;
        bool failed = false;
        std::optional<std::int32_t> status;
    };

    // The longest waits of the stages.
    static constexpr double kCaptureListWait = 2.5;    // verified capture: the shareable list
    static constexpr double kCaptureImageWait = 3.0;   // verified capture: either image
    static constexpr double kDirectCaptureWait = 8.0;  // the read chains' list and image

    // The read: the start function's value or its error, whichever arrives first of it and the
    // time-out. Main thread; the caller awaits at once.
    template <typename T>
    Task<T> screenRead(double deadline, std::string stage, double maxWait, bool singleFlight, ScreenStart<T> start);

    // The three start functions. A value that comes with an error counts as a value; no value
    // and no error is a "SCREEN_CAPTURE_FAILED" of its own.
    void shareableWindows(ScreenCompletion<ShareableContent> completion);
    // The window's content at exactly `width` × `height`, without pointer, frame or shadow.
    void captureWindowImage(const DesktopWindowRow& window, int width, int height, ScreenCompletion<Bitmap> completion);
    // The window server's image of the window, at the window's own size.
    void captureWindowServerImage(std::uint32_t windowId, ScreenCompletion<Bitmap> completion);

    // ---- Window identity ----------------------------------------------------------------------

    // The row as the takeover policy reads it, or nothing when it belongs to another process or
    // lacks its layer or bounds. A missing alpha counts as opaque, a missing on-screen flag as
    // off screen.
    static std::optional<ComputerTakeoverPolicy::VisibleWindow> visibleWindow(const DesktopWindowRow& row,
                                                                              std::int32_t pid);
    // The one system window (read afresh from the whole window list) that is the process's
    // window at `frame`, or nothing when none or several are.
    std::optional<ComputerTakeoverPolicy::VisibleWindow> matchSystemWindow(std::int32_t pid,
                                                                           std::optional<std::uint32_t> preferred,
                                                                           DesktopRect frame) const;

    // ---- Verified capture ---------------------------------------------------------------------

    // The window a caller has verified, and the image size it wants.
    struct CaptureTarget {
        std::int32_t pid = 0;
        DesktopRect frame;                               // screen points
        std::optional<std::uint32_t> preferredWindow;    // matched before, or the snapshot's
        int width = 0;                                   // pixels
        int height = 0;
    };
    struct VerifiedCapture {
        std::uint32_t windowId = 0;
        Bitmap image;
    };
    // Takes the stage name; throws to end the step.
    using StageReporter = std::function<void(const std::string& stage)>;

    // A screenshot of exactly that window: from the capture service, or once, when that fails
    // short of a changed window or a lost binding, from the window server, redrawn to the size.
    // The window's identity is confirmed before and after each capture. Replaces the capture
    // evidence on success only.
    Task<VerifiedCapture> captureVerifiedWindow(CaptureTarget target, double deadline, std::function<bool()> isBound,
                                                StageReporter reportStage = {});
    // Which way the last verified capture got its image: {"provider": "screencapturekit"}, or
    // {"provider": "windowserver", "fallbackStage", "fallbackReason"}; empty before any.
    const Json& captureEvidence() const { return captureEvidence_; }

    // ---- Application preparation --------------------------------------------------------------
    //
    // Before anything is read, the allowed application must run and show one window, not
    // minimized, of positive size, that both its accessibility tree and the window server know.
    // The loop looks at the application every 200 ms through a probe, opens, reopens or
    // activates it (each at most once), restores a minimized window once, and takes the window
    // once two ready looks see the same one; only an "observe" request may open or restore:
    //
    //   auto opened = std::make_shared<ComputerAutomation::OpenResult>();
    //   auto probe = engine.makeProbe({opened, appId, true, std::nullopt});
    //   PreparedWindow window = co_await engine.ensureApplicationWindow(appId, true, isBound, probe,
    //                                                                   reportStage, opened);

    using PreparationState = ComputerApplicationPreparation::State<PreparedWindow>;

    // Filled by the completion of an open: whether it failed. One per preparation, shared by its
    // loop and its probe; never reset.
    struct OpenResult {
        bool failed = false;
    };
    // What one preparation's probe keeps between its looks; new for every preparation.
    struct ProbeState {
        std::shared_ptr<ContentResult> content;  // the list asked for `pending`, answered or not
        std::optional<PreparedWindow> pending;   // the window the list was asked for
        bool activationRequested = false;        // "activate_app" was answered once
    };
    // The probe's inputs besides the deadline.
    struct ProbeRequest {
        std::shared_ptr<OpenResult> openResult;
        std::string appId;
        bool isRequest = true;  // an "observe" request; false for the observation after an action
        std::optional<std::int32_t> verificationProcess;  // the process that action verified
    };
    // One look with the preparation's deadline.
    using Probe = std::function<Expected<PreparationState, ComputerControlError>(double deadline)>;

    static constexpr double kPreparationTime = 15;    // seconds from the loop's start
    static constexpr double kPreparationPause = 0.2;  // between two looks
    static constexpr double kReopenDelay = 1;         // a reopen waits this long after the first open

    // Which of the application's windows ("AXWindows", in order) to work on: a modal window or
    // a dialog as soon as the walk meets it; else among the standard windows (or, without any,
    // every shown one of positive size) the main or the focused window, unless it is small and a
    // far larger one exists; else the largest. A minimized standard main window is answered
    // when no standard window is shown. The empty handle when there is no window. Failed reads
    // count as missing values; the walk stops at the deadline.
    AXElement chooseWindow(const AXElement& application, const std::vector<AXElement>& windows, double deadline);
    // One look at the application: open it first, its window is minimized, not ready yet (with
    // the reason, when known), or ready with the window's window-server number. The shareable
    // window list is asked for here and read by a later look, never this one. Never waits;
    // opens and restores nothing. Errors end the preparation.
    Expected<PreparationState, ComputerControlError> prepareWindow(const ProbeRequest& request, double deadline,
                                                                   ProbeState& state);
    // `prepareWindow` bound to the request and a fresh probe state, for one preparation.
    Probe makeProbe(ProbeRequest request);
    // The prepared window, within 15 s. Throws "COMPUTER_NOT_BOUND" as soon as the binding fails
    // or the task is stopped, the errors of the probe, the stage reporter and the two steps
    // below unchanged, and at the end the last waiting error still standing, else
    // "WINDOW_NOT_AVAILABLE".
    Task<PreparedWindow> ensureApplicationWindow(std::string appId, bool isRequest, std::function<bool()> isBound,
                                                 Probe probe, StageReporter reportStage,
                                                 std::shared_ptr<OpenResult> openResult);
    // Starts opening the application for `reason` (also the stage reported first) and returns;
    // the answer lands in `openResult`. Only "launch_app" leaves the focus alone. Throws
    // "APP_LAUNCH_FAILED" when the application's desktop entry cannot be found or belongs to
    // another id, the reporter's error, and "COMPUTER_NOT_BOUND".
    void openApplication(const std::string& appId, const std::string& reason, const StageReporter& reportStage,
                         const Binding& binding, std::shared_ptr<OpenResult> openResult);
    // Shows the minimized window again ("AXMinimized" false) after reporting "restore_window".
    // Throws the reporter's error, "COMPUTER_NOT_BOUND" and "WINDOW_NOT_AVAILABLE".
    void restoreWindow(const PreparedWindow& window, const StageReporter& reportStage, const Binding& binding);
    // Same process, same element (or, for the visual-first applications with desktop v2, the
    // same window number), same frame and same window number.
    bool isSameWindow(const PreparedWindow& earlier, const PreparedWindow& newer, std::string_view appId) const;

    // ---- Observation ----------------------------------------------------------------------------
    //
    // One observation of an allowed application: prepare its window, read the tree twice around
    // a screenshot of exactly that window, keep what stood still, store the snapshot and answer
    // the reply the session sends (after decoration) to the box:
    //
    //   Json reply = co_await engine.observe(appId, true, windowContext, isBound, reportStage,
    //                                        reportDiagnostic);
    //   reply = engine.decorateObservation(std::move(reply), detailRegion);
    //
    // Replies name their snapshot under "snapshot". Failures are `ComputerControlError`s, or the
    // reporters' own errors unchanged.

    using DiagnosticReporter = std::function<void(const ComputerReadDiagnostic& diagnostic)>;

    static constexpr double kObservationBudget = 60;          // seconds of reading after the first preparation
    static constexpr double kMaxImageSide = 1440;             // screenshot pixels, longer side
    static constexpr std::size_t kMaxScreenshotBytes = 4194304;
    static constexpr int kScreenshotQuality = 85;             // JPEG quality of the screenshot
    static constexpr int kDetailQuality = 90;                 // JPEG quality of a detail image
    static constexpr double kReadRetryPause = 0.2;            // before a read is tried again
    static constexpr double kRepreparationMargin = 15;        // seconds left needed to prepare again
    static constexpr double kDiagnosticScanTime = 3;          // most the role diagnostic may take
    static constexpr double kFocusProbeMinimum = 0.01;        // seconds left below which focus is not asked
    static constexpr double kFocusProbeTimeout = 0.1;
    static constexpr const char* kScreenshotOnlyState = "AX_UNAVAILABLE";  // state of a snapshot without elements

    // The screenshot's scale (at most 1; the longer side at most 1440 pixels) and pixel size
    // (each truncated, at least 1) for a window frame in points.
    struct ImageGeometry {
        double scale = 1;
        int width = 1;
        int height = 1;
        bool operator==(const ImageGeometry&) const = default;
    };
    static ImageGeometry imageGeometry(DesktopRect frame);

    // The full read chain on a prepared window: tree, capture, tree again, comparison, snapshot,
    // reply. `reportStage` may be empty (no stage reported); `windowContext` adds the
    // "windowContext" block and, after the snapshot is stored, a last binding check.
    Task<Json> readObservation(std::string appId, PreparedWindow prepared, double deadline,
                               std::function<bool()> isBound, StageReporter reportStage, bool windowContext);
    // The window's screenshot without its tree, for a tree that could not be read: no elements,
    // an accessibility block naming the failed read, and a snapshot marked "AX_UNAVAILABLE".
    Task<Json> readScreenshotOnly(std::string appId, PreparedWindow prepared, double deadline,
                                  std::function<bool()> isBound, bool windowContext,
                                  std::optional<ComputerControlError::Diagnostic> diagnostic);
    // The one observation of the session: `isRequest` is true for an "observe" request, false
    // for the observation after an action (which keeps the process the action verified).
    // Prepares the application, reads within 60 s, retries failed reads, and falls back to a
    // screenshot-only reply or to reporting what could not be read.
    Task<Json> observe(std::string appId, bool isRequest, bool windowContext, std::function<bool()> isBound,
                       StageReporter reportStage, DiagnosticReporter reportDiagnostic);
    // For applications with desktop v2 on: "capture", "desktop" and, for "search", "composer" or
    // "window", "detail"; other replies unchanged. Never fails.
    Json decorateObservation(Json reply, const std::optional<std::string>& detailRegion) const;
    // The newest background-driver build's version in `<home>/.rovuzu/tools`, or "unknown".
    static std::string driverVersion(const std::filesystem::path& home);
    // The background-driver folder under `home`, and the names in it of this system's driver
    // builds ("cua-driver-…-linux-x64"); nothing when the folder cannot be listed whole.
    static std::filesystem::path driverFolder(const std::filesystem::path& home);
    static std::optional<std::vector<std::string>> driverEntries(const std::filesystem::path& home);
    // The enlarged crop of a "data:image/jpeg;base64,…" screenshot for a detail region
    // ("screenshot", "width", "height", "crop"), or nothing when any step fails.
    std::optional<Json> detailImage(const std::string& screenshot, std::string_view region) const;

    // ---- Application catalogue ----------------------------------------------------------------
    //
    // The applications the user may allow: the installed desktop entries and the running
    // regular applications, less those computer control never operates. Needs no engine; its
    // state (the folder scan of the last 60 s, the icons) is process-wide.

    static constexpr double kCatalogueLifetime = 60;  // seconds a folder scan serves
    static constexpr int kCatalogueIconSide = 48;     // pixels

    // One application while the catalogue is built, under its desktop-file id.
    struct CatalogueEntry {
        std::string name;
        std::optional<std::string> location;  // its desktop file, links resolved
        bool operator==(const CatalogueEntry&) const = default;
    };
    using CatalogueEntries = std::map<std::string, CatalogueEntry>;

    // Rows {"appId", "name", "icon"?} sorted by name (numbers by value, case ignored). A refresh
    // scans the folders again whatever the last scan's age and adds "icon" (a 48 × 48 PNG data
    // URL) where one can be made; otherwise a scan younger than 60 s serves. Running
    // applications are looked up at every call. Never fails. Main thread; the current
    // platform's applications and bundle.
    static std::vector<Json> listApplications(bool forceRefresh);
    static std::vector<Json> listApplications(bool forceRefresh, DesktopApplications& applications,
                                              std::string_view ownBundleId);
    // Enters the desktop file at `path` under `id` (replacing an earlier entry of the id) when it
    // describes an application computer control may operate and the desktop shows; a readable
    // entry that does not removes the earlier entry of the id.
    static void applicationDescription(const std::string& path, const std::string& id, std::string_view ownBundleId,
                                       CatalogueEntries& entries, DesktopApplications& applications);
    // "data:image/png;base64,…" of the 48 × 48 icon the desktop file names, from the
    // process-wide icon cache when it holds one; nothing when the entry names no usable icon.
    static std::optional<std::string> applicationIconDataURL(const std::string& location,
                                                             DesktopApplications& applications);

private:
    friend struct ComputerAutomationTestAccess;

    // The errors the checks and reads share.
    static ComputerControlError notBoundError();
    static ComputerControlError budgetError();
    static ComputerControlError readError(std::string stage, std::int32_t status);

    // The budget check, and the pause before a second attempt; both throw.
    static double secondsLeft(const Binding& binding, double deadline);
    static Task<void> pauseBeforeRetry(Binding binding, double deadline);

    Services services_;
    DesktopAccessibility& accessibility() const { return *services_.accessibility; }

    // ---- Children reads (private) ---------------------------------------------------------------

    // The budgeted read of a required value with `call` as the platform call: no probe, no
    // prefetched answer.
    Task<AXValue> readRequiredWith(std::function<AXOutcome()> call, AXElement element, std::string stage,
                                   double deadline, std::function<bool()> isBound);
    // The children from the first alternate relation whose members all confirm the element as
    // their parent; `pageFailure` is thrown again when the count rules the relations out.
    Task<std::vector<AXElement>> readAlternateChildren(AXElement element, ComputerControlError pageFailure,
                                                       std::int32_t childrenStatus, double deadline,
                                                       std::function<bool()> isBound);

    // ---- Application preparation (private) ----------------------------------------------------

    // For the visual-first applications: when the chosen window is unknown to the window server
    // and is no dialog, the one other window that is known and large enough, if exactly one is.
    AXElement alternativeWindow(std::int32_t pid, const AXElement& chosen, const std::vector<AXElement>& windows,
                                double deadline);
    // The candidate's window number from the shareable window list: asks for a list when none
    // is kept for the candidate, and uses a list up once it has been read.
    Expected<PreparationState, ComputerControlError> matchShareableWindow(PreparedWindow candidate,
                                                                          ProbeState& state);

    // ---- Observation (private) -----------------------------------------------------------------

    // The read chains' capture: the verified capture for a visual-first application with desktop
    // v2 on (handed `reportStage`), else the direct capture, whose window-list read is followed
    // by a checkpoint only when `checkAfterList`.
    Task<VerifiedCapture> captureForObservation(std::string appId, PreparedWindow prepared,
                                                ImageGeometry geometry, double deadline,
                                                std::function<bool()> isBound, StageReporter reportStage,
                                                bool checkAfterList);
    // Throws "WINDOW_CHANGED" with `message` unless the window's frame reads back exactly as
    // prepared and its application still runs.
    void recheckWindow(const PreparedWindow& prepared, const char* message);
    // The screenshot as JPEG at quality 85, at most 4,194,304 bytes; else throws
    // "SCREEN_CAPTURE_FAILED" "无法生成窗口截图" (stage "screenshot_encode").
    std::string encodeScreenshot(const Bitmap& image) const;
    // (image, quality) through the service's encoder, or libjpeg.
    std::optional<std::string> encodeJpeg(const Bitmap& image, int quality) const;
    // The snapshot fields both read chains fill alike; state, tables and flags are left to them.
    static Snapshot capturedSnapshot(const std::string& id, const std::string& appId, const PreparedWindow& prepared,
                                     const VerifiedCapture& capture, double capturedAt, double scale);
    // "snapshot", "appId", "windowId", "capturedAt", "width", "height" and "screenshot" of the
    // snapshot's reply.
    static Json replyHead(const Snapshot& snapshot, const std::string& jpeg);
    // "pid", "x", "y", "width", "height", "frontmost" of the window-context block.
    Json windowContextBlock(const PreparedWindow& prepared);
    // This application's identifier, "cn.ostrovan.app" when the bundle names none.
    std::string ownBundleId() const;

    // The twelve fields, in the order the rest of the engine relies on.
    std::int64_t inputEpoch_ = 0;                 // only grows, by resetObservation()
    std::optional<std::int64_t> activeInputEpoch_;  // the running action's epoch
    BrowserRuntimeProcess cuaRuntime_;
    Json lastExecution_ = Json::object();         // written by action execution
    ComputerScreenReadGate screenReadGate_;
    Json captureEvidence_ = Json::object();       // the last verified capture's provider record
    std::optional<VisualFrame> visualFrame_;
    std::optional<Snapshot> snapshot_;
    std::int64_t indexedChildReads_ = 0;
    std::int64_t alternateChildReads_ = 0;
    AXElement scanFocusedElement_;                // empty handle: none
    std::optional<std::int32_t> verificationProcess_;

    // ---- Screen reads (private) ---------------------------------------------------------------

    // One read's one-shot answer: the first of completion and time-out resumes the read, and
    // the other finds nothing to resume.
    template <typename T>
    struct ScreenReply {
        std::optional<Resolver<T>> continuation;
        TimerHandle timer;
        void resume(ScreenResult<T> result);
    };
    static ComputerControlError captureError(std::string message, std::optional<std::string> stage);

    // Late system answers reach the gate only while the engine lives.
    WeakPtrFactory<ComputerAutomation> weakFactory_{this};
};

extern template Task<ComputerAutomation::ShareableContent> ComputerAutomation::screenRead(
    double, std::string, double, bool, ScreenStart<ShareableContent>);
extern template Task<Bitmap> ComputerAutomation::screenRead(double, std::string, double, bool, ScreenStart<Bitmap>);

}  // namespace quillstar
