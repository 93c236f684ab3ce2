// The request pipeline: one request of the box from its checks to its one answer. The checks
// before any work, binding the task to its session, "list_apps", the "observe" and "execute"
// operations with their single-use approval grants, and the one failure path every failed
// request leaves through.
//
// Answers and records keep one order: a step that succeeded is recorded before it is answered,
// a failure is answered before it is recorded, and a request whose link ended or was replaced
// while it ran is neither. The pipeline waits only for observation, execution and the browser
// runtime; after each wait it holds the bridge only if it is still there and asks the binding
// check again, since stops, link events and page commands run meanwhile.
#include <cmath>

#include "Platform/Platform.h"
#include "Quillstar/Computer/BrowserRuntimeError.h"
#include "Quillstar/Computer/ComputerAppSwitches.h"
#include "Quillstar/Computer/NativeComputerBridge.h"
#include "Support/Text.h"

namespace quillstar {

namespace {

// isRequestText passes this limit to readString for the task and session ids. The other readString
// calls here set no limit.
constexpr std::size_t kRequestTextMax = 100;

// These texts go to the preview panel. kRunningLine is joined on as a second line after a line
// break, and kPausedLabel is followed the same way by the failure message.
constexpr const char* kListingLabel = "正在获取允许的应用";
constexpr const char* kPreparingLabel = "正在准备电脑任务";
constexpr const char* kAppsReadyLabel = "允许的应用已就绪 · 等待窗口任务";
constexpr const char* kReadingLabel = "正在读取允许的应用窗口";
constexpr const char* kExecutingLabel = "正在执行电脑任务";
constexpr const char* kEventCompletedLabel = "动作事件已完成 · 可继续操作";
constexpr const char* kPausedLabel = "任务已暂停 · 预览已清除";
constexpr const char* kRunningLine = "电脑任务运行中，可随时停止";
constexpr const char* kPreviewNotShownLabel = "窗口任务已完成 · 预览未显示";
constexpr const char* kUnknownAppName = "目标应用";

// These texts go into the operation record through recordStep, except kFailureNotSaved, which
// failRequest hands to failOutbox when even the failure cannot be recorded.
constexpr const char* kObserveStarted = "开始读取允许的应用窗口";
constexpr const char* kObserveCompleted = "窗口读取完成";
constexpr const char* kExecuteStarted = "开始执行已批准的应用内操作";
constexpr const char* kExecuteObserved = "操作完成，已返回新画面供核验";
constexpr const char* kEventCompleted = "动作事件已完成，可继续操作";
constexpr const char* kFailureNotSaved = "无法保存操作记录，已停止电脑控制";

// The code comes first here, while the ComputerControlError constructor takes the description
// first. Both are plain text, so a swap would compile.
ComputerControlError fail(const char* code, const char* description) { return ComputerControlError(description, code); }

// A text field, or the empty text when it is missing or of another type.
std::string textOrEmpty(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a copy. A missing key and a value of another type both give nullopt, but an empty object
// counts as present; preflight relies on that to refuse a request without "args" while accepting
// "args": {}.
std::optional<Json> objectIn(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_object()) return std::nullopt;
    return *it;
}

// An absent flag reads as false, so each optional behaviour asked for through it stays off unless
// the request turns it on.
bool isTrue(const Json& object, const char* key) { return json::readBool(object, key).value_or(false); }

// A task or session id the pipeline takes: a text of 1 to 100 user-perceived characters.
bool isRequestText(const Json& request, const char* key) {
    auto text = json::readString(request, key, kRequestTextMax);
    return text && !text->empty();
}

// Reads run.appId, which preflight fills in, so the answer means something only after preflight
// has returned.
bool isBrowser(const ComputerRequestRun& run) { return NativeComputerBridge::isBrowserApplication(run.appId); }

// The name the status line gives the application: its first running process's, else a stand-in.
std::string applicationName(const std::string& appId) {
    if (!Platform::isInstalled()) return kUnknownAppName;
    auto applications = Platform::current().desktopApplications;
    if (!applications) return kUnknownAppName;
    for (const auto& app : applications->running(appId)) {
        if (app.terminated) continue;
        return app.localizedName.empty() ? std::string(kUnknownAppName) : app.localizedName;
    }
    return kUnknownAppName;
}

}  // namespace

// ---- Grants ----

std::optional<double> NativeComputerBridge::grantWindow(const Json& grant, const std::string& taskId, double now) {
    // Gives the seconds the grant is still good for, counted from now, or nullopt when it must be
    // refused. It only reads the grant; executeOperation checks for reuse and marks the id as
    // spent.
    if (!grant.is_object()) return std::nullopt;
    auto id = json::readString(grant, "id");
    if (!id || id->empty()) return std::nullopt;
    // This compares an optional with a text, so a grant with no readable "taskId" differs from
    // every task and is refused too.
    if (json::readString(grant, "taskId") != taskId) return std::nullopt;
    if (auto ttlMs = json::readNumber(grant, "ttlMs")) {
        // A relative window rules alone; an "expiresAt" beside it is not consulted.
        double window = *ttlMs / 1000;
        // A "ttlMs" of 5000 gives 5.0 seconds if the maximum allows it. Zero, a negative number or
        // a window above the maximum is refused, not shortened.
        if (window > 0 && window <= kGrantWindowMax) return window;
        return std::nullopt;
    }
    auto expiresAt = grant.find("expiresAt");
    auto expiry = parseGrantExpiry(expiresAt == grant.end() ? nullptr : &*expiresAt);
    if (!expiry) return std::nullopt;
    double left = *expiry - now;
    // Unlike the relative window, a long expiry is cut down: one 3 seconds ahead gives 3, one
    // beyond kGrantWindowMax but within kGrantExpiryAheadMax gives kGrantWindowMax. One that has
    // passed, or lies further ahead than that, is refused.
    if (left > 0 && left <= kGrantExpiryAheadMax) return std::min(left, kGrantWindowMax);
    return std::nullopt;
}

// ---- Running one request ----

Task<void> NativeComputerBridge::runRequest(WeakPtr<NativeComputerBridge> weak, Json request, std::int64_t generation) {
    // The coroutine holds the bridge only weakly, so the bridge may be destroyed while a request
    // waits.
    auto* self = weak.get();
    if (!self) co_return;
    auto id = json::readString(request, "id");
    auto operation = json::readString(request, "operation");
    // Without an id there is nothing to address an answer to, so such a request is dropped before
    // any state changes. One without an operation is dropped the same way.
    if (!id || !operation) co_return;

    // Shared, because the operation coroutines and the dispatch callbacks keep using the run, its
    // trace included, across waits. The id and operation were read out above, before the request
    // is moved into it.
    auto run = std::make_shared<ComputerRequestRun>();
    run->request = std::move(request);
    run->id = *id;
    run->operation = *operation;
    run->generation = generation;
    // failRequest reports this trace. Every operation but "execute" starts in the "observe" phase,
    // "list_apps" included, and startedAt is on the uptime clock that the elapsed time is later
    // measured with.
    run->trace.phase = run->operation == "execute" ? "preflight" : "observe";
    run->trace.startedAt = MainLoop::main().uptime();
    run->trace.budgetMs = kTraceBudgetMs;
    run->trace.actionDispatched = false;

    std::exception_ptr failure;
    try {
        // preflight does not suspend, so self, fetched above with no wait in between, is still
        // valid here. Past this point the operations take the weak pointer instead.
        switch (self->preflight(*run)) {
            case RequestRoute::Answered:
                break;
            case RequestRoute::Observe:
                co_await observeOperation(weak, run);
                break;
            case RequestRoute::Execute:
                co_await executeOperation(weak, run);
                break;
        }
    } catch (...) {
        // The exception is carried out of the handler so that every failure, from preflight or
        // from an operation, is dealt with at one place below, after looking the bridge up again.
        failure = std::current_exception();
    }
    if (!failure) co_return;
    if (auto* bridge = weak.get()) bridge->failRequest(*run, failure);
}

// Runs the checks in order and throws at the first that fails; runRequest turns the throw into the
// answer. On success it has filled in the run and, for "observe" and "execute", made the request
// the current one.
NativeComputerBridge::RequestRoute NativeComputerBridge::preflight(ComputerRequestRun& run) {
    // These two checks come before run.context is set, so a failure here leaves failRequest no
    // preview to finish. On a generation mismatch failRequest does not answer at all.
    if (!enabled_) throw fail("COMPUTER_DISABLED", "电脑控制已关闭");
    if (!connected_ || generation_ != run.generation) throw fail("COMPUTER_DISCONNECTED", "电脑连接已失效");

    const Json& request = run.request;
    auto args = objectIn(request, "args");
    // Missing arguments become an empty object so the reads below work. The absence itself is
    // still refused at the binding check, through args.
    run.args = args.value_or(Json::object());
    // An observation names its application directly in "args"; every other operation names it
    // inside "args.action". If neither is there, appId stays empty.
    if (run.operation == "observe") {
        run.appId = textOrEmpty(run.args, "appId");
    } else if (auto action = objectIn(run.args, "action")) {
        run.appId = textOrEmpty(*action, "appId");
    }
    run.taskId = textOrEmpty(request, "taskId");
    run.sessionId = textOrEmpty(request, "sessionId");
    // Set before the remaining checks, so that when one of them fails failRequest can finish the
    // preview begun just below.
    run.context = ComputerPreviewContext{run.generation, run.taskId, run.sessionId, run.appId, run.id};
    if (panel_) {
        std::optional<Json> action = run.operation == "execute" ? objectIn(run.args, "action") : std::nullopt;
        panel_->beginPreview(*run.context, run.operation == "list_apps" ? kListingLabel : kPreparingLabel, action,
                             objectIn(run.args, "preview"));
    }

    if (!permissionSnapshot()) throw fail("PERMISSION_DENIED", "电脑控制权限尚未就绪");

    // No entry means the task is seen for the first time. For example, once task t1 was accepted
    // with session s1, t1 with s2 is refused, while another bound task may still use s1.
    auto bound = taskSessions_.find(run.taskId);
    if (!isRequestText(request, "taskId") || !isRequestText(request, "sessionId") ||
        !isBound(run.taskId, run.generation) || (bound != taskSessions_.end() && bound->second != run.sessionId) ||
        !args)
        throw fail("COMPUTER_NOT_BOUND", "任务已撤销或会话无效");
    // A task keeps the first session it was seen with for the life of the bridge.
    taskSessions_.emplace(run.taskId, run.sessionId);

    // Answered before the current task, application and request are touched, so listing
    // applications does not disturb the state of a task in progress. It needs no allowed
    // application either.
    if (run.operation == "list_apps") {
        sendResult(run.id, Json{{"apps", Json(allowedAppEntries(automation_->listApplications(false), allowedApps_))}});
        setRequestStatus(run, kAppsReadyLabel);
        return RequestRoute::Answered;
    }

    // Must run before the assignments below overwrite the previous values. A change of task or
    // application drops the window remembered for the old one; a further request for the same pair
    // keeps it.
    if (currentTask_ != run.taskId || currentAppId_ != run.appId) {
        hasComputerAction_ = false;
        interactionWindow_.reset();
    }
    currentTask_ = run.taskId;
    // Kept until the request is answered: completeObservation, the branch that skips verification
    // and failRequest each reset it.
    currentRequest_ = request;

    if (!allowedApps_.contains(run.appId)) throw fail("APP_DENIED", "该应用未获您允许");
    // Assigned only once the application is allowed. After an allowed A, a request for a denied B
    // leaves A here, though the task and request above have already been updated.
    currentAppId_ = run.appId;
    setRequestStatus(run, run.operation == "observe" ? kReadingLabel : kExecutingLabel);

    if (run.operation == "execute") return RequestRoute::Execute;
    // An unknown operation is refused only after the application check, so one that names an
    // application outside the list fails with APP_DENIED instead.
    if (run.operation != "observe") throw fail("INVALID_ACTION", "不支持的电脑请求");
    return RequestRoute::Observe;
}

// ---- Observe ----

Task<Json> NativeComputerBridge::observeNative(WeakPtr<NativeComputerBridge> weak, std::shared_ptr<ComputerRequestRun> run,
                                               bool fresh) {
    auto* self = weak.get();
    // Throws instead of returning quietly as the operations do, because the caller awaits an
    // observation and has no value to go on with.
    if (!self) throw ComputerControlError("任务已停止", "COMPUTER_NOT_BOUND");
    bool diagnosticMode = isTrue(run->args, "diagnostics") || isDesktopV2Enabled(run->appId);
    // The engine lives as long as this wait, whatever becomes of the bridge meanwhile.
    std::shared_ptr<ComputerEngine> engine = self->automation_;
    // fresh is true for a requested observation and false for the one after an action. The binding
    // check and both reporters are built from the weak pointer, and run->context is set because
    // preflight has passed.
    co_return co_await engine->observe(run->appId, fresh, diagnosticMode,
                                       observeIsBound(weak, run->taskId, run->generation),
                                       stageReporter(weak, run->request, *run->context),
                                       diagnosticReporter(weak, run->request, run->generation));
}

Task<void> NativeComputerBridge::observeOperation(WeakPtr<NativeComputerBridge> weak,
                                                  std::shared_ptr<ComputerRequestRun> run) {
    auto* self = weak.get();
    if (!self) co_return;
    // recordStep throws when the record cannot be written, so nothing is read from the application
    // without its start on record.
    self->recordStep(*run, "started", kObserveStarted);

    Json observation;
    if (isBrowser(*run)) {
        observation = co_await self->observeBrowser(run->appId, isTrue(run->args, "visualFallback"),
                                                    kBrowserObserveTimeout, run->taskId, run->sessionId);
    } else {
        observation = co_await observeNative(weak, run, true);
    }
    // The bridge may have gone during the wait, so the earlier pointer must not be used again.
    self = weak.get();
    if (!self) co_return;
    self->completeObservation(*run, std::move(observation));
}

void NativeComputerBridge::completeObservation(ComputerRequestRun& run, Json observation) {
    // Both operations end here after a wait, during which the task may have been stopped. Checking
    // first keeps a late observation from being stored, shown or answered.
    if (!isBound(run.taskId, run.generation)) throw fail("COMPUTER_NOT_BOUND", "任务已停止");
    const bool browser = isBrowser(run);
    if (!browser) {
        auto region = json::readString(run.args, "detailRegion");
        observation = automation_->decorateObservation(std::move(observation), region);
    }
    // Remembers the window just observed: the front window for a browser, the engine's snapshot
    // identity for anything else.
    interactionWindow_ = browser ? frontWindow(run.appId) : automation_->snapshotWindowIdentity();
    if (browser) {
        // Kept with its task and session because a later browser action must match all three,
        // snapshot id included. It also serves as the post-action observation when the action left
        // a fitting page.
        browserObservation_ = observation;
        browserSnapshotTask_ = run.taskId;
        browserSnapshotSession_ = run.sessionId;
    }
    // executeOperation compares these first, so a task has to complete an observation in the same
    // session before it can act.
    snapshotTask_ = run.taskId;
    snapshotSession_ = run.sessionId;
    // Must stay ahead of sendResult: a record that cannot be written throws here, and the request
    // then fails instead of being answered as done.
    recordStep(run, "completed", run.operation == "observe" ? kObserveCompleted : kExecuteObserved);

    const bool shown = panel_ && panel_->showStepResult(observation, *run.context);
    const bool pageStructureOnly = observation.is_object() && observation.contains("browser") &&
                                   !observation.contains("screenshot");
    Json result;
    // "observe" answers with the bare observation, "execute" wraps it together with the native
    // effect. Browser actions do not run through the engine, so their effect is an empty object
    // and not the engine's last execution.
    if (run.operation == "observe") {
        result = observation;
    } else {
        result = Json{{"observation", observation},
                      {"nativeEffect", browser ? Json::object() : automation_->lastExecution()}};
    }
    sendResult(run.id, result);
    currentRequest_.reset();

    std::string name = applicationName(run.appId);
    // Tested first, because a page read without a screenshot has no picture to show and should not
    // be reported as a preview that failed to appear.
    if (pageStructureOnly) setRequestStatus(run, name + " · 已读取页面结构，无需截图\n" + kRunningLine);
    else if (shown) setRequestStatus(run, name + " · 当前步骤画面\n" + kRunningLine);
    else setRequestStatus(run, kPreviewNotShownLabel);
}

// ---- Execute ----

Task<void> NativeComputerBridge::executeOperation(WeakPtr<NativeComputerBridge> weak,
                                                  std::shared_ptr<ComputerRequestRun> run) {
    auto* self = weak.get();
    if (!self) co_return;
    // Checked before the grant, so acting on another task's picture costs no approval.
    if (self->snapshotTask_ != run->taskId || self->snapshotSession_ != run->sessionId)
        throw fail("STALE_SNAPSHOT", "画面引用不属于当前任务，请重新读取");

    // Nothing of the grant is spent until every check has passed.
    auto action = objectIn(run->args, "action");
    auto grant = objectIn(run->args, "grant");
    std::optional<double> window;
    // The grant is judged against now(), but only the resulting length in seconds is kept; the
    // deadline below is counted on the uptime clock.
    if (action && grant) window = grantWindow(*grant, run->taskId, MainLoop::main().now());
    auto grantId = grant ? json::readString(*grant, "id") : std::nullopt;
    // No wait lies between this test and the insert below, so two requests with the same grant id
    // cannot both get past it on this loop.
    if (!window || !grantId || self->usedGrants_.contains(*grantId))
        throw fail("APPROVAL_INVALID", "本次操作批准凭证无效、已过期或已经使用");

    // A window of 5 seconds accepted at uptime 120 gives a deadline of 125 and a budget of 5000
    // ms.
    const double acceptedAt = MainLoop::main().uptime();
    run->trace.budgetMs = static_cast<std::int64_t>(*window * 1000);
    run->grantDeadline = acceptedAt + *window;
    self->usedGrants_.insert(*grantId);
    // The grant is spent: whatever happens from here on, its id is never accepted again.

    self->recordStep(*run, "started", kExecuteStarted);
    const bool browser = isBrowser(*run);
    self->interactionWindow_ = browser ? self->frontWindow(run->appId) : self->automation_->snapshotWindowIdentity();
    // Only a native action other than "wait" counts. An action with no readable type differs from
    // "wait" and so counts as well.
    self->hasComputerAction_ = !browser && json::readString(*action, "type") != std::optional<std::string>("wait");

    const double deadline = *run->grantDeadline;
    if (browser) {
        if (run->args.contains("wechatDraftHeader"))
            throw fail("INVALID_ACTION", "微信草稿校验仅适用于原生微信窗口");
        const auto& stored = self->browserObservation_;
        // The action must name the snapshot it was planned on: with s7 stored, an action for s7
        // goes on and one for s6 is stale. The stored page must also belong to this task and
        // session.
        auto storedSnapshot = stored ? json::readString(*stored, "snapshotId") : std::nullopt;
        if (!stored || self->browserSnapshotTask_ != run->taskId || self->browserSnapshotSession_ != run->sessionId ||
            storedSnapshot != json::readString(*action, "snapshotId"))
            throw fail("STALE_BROWSER_TARGET", "浏览器页面快照已过期，请重新观察后再操作");

        BrowserActionRequest browserRequest;
        browserRequest.action = *action;
        browserRequest.observation = *stored;
        browserRequest.preview = objectIn(run->args, "preview");
        browserRequest.taskId = run->taskId;
        browserRequest.sessionId = run->sessionId;
        browserRequest.generation = run->generation;
        browserRequest.deadline = deadline;
        // Throwing when the bridge is gone stops an action whose start cannot be recorded. The
        // lambda shares the run, so the trace it passes on is the one failRequest reads later.
        browserRequest.dispatchStarted = [weak, run] {
            auto* bridge = weak.get();
            if (!bridge) throw ComputerControlError("任务已停止", "COMPUTER_NOT_BOUND");
            bridge->recordBrowserDispatchStarted(run->request, run->trace);
        };
        browserRequest.receipt = [weak, run] {
            auto* bridge = weak.get();
            if (!bridge) throw ComputerControlError("任务已停止", "COMPUTER_NOT_BOUND");
            bridge->recordBrowserReceipt(run->request, run->trace);
        };
        co_await self->executeBrowserAction(std::move(browserRequest));
    } else {
        std::optional<Json> bounds;
        if (auto preview = objectIn(run->args, "preview")) bounds = objectIn(*preview, "bounds");
        std::optional<Json> wechatDraftHeader;
        // Passed on whatever its type, unlike the objects read with objectIn, so a malformed value
        // reaches the engine instead of being taken as absent.
        if (auto it = run->args.find("wechatDraftHeader"); it != run->args.end()) wechatDraftHeader = *it;
        // Held weakly like every other callback: a bridge that is gone cannot record the
        // dispatch, and an action whose start is not on record must not go out.
        auto dispatchStarted = [weak, run] {
            auto* bridge = weak.get();
            if (!bridge) throw ComputerControlError("任务已停止", "COMPUTER_NOT_BOUND");
            bridge->recordDispatchStarted(run->request, run->trace);
        };
        std::shared_ptr<ComputerEngine> engine = self->automation_;
        // The deadline is given both to the engine and to the binding check, along with the
        // session, which the observation check does not take.
        co_await engine->execute(*action, std::move(bounds), std::move(wechatDraftHeader), deadline,
                                 std::move(dispatchStarted),
                                 executionBinding(weak, run->taskId, run->sessionId, run->generation, deadline));
    }

    self = weak.get();
    if (!self) co_return;
    // The action is over, so the interaction state set before it is cleared before any further
    // observation or answer.
    self->hasComputerAction_ = false;
    self->interactionWindow_.reset();

    // Ends the request without a new picture. The binding is asked again because a stop may have
    // come during the action, and the order of record before answer is the same as in
    // completeObservation.
    if (isTrue(run->args, "skipPostVerification")) {
        if (!self->isBound(run->taskId, run->generation)) throw fail("COMPUTER_NOT_BOUND", "任务已停止");
        self->recordStep(*run, "completed", kEventCompleted);
        self->sendResult(run->id, Json{{"eventCompleted", true},
                                       {"verificationSkipped", true},
                                       {"nativeEffect", browser ? Json::object() : self->automation_->lastExecution()}});
        self->currentRequest_.reset();
        self->setRequestStatus(*run, kEventCompletedLabel);
        co_return;
    }

    // The trace starts afresh for the second stage, so a failure reports the time and budget of
    // the observation alone. The phase also keeps failRequest from blaming an expired grant, while
    // actionDispatched is left as the action set it.
    run->trace.phase = "post_observe";
    run->trace.startedAt = MainLoop::main().uptime();
    run->trace.budgetMs = kTraceBudgetMs;
    Json observation;
    if (!browser) {
        observation = co_await observeNative(weak, run, false);
    } else {
        // The action left the page it produced: that serves as the post-action observation when
        // it is this task's and session's, of this browser.
        const auto& stored = self->browserObservation_;
        if (stored && self->browserSnapshotTask_ == run->taskId && self->browserSnapshotSession_ == run->sessionId &&
            json::readString(*stored, "appId") == run->appId) {
            observation = *stored;
        } else {
            // At least one second is granted even when the deadline is close or past: with a
            // deadline of 125, uptime 118 leaves 7 seconds and uptime 124.6 gives 1.0, not 0.4.
            double left = std::max(deadline - MainLoop::main().uptime(), 1.0);
            observation = co_await self->observeBrowser(run->appId, isTrue(run->args, "visualFallback"), left,
                                                        run->taskId, run->sessionId);
        }
    }
    self = weak.get();
    if (!self) co_return;
    self->completeObservation(*run, std::move(observation));
}

// ---- Failure path ----

void NativeComputerBridge::failRequest(ComputerRequestRun& run, std::exception_ptr error) {
    // A request of an ended or replaced link is answered by nothing.
    if (generation_ != run.generation) return;
    hasComputerAction_ = false;
    interactionWindow_.reset();

    auto& trace = run.trace;
    // An outbox refusal fails the request with the outbox's own error.
    if (auto refused = errorAs<ComputerLogOutboxError>(error)) error = refused->exception();
    // Losing the binding before the action finished is reported as an expired grant once the
    // deadline has passed: with a deadline of 125, a failure at 126 becomes GRANT_EXPIRED and one
    // at 124 keeps its code.
    if (auto control = errorAs<ComputerControlError>(error)) {
        if (control->code() == "COMPUTER_NOT_BOUND" && trace.phase != "post_observe" && run.grantDeadline &&
            MainLoop::main().uptime() >= *run.grantDeadline)
            error = std::make_exception_ptr(ComputerControlError("动作许可已到期", "GRANT_EXPIRED"));
    } else if (auto runtime = errorAs<BrowserRuntimeError>(error)) {
        // The runtime's own word on dispatch replaces the flag only when it gives one. This must
        // precede the reply and the status below, which both depend on the flag.
        if (runtime->actionDispatched()) trace.actionDispatched = *runtime->actionDispatched();
        std::optional<ComputerControlError::Diagnostic> diagnostic;
        if (runtime->driverStage()) diagnostic = ComputerControlError::Diagnostic{*runtime->driverStage(), std::nullopt};
        error = std::make_exception_ptr(ComputerControlError(runtime->text(), runtime->code(), std::move(diagnostic)));
    }

    // The error is normalized twice: the trace carries the cause as if nothing had been
    // dispatched, while the reply and the record take account of a dispatched action.
    auto cause = ComputerControlError::normalized(error, false);
    auto reply = ComputerControlError::normalized(error, trace.actionDispatched);
    // Milliseconds since the current phase began: a start at 120.0 and a failure at 121.2345 are
    // reported as 1234.
    double elapsed = (MainLoop::main().uptime() - trace.startedAt) * 1000;
    ComputerExecutionTrace execution{trace.phase,
                                     cause.code,
                                     trace.actionDispatched,
                                     static_cast<std::int64_t>(std::trunc(elapsed)),
                                     trace.budgetMs,
                                     cause.diagnostic};
    sendError(run.id, reply.code, reply.message, reply.diagnostic, execution);

    // A stopped task takes precedence, then a dispatched action, whose effect is unknown, then
    // plain failure. The id is read from the request because run.taskId is still empty when
    // preflight fails at its first checks.
    const char* status = stoppedTasks_.contains(textOrEmpty(run.request, "taskId")) ? "stopped"
                         : trace.actionDispatched                                    ? "unknown"
                                                                                     : "failed";
    // The answer has already gone out, so a failed write here cannot fail the request again; it
    // goes to failOutbox instead of being thrown.
    if (!recordLog(&run.request, status, reply.message, reply.code, std::nullopt, reply.diagnostic, execution))
        failOutbox(kFailureNotSaved);
    currentRequest_.reset();
    // The context is absent when preflight failed before setting it, and then no preview was begun
    // for this request.
    if (run.context && panel_) panel_->finishPreview(*run.context, std::string(kPausedLabel) + "\n" + reply.message);
}

// ---- Small steps ----

void NativeComputerBridge::recordStep(const ComputerRequestRun& run, const std::string& status,
                                      const std::string& message) {
    // Turns a refused write into an exception, so callers need no check of their own: the steps
    // after the call are skipped and the error reaches failRequest through runRequest.
    if (auto written = recordLog(&run.request, status, message); !written)
        std::rethrow_exception(written.error().exception());
}

void NativeComputerBridge::setRequestStatus(const ComputerRequestRun& run, const std::string& text) {
    // The label changes only if the panel's preview state accepts this run's context, so a request
    // cannot overwrite the status of a preview that does not accept it.
    if (panel_ && panel_->previewState().accepts(run.context)) panel_->setLabel(text);
}

}  // namespace quillstar
