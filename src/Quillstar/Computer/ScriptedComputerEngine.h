#pragma once
// An engine that plays a script instead of reading and driving real windows: the engine of the
// tests, and of the application when QUILLSTAR_ENGINE_SCRIPT names a script. It follows the real engine's order of steps, checks and callbacks exactly; only
// what it reads and does comes from the script.
//
// The script is one JSON object; every key is optional:
//
//   {
//     "apps": [{"appId": "org.gnome.TextEditor", "name": "文本编辑器"}, ...],
//     "observe": [{
//       "stages": ["activate_app", {"stage": "read_controls",
//                                   "diagnostic": {"stage": "children", "status": -25204}}],
//       "delay": 0.5,                                   // seconds; ends early on a reset
//       "error": {"code": "WINDOW_NOT_AVAILABLE", "message": "…", "diagnostic": {...}},
//       "window": {"windowId": 4242, "pid": 311},       // the snapshot's window
//       "reply": {"appId": "…", "width": 800, "height": 600, ...}
//     }],
//     "execute": [{
//       "keepClear": {"x": 100, "y": 200},
//       "errorBeforeDispatch": {"code": "TARGET_STATE_CHANGED"},
//       "delay": 0.2,
//       "marker": {"method": "mouse", "x": 10, "y": 20},  // completed with the snapshot's fields
//       "delayAfterMarker": 3,                            // seconds; ends early on a reset
//       "lastExecution": {"path": "ax", "editMode": "replace"},
//       "errorAfterDispatch": {"code": "OUTCOME_UNKNOWN"}
//     }],
//     "desktop": {...}, "detail": "data:image/jpeg;base64,…"
//   }
//
// "observe" and "execute" are queues taken in order, the last entry repeating. The catalogue is
// "apps" less the denied applications and this application. Without a script the catalogue is
// empty and every observation fails with "WINDOW_NOT_AVAILABLE". Every call is recorded.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Quillstar/Computer/ComputerEngine.h"
#include "Support/Error.h"

namespace quillstar {

class ScriptedComputerEngine final : public ComputerEngine {
public:
    struct Call {
        std::string name;  // the member called
        Json details;
    };
    struct Snapshot {
        std::string id;
        std::string appId;
        std::int64_t width = 0;
        std::int64_t height = 0;
        std::optional<ComputerTakeoverPolicy::WindowIdentity> window;
    };

    ScriptedComputerEngine() = default;
    explicit ScriptedComputerEngine(Json script) : script_(std::move(script)) {}
    // The script in `file`; the failure names the file and what is wrong with it.
    static Expected<Json, TextError> readScript(const std::filesystem::path& file);

    // ---- ComputerEngine ----
    void resetObservation() override;
    std::vector<Json> listApplications(bool forceRefresh) override;
    Task<Json> observe(std::string appId, bool fresh, bool diagnosticMode, BindingCheck isBound,
                       StageReporter reportStage, DiagnosticReporter reportDiagnostic) override;
    Json decorateObservation(Json observation, const std::optional<std::string>& detailRegion) override;
    std::optional<ComputerTakeoverPolicy::WindowIdentity> snapshotWindowIdentity() const override;
    Task<void> execute(Json action, std::optional<Json> bounds, std::optional<Json> wechatDraftHeader, double deadline,
                       std::function<void()> recordDispatchStarted, ComputerExecutionBinding binding) override;
    const Json& lastExecution() const override { return lastExecution_; }
    Json actionMarker(const std::string& method, const std::optional<ComputerRect>& target,
                      const ComputerSnapshotInfo& snapshot, ComputerPoint point) const override;
    BrowserRuntimeProcess& cuaRuntime() override { return cuaRuntime_; }

    // ---- What happened ----
    const std::vector<Call>& calls() const { return calls_; }
    std::vector<std::string> callNames() const;
    const std::optional<Snapshot>& snapshot() const { return snapshot_; }
    std::int64_t inputEpoch() const { return inputEpoch_; }
    const Json& captureEvidence() const { return evidence_; }

private:
    // The queue's next entry (the last one repeats), or none.
    std::optional<Json> next(const char* queue, std::size_t& taken) const;
    // A scripted "delay". A reset ends it early, as a reset ends the real engine's waits on its
    // own runtime; the binding check after it then decides. Cancelling counts as losing the
    // binding.
    Task<void> pause(double seconds);

    Json script_;
    std::vector<Call> calls_;
    std::size_t observesTaken_ = 0;
    std::size_t executesTaken_ = 0;
    std::int64_t inputEpoch_ = 0;
    std::optional<Snapshot> snapshot_;
    Json evidence_ = Json::object();
    Json lastExecution_ = Json::object();
    BrowserRuntimeProcess cuaRuntime_;
    std::vector<Resolver<bool>> waits_;  // delays under way
};

}  // namespace quillstar
