// The preparation loop: looks at the allowed application every 200 ms, opens it or restores its
// window when the look says so, and takes the window once two looks agree on it.

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "Quillstar/Observation/ComputerAutomation.h"
#include "Support/MainLoop.h"

namespace quillstar {

namespace {

constexpr const char* kNoWindow = "目标应用没有可用窗口";
constexpr const char* kMinimized = "目标应用窗口已最小化";
constexpr const char* kNoStableWindow = "目标应用未能打开稳定窗口，请在电脑上检查应用后重试";
constexpr const char* kNotInstalled = "找不到已允许的目标应用，请确认应用已安装";
constexpr const char* kNotRestored = "目标窗口无法自动恢复，请在电脑上打开窗口";

DesktopOpenMode openMode(std::string_view reason) {
    if (reason == "launch_app") return DesktopOpenMode::launch;
    if (reason == "activate_app") return DesktopOpenMode::activate;
    return DesktopOpenMode::reopen;
}

}  // namespace

ComputerAutomation::Probe ComputerAutomation::makeProbe(ProbeRequest request) {
    auto state = std::make_shared<ProbeState>();
    return [this, request = std::move(request), state](double deadline) {
        return prepareWindow(request, deadline, *state);
    };
}

Task<ComputerAutomation::PreparedWindow> ComputerAutomation::ensureApplicationWindow(
    std::string appId, bool isRequest, std::function<bool()> isBound, Probe probe, StageReporter reportStage,
    std::shared_ptr<OpenResult> openResult) {
    auto cancelState = co_await currentCancelState();
    const Binding binding{std::move(isBound), std::move(cancelState)};
    auto uptime = [] { return MainLoop::main().uptime(); };
    auto checkBinding = [&binding] {
        if (!binding.holds()) throw notBoundError();
    };

    const double deadline = uptime() + kPreparationTime;
    std::set<std::string> openedReasons;
    std::optional<ComputerControlError> lastError;
    std::optional<PreparedWindow> lastReady;
    bool restored = false;
    std::optional<double> firstOpen;  // set once an open was started

    while (deadline > uptime()) {
        checkBinding();
        Expected<PreparationState, ComputerControlError> answer = probe(deadline);
        if (!answer) throw answer.error();
        checkBinding();
        // A look that took the rest of the time is not acted on.
        if (deadline <= uptime()) break;

        PreparationState& state = *answer;
        switch (state.kind) {
        case PreparationState::Kind::needsOpen: {
            if (!isRequest) throw ComputerControlError(kNoWindow, "WINDOW_NOT_AVAILABLE");
            // An application just launched may not have shown its first window yet.
            const bool tooEarly = state.reason == "reopen_app" && firstOpen && uptime() - *firstOpen < kReopenDelay;
            if (!tooEarly && openedReasons.insert(state.reason).second) {
                if (!firstOpen) firstOpen = uptime();
                openApplication(appId, state.reason, reportStage, binding, openResult);
                checkBinding();
            }
            lastReady.reset();
            lastError.reset();
            break;
        }
        case PreparationState::Kind::minimized:
            if (!isRequest) throw ComputerControlError(kMinimized, "WINDOW_NOT_AVAILABLE");
            if (!restored) {
                restoreWindow(*state.window, reportStage, binding);
                checkBinding();
                restored = true;
            }
            lastReady.reset();
            lastError.reset();
            break;
        case PreparationState::Kind::waiting:
            lastError = std::move(state.error);
            break;
        case PreparationState::Kind::ready:
            // Two looks at least 200 ms apart must see the same window.
            if (lastReady && isSameWindow(*lastReady, *state.window, appId)) co_return std::move(*state.window);
            lastReady = std::move(state.window);
            lastError.reset();
            break;
        }

        try {
            co_await sleepFor(kPreparationPause);
        } catch (const CancelledError&) {
            throw notBoundError();
        }
        checkBinding();
    }

    checkBinding();
    if (lastError) throw std::move(*lastError);
    throw ComputerControlError(kNoStableWindow, "WINDOW_NOT_AVAILABLE");
}

void ComputerAutomation::openApplication(const std::string& appId, const std::string& reason,
                                         const StageReporter& reportStage, const Binding& binding,
                                         std::shared_ptr<OpenResult> openResult) {
    DesktopApplications& applications = *services_.applications;
    std::optional<DesktopRunningApplication> instance;
    for (DesktopRunningApplication& running : applications.running(appId))
        if (!running.terminated) {
            instance = std::move(running);
            break;
        }
    std::optional<std::string> location;
    if (instance && !instance->location.empty()) location = instance->location;
    if (!location) location = applications.installedLocation(appId);
    // The entry found must be the allowed application itself, not one that took its place.
    if (!location || applications.identifierAt(*location) != appId)
        throw ComputerControlError(kNotInstalled, "APP_LAUNCH_FAILED");

    if (reportStage) reportStage(reason);
    if (!binding.holds()) throw notBoundError();

    // Launching leaves the focus where it is; the other reasons bring the application forward.
    // (Handing activation over to it first is nothing on X11: the window manager decides.)
    DesktopOpenRequest request{*location, openMode(reason), std::nullopt};
    if (instance) request.instance = instance->pid;
    applications.open(request, [openResult, appId](DesktopOpenResult result) {
        if (!openResult) return;
        openResult->failed = result.error || !result.id || *result.id != appId;
    });
}

void ComputerAutomation::restoreWindow(const PreparedWindow& window, const StageReporter& reportStage,
                                       const Binding& binding) {
    if (reportStage) reportStage("restore_window");
    if (!binding.holds()) throw notBoundError();
    window.window.setMessagingTimeout(static_cast<float>(kReadTimeout));
    if (accessibility().setValue(window.window, "AXMinimized", false) != AXError::success)
        throw ComputerControlError(kNotRestored, "WINDOW_NOT_AVAILABLE");
}

bool ComputerAutomation::isSameWindow(const PreparedWindow& earlier, const PreparedWindow& newer,
                                      std::string_view appId) const {
    if (earlier.app.pid != newer.app.pid) return false;
    if (!(earlier.window == newer.window)) {
        // The visual-first applications may hand out a new element for the same window; their
        // window number says whether it is.
        const bool visualFirst =
            isVisualFirstApplication(appId);
        if (!visualFirst || !desktopV2Enabled(appId) || !earlier.captureId || !newer.captureId ||
            *earlier.captureId != *newer.captureId)
            return false;
    }
    if (!(earlier.frame == newer.frame)) return false;
    return earlier.captureId == newer.captureId;
}

}  // namespace quillstar
