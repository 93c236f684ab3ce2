// Recording every step in the text outbox, and sending the waiting records to the box.

#include "Quillstar/Computer/ComputerLogRecord.h"
#include "Quillstar/Computer/NativeComputerBridge.h"

namespace quillstar {

namespace {

const Json& objectOf(const Json& object, const char* key) {
    static const Json empty = Json::object();
    auto it = object.find(key);
    return it != object.end() && it->is_object() ? *it : empty;
}

bool isBrowserApp(const std::string& appId) { return appId == "com.google.Chrome" || appId == "com.microsoft.edgemac"; }

}  // namespace

Expected<void, ComputerLogOutboxError> NativeComputerBridge::recordLog(
    const Json* request, const std::string& status, const std::string& message, std::optional<std::string> code,
    std::optional<std::string> actionType, std::optional<ComputerReadDiagnostic> diagnostic,
    std::optional<ComputerExecutionTrace> execution, std::optional<std::uint32_t> targetWindowId,
    std::optional<std::uint32_t> clickedWindowId) {
    if (!logOutbox_) {
        return makeUnexpected(ComputerLogOutboxError(
            ComputerControlError("电脑操作记录尚未就绪，请重新连接盒子", "NATIVE_LOG_UNAVAILABLE")));
    }
    static const Json none = Json::object();
    const Json& req = request && request->is_object() ? *request : none;
    const Json& args = objectOf(req, "args");
    const Json& action = objectOf(args, "action");

    // A text that is there decides, even an empty one; a missing or non-text value falls
    // through to the next source.
    auto text = [](const Json& object, const char* key) { return json::readString(object, key); };
    const std::string operation = text(req, "operation").value_or("");

    ComputerLogEntry entry;
    entry.sessionId = text(req, "sessionId").value_or("");
    entry.taskId = text(req, "taskId").value_or("");
    entry.requestId = text(req, "id").value_or("");
    entry.status = status;
    // The record keeps only the known action types; the record's own rules empty any other.
    entry.actionType = actionType ? *actionType : text(action, "type").value_or(operation);
    entry.appId = text(args, "appId").value_or(text(action, "appId").value_or(""));
    if (!allowedApps_.contains(entry.appId)) entry.appId.clear();
    entry.message = message;
    entry.code = std::move(code);
    entry.diagnostic = std::move(diagnostic);
    entry.execution = std::move(execution);
    if (status == "completed" && operation == "execute" && !isBrowserApp(entry.appId)) {
        const Json& effect = automation_->lastExecution();
        if (effect.is_object()) {
            if (auto path = json::readString(effect, "path")) entry.executionPath = *path;
            if (auto mode = json::readString(effect, "editMode")) entry.editMode = *mode;
        }
    }
    entry.targetWindowId = targetWindowId;
    entry.clickedWindowId = clickedWindowId;

    // The outbox may be replaced by what the flush sets off; this write belongs to this one.
    auto outbox = logOutbox_;
    auto written = outbox->write(entry);
    if (!written) return makeUnexpected(std::move(written.error()));
    flushLogs();
    return {};
}

void NativeComputerBridge::flushLogs() {
    if (!connected_ || !logOutbox_ || logFault_) return;
    auto outbox = logOutbox_;
    auto link = generation_;
    auto waiting = outbox->pending(ComputerLogOutbox::kSendLimit);
    bool failed = !waiting;
    if (!failed) {
        for (const auto& record : *waiting) {
            if (sentLogs_.contains(record.id)) continue;
            auto message = json::parse(record.encoded());
            if (!message) {
                failed = true;
                break;
            }
            if (!message->is_object()) continue;
            sentLogs_.insert(record.id);
            send(*message);
            // A send that ended the link ends the flush: the next link sends the rest again.
            if (generation_ != link || !connected_) return;
        }
    }
    if (failed) {
        // The fault's text is set before switching off, which keeps an outbox fault's text: the
        // page is told why control stopped.
        static constexpr const char* kUnreadable = "本机文字记录无法读取，已停止电脑控制";
        logFault_ = true;
        errorMessage_ = kUnreadable;
        disable(kUnreadable);
    }
}

}  // namespace quillstar
