// The box's messages on an acknowledged link: log acknowledgements, requests with their ids and
// quota, the stop (carried out at once, between two steps of a running request), the queue of
// waiting requests and the serial worker that runs them one at a time in arrival order.
#include "Quillstar/Computer/NativeComputerBridge.h"

#include "Support/Text.h"

namespace quillstar {

namespace {

constexpr const char* kQuotaReached = "本次控制已达到操作上限，请重新开启";
constexpr const char* kAckNotSaved = "无法更新文字记录回执，已停止电脑控制";
constexpr const char* kStopNotSaved = "无法保存停止记录，电脑控制已关闭";
constexpr const char* kStoppedLabel = "当前任务已停止 · 预览已清除";
constexpr const char* kBindingStopped = "当前任务已撤销，后续步骤拒绝执行";
constexpr const char* kScopeStopped = "指定范围任务已撤销，队列已清空";

bool isNumberOne(const Json& message) {
    auto v = json::readNumber(message, "v");
    return v && *v == 1;
}

bool hasKind(const Json& message, const char* kind) {
    auto it = message.find("kind");
    return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == kind;
}

// A text field, or the empty text when it is missing or of another type.
std::string textOrEmpty(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool scopeCovers(const std::string& scopeTask, const std::string& scopeSession, const std::string& task,
                 const std::string& session) {
    if (!scopeTask.empty()) return task == scopeTask;
    if (!scopeSession.empty()) return session == scopeSession;
    return true;
}

}  // namespace

// ---- Intake ----

void NativeComputerBridge::handleRelayMessage(const Json& message) {
    if (!message.is_object()) return;
    if (isNumberOne(message) && hasKind(message, "hello_ack")) {
        handleHelloAck(message);
        return;
    }
    if (!connected_) return;
    if (isNumberOne(message) && hasKind(message, "log_ack")) {
        auto it = message.find("id");
        if (it != message.end() && it->is_string()) handleLogAck(it->get<std::string>());
        return;
    }
    if (!isNumberOne(message) || !hasKind(message, "request")) return;

    auto id = json::readString(message, "id", kRequestIdMax);
    auto operation = json::readString(message, "operation");
    if (!id || id->empty() || !operation) return;
    if (requestIds_.contains(*id)) {
        // A repeated "stop" is refused like any repeated id and stops nothing.
        refuseRequest(*id);
        return;
    }
    if (requestIds_.size() >= kRequestIdsPerPeriod) {
        disable(kQuotaReached);
        return;
    }
    requestIds_.insert(*id);
    if (*operation == "stop") {
        handleStop(message, *id);
        return;
    }
    if (pending_.size() >= kPendingMax) {
        refuseRequest(*id);
        return;
    }
    pending_.push_back(message);
    startWorker();
}

void NativeComputerBridge::refuseRequest(const std::string& id) {
    sendError(id, "EXECUTION_FAILED", "重复或超出队列的电脑控制请求");
}

// ---- Log acknowledgements ----

void NativeComputerBridge::failOutbox(const char* text) {
    // Switching off keeps the text of an outbox fault rather than its own message: the fault's
    // text is set first, so the page learns why control went off.
    logFault_ = true;
    errorMessage_ = text;
    disable(text);
}

void NativeComputerBridge::handleLogAck(const std::string& id) {
    if (!sentLogs_.contains(id)) return;
    if (logOutbox_) {
        if (auto deleted = logOutbox_->acknowledge(id); !deleted) {
            failOutbox(kAckNotSaved);
            return;
        }
    }
    sentLogs_.erase(id);
    flushLogs();
}

// ---- Stop ----

bool NativeComputerBridge::matchesStopScope(const Json& request, const std::string& taskId,
                                            const std::string& sessionId) {
    return scopeCovers(taskId, sessionId, textOrEmpty(request, "taskId"), textOrEmpty(request, "sessionId"));
}

void NativeComputerBridge::handleStop(const Json& request, const std::string& id) {
    const std::string scopeTask = textOrEmpty(request, "taskId");
    const std::string scopeSession = textOrEmpty(request, "sessionId");

    std::vector<std::pair<std::string, std::string>> bindings;
    for (const auto& [task, session] : taskSessions_) {
        if (!scopeCovers(scopeTask, scopeSession, task, session)) continue;
        bindings.emplace_back(task, session);
        stoppedTasks_.insert(task);
    }

    std::deque<Json> kept;
    for (auto& queued : pending_) {
        if (!matchesStopScope(queued, scopeTask, scopeSession)) {
            kept.push_back(std::move(queued));
            continue;
        }
        if (auto it = queued.find("taskId"); it != queued.end() && it->is_string())
            stoppedTasks_.insert(it->get<std::string>());
    }
    pending_ = std::move(kept);

    if (currentTask_ && stoppedTasks_.contains(*currentTask_)) {
        // The running request of this task stops at its next binding check; what it observed
        // must not serve anyone meanwhile.
        automation_->resetObservation();
        snapshotTask_.reset();
        snapshotSession_.reset();
        browserRuntime_->stop();
        browserObservation_.reset();
        browserSnapshotTask_.reset();
        browserSnapshotSession_.reset();
        hasComputerAction_ = false;
        interactionWindow_.reset();
    }

    if (panel_) panel_->clearPreview(scopeTask, scopeSession, kStoppedLabel);

    // Each record is flushed as it is written, so the box gets the "log" messages before the
    // response. A record that cannot be written switches control off, which ends the link.
    const auto link = generation_;
    auto record = [&](const Json& stopRequest, const char* message) {
        if (recordLog(&stopRequest, "stopped", message)) return true;
        failOutbox(kStopNotSaved);
        return false;
    };
    if (bindings.empty()) {
        if (!record(Json{{"id", id}, {"operation", "stop"}}, kScopeStopped)) return;
    } else {
        for (const auto& [task, session] : bindings) {
            Json stopRequest{{"id", id}, {"operation", "stop"}, {"taskId", task}, {"sessionId", session}};
            if (!record(stopRequest, kBindingStopped)) return;
        }
    }
    if (generation_ != link) return;
    sendResult(id, Json{{"stopped", true}});
}

// ---- Worker ----

void NativeComputerBridge::startWorker() {
    if (worker_) return;
    // The handle is in place before the task runs, so the worker's own end can clear it.
    auto cancel = std::make_shared<CancelState>();
    worker_ = TaskHandle(cancel);
    spawn(runWorker(weakFactory_.weak(), generation_), {}, cancel);
}

Task<void> NativeComputerBridge::runWorker(WeakPtr<NativeComputerBridge> weak, std::int64_t generation) {
    auto cancel = co_await currentCancelState();
    // Begins on a turn of its own, after the intake that started it.
    try {
        co_await sleepFor(0);
    } catch (const CancelledError&) {
    }
    for (;;) {
        auto* self = weak.get();
        if (!self) co_return;
        if (self->generation_ != generation) co_return;  // the link's end let go of this worker
        if (cancel->isCancelled() || self->pending_.empty()) {
            self->worker_.reset();
            co_return;
        }
        Json request = std::move(self->pending_.front());
        self->pending_.pop_front();
        co_await self->handleRequest(std::move(request), generation);
    }
}

Task<void> NativeComputerBridge::handleRequest(Json request, std::int64_t generation) {
    if (requestHandler_) {
        // A copy: the handler may outlive a replacement of its own.
        auto handler = requestHandler_;
        try {
            co_await handler(std::move(request), generation);
        } catch (...) {
        }
        co_return;
    }
    co_await runRequest(weakFactory_.weak(), std::move(request), generation);
}

// ---- Responses ----

void NativeComputerBridge::sendResult(const std::string& id, const Json& result) {
    send({{"v", 1}, {"kind", "response"}, {"id", id}, {"ok", true}, {"result", result}});
}

void NativeComputerBridge::sendError(const std::string& id, const std::string& code, const std::string& message,
                                     const std::optional<ComputerReadDiagnostic>& diagnostic,
                                     const std::optional<ComputerExecutionTrace>& execution) {
    std::optional<ComputerControlError::Diagnostic> raised;
    std::optional<std::string> role;
    if (diagnostic) {
        raised = ComputerControlError::Diagnostic{diagnostic->stage(), diagnostic->status()};
        role = diagnostic->role();
    }
    auto normalized = ComputerControlError::normalized(ComputerControlError(message, code, raised, role), false);
    Json error{{"code", normalized.code}, {"message", normalized.message}};
    if (normalized.diagnostic) error["diagnostic"] = normalized.diagnostic->dictionary();
    if (execution) error["execution"] = execution->dictionary();
    send({{"v", 1}, {"kind", "response"}, {"id", id}, {"ok", false}, {"error", error}});
}

}  // namespace quillstar
