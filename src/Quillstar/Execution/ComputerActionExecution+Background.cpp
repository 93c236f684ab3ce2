// Actions the background driver carries out: the requests on the engine's runtime and what their
// replies and failures become.

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "Quillstar/Computer/BrowserRuntimeError.h"
#include "Quillstar/Execution/ComputerActionExecution.h"
#include "Support/MainLoop.h"

namespace quillstar {

namespace {

// Sends a click or a key to the background driver and turns the answer into an execution record or
// an error. A request is built with its own expiry, the marker is shown, and the request is sent
// with a bounded wait. After that the action is reported as started unless the runtime says that
// nothing was dispatched. The text route shares the request head, the sending and the late report,
// so changes to them affect both.
constexpr const char* kKeyTargetUnavailable = "后台按键目标不可用，未派发";
constexpr const char* kNotBound = "当前电脑任务已停止或连接已变化";
constexpr std::string_view kDriverPrefix = "cua-driver-";

// The driver's names for the two keys it calls otherwise.
std::string driverKeyName(const std::string& key) {
    if (key == "enter") return "return";
    if (key == "backspace") return "delete";
    return key;
}

Json boundsOf(const DesktopRect& frame) {
    return Json{{"x", frame.x}, {"y", frame.y}, {"width", frame.width}, {"height", frame.height}};
}

}  // namespace

bool ComputerActionExecution::hasDriverPrefix(const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(),
                       [](const std::string& name) { return name.starts_with(kDriverPrefix); });
}

// Builds the fields common to the driver requests, including the mode and the window they are
// meant for.
Json ComputerActionExecution::driverRequestHead(std::string_view mode, double capMs) const {
    MainLoop& loop = MainLoop::main();
    // The deadline is on the uptime clock while the expiry is wall-clock time, so only the
    // remaining duration is carried over. A passed deadline gives 0, and the request expires at
    // once.
    const double remainingMs = std::max(0.0, deadline - loop.uptime()) * 1000;
    Json request = Json::object();
    request["op"] = "cua_action";
    request["pid"] = snapshot.pid;
    request["windowId"] = snapshot.windowId;
    request["mode"] = std::string(mode);
    // The driver gives up by this wall-clock time, so a request that outlived its action cannot
    // act late.
    request["expiresAt"] = loop.now() * 1000 + std::min(capMs, remainingMs);
    return request;
}

Task<Json> ComputerActionExecution::sendDriverRequest(Json request, double capMs) {
    const double remaining = std::max(0.0, deadline - MainLoop::main().uptime());
    // The wait for a reply lasts at least one second but never longer than the cap. With a cap of
    // 8000 ms, 0.3 s remaining gives 1 s and 20 s gives 8 s; the expiry in the request still
    // follows the real remainder.
    const double timeout = std::min(capMs / 1000, std::max(1.0, remaining));
    try {
        Json reply = co_await engine.cuaRuntime().request(std::move(request), timeout);
        co_return reply;
    } catch (const CancelledError&) {
        throw ComputerControlError(kNotBound, "COMPUTER_NOT_BOUND");
    }
}

// Accepts only the four known effects; a missing, non-string or unfamiliar one becomes
// "unverifiable", so nothing is claimed as confirmed by accident.
std::string ComputerActionExecution::effectOf(const Json& reply) {
    if (const auto it = reply.find("effect"); it != reply.end() && it->is_string()) {
        const std::string& effect = it->get_ref<const std::string&>();
        if (effect == "confirmed" || effect == "unverifiable" || effect == "suspected_noop" || effect == "dispatched")
            return effect;
    }
    return "unverifiable";
}

void ComputerActionExecution::reportStartedAfterDriver() {
    // The driver acted or may have: a report that cannot be written must not read as "nothing
    // happened, try again".
    std::string message;
    try {
        runDispatchStarted();
        return;
    } catch (const Error& error) {
        message = error.description();
    } catch (const std::exception& error) {
        message = error.what();
    }
    throw ComputerControlError(message, "OUTCOME_UNKNOWN");
}

Task<void> ComputerActionExecution::dispatchBackground() {
    check();
    Json request = driverRequestHead(backgroundPixelClick ? "pixel_click" : "key", kDriverCapMs);
    std::optional<DesktopRect> markerTarget;

    if (backgroundPixelClick) {
        const DesktopRect& frame = snapshot.frame;
        request["sourceWidth"] = snapshot.width;
        request["sourceHeight"] = snapshot.height;
        // Maps the screen point to snapshot pixels. With a frame at x 100 and 800 wide, and a
        // snapshot 1600 wide, point 300 becomes 1600 * 200 / 800 = 400.
        request["x"] = static_cast<double>(snapshot.width) * (point.x - frame.x) / frame.width;
        request["y"] = static_cast<double>(snapshot.height) * (point.y - frame.y) / frame.height;
    } else {
        std::optional<DesktopRect> frame;
        std::optional<std::string> role;
        if (targetElement) frame = engine.elementFrame(targetElement);
        if (frame) role = axRole(targetElement);
        // A missing element or frame also leaves the role empty, so this one check covers all
        // three before anything is sent.
        if (!role) throw ComputerControlError(kKeyTargetUnavailable, "FOCUS_UNAVAILABLE");

        targetElement.setMessagingTimeout(static_cast<float>(kMessagingTimeout));
        const AXOutcome title = accessibility().copyValue(targetElement, "AXTitle");
        targetElement.setMessagingTimeout(static_cast<float>(kMessagingTimeout));
        const AXOutcome value = accessibility().copyValue(targetElement, "AXValue");
        const std::string* titleText = title.error == AXError::success ? title.value.get<std::string>() : nullptr;
        const std::string* valueText = value.error == AXError::success ? value.value.get<std::string>() : nullptr;

        request["role"] = *role;
        request["label"] = titleText ? *titleText : std::string();
        request["bounds"] = boundsOf(*frame);
        // Left out when the value cannot be read as a string, while an empty string is still
        // hashed.
        if (valueText) request["valueHash"] = ComputerAutomation::sha256Hex(*valueText);
        request["key"] = keys.empty() ? std::string() : driverKeyName(keys.front());
        markerTarget = frame;
    }

    showActionMarker("cua_background", markerTarget, point);

    Json reply;
    try {
        reply = co_await sendDriverRequest(std::move(request), kDriverCapMs);
    } catch (const BrowserRuntimeError& error) {
        // Only the runtime's word that nothing reached the application spares the report.
        if (error.actionDispatched() == false) throw;
        reportStartedAfterDriver();
        throw;
    } catch (...) {
        // If this report itself fails, its OUTCOME_UNKNOWN error replaces the one being handled.
        reportStartedAfterDriver();
        throw;
    }
    // No step check here: the driver has acted, and what it did is what this action reports.
    reportStartedAfterDriver();
    // Reached only when a reply arrived and the start was reported, so failed requests leave no
    // record here.
    recordExecution("cua_background", effectOf(reply));
}

}  // namespace quillstar
