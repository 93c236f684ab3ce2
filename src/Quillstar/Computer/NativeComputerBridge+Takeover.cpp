// The user takes the controlled window back: a desktop press into the window of the approved
// action while it runs revokes what the box saw, so the box must observe again before it acts.

#include <unistd.h>

#include "Platform/Platform.h"
#include "Quillstar/Computer/ComputerAppSwitches.h"
#include "Quillstar/Computer/ComputerDesktopPointer.h"
#include "Quillstar/Computer/NativeComputerBridge.h"

namespace quillstar {

namespace {

constexpr const char* kPausedRecord = "目标窗口正在被操作，已撤销旧快照；请重新观察后继续";
constexpr const char* kTakeoverNotSaved = "无法保存接管记录，电脑控制已关闭";
constexpr const char* kPausedLabel = "目标窗口已变化 · 等待重新观察";
constexpr const char* kClearedLabel = "目标窗口已变化 · 等待重新观察，预览已清除";

}  // namespace

void NativeComputerBridge::handleMouseDown(const GlobalMouseEvent& event) {
    // Presses this application posted itself never count as the user's.
    if (event.ownInput) return;
    std::optional<ComputerPoint> location;
    if (event.location) location = ComputerPoint{event.location->x, event.location->y};
    handleUserTakeover(location);
}

void NativeComputerBridge::handleUserTakeover(std::optional<ComputerPoint> location) {
    if (!enabled_ || !currentTask_ || !currentAppId_) return;
    if (!isBound(*currentTask_, generation_)) return;
    if (!hasComputerAction_ || !interactionWindow_ || !location) return;

    auto clicked = windowAt(*location);
    // The lookup runs between other main-thread work, so the action may have returned meanwhile.
    if (!hasComputerAction_ || !interactionWindow_) return;
    const auto target = *interactionWindow_;
    if (target.windowID == 0 || target.pid <= 0) return;
    if (!clicked || clicked->windowID != target.windowID || clicked->pid != target.pid) return;

    // Copies: the record's flush may end the link, which clears the task and the application.
    const std::string taskId = *currentTask_;
    const std::string appId = *currentAppId_;
    auto bound = taskSessions_.find(taskId);
    const std::string sessionId = bound != taskSessions_.end() ? bound->second : std::string();

    hasComputerAction_ = false;
    interactionWindow_.reset();
    automation_->resetObservation();
    browserRuntime_->stop();
    browserObservation_.reset();
    browserSnapshotTask_.reset();
    browserSnapshotSession_.reset();
    snapshotTask_.reset();
    snapshotSession_.reset();
    // The task itself goes on: the box may act again once it has observed the window anew.

    const Json request{{"taskId", taskId}, {"sessionId", sessionId}, {"operation", "stop"}, {"args", {{"appId", appId}}}};
    if (!recordLog(&request, "paused", kPausedRecord, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                   target.windowID, clicked->windowID)) {
        failOutbox(kTakeoverNotSaved);
    }

    // Switching off closed the panel.
    if (!panel_) return;
    if (isDesktopV2Enabled(appId)) panel_->pausePreview(taskId, sessionId, kPausedLabel);
    else panel_->clearPreview(taskId, sessionId, kClearedLabel);
}

std::optional<ComputerTakeoverPolicy::WindowIdentity> NativeComputerBridge::windowAt(ComputerPoint point) {
    auto desktop = Platform::isInstalled() ? Platform::current().desktopWindows : nullptr;
    if (!desktop) return std::nullopt;
    auto rows = desktop->windowList(true);
    if (!rows) return std::nullopt;

    const auto ownPid = static_cast<std::int32_t>(::getpid());
    const auto& tags = ComputerDesktopPointer::pointerWindowNumbers();
    std::vector<ComputerTakeoverPolicy::VisibleWindow> windows;
    windows.reserve(rows->size());
    for (const auto& row : *rows) {
        // One row the window server described only in part makes the whole list untrustworthy.
        if (!row.pid || !row.bounds || !row.layer || !row.alpha) return std::nullopt;
        // The tags float over the controlled window and let clicks through to it. Only this
        // process's: another program's window that happens to carry a tag's number stays.
        if (*row.pid == ownPid && tags.contains(row.windowId)) continue;
        ComputerTakeoverPolicy::VisibleWindow window;
        window.identity = {row.windowId, *row.pid};
        window.frame = {row.bounds->x, row.bounds->y, row.bounds->width, row.bounds->height};
        window.layer = *row.layer;
        window.alpha = *row.alpha;
        window.onScreen = true;
        windows.push_back(window);
    }
    auto hit = ComputerTakeoverPolicy::window(point, windows);
    if (!hit || hit->layer != 0) return std::nullopt;
    return hit->identity;
}

}  // namespace quillstar
