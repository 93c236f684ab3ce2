#pragma once
// Computer control for the page: the one object behind the "nativeComputer" script message.
//
// The page switches control on with a list of allowed applications ("enable"), links the
// application to the box ("connect"), and reads the state from the replies and from the
// "fernhill-computer-state" event. The box then observes and acts on the allowed applications
// through the relay link, one request at a time; every step is recorded in the text outbox.
// Control goes off on the page's word, the panel's stop button, sleep, termination, a withdrawn
// permission (the 3 s heartbeat), a page reload, and every failure that makes it unsafe to go on.
//
//   auto bridge = std::make_shared<NativeComputerBridge>(entryURL);
//   configuration.addScriptMessageHandler(NativeComputerBridge::kMessageName, bridge, senders);
//   bridge->setWebView(view);
//   ...
//   if (bridge->isEnabled() || bridge->holdsSocket()) bridge->disable("页面已重新加载，电脑控制已停止");
//
// Session states follow from three fields: off (not enabled), on and not linked (no socket),
// linking (a socket the box has not acknowledged yet) and linked. `generation` grows by one at
// every end of a link; asynchronous work of a link remembers the value it started under and does
// nothing once it changed, and socket events are matched by the socket's identity.
//
// The type spreads over several sources: NativeComputerBridge.cpp (state, lifecycle, page events
// and permissions), +Page.cpp (page commands), +Relay.cpp (the relay link), +Intake.cpp (the box's
// requests, queue and stop), +Logs.cpp (recording to and flushing the text outbox) and
// +Takeover.cpp (the user taking the controlled window back).
//
// Main thread only; there is no lock. Callbacks handed out hold the bridge weakly.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Platform/GlobalMouseMonitor.h"
#include "Platform/PlatformWebView.h"
#include "Quillstar/Computer/BrowserRuntimeProcess.h"
#include "Quillstar/Computer/ComputerControlError.h"
#include "Quillstar/Computer/ComputerEngine.h"
#include "Quillstar/Computer/ComputerExecutionTrace.h"
#include "Quillstar/Computer/ComputerLogOutbox.h"
#include "Quillstar/Computer/ComputerPanel.h"
#include "Quillstar/Computer/ComputerPermissionWizard.h"
#include "Quillstar/Computer/ComputerReadDiagnostic.h"
#include "Quillstar/Computer/ComputerRelaySocket.h"
#include "Quillstar/Computer/ComputerRequestRun.h"
#include "Quillstar/Computer/ComputerTakeoverPolicy.h"
#include "Support/CallbackList.h"
#include "Support/Error.h"
#include "Support/Json.h"
#include "Support/Logger.h"
#include "Support/MainLoop.h"
#include "Support/Task.h"
#include "Support/WeakPtr.h"

namespace quillstar {

class ComputerRelaySocket;

// The page's allowed list at "enable": none when it is valid, else the text the page is given.
// `list` is none when the page sent no list of texts.
std::optional<std::string> validateAllowedApps(const std::optional<std::vector<std::string>>& list,
                                               const std::set<std::string>& known);
// {"appId", "name"} of every catalogue row whose id is allowed, in catalogue order.
std::vector<Json> allowedAppEntries(const std::vector<Json>& catalogue, const std::set<std::string>& allowed);

class NativeComputerBridge final : public ScriptMessageHandler {
public:
    static constexpr const char* kMessageName = "nativeComputer";
    // Where the computer's identity towards the box is kept (user defaults).
    static constexpr const char* kComputerIdKey = "fernhill.computer.id";
    static constexpr double kHeartbeatSeconds = 3.0;
    // Limits of the page commands.
    static constexpr std::size_t kCommandIdMax = 100;
    static constexpr std::size_t kAllowedAppsMax = 200;
    static constexpr std::size_t kLinkIdMax = 100;
    static constexpr std::size_t kConnectTokenMax = 4096;

    // What the bridge is made with besides the entry URL. Defaults: the application's engine
    // (`makeComputerEngine`), no panel, and the wizard of the platform's computer windows (none
    // where the platform has none).
    struct Options {
        std::shared_ptr<ComputerEngine> engine;
        ComputerPanelFactory panelFactory;
        ComputerPermissionWizardFactory wizardFactory;
        // ---- Relay link ----
        // ---- Request intake ----
    };

    explicit NativeComputerBridge(std::string origin, Options options = {});
    // Lets go of the heartbeat, the monitors and the link without recording or telling anyone:
    // the web view's tear-down switches control off first.
    ~NativeComputerBridge() override;
    NativeComputerBridge(const NativeComputerBridge&) = delete;
    NativeComputerBridge& operator=(const NativeComputerBridge&) = delete;

    // The page's web view (held weakly): every event and reply is evaluated there, and dropped
    // while it is gone.
    void setWebView(std::weak_ptr<PlatformWebView> webView) { webView_ = std::move(webView); }

    // ---- Page commands (NativeComputerBridge+Page.cpp) ----
    // Heard only from the main frame of the loopback page at the entry URL's port; every admitted
    // command gets exactly one reply through `window.__nativeComputerResult`.
    void didReceiveScriptMessage(const ScriptMessage& message) override;

    // ---- State and lifecycle ----
    // Switches control off from any state; every step runs, whatever the state. `message` is the
    // page's error text afterwards (none clears it, unless the outbox has failed).
    void disable(std::optional<std::string> message = std::nullopt);
    // Ends the current relay link, if any; control stays on. Sends no page event.
    void disconnect();
    Json statusDictionary(bool refreshApps);
    // The page event, and the "state" message while linked.
    void dispatchStateEvent();
    void resolvePage(const std::string& id, const Json& result);
    void rejectPage(const std::string& id, const std::string& message);
    // Only "approve" and "deny" reach the page.
    void dispatchApprovalEvent(const std::string& id, const std::string& decision);
    // Both grants, read now.
    bool permissionSnapshot();
    // "accessibility" or "screenRecording" (case counts).
    Expected<void, ComputerControlError> openPermissionSettings(const std::string& kind);
    void showPermissionWizard();
    void heartbeatTick();

    // ---- User takeover (NativeComputerBridge+Takeover.cpp) ----
    // A mouse press anywhere on the desktop while control is on. Presses this application posted
    // itself are passed over.
    void handleMouseDown(const GlobalMouseEvent& event);
    // A press at `location` (global display coordinates; none when unknown) into the window of
    // the approved action while it runs: the engine's snapshot and the browser observation are
    // revoked, a "paused" record names both windows, and the panel's preview waits for a new
    // observation. The task is not stopped. Anything else does nothing.
    void handleUserTakeover(std::optional<ComputerPoint> location);
    // The normal window (layer 0) topmost at `point` among the on-screen windows, passing over
    // this process's desktop-pointer tags; none when the window list is unreadable or any of its
    // rows lacks a value.
    std::optional<ComputerTakeoverPolicy::WindowIdentity> windowAt(ComputerPoint point);

    // ---- Text outbox (NativeComputerBridge+Logs.cpp) ----
    // Writes one record for `request` (none for switching off and link loss), durably, then
    // flushes. Fails with "NATIVE_LOG_UNAVAILABLE" before the first "connect", else with the
    // outbox's failure.
    Expected<void, ComputerLogOutboxError> recordLog(const Json* request, const std::string& status,
                                                     const std::string& message,
                                                     std::optional<std::string> code = std::nullopt,
                                                     std::optional<std::string> actionType = std::nullopt,
                                                     std::optional<ComputerReadDiagnostic> diagnostic = std::nullopt,
                                                     std::optional<ComputerExecutionTrace> execution = std::nullopt,
                                                     std::optional<std::uint32_t> targetWindowId = std::nullopt,
                                                     std::optional<std::uint32_t> clickedWindowId = std::nullopt);
    // Sends the oldest waiting records while linked; an unreadable outbox switches control off.
    void flushLogs();

    // ---- Relay link (NativeComputerBridge+Relay.cpp) ----
    // One text message on the current socket; nothing without one. A failed send on the current
    // socket ends the link.
    void send(const Json& message);
    // What later links open their socket with (tests hand in a scripted one); without a factory,
    // the application's TLS WebSocket.
    void setRelaySocketFactory(ComputerRelaySocketFactory factory) { relaySocketFactory_ = std::move(factory); }
    // A hello_ack naming exactly the expected computer, account and device (none of them empty).
    static bool isHelloAck(const Json& message, const std::string& computerId, const std::string& accountId,
                           const std::string& deviceId);
    static constexpr double kHelloWaitSeconds = 15;
    static constexpr const char* kLinkLostText = "与盒子的电脑控制连接已断开，请重新连接";

    // ---- Request intake (NativeComputerBridge+Intake.cpp) ----
    // Runs one request the worker took, under the link generation it was taken in, and returns
    // once it was answered or dropped. Tests may hand in a handler; without one, the request
    // pipeline runs it.
    using RequestHandler = std::function<Task<void>(Json request, std::int64_t generation)>;
    void setRequestHandler(RequestHandler handler) { requestHandler_ = std::move(handler); }
    // One JSON object received on the current link.
    void handleRelayMessage(const Json& message);
    // Starts the serial worker unless one runs.
    void startWorker();
    // Whether a stop naming `taskId` (else `sessionId`, else everything) covers a queued request.
    static bool matchesStopScope(const Json& request, const std::string& taskId, const std::string& sessionId);
    void sendResult(const std::string& id, const Json& result);
    // The box reads the code's table message, never `message`.
    void sendError(const std::string& id, const std::string& code, const std::string& message,
                   const std::optional<ComputerReadDiagnostic>& diagnostic = std::nullopt,
                   const std::optional<ComputerExecutionTrace>& execution = std::nullopt);
    static constexpr std::size_t kRequestIdMax = 100;
    static constexpr std::size_t kRequestIdsPerPeriod = 10000;
    static constexpr std::size_t kPendingMax = 20;

    // ---- Browser tasks (+Browser.cpp) ----
    // The two browsers whose pages are read and driven through the runtime process.
    static bool isBrowserApplication(std::string_view appId);
    // Asks the runtime for a page observation of an allowed browser and keeps it for the task.
    Task<Json> observeBrowser(std::string appId, bool visualFallback, double timeout, std::string taskId,
                              std::string sessionId);
    struct BrowserActionRequest {
        Json action;
        Json observation;               // the stored browser observation at the call
        std::optional<Json> preview;    // "args"."preview", when a map
        std::string taskId, sessionId;
        std::int64_t generation = 0;
        double deadline = 0;            // uptime seconds
        std::function<void()> dispatchStarted;  // may throw; recordBrowserDispatchStarted
        std::function<void()> receipt;          // may throw; recordBrowserReceipt
    };
    // One approved action as one runtime request; the runtime's new observation replaces the
    // stored one.
    Task<void> executeBrowserAction(BrowserActionRequest request);
    // The runtime request for `action`, or the refusal (ComputerControlError). No side effects.
    static Json browserAction(const Json& action, const Json& observation, const std::optional<Json>& preview);
    // One lower-case key name as the runtime spells it, "?" for any other.
    static std::string normalizedKeyName(const std::string& lowerCased);
    // Brings the approved browser window to the front, or throws.
    Task<void> prepareBrowserWindow(std::string bundleId, std::string taskId, std::int64_t generation);
    // The front normal window of the browser's first running process.
    std::optional<ComputerTakeoverPolicy::WindowIdentity> frontWindow(const std::string& bundleId);
    // The two records around a browser dispatch; both throw the outbox's error.
    void recordBrowserDispatchStarted(const Json& request, ComputerRequestTrace& trace);
    void recordBrowserReceipt(const Json& request, ComputerRequestTrace& trace);
    static constexpr double kBrowserActivationPause = 0.12;
    static constexpr double kBrowserRuntimeTimeoutMax = 45;

    // ---- Engine callbacks (+Callbacks.cpp) ----
    // The binding check, asked afresh at every step: control on, linked, the outbox sound, the
    // request's link generation still current, the task not stopped, both permissions granted.
    bool isBound(const std::string& taskId, std::int64_t generation);
    // The binding check, and the grant deadline (uptime seconds) not yet reached.
    bool executeIsBound(const std::string& taskId, std::int64_t generation, double deadline);
    // One observation stage: recorded, and shown while the panel's preview is the request's.
    // Throws COMPUTER_NOT_BOUND when unbound, INVALID_ACTION for an unknown stage, and the
    // outbox's error.
    void reportStage(const std::string& stage, const Json& request, const ComputerPreviewContext& context);
    // A read diagnostic of observation, recorded as "failed". Throws as `reportStage`.
    void reportReadDiagnostic(const ComputerReadDiagnostic& diagnostic, const Json& request, std::int64_t generation);
    // An action reached its window: the takeover monitor watches from now on, and the panel shows
    // the marker with the request's task and session. Nothing once unbound.
    void markExecutedTarget(Json marker, const std::string& taskId, const std::string& sessionId,
                            std::int64_t generation);
    // Native execution passed its checks: the trace moves to "dispatch" and the start is recorded.
    // Throws the outbox's error.
    void recordDispatchStarted(const Json& request, ComputerRequestTrace& trace);
    // Moves the panel off a point a foreground action is about to use. Nothing once unbound.
    void keepPanelClear(ComputerPoint point, const std::string& taskId, std::int64_t generation);
    // The engine's forms of the above, each holding the bridge weakly: without the bridge the
    // checks answer false, the panel callbacks do nothing and the reporters throw.
    static ComputerEngine::BindingCheck observeIsBound(WeakPtr<NativeComputerBridge> weak, std::string taskId,
                                                       std::int64_t generation);
    static ComputerEngine::StageReporter stageReporter(WeakPtr<NativeComputerBridge> weak, Json request,
                                                       ComputerPreviewContext context);
    static ComputerEngine::DiagnosticReporter diagnosticReporter(WeakPtr<NativeComputerBridge> weak, Json request,
                                                                 std::int64_t generation);
    static ComputerExecutionBinding executionBinding(WeakPtr<NativeComputerBridge> weak, std::string taskId,
                                                     std::string sessionId, std::int64_t generation,
                                                     double deadline);
    WeakPtr<NativeComputerBridge> weakPtr() const { return weakFactory_.weak(); }

    // ---- Request pipeline (+Pipeline.cpp) ----
    // The window in seconds that an approval grant allows for `taskId` at wall-clock `now`
    // (seconds since 1970), or none when it is not acceptable: "ttlMs" in (0, 90000], else an
    // "expiresAt" at most 95 s ahead, cut to 90 s.
    static std::optional<double> grantWindow(const Json& grant, const std::string& taskId, double now);
    static constexpr double kGrantWindowMax = 90;
    static constexpr double kGrantExpiryAheadMax = 95;
    static constexpr std::int64_t kTraceBudgetMs = 75000;
    static constexpr double kBrowserObserveTimeout = 45;

    // ---- Reading the state ----
    const std::string& origin() const { return origin_; }
    const std::string& computerId() const { return computerId_; }
    ComputerEngine& automation() { return *automation_; }
    BrowserRuntimeProcess& browserRuntime() { return *browserRuntime_; }
    ComputerPanel* panel() const { return panel_.get(); }
    bool isEnabled() const { return enabled_; }
    bool isConnected() const { return connected_; }
    bool holdsSocket() const { return socket_ != nullptr; }
    std::int64_t generation() const { return generation_; }
    const std::set<std::string>& allowedApps() const { return allowedApps_; }
    const std::unordered_set<std::string>& requestIds() const { return requestIds_; }
    const std::unordered_set<std::string>& usedGrants() const { return usedGrants_; }
    const std::set<std::string>& stoppedTasks() const { return stoppedTasks_; }
    const std::map<std::string, std::string>& taskSessions() const { return taskSessions_; }
    const std::deque<Json>& pending() const { return pending_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    bool logFault() const { return logFault_; }
    const std::shared_ptr<ComputerLogOutbox>& logOutbox() const { return logOutbox_; }
    const std::set<std::string>& sentLogs() const { return sentLogs_; }
    bool mouseMonitorInstalled() const { return mouseMonitor_.has_value(); }

private:
    friend struct NativeComputerBridgeTestAccess;

    // Page commands (+Page.cpp).
    bool admits(const ScriptMessage& message) const;
    void handleCommand(const std::string& id, const std::string& operation, const Json& body);
    void panelUpdate(const std::string& id, const Json& body);
    void enable(const std::string& id, const Json& body);
    void connect(const std::string& id, const Json& body);

    void startHeartbeat();
    void installObservers();

    // ---- Relay link (NativeComputerBridge+Relay.cpp) ----
    // "connect": a new socket for `url`, with the bridge's handlers of its events, becomes
    // `socket_`. (The link's end closes it with 1001 in `disconnect`.)
    void openRelaySocket(const std::string& url);
    void socketOpened(ComputerRelaySocket* socket);
    // Closed by the peer, or failed before it opened.
    void socketEnded(ComputerRelaySocket* socket);
    void sendHello();
    void handleHelloAck(const Json& message);
    // Sets the page's error text, ends the link and tells the page.
    void endLink(const std::string& text);
    static Task<void> receiveLoop(WeakPtr<NativeComputerBridge> weak, std::weak_ptr<ComputerRelaySocket> socket,
                                  std::int64_t generation);

    // ---- Request intake (NativeComputerBridge+Intake.cpp) ----
    void handleLogAck(const std::string& id);
    void handleStop(const Json& request, const std::string& id);
    void refuseRequest(const std::string& id);
    // An outbox failure: the fault is set, its text shown, and control switched off.
    void failOutbox(const char* text);
    Task<void> handleRequest(Json request, std::int64_t generation);
    static Task<void> runWorker(WeakPtr<NativeComputerBridge> weak, std::int64_t generation);

    // ---- Request pipeline (+Pipeline.cpp) ----
    enum class RequestRoute { Answered, Observe, Execute };
    // Runs one request from its checks to its one answer; never throws. Holds the bridge weakly
    // across every wait.
    static Task<void> runRequest(WeakPtr<NativeComputerBridge> weak, Json request, std::int64_t generation);
    // The checks before any work, in order; throws the first failure.
    RequestRoute preflight(ComputerRequestRun& run);
    static Task<void> observeOperation(WeakPtr<NativeComputerBridge> weak, std::shared_ptr<ComputerRequestRun> run);
    static Task<void> executeOperation(WeakPtr<NativeComputerBridge> weak, std::shared_ptr<ComputerRequestRun> run);
    // Native observation of the request's target with the request's callbacks.
    static Task<Json> observeNative(WeakPtr<NativeComputerBridge> weak, std::shared_ptr<ComputerRequestRun> run,
                                    bool fresh);
    // The observation was made: checks, stores, records and answers it.
    void completeObservation(ComputerRequestRun& run, Json observation);
    // The one way a failed request leaves the pipeline.
    void failRequest(ComputerRequestRun& run, std::exception_ptr error);
    // Writes a record for the run's request, or throws the outbox's error.
    void recordStep(const ComputerRequestRun& run, const std::string& status, const std::string& message);
    // The status line, while the panel's preview is still the request's.
    void setRequestStatus(const ComputerRequestRun& run, const std::string& text);

    // Stored state, in the order of the system's description.
    std::weak_ptr<PlatformWebView> webView_;                                    // 1
    std::string origin_;                                                        // 2
    std::shared_ptr<ComputerEngine> automation_;                                // 3
    std::unique_ptr<BrowserRuntimeProcess> browserRuntime_;                     // 4
    std::optional<Json> browserObservation_;                                    // 5
    std::optional<std::string> browserSnapshotTask_;                            // 6
    std::optional<std::string> browserSnapshotSession_;                         // 7
    std::unique_ptr<ComputerPanel> panel_;                                      // 8
    std::unique_ptr<ComputerPermissionWizard> wizard_;                          // 9
    // The relay socket of the current link. It is also the link's network session (11): one
    // object, so socket events and the session's are matched by the same identity.
    std::shared_ptr<ComputerRelaySocket> socket_;                               // 10, 11
    std::optional<TaskHandle> receiveTask_;                                     // 12
    std::optional<TaskHandle> worker_;                                          // 13
    std::deque<Json> pending_;                                                  // 14
    std::int64_t generation_ = 0;                                               // 15
    bool enabled_ = false;                                                      // 16
    bool connected_ = false;                                                    // 17
    std::set<std::string> allowedApps_;                                         // 18
    std::unordered_set<std::string> requestIds_;                                // 19
    std::unordered_set<std::string> usedGrants_;                                // 20
    std::set<std::string> stoppedTasks_;                                        // 21
    std::map<std::string, std::string> taskSessions_;                           // 22
    std::optional<std::string> currentTask_;                                    // 23
    std::optional<std::string> currentAppId_;                                   // 24
    bool hasComputerAction_ = false;                                            // 25
    std::optional<ComputerTakeoverPolicy::WindowIdentity> interactionWindow_;  // 26
    std::optional<std::string> snapshotTask_;                                   // 27
    std::optional<std::string> snapshotSession_;                                // 28
    std::optional<Json> currentRequest_;                                        // 29
    std::shared_ptr<ComputerLogOutbox> logOutbox_;                              // 30
    std::set<std::string> sentLogs_;                                            // 31
    bool logFault_ = false;                                                     // 32
    std::optional<std::string> connectToken_;                                   // 33
    std::optional<std::string> connectionAccountId_;                            // 34
    std::optional<std::string> connectionDeviceId_;                             // 35
    std::optional<std::string> errorMessage_;                                   // 36
    std::vector<Connection> observers_;  // 37: will-sleep, then will-terminate
    TimerHandle heartbeat_;              // 38
    std::optional<Connection> mouseMonitor_;                                    // 39
    std::string computerId_;                                                    // 40

    // True while `disable` runs.
    bool switchingOff_ = false;
    // Keeps the system from sleeping before control has been switched off, while control is on.
    std::shared_ptr<void> sleepDelay_;
    ComputerPanelFactory panelFactory_;
    ComputerPermissionWizardFactory wizardFactory_;
    Logger logger_;
    // ---- Relay link ----
    ComputerRelaySocketFactory relaySocketFactory_;
    // ---- Request intake ----
    RequestHandler requestHandler_;

    WeakPtrFactory<NativeComputerBridge> weakFactory_{this};
};

}  // namespace quillstar
