#pragma once
// The real engine behind computer control's engine interface: the bridge observes, decorates and
// acts through the `ComputerAutomation` it owns.
//
//   setComputerEngineFactory([] { return std::make_unique<ComputerAutomationEngine>(); });

#include <memory>

#include "Quillstar/Computer/ComputerEngine.h"
#include "Quillstar/Observation/ComputerAutomation.h"

namespace quillstar {

class ComputerAutomationEngine final : public ComputerEngine {
public:
    // On the current platform's services.
    ComputerAutomationEngine();
    explicit ComputerAutomationEngine(ComputerAutomation::Services services);

    ComputerAutomation& automation() { return automation_; }

    void resetObservation() override;
    std::vector<Json> listApplications(bool forceRefresh) override;
    // `fresh` is the automation's request flag, `diagnosticMode` its window-context flag.
    Task<Json> observe(std::string appId, bool fresh, bool diagnosticMode, BindingCheck isBound,
                       StageReporter reportStage, DiagnosticReporter reportDiagnostic) override;
    Json decorateObservation(Json observation, const std::optional<std::string>& detailRegion) override;
    std::optional<ComputerTakeoverPolicy::WindowIdentity> snapshotWindowIdentity() const override;
    Task<void> execute(Json action, std::optional<Json> bounds, std::optional<Json> wechatDraftHeader, double deadline,
                       std::function<void()> recordDispatchStarted, ComputerExecutionBinding binding) override;
    const Json& lastExecution() const override;
    Json actionMarker(const std::string& method, const std::optional<ComputerRect>& target,
                      const ComputerSnapshotInfo& snapshot, ComputerPoint point) const override;
    BrowserRuntimeProcess& cuaRuntime() override;

private:
    ComputerAutomation automation_;
};

}  // namespace quillstar
