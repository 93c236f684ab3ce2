#include "Quillstar/Computer/ComputerEngine.h"

#include <cstdlib>
#include <utility>

#include "Platform/AppLogger.h"
#include "Quillstar/Computer/ScriptedComputerEngine.h"

namespace quillstar {

Json makeActionMarker(const std::string& method, const std::optional<ComputerRect>& target,
                      const ComputerSnapshotInfo& snapshot, ComputerPoint point) {
    bool hasFrame = target && target->width > 0 && target->height > 0;
    if (method == "ax_press" && hasFrame) point = {target->x + target->width / 2, target->y + target->height / 2};
    Json marker{{"snapshotId", snapshot.snapshotId}, {"appId", snapshot.appId}, {"width", snapshot.width},
                {"height", snapshot.height},         {"x", point.x},            {"y", point.y},
                {"method", method}};
    if (hasFrame)
        marker["bounds"] = {{"x", target->x}, {"y", target->y}, {"width", target->width}, {"height", target->height}};
    return marker;
}

namespace {

ComputerEngineFactory& installedFactory() {
    static ComputerEngineFactory factory;
    return factory;
}

}  // namespace

void setComputerEngineFactory(ComputerEngineFactory factory) { installedFactory() = std::move(factory); }

std::unique_ptr<ComputerEngine> makeComputerEngine() {
    // A named script wins over the real engine, so tests can play a desktop the machine lacks.
    // Without a factory (a program that is not the application) the engine lists no
    // application and observes no window: control can be switched on but never acts.
    const char* file = std::getenv("QUILLSTAR_ENGINE_SCRIPT");
    if (!file || !*file) {
        if (const auto& factory = installedFactory())
            if (auto engine = factory()) return engine;
        return std::make_unique<ScriptedComputerEngine>();
    }
    auto script = ScriptedComputerEngine::readScript(file);
    if (!script) {
        makeAppLogger("ComputerControl").error("%{public}s", {script.error().description()});
        return std::make_unique<ScriptedComputerEngine>();
    }
    return std::make_unique<ScriptedComputerEngine>(std::move(*script));
}

}  // namespace quillstar
