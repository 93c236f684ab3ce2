// What the engine gets from the bridge: the binding check every step asks before it goes on, and
// the callbacks through which observation and execution record their progress in the outbox and
// show it in the panel. The engine knows nothing of the link, the outbox or the panel.
#include "Quillstar/Computer/NativeComputerBridge.h"

namespace quillstar {

namespace {

constexpr const char* kStopped = "任务已停止";
constexpr const char* kUnknownStage = "应用准备步骤无效";
constexpr const char* kReadDiagnosticRecord = "只读辅助属性诊断，未生成动作快照";
constexpr const char* kDispatchRecord = "已通过执行前检查，开始派发动作";

// Maps an engine stage name to the text shown in the panel and written to the record. A name
// outside the table gives null, which reportStage turns into INVALID_ACTION, so a new engine stage
// needs its row here first.
const char* stageText(const std::string& stage) {
    static const std::pair<const char*, const char*> table[] = {
        {"launch_app", "正在启动允许的应用"},
        {"reopen_app", "正在请求允许的应用打开窗口"},
        {"activate_app", "正在激活允许的应用并重新获取主窗口"},
        {"restore_window", "正在恢复允许的应用窗口"},
        {"read_controls", "正在读取目标窗口控件（有界扫描）"},
        {"capture_window", "正在截取目标窗口（系统调用有超时限制）"},
        {"capture_fallback", "正在读取同一目标窗口的兼容截图（不截取桌面）"},
        {"verify_controls", "正在核对窗口与控件是否变化"},
    };
    for (const auto& [name, text] : table)
        if (stage == name) return text;
    return nullptr;
}

// Built here and thrown by the caller. A lapsed binding and a destroyed bridge both reach the
// engine as this same error.
ComputerControlError stopped() { return ComputerControlError(kStopped, "COMPUTER_NOT_BOUND"); }

// Throws the exception the outbox error carries rather than the wrapper, so the engine catches the
// underlying fault.
[[noreturn]] void throwOutboxError(const ComputerLogOutboxError& error) { std::rethrow_exception(error.exception()); }

// Empty when the request has no taskId or one that is not text; isBound then looks the empty id up
// in stoppedTasks_ like any other.
std::string taskOf(const Json& request) {
    auto it = request.find("taskId");
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// ---- The binding check ----

bool NativeComputerBridge::isBound(const std::string& taskId, std::int64_t generation) {
    // Permissions last: they are asked of the system, and only when everything else holds.
    return enabled_ && connected_ && !logFault_ && generation == generation_ && !stoppedTasks_.contains(taskId) &&
           permissionSnapshot();
}

bool NativeComputerBridge::executeIsBound(const std::string& taskId, std::int64_t generation, double deadline) {
    // The deadline is a point on the main loop's uptime clock, not a duration, and the comparison
    // is strict: with a deadline of 120.0, a check at 120.0 already fails.
    return isBound(taskId, generation) && deadline > MainLoop::main().uptime();
}

// ---- Observation ----

void NativeComputerBridge::reportStage(const std::string& stage, const Json& request,
                                       const ComputerPreviewContext& context) {
    // Checked before the write, so a stage reached after a stop leaves no "started" record.
    if (!isBound(context.taskId, context.generation)) throw stopped();
    const char* text = stageText(stage);
    if (!text) throw ComputerControlError(kUnknownStage, "INVALID_ACTION");
    // The stage is passed as the action type and so replaces the type recordLog would read from
    // the request. A failed write throws, so observation does not pass a step it could not record.
    if (auto written = recordLog(&request, "started", text, std::nullopt, stage); !written)
        throwOutboxError(written.error());
    // The panel is tested after the write because recordLog flushes, and a flush that fails
    // switches control off. A context the preview does not accept leaves the label alone.
    if (panel_ && panel_->previewState().accepts(context)) panel_->setLabel(text);
}

void NativeComputerBridge::reportReadDiagnostic(const ComputerReadDiagnostic& diagnostic, const Json& request,
                                                std::int64_t generation) {
    // No preview context comes with a diagnostic, so the task is read from the request itself.
    if (!isBound(taskOf(request), generation)) throw stopped();
    // The record says "failed", yet this returns normally once it is written; an exception here
    // means the write failed.
    if (auto written = recordLog(&request, "failed", kReadDiagnosticRecord, std::string("ACCESSIBILITY_READ_FAILED"),
                                 std::nullopt, diagnostic);
        !written)
        throwOutboxError(written.error());
}

// ---- Execution ----

void NativeComputerBridge::markExecutedTarget(Json marker, const std::string& taskId, const std::string& sessionId,
                                              std::int64_t generation) {
    // A lapsed binding is passed over quietly here, while the two reporters above throw.
    if (!isBound(taskId, generation)) return;
    // Set ahead of the panel test, so the action counts even with no panel. handleStop clears it
    // when it stops the current task.
    hasComputerAction_ = true;
    if (!panel_) return;
    // Assigning by key to a JSON text or number throws, so a marker that is not an object is
    // replaced by an empty one.
    if (!marker.is_object()) marker = Json::object();
    // The bridge's own ids overwrite any the marker brought.
    marker["taskId"] = taskId;
    marker["sessionId"] = sessionId;
    panel_->showExecutedTarget(marker);
}

void NativeComputerBridge::recordDispatchStarted(const Json& request, ComputerRequestTrace& trace) {
    // Dispatched before the write: a record that cannot be written still leaves the action's
    // fate open, and the request is then answered as an unknown outcome.
    trace.actionDispatched = true;
    trace.phase = "dispatch";
    trace.startedAt = MainLoop::main().uptime();
    ComputerExecutionTrace execution{"dispatch", "NONE", true, 0, trace.budgetMs, std::nullopt};
    // With no action type given, recordLog takes it from args.action, or uses the operation when
    // that has none.
    if (auto written = recordLog(&request, "started", kDispatchRecord, std::nullopt, std::nullopt, std::nullopt,
                                 std::move(execution));
        !written)
        throwOutboxError(written.error());
}

void NativeComputerBridge::keepPanelClear(ComputerPoint point, const std::string& taskId, std::int64_t generation) {
    if (!isBound(taskId, generation)) return;
    if (panel_) panel_->keepClear(point);
}

// ---- The engine's forms ----

ComputerEngine::BindingCheck NativeComputerBridge::observeIsBound(WeakPtr<NativeComputerBridge> weak,
                                                                  std::string taskId, std::int64_t generation) {
    // The closure may outlive the bridge, so it holds a weak pointer; a bridge that is gone counts
    // as not bound.
    return [weak, taskId = std::move(taskId), generation] {
        auto* self = weak.get();
        return self && self->isBound(taskId, generation);
    };
}

ComputerEngine::StageReporter NativeComputerBridge::stageReporter(WeakPtr<NativeComputerBridge> weak, Json request,
                                                                  ComputerPreviewContext context) {
    // Request and context are held by value, so the reporter does not depend on the caller's
    // copies staying alive.
    return [weak, request = std::move(request), context = std::move(context)](const std::string& stage) {
        auto* self = weak.get();
        if (!self) throw stopped();
        self->reportStage(stage, request, context);
    };
}

ComputerEngine::DiagnosticReporter NativeComputerBridge::diagnosticReporter(WeakPtr<NativeComputerBridge> weak,
                                                                            Json request, std::int64_t generation) {
    return [weak, request = std::move(request), generation](const ComputerReadDiagnostic& diagnostic) {
        auto* self = weak.get();
        if (!self) throw stopped();
        self->reportReadDiagnostic(diagnostic, request, generation);
    };
}

ComputerExecutionBinding NativeComputerBridge::executionBinding(WeakPtr<NativeComputerBridge> weak, std::string taskId,
                                                                std::string sessionId, std::int64_t generation,
                                                                double deadline) {
    ComputerExecutionBinding binding;
    // The deadline is fixed when the binding is made; later checks compare the same value with a
    // moving clock.
    binding.isBound = [weak, taskId, generation, deadline] {
        auto* self = weak.get();
        return self && self->executeIsBound(taskId, generation, deadline);
    };
    // The marker is copied into the by-value parameter, so stamping the ids leaves the engine's
    // object unchanged.
    binding.markExecutedTarget = [weak, taskId, sessionId, generation](const Json& marker) {
        if (auto* self = weak.get()) self->markExecutedTarget(marker, taskId, sessionId, generation);
    };
    binding.keepPanelClear = [weak, taskId, generation](ComputerPoint point) {
        if (auto* self = weak.get()) self->keepPanelClear(point, taskId, generation);
    };
    return binding;
}

}  // namespace quillstar
