#pragma once
// The observation and execution engine as computer control sees it: one per bridge, made with
// the bridge and kept for its whole life. It reads the window of an allowed application into a
// snapshot, performs one approved action against that snapshot, and knows nothing of the relay
// link, the outbox or the panel: the bridge hands it callbacks for those.
//
//   auto reply = co_await engine.observe(appId, true, false, isBound, reportStage, reportDiagnostic);
//   co_await engine.execute(action, bounds, std::nullopt, deadline, recordDispatchStarted, binding);
//   Json effect = engine.lastExecution();
//
// Observation replies name their snapshot under "snapshot" (`kObservationSnapshotKey`); the
// browser runtime's page observations keep "snapshotId". Actions name the snapshot they were
// planned on under "snapshotId". Failures are `ComputerControlError`s. Main thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Quillstar/Computer/BrowserRuntimeProcess.h"
#include "Quillstar/Computer/ComputerReadDiagnostic.h"
#include "Quillstar/Computer/ComputerTakeoverPolicy.h"
#include "Support/Json.h"
#include "Support/Task.h"

namespace quillstar {

inline constexpr std::string_view kObservationSnapshotKey = "snapshot";

// The snapshot an action marker belongs to: its id, application and screenshot size in pixels.
struct ComputerSnapshotInfo {
    std::string snapshotId;
    std::string appId;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// How execution reaches the request it runs for. Each callback holds the bridge weakly and is
// tied to one task, session and link generation.
struct ComputerExecutionBinding {
    // Asked before every step: still bound, and the grant deadline not yet reached.
    std::function<bool()> isBound;
    // The action reached its window; the marker is in `actionMarker` form.
    std::function<void(const Json& marker)> markExecutedTarget;
    // Before a foreground pointer or text action: the point it will use.
    std::function<void(ComputerPoint point)> keepPanelClear;
};

class ComputerEngine {
public:
    using BindingCheck = std::function<bool()>;
    // Each may throw; the engine then stops with that error.
    using StageReporter = std::function<void(const std::string& stage)>;
    using DiagnosticReporter = std::function<void(const ComputerReadDiagnostic& diagnostic)>;

    virtual ~ComputerEngine() = default;

    // Every earlier observation stops counting: the snapshot and visual frame go, the engine's
    // own runtime process stops. Never fails.
    virtual void resetObservation() = 0;
    // The applications the user may allow: rows {"appId", "name", "icon"?}, never this
    // application or a denied one.
    virtual std::vector<Json> listApplications(bool forceRefresh) = 0;
    // Reads the application's window into a new snapshot and answers the observation reply.
    // `fresh` is false for the observation right after an action, which keeps the process the
    // action verified. Ends with "COMPUTER_NOT_BOUND" as soon as `isBound` answers false or the
    // task is cancelled.
    virtual Task<Json> observe(std::string appId, bool fresh, bool diagnosticMode, BindingCheck isBound,
                               StageReporter reportStage, DiagnosticReporter reportDiagnostic) = 0;
    // Adds "capture", "desktop" and, for "search", "composer" or "window", "detail".
    virtual Json decorateObservation(Json observation, const std::optional<std::string>& detailRegion) = 0;
    virtual std::optional<ComputerTakeoverPolicy::WindowIdentity> snapshotWindowIdentity() const = 0;
    // Performs one action on the current snapshot, which it consumes. `deadline` is in seconds of
    // system uptime; `recordDispatchStarted` runs once every check before dispatch has passed and
    // may throw (the action is then not dispatched).
    virtual Task<void> execute(Json action, std::optional<Json> bounds, std::optional<Json> wechatDraftHeader,
                               double deadline, std::function<void()> recordDispatchStarted,
                               ComputerExecutionBinding binding) = 0;
    // The last action's record ("path", "editMode", ...); emptied when an execution starts.
    virtual const Json& lastExecution() const = 0;
    // The marker handed to `markExecutedTarget`: "snapshotId", "appId", "width", "height", "x",
    // "y", "method" and, for a non-empty element frame, "bounds" (all in screenshot pixels).
    virtual Json actionMarker(const std::string& method, const std::optional<ComputerRect>& target,
                              const ComputerSnapshotInfo& snapshot, ComputerPoint point) const = 0;
    // The engine's own runtime process, which its background actions go through.
    virtual BrowserRuntimeProcess& cuaRuntime() = 0;
};

// The marker of `ComputerEngine::actionMarker`, for engines to share: "ax_press" aims at the
// centre of a non-empty element frame instead of `point`.
Json makeActionMarker(const std::string& method, const std::optional<ComputerRect>& target,
                      const ComputerSnapshotInfo& snapshot, ComputerPoint point);

// Makes the real engine; the application installs it as it assembles itself, since this library
// cannot reach the engine's own.
using ComputerEngineFactory = std::function<std::unique_ptr<ComputerEngine>()>;
// Replaces the installed factory; an empty one removes it. Main thread.
void setComputerEngineFactory(ComputerEngineFactory factory);

// The engine of a new bridge. With QUILLSTAR_ENGINE_SCRIPT naming a script file, the scripted
// engine plays that script (a test hook); else the installed factory's engine; else the scripted
// engine without a script.
std::unique_ptr<ComputerEngine> makeComputerEngine();

}  // namespace quillstar
