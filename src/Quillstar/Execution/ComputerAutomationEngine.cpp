/*
 * Forwards the computer-control engine interface to one `automation_` object, which holds the
 * observation state the calls share. A decorated observation, the snapshot's window identity and
 * the last execution therefore come from the same instance. Acting takes a longer path: the
 * binding is repacked into action callbacks and handed, together with `automation_`, to the action
 * executor. Listing applications and building an action marker use nothing of the instance.
 */
#include "Quillstar/Execution/ComputerAutomationEngine.h"

#include <utility>

#include "Quillstar/Execution/ComputerActionExecution.h"

namespace quillstar {

ComputerAutomationEngine::ComputerAutomationEngine() = default;

ComputerAutomationEngine::ComputerAutomationEngine(ComputerAutomation::Services services)
    : automation_(std::move(services)) {}

void ComputerAutomationEngine::resetObservation() { automation_.resetObservation(); }

std::vector<Json> ComputerAutomationEngine::listApplications(bool forceRefresh) {
    return ComputerAutomation::listApplications(forceRefresh);
}

Task<Json> ComputerAutomationEngine::observe(std::string appId, bool fresh, bool diagnosticMode, BindingCheck isBound,
                                             StageReporter reportStage, DiagnosticReporter reportDiagnostic) {
    return automation_.observe(std::move(appId), fresh, diagnosticMode, std::move(isBound), std::move(reportStage),
                               std::move(reportDiagnostic));
}

Json ComputerAutomationEngine::decorateObservation(Json observation, const std::optional<std::string>& detailRegion) {
    return automation_.decorateObservation(std::move(observation), detailRegion);
}

std::optional<ComputerTakeoverPolicy::WindowIdentity> ComputerAutomationEngine::snapshotWindowIdentity() const {
    return automation_.snapshotWindowIdentity();
}

Task<void> ComputerAutomationEngine::execute(Json action, std::optional<Json> bounds,
                                             std::optional<Json> wechatDraftHeader, double deadline,
                                             std::function<void()> recordDispatchStarted,
                                             ComputerExecutionBinding binding) {
    // The callbacks are filled by position, so their order must follow the members of
    // `ComputerActionCallbacks`. Three of the four are moved out of `binding`, which must not be
    // read after this.
    ComputerActionCallbacks callbacks{
        std::move(binding.isBound), std::move(recordDispatchStarted), std::move(binding.markExecutedTarget),
        [keepPanelClear = std::move(binding.keepPanelClear)](DesktopPoint point) {
            // The wrapper is passed on even when the binding has no panel callback, so its absence
            // has to be tested here, at call time. The point only changes type; x and y stay as
            // they are.
            if (keepPanelClear) keepPanelClear(ComputerPoint{point.x, point.y});
        }};
    return ComputerActionExecution::execute(automation_, std::move(action), std::move(bounds),
                                            std::move(wechatDraftHeader), deadline, std::move(callbacks));
}

const Json& ComputerAutomationEngine::lastExecution() const { return automation_.lastExecution(); }

Json ComputerAutomationEngine::actionMarker(const std::string& method, const std::optional<ComputerRect>& target,
                                            const ComputerSnapshotInfo& snapshot, ComputerPoint point) const {
    return makeActionMarker(method, target, snapshot, point);
}

BrowserRuntimeProcess& ComputerAutomationEngine::cuaRuntime() { return automation_.cuaRuntime(); }

}  // namespace quillstar
