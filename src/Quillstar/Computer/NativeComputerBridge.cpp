/*
 * Switches computer control off, ends relay links and reports the resulting state to the page and
 * the box. `disable` ends control altogether and goes through `disconnect`; a lost link comes to
 * `disconnect` alone, which leaves control and the allowed applications as they are. Both write
 * their records first, while the fields those describe are still set, and only then clear them. A
 * timer started at construction rereads the permissions and takes the `disable` path once either
 * is gone. The page is told last, so it reads the settled state.
 */
#include "Quillstar/Computer/NativeComputerBridge.h"

#include <algorithm>

#include "Platform/AppLogger.h"
#include "Platform/Platform.h"
#include "Quillstar/Computer/ComputerControlPanel.h"
#include "Quillstar/Computer/ComputerPermissionWizardPanel.h"
#include "Quillstar/Computer/ComputerRelaySocket.h"
#include "Support/Crypto.h"

namespace quillstar {

namespace {

constexpr const char* kSleepMessage = "电脑即将休眠，控制已停止";
constexpr const char* kPermissionWithdrawn = "电脑控制权限已撤销";
// Goes into the outbox record only, when `disable` is given no text; the page then gets no error
// text at all.
constexpr const char* kDisabledRecord = "电脑控制已关闭，全部任务与队列已撤销";
constexpr const char* kDisconnectedRecord = "电脑控制连接已断开，队列与旧窗口引用已撤销";
constexpr const char* kInterruptedRecord = "连接中断，当前步骤结果待核验，不得自动重放";
constexpr const char* kWizardGone = "授权窗口已关闭，请重新打开电脑控制设置";

Json sortedList(const std::set<std::string>& values) {
    // std::set iterates in plain byte order, which is the order the page and the box expect.
    return Json(std::vector<std::string>(values.begin(), values.end()));
}

// Null without an installed platform or where it offers no permission service. Callers here count
// null as nothing granted.
std::shared_ptr<ComputerPermissions> permissions() {
    return Platform::isInstalled() ? Platform::current().computerPermissions : nullptr;
}

}  // namespace

// ---- Creation and teardown ----

NativeComputerBridge::NativeComputerBridge(std::string origin, Options options)
    : origin_(std::move(origin)),
      automation_(options.engine ? std::move(options.engine) : std::shared_ptr<ComputerEngine>(makeComputerEngine())),
      browserRuntime_(std::make_unique<BrowserRuntimeProcess>()),
      panelFactory_(options.panelFactory ? std::move(options.panelFactory) : ComputerControlPanel::platformFactory()),
      wizardFactory_(options.wizardFactory ? std::move(options.wizardFactory)
                                           : ComputerPermissionWizardPanel::platformFactory()),
      logger_(makeAppLogger("ComputerControl")) {
    auto& defaults = *Platform::current().defaults;
    // The identity is made once and kept, so after a restart the hello names the same computer to
    // the box.
    if (auto stored = defaults.string(kComputerIdKey)) {
        computerId_ = *stored;
    } else {
        computerId_ = makeUuid();
        defaults.set(kComputerIdKey, computerId_);
    }
    installObservers();
    startHeartbeat();
}

NativeComputerBridge::~NativeComputerBridge() {
    // Nothing handed out may reach a bridge that is half gone.
    weakFactory_.invalidate();
    heartbeat_.cancel();
    mouseMonitor_.reset();
    if (receiveTask_) receiveTask_->cancel();
    if (worker_) worker_->cancel();
    // 1001 is the WebSocket close code for an endpoint that is going away; `disconnect` closes
    // with the same one.
    if (auto socket = std::move(socket_)) socket->close(1001);
    observers_.clear();
}

void NativeComputerBridge::installObservers() {
    if (!Platform::isInstalled()) return;
    auto& platform = Platform::current();
    if (platform.sleep) {
        observers_.push_back(platform.sleep->onWillSleep([weak = weakFactory_.weak()] {
            if (auto* self = weak.get()) self->disable(kSleepMessage);
        }));
    }
    if (platform.application) {
        observers_.push_back(platform.application->onWillTerminate([weak = weakFactory_.weak()] {
            // Without a text, so the outbox gets the general switch-off record.
            if (auto* self = weak.get()) self->disable();
        }));
    }
}

void NativeComputerBridge::startHeartbeat() {
    // Each firing schedules the next and runs its tick as a task of its own turn, so a tick never
    // runs inside whatever fired the timer.
    heartbeat_ = MainLoop::main().schedule(kHeartbeatSeconds, [weak = weakFactory_.weak()] {
        auto* self = weak.get();
        if (!self) return;
        self->startHeartbeat();
        MainLoop::main().post([weak] {
            if (auto* bridge = weak.get()) bridge->heartbeatTick();
        });
    });
}

void NativeComputerBridge::heartbeatTick() {
    // The timer keeps beating while control is off, so switching on needs no timer of its own.
    if (!enabled_) return;
    // A withdrawal is noticed at the next beat: one made 1 s after a tick is found about 2 s
    // later. While all is well, the tick also repeats the state to the page and, on an
    // acknowledged link, to the box, and gives waiting records another chance to go out.
    if (permissionSnapshot()) {
        dispatchStateEvent();
        flushLogs();
    } else {
        disable(kPermissionWithdrawn);
    }
}

// ---- Switching off and ending a link ----

void NativeComputerBridge::disable(std::optional<std::string> message) {
    // A switch-off set off by this one's own records (an outbox found unreadable by their flush)
    // leaves the steps to this one: they run once, and the fault's text stays.
    if (switchingOff_) return;
    switchingOff_ = true;
    // Lowers the flag however the function is left, by an exception too; a flag left up would turn
    // every later `disable` into a no-op.
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{switchingOff_};
    // Lowered before anything else, so whatever the steps below set off already finds control off,
    // and `disconnect` picks the panel text for stopped control.
    enabled_ = false;
    // There is no outbox to write to before the first "connect"; that is no fault, and the
    // switch-off goes on without a record.
    if (logOutbox_) {
        auto recorded = recordLog(nullptr, "disabled", message.value_or(kDisabledRecord));
        if (!recorded) {
            logFault_ = true;
            errorMessage_ = "无法保存停止记录，电脑控制已关闭";
        }
    }
    // Must go before `disconnect`, which gives up the socket. `dispatchStateEvent` at the end
    // cannot tell the box, because the link is no longer connected by then.
    send({{"v", 1}, {"kind", "state"}, {"enabled", false}, {"allowedApps", Json::array()}});
    disconnect();
    allowedApps_.clear();
    // Every task bound to a session so far counts as stopped, and `isBound` refuses stopped tasks,
    // so switching control on again does not revive them.
    for (const auto& [task, session] : taskSessions_) stoppedTasks_.insert(task);
    // The field is emptied before the panel closes, so code reached from `close` finds no panel to
    // update or close again.
    if (auto panel = std::move(panel_)) panel->close();
    mouseMonitor_.reset();
    sleepDelay_.reset();
    // An outbox fault outranks the caller's text. With a sound outbox the caller's text is shown,
    // and none clears an older error.
    if (!logFault_) errorMessage_ = std::move(message);
    dispatchStateEvent();
}

void NativeComputerBridge::disconnect() {
    browserRuntime_->stop();
    browserRuntime_->setProfileDirectory(std::nullopt);
    // Only a link that still holds its socket gets this record, so calling again after the link
    // has ended writes no second one. Switching off in the middle of a request leaves three
    // records: "disabled", "disconnected" and "unknown".
    if (socket_ && logOutbox_) {
        if (!recordLog(nullptr, "disconnected", kDisconnectedRecord)) {
            logFault_ = true;
            errorMessage_ = "无法保存断线记录，已暂停电脑控制";
        }
    }
    if (currentRequest_) {
        // A copy: the record's flush may end in a switch-off that clears the field.
        Json request = *currentRequest_;
        // The step may or may not have taken effect when the link ended, so it is recorded as
        // "unknown" rather than as failed.
        if (!recordLog(&request, "unknown", kInterruptedRecord)) {
            logFault_ = true;
            errorMessage_ = "无法保存电脑操作记录，已暂停电脑控制";
        }
    }
    // Raised before the tasks are cancelled, so work that resumes late sees the change. A receive
    // loop started under generation 4 finds 5 at its next check and returns without touching a
    // newer link.
    ++generation_;
    pending_.clear();
    // `std::exchange` leaves the field empty; a plain move would leave the optional engaged with a
    // moved-from handle.
    if (auto worker = std::exchange(worker_, std::nullopt)) worker->cancel();
    if (auto receive = std::exchange(receiveTask_, std::nullopt)) receive->cancel();
    // Taken out of the field first: a closed event raised by this close finds no current socket in
    // `socketEnded` and does not end the link a second time.
    if (auto socket = std::move(socket_)) socket->close(1001);
    connectToken_.reset();
    connectionAccountId_.reset();
    connectionDeviceId_.reset();
    connected_ = false;
    currentTask_.reset();
    currentAppId_.reset();
    hasComputerAction_ = false;
    interactionWindow_.reset();
    currentRequest_.reset();
    browserObservation_.reset();
    browserSnapshotTask_.reset();
    browserSnapshotSession_.reset();
    sentLogs_.clear();
    automation_->resetObservation();
    snapshotTask_.reset();
    snapshotSession_.reset();
    // The panel may be gone by now, since a record's flush above can end in a full switch-off.
    if (panel_) panel_->resetPreview(enabled_ ? "电脑控制已开启 · 连接已断开" : "电脑控制已停止");
}

// ---- Status and page events ----

Json NativeComputerBridge::statusDictionary(bool refreshApps) {
    auto perms = permissions();
    Json status{
        {"supported", true},
        // The page and the box were written for the first platform and may test this value.
        {"platform", "macos"},
        {"computerId", computerId_},
        {"enabled", enabled_},
        {"connected", connected_},
        {"permissions",
         {{"accessibility", perms && perms->accessibilityTrusted()},
          {"screenRecording", perms && perms->screenCaptureGranted()}}},
        {"allowedApps", sortedList(allowedApps_)},
        {"apps", Json(automation_->listApplications(refreshApps))},
    };
    // The key is absent, not null, when there is no error.
    if (errorMessage_) status["error"] = *errorMessage_;
    return status;
}

void NativeComputerBridge::dispatchStateEvent() {
    if (auto view = webView_.lock()) {
        // The JSON text stands in the script as an object literal, so listeners get `detail` as an
        // object and parse nothing. The application list is not refreshed for an event.
        view->evaluateJavaScript("window.dispatchEvent(new CustomEvent('fernhill-computer-state',{detail:" +
                                 json::compact(statusDictionary(false)) + "}));");
    }
    // `handleHelloAck` sets `connected_` before it calls this, so the box gets the current state
    // right after its acknowledgement. `disconnect` clears the flag, so ending a link never sends
    // on it.
    if (connected_) {
        send({{"v", 1}, {"kind", "state"}, {"enabled", enabled_}, {"allowedApps", sortedList(allowedApps_)}});
    }
}

void NativeComputerBridge::resolvePage(const std::string& id, const Json& result) {
    auto view = webView_.lock();
    if (!view) return;
    // The optional call `?.` drops the reply quietly when the page has not defined the receiver.
    // The id is written as a string literal, so quotes in it cannot end the argument early.
    view->evaluateJavaScript("window.__nativeComputerResult?.(" + json::stringLiteral(id) + "," +
                             json::compact(Json{{"ok", true}, {"result", result}}) + ");");
}

void NativeComputerBridge::rejectPage(const std::string& id, const std::string& message) {
    auto view = webView_.lock();
    if (!view) return;
    view->evaluateJavaScript("window.__nativeComputerResult?.(" + json::stringLiteral(id) + "," +
                             json::compact(Json{{"ok", false}, {"error", message}}) + ");");
}

void NativeComputerBridge::dispatchApprovalEvent(const std::string& id, const std::string& decision) {
    if (decision != "approve" && decision != "deny") return;
    auto view = webView_.lock();
    if (!view) return;
    view->evaluateJavaScript("window.dispatchEvent(new CustomEvent('fernhill-computer-approval',{detail:" +
                             json::compact(Json{{"id", id}, {"decision", decision}}) + "}));");
}

// ---- Permissions ----

bool NativeComputerBridge::permissionSnapshot() {
    auto perms = permissions();
    if (!perms) return false;
    // Both are read, as the status reads them, even when the first already fails.
    bool accessibility = perms->accessibilityTrusted();
    bool screen = perms->screenCaptureGranted();
    return accessibility && screen;
}

Expected<void, ComputerControlError> NativeComputerBridge::openPermissionSettings(const std::string& kind) {
    ComputerPermissionKind which;
    const char* name;
    if (kind == "accessibility") {
        which = ComputerPermissionKind::Accessibility;
        name = "辅助功能";
    } else if (kind == "screenRecording") {
        which = ComputerPermissionKind::ScreenRecording;
        name = "屏幕录制";
    } else {
        return makeUnexpected(ComputerControlError("未知的电脑控制权限，请重新检查", "EXECUTION_FAILED"));
    }
    auto perms = permissions();
    // A platform without the permission service gives the same answer as settings that would not
    // open: the user is told the way by hand.
    if (!perms || !perms->openSettings(which)) {
        return makeUnexpected(ComputerControlError(std::string("无法打开系统设置。请手动前往“系统设置 → 隐私与安全 → ") +
                                                       name + "”为 Fernhill 授权，再返回重新检查。",
                                                   "EXECUTION_FAILED"));
    }
    return {};
}

void NativeComputerBridge::showPermissionWizard() {
    // The wizard is built on first use and kept. If the factory returns none, the next call tries
    // again.
    if (!wizard_) {
        if (!wizardFactory_) return;
        auto weak = weakFactory_.weak();
        ComputerPermissionWizardCallbacks callbacks;
        callbacks.check = [weak]() -> std::map<std::string, bool> {
            // An empty map, not two refusals, once the bridge is gone.
            if (!weak.get()) return {};
            auto perms = permissions();
            return {{"accessibility", perms && perms->accessibilityTrusted()},
                    {"screenRecording", perms && perms->screenCaptureGranted()}};
        };
        callbacks.requestAccessibility = [weak] {
            if (auto perms = permissions()) perms->requestAccessibility();
            // The page hears at once, without waiting for the next heartbeat.
            if (auto* self = weak.get()) self->dispatchStateEvent();
        };
        callbacks.requestScreenRecording = [weak] {
            if (auto perms = permissions()) perms->requestScreenCapture();
            if (auto* self = weak.get()) self->dispatchStateEvent();
        };
        callbacks.openSettings = [weak](const std::string& kind) -> Expected<void, ComputerControlError> {
            auto* self = weak.get();
            if (!self) return makeUnexpected(ComputerControlError(kWizardGone, "EXECUTION_FAILED"));
            return self->openPermissionSettings(kind);
        };
        callbacks.refreshed = [weak] {
            if (auto* self = weak.get()) self->dispatchStateEvent();
        };
        wizard_ = wizardFactory_(std::move(callbacks));
        if (!wizard_) return;
    }
    // Refreshed before it is shown, because a kept wizard may still hold the grants of its last
    // showing.
    wizard_->refresh();
    wizard_->present();
}

}  // namespace quillstar
