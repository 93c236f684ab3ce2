#include "Quillstar/Observation/ComputerAutomation.h"

#include <utility>

#include "Platform/Bundle.h"
#include "Platform/Platform.h"
#include "Quillstar/Computer/ComputerAppSwitches.h"
#include "Support/MainLoop.h"

namespace quillstar {

namespace {

constexpr const char* kUserInput = "目标窗口受到用户操作，旧动作已暂停；请重新观察";
constexpr const char* kNotBound = "当前电脑任务已停止或连接已变化";
constexpr const char* kBudgetSpent = "目标窗口读取超时，请缩小任务范围后重试";
constexpr const char* kReadFailed = "无法完整检查目标窗口属性，请重试";

ComputerAutomation::Services currentPlatformServices() {
    Platform& platform = Platform::current();
    ComputerAutomation::Services services{platform.accessibility, platform.defaults, {}, platform.desktopWindows,
                                          platform.desktopApplications, platform.bundle};
    services.input = platform.desktopInput;
    return services;
}

}  // namespace

bool ComputerAutomation::Binding::holds() const {
    if (!isBound || !isBound()) return false;
    return !(cancel && cancel->isCancelled());
}

ComputerAutomation::ComputerAutomation() : ComputerAutomation(currentPlatformServices()) {}

ComputerAutomation::ComputerAutomation(Services services)
    : services_(std::move(services)), cuaRuntime_(services_.runtimeLocations) {
    // Tests that predate the window services name only what they use.
    if ((!services_.windows || !services_.applications) && Platform::isInstalled()) {
        Platform& platform = Platform::current();
        if (!services_.windows) services_.windows = platform.desktopWindows;
        if (!services_.applications) services_.applications = platform.desktopApplications;
        if (!services_.bundle) services_.bundle = platform.bundle;
    }
    if (!services_.input && Platform::isInstalled()) services_.input = Platform::current().desktopInput;
}

ComputerAutomation::~ComputerAutomation() = default;

bool ComputerAutomation::isVisualFirstApplication(std::string_view appId) {
    return appId == "com.tencent.xinWeChat" || appId == "com.tencent.QQMusicMac" || appId == "com.electron.lark";
}

std::string ComputerAutomation::ownBundleId() const {
    std::optional<std::string> id = services_.bundle ? services_.bundle->identifier() : std::nullopt;
    return id && !id->empty() ? *id : std::string(kDefaultOwnBundleId);
}

ComputerControlError ComputerAutomation::notBoundError() { return ComputerControlError(kNotBound, "COMPUTER_NOT_BOUND"); }

ComputerControlError ComputerAutomation::budgetError() {
    return ComputerControlError(kBudgetSpent, "ACCESSIBILITY_READ_FAILED",
                                ComputerControlError::Diagnostic{"budget", std::nullopt});
}

ComputerControlError ComputerAutomation::readError(std::string stage, std::int32_t status) {
    return ComputerControlError(kReadFailed, "ACCESSIBILITY_READ_FAILED",
                                ComputerControlError::Diagnostic{std::move(stage), status});
}

void ComputerAutomation::resetObservation() {
    ++inputEpoch_;
    visualFrame_.reset();
    snapshot_.reset();
    verificationProcess_.reset();
    scanFocusedElement_ = AXElement();
    // Last: stopping fails the runtime's waiting requests, whose owners may look at the engine.
    cuaRuntime_.stop();
}

std::optional<ComputerTakeoverPolicy::WindowIdentity> ComputerAutomation::snapshotWindowIdentity() const {
    if (!snapshot_) return std::nullopt;
    return ComputerTakeoverPolicy::WindowIdentity{snapshot_->windowId, snapshot_->pid};
}

Expected<double, ComputerControlError> ComputerAutomation::checkpoint(const Binding& binding, double deadline) const {
    // A reset while an action runs (the user clicked into its window) ends that action's steps.
    if (activeInputEpoch_ && *activeInputEpoch_ != inputEpoch_)
        return makeUnexpected(ComputerControlError(kUserInput, "TARGET_STATE_CHANGED"));
    // One reading for the whole step, taken before the binding is asked.
    const double now = MainLoop::main().uptime();
    if (!binding.holds()) return makeUnexpected(notBoundError());
    if (deadline > now) return now;
    return makeUnexpected(budgetError());
}

}  // namespace quillstar
