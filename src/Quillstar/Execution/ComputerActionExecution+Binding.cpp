// Which live window the snapshot's window is now, whether it kept its frame, and, for actions
// that need the foreground, raising and activating it and waiting a bounded time for its focus.
// Nothing here moves, resizes, restores or launches anything.

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "Quillstar/Execution/ComputerActionExecution.h"
#include "Support/MainLoop.h"

namespace quillstar {

namespace {

constexpr const char* kUnresolved = "无法唯一重新绑定同一物理窗口，未派发动作";
constexpr const char* kGeometryChanged = "同一窗口的几何或最小化状态已变化，未派发动作";
constexpr const char* kIdentityUnknown = "目标应用身份无法确认";
constexpr const char* kNotFrontmost = "工作区激活后仍未取得目标应用前台状态，未派发动作";
constexpr const char* kFocusChanged = "目标窗口未能取得前台焦点，未执行动作";
constexpr const char* kNotBound = "当前电脑任务已停止或连接已变化";

// The capture service's window list, its failure unchanged.
Task<ComputerAutomation::ShareableContent> shareableContent(ComputerAutomation& engine) {
    using Content = ComputerAutomation::ShareableContent;
    auto awaiter = suspendUntil<Content>([&engine](Resolver<Content> resolver) {
        engine.shareableWindows([resolver](ComputerAutomation::ScreenResult<Content> result) {
            if (result.value) resolver.resolve(std::move(*result.value));
            else resolver.reject(result.error);
        });
    });
    try {
        co_return co_await std::move(awaiter);
    } catch (const CancelledError&) {
        throw ComputerControlError(kNotBound, "COMPUTER_NOT_BOUND");
    }
}

bool within(double a, double b, double tolerance) { return std::fabs(a - b) < tolerance; }

}  // namespace

Task<void> ComputerActionExecution::bindAndActivate() {
    const float timeout = static_cast<float>(kMessagingTimeout);
    const std::int32_t pid = snapshot.pid;

    AXElement bound;
    if (std::find(windowList.begin(), windowList.end(), snapshot.window) != windowList.end()) {
        bound = snapshot.window;
    } else {
        // The element changed: the window server must still know the same physical window, and
        // exactly one listed window must sit exactly where the snapshot saw it.
        ComputerAutomation::ShareableContent rows = co_await checked(shareableContent(engine));
        const auto serverCandidates = std::count_if(rows.begin(), rows.end(), [this](const DesktopWindowRow& row) {
            return row.windowId == snapshot.windowId && row.pid && *row.pid == snapshot.pid && row.bounds &&
                   within(row.bounds->x, snapshot.frame.x, kRebindTolerance) &&
                   within(row.bounds->y, snapshot.frame.y, kRebindTolerance) &&
                   within(row.bounds->width, snapshot.frame.width, kRebindTolerance) &&
                   within(row.bounds->height, snapshot.frame.height, kRebindTolerance);
        });
        std::vector<AXElement> accessibilityCandidates;
        for (const AXElement& window : windowList)
            if (engine.elementFrame(window) == snapshot.frame) accessibilityCandidates.push_back(window);
        if (serverCandidates != 1 || accessibilityCandidates.size() != 1)
            throw ComputerControlError(kUnresolved, "WINDOW_IDENTITY_UNRESOLVED");
        bound = accessibilityCandidates.front();
        snapshot.window = bound;
    }

    const std::optional<DesktopRect> frame = engine.elementFrame(bound);
    bool minimized = false;
    bound.setMessagingTimeout(timeout);
    AXOutcome read = accessibility().copyValue(bound, "AXMinimized");
    if (read.error == AXError::success)
        if (const bool* value = read.value.get<bool>()) minimized = *value;
    if (!frame || *frame != snapshot.frame || minimized)
        throw ComputerControlError(kGeometryChanged, "WINDOW_GEOMETRY_CHANGED");

    if (foregroundFree) co_return;

    // Neither the raise nor an activation request decides anything; only the state the focus
    // wait ends in does.
    bound.setMessagingTimeout(timeout);
    accessibility().performAction(bound, "AXRaise");
    activationDeadline = std::min(deadline, MainLoop::main().uptime() + kActivationWait);

    if (windows().frontmostPid() != pid) {
        applications().yieldActivation(pid);
        const bool sent = windows().activateWindow(snapshot.windowId);
        if (!sent || windows().frontmostPid() != pid) {
            // Asked again only for the same application: its desktop file must still name it.
            const std::string& location = runningApplication.location;
            const std::optional<std::string> id =
                location.empty() ? std::nullopt : applications().identifierAt(location);
            if (!id || id->empty() || *id != snapshot.appId)
                throw ComputerControlError(kIdentityUnknown, "ACTIVATION_DENIED");
            windows().activateWindow(snapshot.windowId);
        }
    }

    const auto focusedWindow = [this, timeout](const AXElement& application) -> AXElement {
        application.setMessagingTimeout(timeout);
        AXOutcome focused = accessibility().copyValue(application, "AXFocusedWindow");
        if (focused.error != AXError::success) return AXElement();
        if (const auto* window = focused.value.get<AXElement>()) return *window;
        return AXElement();
    };

    // Set when the last thing that happened was a step check after a pause.
    bool justChecked = false;
    while (*activationDeadline > MainLoop::main().uptime()) {
        if (!justChecked) check();
        justChecked = false;
        if (windows().frontmostPid() == pid) {
            const AXElement focused = focusedWindow(applicationElement);
            if (focused && focused == bound) break;
        }
        co_await sleepChecked(kFocusPollPause);
        justChecked = true;
    }
    if (!justChecked) check();

    if (windows().frontmostPid() != pid) throw ComputerControlError(kNotFrontmost, "ACTIVATION_DENIED");
    bool terminated = true;
    for (const DesktopRunningApplication& candidate : applications().runningApplications())
        if (candidate.pid == pid) {
            terminated = candidate.terminated;
            break;
        }
    if (terminated) throw ComputerControlError(kFocusChanged, "WINDOW_FOCUS_CHANGED");
    if (engine.elementFrame(bound) != snapshot.frame) throw ComputerControlError(kFocusChanged, "WINDOW_FOCUS_CHANGED");
    if (windows().frontmostPid() != pid) throw ComputerControlError(kFocusChanged, "WINDOW_FOCUS_CHANGED");
    const AXElement focused = focusedWindow(accessibility().applicationElement(pid));
    if (!focused || !(focused == bound)) throw ComputerControlError(kFocusChanged, "WINDOW_FOCUS_CHANGED");
}

}  // namespace quillstar
