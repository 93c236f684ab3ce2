/*
 * Plays computer control from a JSON script: each observe or execute takes an entry from the
 * script's queue of that name, and the entry's fields decide the reports, delays, errors and
 * results. A successful observe stores a snapshot with a fresh id, and execute accepts only an
 * action that names this id and then uses the snapshot up. Both calls can suspend in pause, so
 * they ask about the binding again when they resume. Resetting the observation drops the snapshot
 * and wakes the pending pauses. Calls are logged in order along with their arguments.
 */
#include "Quillstar/Computer/ScriptedComputerEngine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/Platform.h"
#include "Quillstar/Computer/ComputerAppSwitches.h"
#include "Quillstar/Computer/ComputerControlError.h"
#include "Support/Crypto.h"

namespace quillstar {

namespace {

constexpr const char* kNotBound = "当前电脑任务已停止或连接已变化";
// 16 * 1048576 = 16777216 bytes; tested after each block is appended, so the text held can pass it
// by part of one block.
constexpr std::size_t kScriptMaxBytes = 16 << 20;

ComputerControlError notBound() { return ComputerControlError(kNotBound, "COMPUTER_NOT_BOUND"); }

// {"code", "message"?, "diagnostic"?: {"stage", "status"?, "role"?}}
ComputerControlError scriptedError(const Json& error) {
    auto code = json::readString(error, "code").value_or("EXECUTION_FAILED");
    std::optional<ComputerControlError::Diagnostic> diagnostic;
    std::optional<std::string> role;
    if (const Json* d = json::readObject(error, "diagnostic")) {
        std::optional<std::int32_t> status;
        if (auto s = json::readInt(*d, "status")) status = static_cast<std::int32_t>(*s);
        diagnostic = ComputerControlError::Diagnostic{json::readString(*d, "stage").value_or(""), status};
        role = json::readString(*d, "role");
    }
    return ComputerControlError(json::readString(error, "message"), std::move(code), std::move(diagnostic),
                                std::move(role));
}

std::optional<ComputerReadDiagnostic> scriptedDiagnostic(const Json& d) {
    std::optional<std::int32_t> status;
    if (auto s = json::readInt(d, "status")) status = static_cast<std::int32_t>(*s);
    return ComputerReadDiagnostic::make(json::readString(d, "stage").value_or(""), status,
                                        json::readString(d, "role"));
}

// The id that listApplications passes on to the eligibility test. The built-in default stands in
// when there is no platform, no bundle or no identifier in the bundle.
std::string ownBundleId() {
    if (Platform::isInstalled() && Platform::current().bundle)
        if (auto id = Platform::current().bundle->identifier()) return *id;
    return std::string(kDefaultOwnBundleId);
}

}  // namespace

Expected<Json, TextError> ScriptedComputerEngine::readScript(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return makeUnexpected(TextError("无法读取电脑控制脚本 " + file.string() + "：" + std::strerror(errno)));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt the read before any data arrives; that is no end of file, so the
        // read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > kScriptMaxBytes) break;
    }
    ::close(fd);
    auto script = json::parse(bytes);
    // The top level must be an object because the queues and settings are looked up in it by name.
    if (!script || !script->is_object())
        return makeUnexpected(TextError("电脑控制脚本不是 JSON 对象：" + file.string()));
    return std::move(*script);
}

// Picks the queue entry for this call and counts the call in `taken`. The last entry repeats once
// the queue is used up: with two entries, successive calls get indexes 0, 1, 1, 1. A missing or
// empty queue gives nothing and leaves the count alone, while an entry that is not an object plays
// as an empty one.
std::optional<Json> ScriptedComputerEngine::next(const char* queue, std::size_t& taken) const {
    const Json* entries = script_.is_object() ? json::readArray(script_, queue) : nullptr;
    if (!entries || entries->empty()) return std::nullopt;
    std::size_t index = std::min(taken, entries->size() - 1);
    ++taken;
    const Json& entry = (*entries)[index];
    return entry.is_object() ? entry : Json::object();
}

std::vector<std::string> ScriptedComputerEngine::callNames() const {
    std::vector<std::string> names;
    for (const auto& call : calls_) names.push_back(call.name);
    return names;
}

// Ends the current observation: execute then refuses the old snapshot id until a new observe
// succeeds. As it logs itself, each observe leaves two names in the log, "observe" and then
// "resetObservation".
void ScriptedComputerEngine::resetObservation() {
    calls_.push_back({"resetObservation", Json::object()});
    ++inputEpoch_;
    snapshot_.reset();
    cuaRuntime_.stop();
    // The list is emptied before anyone is woken, so a pause registered by resumed code goes into
    // a fresh list and not into the one being walked.
    for (const auto& wait : std::exchange(waits_, {})) wait.resolve(false);
}

// Suspends until the timer fires or resetObservation wakes it early. Both look the same to the
// caller, since the resolved value is dropped, so callers must check the binding themselves
// afterwards. Zero, negative and NaN delays return at once without suspending.
Task<void> ScriptedComputerEngine::pause(double seconds) {
    if (!(seconds > 0)) co_return;
    try {
        co_await suspendUntil<bool>([this, seconds](Resolver<bool> wake) {
            auto timer = std::make_shared<TimerHandle>(MainLoop::main().schedule(seconds, [wake] { wake.resolve(true); }));
            wake.setOnCancel([timer] { timer->cancel(); });
            waits_.push_back(wake);
        });
    } catch (const CancelledError&) {
        // Cancelling counts as losing the binding.
        throw notBound();
    }
}

// The refresh flag is only logged; the rows come straight from the script's "apps". Rows without a
// string appId, or with one that isEligibleControlApp turns down, are left out, and the others are
// returned unchanged.
std::vector<Json> ScriptedComputerEngine::listApplications(bool forceRefresh) {
    calls_.push_back({"listApplications", {{"forceRefresh", forceRefresh}}});
    std::vector<Json> rows;
    const Json* apps = script_.is_object() ? json::readArray(script_, "apps") : nullptr;
    if (!apps) return rows;
    auto own = ownBundleId();
    for (const auto& row : *apps) {
        if (!row.is_object()) continue;
        auto id = json::readString(row, "appId");
        if (id && isEligibleControlApp(*id, own)) rows.push_back(row);
    }
    return rows;
}

// Runs the entry in a fixed order: stage reports, delay, scripted error, then the reply. The new
// snapshot is stored last, so an observe that throws on the way leaves none behind.
Task<Json> ScriptedComputerEngine::observe(std::string appId, bool fresh, bool diagnosticMode, BindingCheck isBound,
                                           StageReporter reportStage, DiagnosticReporter reportDiagnostic) {
    calls_.push_back({"observe", {{"appId", appId}, {"fresh", fresh}, {"diagnosticMode", diagnosticMode}}});
    // Cleared before anything can throw, so that decorateObservation does not attach the capture
    // of an earlier observe after a failed one.
    evidence_ = Json::object();
    resetObservation();
    auto entry = next("observe", observesTaken_);
    if (!entry) throw ComputerControlError(std::nullopt, "WINDOW_NOT_AVAILABLE");

    if (const Json* stages = json::readArray(*entry, "stages")) {
        for (const auto& stage : *stages) {
            // Asked before each stage, so a binding lost midway stops the remaining reports.
            if (!isBound()) throw notBound();
            // A stage is either a plain string or an object with "stage" and an optional
            // "diagnostic"; anything else is still reported, under an empty name.
            std::string name = stage.is_string() ? stage.get<std::string>()
                                                 : (stage.is_object() ? json::readString(stage, "stage").value_or("")
                                                                      : std::string());
            reportStage(name);
            if (const Json* d = stage.is_object() ? json::readObject(stage, "diagnostic") : nullptr)
                if (auto diagnostic = scriptedDiagnostic(*d)) reportDiagnostic(*diagnostic);
        }
    }
    if (!isBound()) throw notBound();
    co_await pause(json::readNumber(*entry, "delay").value_or(0));
    // Needed a second time because the binding may have changed during the pause, or a reset may
    // have cut it short.
    if (!isBound()) throw notBound();
    if (const Json* error = json::readObject(*entry, "error")) throw scriptedError(*error);

    Json reply = json::readObject(*entry, "reply") ? (*entry)["reply"] : Json::object();
    if (const Json* capture = json::readObject(*entry, "capture")) evidence_ = *capture;
    // The requested appId fills in when the reply names none, and a missing size counts as 0.
    Snapshot snapshot{makeUuid(), json::readString(reply, "appId").value_or(appId),
                      json::readInt(reply, "width").value_or(0), json::readInt(reply, "height").value_or(0),
                      std::nullopt};
    if (const Json* window = json::readObject(*entry, "window")) {
        snapshot.window = ComputerTakeoverPolicy::WindowIdentity{
            static_cast<std::uint32_t>(json::readInt(*window, "windowId").value_or(0)),
            static_cast<std::int32_t>(json::readInt(*window, "pid").value_or(0))};
    }
    // This is how the caller learns the id it must send back as the action's snapshotId; a value
    // the script put under this key is overwritten.
    reply[std::string(kObservationSnapshotKey)] = snapshot.id;
    snapshot_ = std::move(snapshot);
    co_return reply;
}

// Adds the capture kept by the last observe and the script's "desktop" to the observation.
// "detail" is added only when one of the three known regions is asked for and the script holds a
// string for it.
Json ScriptedComputerEngine::decorateObservation(Json observation, const std::optional<std::string>& detailRegion) {
    calls_.push_back({"decorateObservation", {{"detailRegion", detailRegion ? Json(*detailRegion) : Json()}}});
    observation["capture"] = evidence_;
    const Json* desktop = script_.is_object() ? json::readObject(script_, "desktop") : nullptr;
    observation["desktop"] = desktop ? *desktop : Json::object();
    bool known = detailRegion && (*detailRegion == "search" || *detailRegion == "composer" || *detailRegion == "window");
    if (known && script_.is_object()) {
        if (auto detail = json::readString(script_, "detail")) observation["detail"] = *detail;
    }
    return observation;
}

// Empty in two cases: there is no current snapshot, or its script entry gave no window.
std::optional<ComputerTakeoverPolicy::WindowIdentity> ScriptedComputerEngine::snapshotWindowIdentity() const {
    if (!snapshot_) return std::nullopt;
    return snapshot_->window;
}

// Until recordDispatchStarted is called, a failure leaves the snapshot in place and the same id
// can be tried again. From then on the snapshot is spent, even if a later step throws.
Task<void> ScriptedComputerEngine::execute(Json action, std::optional<Json> bounds, std::optional<Json> wechatDraftHeader,
                                           double deadline, std::function<void()> recordDispatchStarted,
                                           ComputerExecutionBinding binding) {
    calls_.push_back({"execute",
                      {{"action", action},
                       {"bounds", bounds ? *bounds : Json()},
                       {"wechatDraftHeader", wechatDraftHeader ? *wechatDraftHeader : Json()},
                       {"deadline", deadline}}});
    lastExecution_ = Json::object();
    auto named = action.is_object() ? json::readString(action, "snapshotId") : std::nullopt;
    // An action without a snapshotId leaves `named` empty, which never equals a stored id, so it
    // counts as stale too.
    if (!snapshot_ || named != snapshot_->id) throw ComputerControlError(std::nullopt, "STALE_SNAPSHOT");
    if (!binding.isBound()) throw notBound();
    // Taken only after both checks, so a refused call does not use up a script entry. Without an
    // "execute" queue the empty entry makes the action succeed with no delay and no marker.
    Json entry = next("execute", executesTaken_).value_or(Json::object());

    if (const Json* point = json::readObject(entry, "keepClear")) {
        binding.keepPanelClear(
            {json::readNumber(*point, "x").value_or(0), json::readNumber(*point, "y").value_or(0)});
    }
    if (const Json* error = json::readObject(entry, "errorBeforeDispatch")) throw scriptedError(*error);
    recordDispatchStarted();
    // Moved into a local because the marker below still needs its values after the pause, when
    // snapshot_ may already hold a newer observation. Moving alone leaves the optional filled,
    // hence the explicit reset.
    Snapshot consumed = std::move(*snapshot_);
    snapshot_.reset();
    co_await pause(json::readNumber(entry, "delay").value_or(0));
    if (!binding.isBound()) throw notBound();
    if (const Json* marker = json::readObject(entry, "marker")) {
        // The script's own fields win and the consumed snapshot fills the gaps: a marker of
        // {"width": 800} keeps 800 and gets its id, appId and height from the snapshot.
        Json full = *marker;
        if (!full.contains("snapshotId")) full["snapshotId"] = consumed.id;
        if (!full.contains("appId")) full["appId"] = consumed.appId;
        if (!full.contains("width")) full["width"] = consumed.width;
        if (!full.contains("height")) full["height"] = consumed.height;
        binding.markExecutedTarget(full);
    }
    // The action is on its way in the window: the time a real action takes to land, during which
    // the user may take the window back.
    if (double after = json::readNumber(entry, "delayAfterMarker").value_or(0); after > 0) {
        co_await pause(after);
        // A binding lost at this point comes after the marker was reported, and lastExecution_
        // stays the empty object set at the start.
        if (!binding.isBound()) throw notBound();
    }
    // Stored before the error below is thrown, so the effect can still be read after an action
    // that failed once dispatched.
    if (const Json* effect = json::readObject(entry, "lastExecution")) lastExecution_ = *effect;
    if (const Json* error = json::readObject(entry, "errorAfterDispatch")) throw scriptedError(*error);
}

// Depends only on its arguments: it neither consults the script nor adds to the call log.
Json ScriptedComputerEngine::actionMarker(const std::string& method, const std::optional<ComputerRect>& target,
                                          const ComputerSnapshotInfo& snapshot, ComputerPoint point) const {
    return makeActionMarker(method, target, snapshot, point);
}

}  // namespace quillstar
