// The synthesized input of an action: its screen point, its modifier masks, and delivery of
// tagged events either to the target process or, after the foreground checks, to the system.

#include <algorithm>
#include <utility>

#include "Quillstar/Execution/ComputerActionExecution.h"

namespace quillstar {

namespace {

// Turns an action into tagged input events and decides for each one whether it goes to the target
// process or to the system. Points are worked out in screen coordinates from the snapshot's window
// frame, so the frame check before a system post also guards against a point gone stale through a
// moved window. Gestures post through the checked delivery, which records the start of the
// dispatch before the first event leaves. Once a button or key is down, their failure paths
// release it through the unchecked post instead.
constexpr const char* kExecutionFailed = "EXECUTION_FAILED";
constexpr const char* kFocusChangedCode = "WINDOW_FOCUS_CHANGED";
constexpr const char* kFocusChanged = "前台输入窗口已变化，未继续投递";
constexpr const char* kMouseFailed = "无法创建鼠标操作";
constexpr const char* kKeyFailed = "键盘输入投递失败";

DesktopPoint centre(const DesktopRect& frame) { return {frame.x + frame.width / 2, frame.y + frame.height / 2}; }

// Lower bounds inclusive, upper bounds exclusive, on the normalised rectangle.
bool contains(const DesktopRect& frame, DesktopPoint point) {
    // A negative width or height puts the origin at the far edge, so both corners are sorted
    // first: x 100 with width -40 covers 60 up to but not including 100.
    const double minX = std::min(frame.x, frame.x + frame.width), maxX = std::max(frame.x, frame.x + frame.width);
    const double minY = std::min(frame.y, frame.y + frame.height), maxY = std::max(frame.y, frame.y + frame.height);
    return point.x >= minX && point.x < maxX && point.y >= minY && point.y < maxY;
}

// The platform refused an event after the started record went out: that must reach the box as
// a failure, never pass as delivered.
ComputerControlError postFailure(DesktopInputEventType type) {
    return ComputerControlError(isKeyboardEvent(type) ? kKeyFailed : kMouseFailed, kExecutionFailed);
}

}  // namespace

// For these applications keyboard events take the system route, and so need the foreground check
// that delivery to a process skips.
bool ComputerActionExecution::isForegroundOnlyApplication(std::string_view appId) {
    return appId == "com.tencent.QQMusicMac" || appId == "com.apple.iCal" || appId == "com.tencent.xinWeChat";
}

// These four accessors dereference the engine's services without a check, so each service must be
// set before an action uses it.
DesktopAccessibility& ComputerActionExecution::accessibility() const { return *engine.services().accessibility; }
DesktopInput& ComputerActionExecution::input() const { return *engine.services().input; }
DesktopWindows& ComputerActionExecution::windows() const { return *engine.services().windows; }
DesktopApplications& ComputerActionExecution::applications() const { return *engine.services().applications; }

// A readable element frame wins over the action's coordinates; an element whose frame can't be
// read falls through to them. The drag passes an empty element for its end point to get the
// coordinates alone.
DesktopPoint ComputerActionExecution::targetPoint(const Json& actionObject, const AXElement& target) {
    if (target)
        if (std::optional<DesktopRect> frame = engine.elementFrame(target)) return centre(*frame);
    std::optional<ComputerImagePoint> point = actionImagePoint(actionObject, snapshot.width, snapshot.height);
    const DesktopRect& frame = snapshot.frame;
    if (!point) return centre(frame);
    // Scales image pixels to the window's screen frame: with a frame at x 100, 800 wide, and an
    // image 1600 wide, pixel 400 lands at 100 + 800 * 400 / 1600 = 300.
    return {frame.x + frame.width * point->x / static_cast<double>(snapshot.width),
            frame.y + frame.height * point->y / static_cast<double>(snapshot.height)};
}

// The flag is set only after the body returns, so a body that throws is run again on the next
// call. An empty body still sets it.
void ComputerActionExecution::runOnce(bool& flag, const std::function<void()>& body) {
    if (flag) return;
    if (body) body();
    flag = true;
}

void ComputerActionExecution::runDispatchStarted() { runOnce(dispatchStarted, callbacks.recordDispatchStarted); }

std::uint64_t ComputerActionExecution::eventFlags(const ComputerModifierFlags& modifiers) {
    std::uint64_t flags = 0;
    if (modifiers.command) flags |= DesktopInputFlags::command;
    if (modifiers.shift) flags |= DesktopInputFlags::shift;
    if (modifiers.control) flags |= DesktopInputFlags::control;
    if (modifiers.alternate) flags |= DesktopInputFlags::alternate;
    return flags;
}

void ComputerActionExecution::postMouseEvent(DesktopInputEventType type, DesktopPoint at, int button,
                                             std::int64_t clickState, std::uint64_t flags) {
    DesktopInputEvent event = DesktopInputEvent::mouse(type, at, button);
    event.clickState = clickState;
    event.flags = flags;
    // Set even when the flags are 0, so that a plain click states explicitly that it carries no
    // modifiers.
    event.flagsWritten = true;
    deliverCheckedEvent(std::move(event), [this] { runDispatchStarted(); });
}

void ComputerActionExecution::postFocusingClick() {
    // Outside the try because a press refused by the foreground check has put no button down, so
    // there is nothing to release.
    postMouseEvent(DesktopInputEventType::leftMouseDown, point, 0, 1, 0);
    try {
        postMouseEvent(DesktopInputEventType::leftMouseUp, point, 0, 1, 0);
    } catch (...) {
        emergencyRelease(DesktopInputEventType::leftMouseUp, 0, point);
        throw;
    }
}

void ComputerActionExecution::deliverCheckedEvent(DesktopInputEvent event) {
    deliverCheckedEvent(std::move(event), [this] { runDispatchStarted(); });
}

// Only keyboard events can go straight to the process, and on that route the foreground is not
// checked here; a caller that needs it, such as the typing loop, checks it itself. Mouse and
// scroll events always take the system route.
void ComputerActionExecution::deliverCheckedEvent(DesktopInputEvent event, const std::function<void()>& beforePost) {
    const bool toProcess =
        isKeyboardEvent(event.type) && !isForegroundOnlyApplication(snapshot.appId) && input().canPostToProcess();
    if (toProcess) {
        event.userData = kSyntheticEventTag;
        event.windowUnderPointer = snapshot.windowId;
        if (beforePost) beforePost();
        if (!input().postToProcess(snapshot.pid, event)) throw postFailure(event.type);
        return;
    }
    if (!targetHasForeground()) throw ComputerControlError(kFocusChanged, kFocusChangedCode);
    event.userData = kSyntheticEventTag;
    // Runs after the foreground check, so a refused event records no start, and before the post,
    // so an event that may have gone out is never without one.
    if (beforePost) beforePost();
    if (!input().postToSystem(event)) throw postFailure(event.type);
}

// The release used by failure paths: it skips the foreground check and ignores the result of the
// post, so a refused release does not replace the error being rethrown. It picks the route by the
// same test as checked delivery.
void ComputerActionExecution::postEvent(DesktopInputEvent event) {
    event.userData = kSyntheticEventTag;
    if (isKeyboardEvent(event.type) && !isForegroundOnlyApplication(snapshot.appId) && input().canPostToProcess())
        input().postToProcess(snapshot.pid, event);
    else
        input().postToSystem(event);
}

// Anything that can't be read counts as not in the foreground. Holds and drags ask this repeatedly
// while the button or key is down.
bool ComputerActionExecution::targetHasForeground() {
    std::optional<std::int32_t> frontmost = windows().frontmostPid();
    if (!frontmost || *frontmost != snapshot.pid) return false;
    AXElement application = accessibility().applicationElement(snapshot.pid);
    application.setMessagingTimeout(static_cast<float>(kMessagingTimeout));
    AXOutcome focused = accessibility().copyValue(application, "AXFocusedWindow");
    if (focused.error != AXError::success) return false;
    const AXElement* window = focused.value.get<AXElement>();
    if (!window || !*window || !(*window == snapshot.window)) return false;
    std::optional<DesktopRect> frame = engine.elementFrame(snapshot.window);
    // The frame must match exactly: a window moved or resized since the snapshot would put the
    // computed points in the wrong place.
    return frame && *frame == snapshot.frame;
}

std::optional<DesktopRect> ComputerActionExecution::overlapOf(const DesktopRect& a, const DesktopRect& b) {
    const double minX = std::max(std::min(a.x, a.x + a.width), std::min(b.x, b.x + b.width));
    const double maxX = std::min(std::max(a.x, a.x + a.width), std::max(b.x, b.x + b.width));
    const double minY = std::max(std::min(a.y, a.y + a.height), std::min(b.y, b.y + b.height));
    const double maxY = std::min(std::max(a.y, a.y + a.height), std::max(b.y, b.y + b.height));
    // Rectangles that merely touch have no overlap. Spans 0 to 100 and 60 to 160 give 60 to 100, a
    // width of 40; 0 to 100 and 100 to 200 give nothing.
    if (!(maxX > minX) || !(maxY > minY)) return std::nullopt;
    return DesktopRect{minX, minY, maxX - minX, maxY - minY};
}

AXElement ComputerActionExecution::elementAtPoint(DesktopPoint point) {
    // In the scan's order, so the outer of two equal frames wins; a table without that order
    // (it lists other ids) goes by id.
    std::vector<AXElement> ordered;
    for (const std::string& id : snapshot.elementOrder)
        if (auto it = snapshot.elements.find(id); it != snapshot.elements.end()) ordered.push_back(it->second);
    if (ordered.size() != snapshot.elements.size()) {
        ordered.clear();
        for (const auto& [id, element] : snapshot.elements) ordered.push_back(element);
    }
    std::vector<AXElement> candidates;
    for (const AXElement& element : ordered) {
        std::optional<DesktopRect> frame = engine.elementFrame(element);
        if (frame && contains(*frame, point)) candidates.push_back(element);
    }
    if (candidates.empty()) return {};
    // Frames are read again at each comparison; one that no longer reads counts as empty.
    auto area = [this](const AXElement& element) {
        std::optional<DesktopRect> frame = engine.elementFrame(element);
        return frame ? frame->width * frame->height : 0.0;
    };
    AXElement best = candidates.front();
    // The smallest frame wins, and the strict comparison keeps the earlier element on a tie: areas
    // 400, 100, 100 select the second. A frame lost since the first pass has area 0 and so beats
    // any larger one.
    for (std::size_t i = 1; i < candidates.size(); ++i)
        if (area(candidates[i]) < area(best)) best = candidates[i];
    return best;
}

}  // namespace quillstar
