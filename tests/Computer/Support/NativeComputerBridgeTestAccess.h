#pragma once
// Reaches the computer bridge's fields that later parts of the request pipeline set (the task
// in flight, bound tasks, used ids), so tests can put the bridge in those states directly.

#include "Quillstar/Computer/NativeComputerBridge.h"

namespace quillstar {

struct NativeComputerBridgeTestAccess {
    using B = NativeComputerBridge;
    static auto& currentTask(B& b) { return b.currentTask_; }
    static auto& currentAppId(B& b) { return b.currentAppId_; }
    static auto& currentRequest(B& b) { return b.currentRequest_; }
    static auto& taskSessions(B& b) { return b.taskSessions_; }
    static auto& requestIds(B& b) { return b.requestIds_; }
    static auto& usedGrants(B& b) { return b.usedGrants_; }
    static auto& pending(B& b) { return b.pending_; }
    static auto& connected(B& b) { return b.connected_; }
    static auto& logOutbox(B& b) { return b.logOutbox_; }
    static auto& logFault(B& b) { return b.logFault_; }
    static auto& snapshotTask(B& b) { return b.snapshotTask_; }
    static auto& snapshotSession(B& b) { return b.snapshotSession_; }
    static auto& enabled(B& b) { return b.enabled_; }
    static auto& stoppedTasks(B& b) { return b.stoppedTasks_; }
    static auto& hasComputerAction(B& b) { return b.hasComputerAction_; }
    static auto& interactionWindow(B& b) { return b.interactionWindow_; }
    static auto& sentLogs(B& b) { return b.sentLogs_; }
    static auto& browserObservation(B& b) { return b.browserObservation_; }
    static auto& browserSnapshotTask(B& b) { return b.browserSnapshotTask_; }
    static auto& browserSnapshotSession(B& b) { return b.browserSnapshotSession_; }
};

}  // namespace quillstar
