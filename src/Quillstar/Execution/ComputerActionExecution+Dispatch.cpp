// The dispatch of one action: window and target checks, the point, the panel, verification and
// the route to its path; the record and the marker.

#include <algorithm>
#include <string>

#include "Quillstar/Execution/ComputerActionExecution.h"

namespace quillstar {

namespace {

constexpr const char* kQQMusic = "com.tencent.QQMusicMac";
constexpr const char* kUnsupported = "不支持的电脑操作";
constexpr const char* kPressUnconfirmed = "辅助功能点击结果尚未确认，不再补发鼠标点击";
constexpr const char* kKeyboardWindowChanged = "目标应用的键盘窗口已变化，请重新读取";
constexpr const char* kFocusNotRestored = "无法恢复已批准输入控件的焦点，按键未派发";
constexpr const char* kFocusNotConfirmed = "未确认焦点属于已批准输入控件，按键未派发";

ComputerControlError unsupported() { return ComputerControlError(kUnsupported, "EXECUTION_FAILED"); }

}  // namespace

Task<void> ComputerActionExecution::dispatch() {
    // The step check the dispatch begins with is the one right after the yield before it; the
    // type was read by the entry.
    recheckWindow();
    resolveTarget();
    point = targetPoint(action, targetElement);

    if (clearsPanel()) {
        if (callbacks.keepPanelClear) callbacks.keepPanelClear(point);
        // Lets the panel move before any input goes out; the check after it catches whatever
        // changed meanwhile.
        co_await yieldChecked();
    }

    verifyTargetAndFocus();
    check();
    engine.setVerificationProcess(snapshot.pid);

    // Both background flags imply a foreground-free action: no type row may take it.
    if (backgroundKey || backgroundPixelClick) {
        co_await dispatchBackground();
    } else if (type == "click") {
        const ComputerClickParameters click = clickParameters(action);
        if (!pressThroughAccessibility(click)) co_await clickThroughWindowServer(click);
    } else if (type == "mouse_move") {
        co_await moveMouse();
    } else if (type == "mouse_hold") {
        co_await holdMouse();
    } else if (type == "wait") {
        co_await waitFor();
    } else if (type == "type") {
        co_await dispatchText();
    } else if (type == "key") {
        co_await dispatchKey(ComputerActionType::key);
    } else if (type == "hold_key") {
        co_await dispatchKey(ComputerActionType::holdKey);
    } else if (type == "scroll") {
        scroll();
    } else if (type == "drag") {
        co_await drag();
    } else {
        throw unsupported();
    }
}

bool ComputerActionExecution::clearsPanel() const {
    if (foregroundFree) return false;
    return visualKey || (type != "key" && type != "hold_key" && type != "wait");
}

bool ComputerActionExecution::pressThroughAccessibility(const ComputerClickParameters& click) {
    if (click.button != ComputerMouseButton::left || click.count != 1 || !click.modifiers.empty()) return false;
    if (snapshot.appId == kQQMusic || !targetElement) return false;
    targetElement.setMessagingTimeout(static_cast<float>(kMessagingTimeout));
    if (!engine.supportsPress(targetElement)) return false;

    showActionMarker("ax_press", engine.elementFrame(targetElement), point);
    runDispatchStarted();
    targetElement.setMessagingTimeout(static_cast<float>(kMessagingTimeout));
    // The press may have happened all the same: a mouse click after it could click twice.
    if (accessibility().performAction(targetElement, "AXPress") != AXError::success)
        throw ComputerControlError(kPressUnconfirmed, "OUTCOME_UNKNOWN");
    recordExecution("ax_press", "dispatched");
    return true;
}

Task<void> ComputerActionExecution::dispatchKey(ComputerActionType keyType) {
    // Keys go where the application's keyboard focus is, which must still be the snapshot's window.
    AXElement application = accessibility().applicationElement(snapshot.pid);
    application.setMessagingTimeout(static_cast<float>(kMessagingTimeout));
    const AXOutcome focused = accessibility().copyValue(application, "AXFocusedWindow");
    const AXElement* focusedWindow = focused.error == AXError::success ? focused.value.get<AXElement>() : nullptr;
    if (!focusedWindow || !*focusedWindow || !(*focusedWindow == snapshot.window))
        throw ComputerControlError(kKeyboardWindowChanged, "EXECUTION_FAILED");

    if (visualKey) {
        // A visual key names no element: a click at its point puts the focus there first.
        showActionMarker("mouse", std::nullopt, point);
        postFocusingClick();
    } else if (targetElement) {
        auto inside =
            focusIsWithinApprovedElement(engine, snapshot.pid, application, targetElement, binding, deadline);
        if (!inside) throw inside.error();
        if (!*inside) {
            targetElement.setMessagingTimeout(static_cast<float>(kMessagingTimeout));
            if (accessibility().setValue(targetElement, "AXFocused", AXValue(true)) != AXError::success)
                throw ComputerControlError(kFocusNotRestored, "FOCUS_UNAVAILABLE");
        }
        // Asked again even after a first yes: only a focus seen inside the element counts.
        inside = focusIsWithinApprovedElement(engine, snapshot.pid, application, targetElement, binding, deadline);
        if (!inside) throw inside.error();
        if (!*inside) throw ComputerControlError(kFocusNotConfirmed, "FOCUS_UNAVAILABLE");
    }

    // A visual key is a "key": it holds nothing.
    const double hold = keyHoldDurationMs(action, keyType);
    co_await pressKeys(hold);
}

// ---- Record and marker ------------------------------------------------------------------------

Json ComputerActionExecution::actionMarker(std::string_view method, const std::optional<DesktopRect>& target,
                                           const ComputerAutomation::Snapshot& snapshot, DesktopPoint at) {
    const DesktopRect& frame = snapshot.frame;
    const double sx = static_cast<double>(snapshot.width) / frame.width;
    const double sy = static_cast<double>(snapshot.height) / frame.height;
    const std::optional<DesktopRect> overlap = target ? overlapOf(*target, frame) : std::nullopt;
    const DesktopRect visible = overlap.value_or(DesktopRect{});
    // A press acts on the element, not on a point: the marker shows the part the user can see.
    if (method == "ax_press" && overlap) at = {visible.x + visible.width / 2, visible.y + visible.height / 2};

    Json marker = Json::object();
    marker["snapshotId"] = snapshot.id;
    marker["appId"] = snapshot.appId;
    marker["width"] = snapshot.width;
    marker["height"] = snapshot.height;
    marker["x"] = (at.x - frame.x) * sx;
    marker["y"] = (at.y - frame.y) * sy;
    marker["method"] = std::string(method);
    if (overlap) {
        Json bounds = Json::object();
        bounds["x"] = (visible.x - frame.x) * sx;
        bounds["y"] = (visible.y - frame.y) * sy;
        bounds["width"] = visible.width * sx;
        bounds["height"] = visible.height * sy;
        marker["bounds"] = std::move(bounds);
    }
    return marker;
}

void ComputerActionExecution::showActionMarker(std::string_view method, const std::optional<DesktopRect>& target,
                                               DesktopPoint at) {
    if (callbacks.markExecutedTarget) callbacks.markExecutedTarget(actionMarker(method, target, snapshot, at));
}

void ComputerActionExecution::recordExecution(std::string_view path, std::string_view effect) {
    Json record = Json::object();
    record["path"] = std::string(path);
    record["effect"] = std::string(effect);
    engine.setLastExecution(std::move(record));
}

}  // namespace quillstar
