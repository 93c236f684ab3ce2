// The entry of one action: its deadline, the checks of snapshot, process and edit mode, the
// delivery decisions, the consumption of the snapshot, the window list, the rescan and the
// comparisons, and the checked suspensions every later step goes through.

#include "Quillstar/Execution/ComputerActionExecution.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include "Platform/Platform.h"
#include "Platform/UserDefaults.h"
#include "Quillstar/Observation/ComputerObservationState.h"
#include "Support/MainLoop.h"
#include "Support/Paths.h"
#include "Support/Text.h"

namespace quillstar {

namespace {

constexpr const char* kStaleSnapshot = "画面引用已失效，请重新读取目标窗口";
constexpr const char* kProcessChanged = "目标进程、窗口引用或几何已变化，未派发动作";
constexpr const char* kNoFullAppend = "当前控件未提供可靠全文追加能力，未派发；不能重写截断原文";
constexpr const char* kNoWindows = "目标应用窗口列表为空，未派发动作";
constexpr const char* kDialogChanged = "执行前对话框状态已变化，未派发动作";
constexpr const char* kNotBound = "当前电脑任务已停止或连接已变化";

constexpr const char* kCalendar = "com.apple.iCal";
constexpr const char* kMaps = "com.apple.Maps";
constexpr const char* kNotes = "com.apple.Notes";
constexpr const char* kWeChat = "com.tencent.xinWeChat";
constexpr const char* kQQMusic = "com.tencent.QQMusicMac";

// Both role lists are compared with the raw "AXRole" text. This one only decides whether Unicode
// typing into Calendar still asks if the value is settable. The next one adds "AXTextArea" and
// serves the background key route.
const std::vector<std::string>& calendarTextRoles() {
    static const std::vector<std::string> roles{"AXTextField", "AXSearchField", "AXComboBox"};
    return roles;
}
const std::vector<std::string>& backgroundKeyRoles() {
    static const std::vector<std::string> roles{"AXTextField", "AXSearchField", "AXComboBox", "AXTextArea"};
    return roles;
}
// Matched against a lower-cased action that holds exactly one key, so "Return" qualifies while
// "cmd" with "a" never does.
const std::vector<std::string>& backgroundKeys() {
    static const std::vector<std::string> keys{"enter", "return", "tab",  "escape", "backspace",
                                               "delete", "up",    "down", "left",   "right"};
    return keys;
}

// Only a stored Boolean counts; anything else is absent.
std::optional<bool> storedBoolean(const UserDefaults& defaults, std::string_view key) {
    // A value of another kind, such as the text "false", comes out as nothing, and each caller
    // then falls to its own default: `backgroundCuaEnabled` reads that as on, the experimental
    // pixel test in `enter` as off.
    std::optional<PropertyValue> value = defaults.object(std::string(key));
    if (!value || value->kind() != PropertyValue::Kind::Boolean) return std::nullopt;
    return value->asBool();
}

// A plain left click: the button, the count and the modifiers as a default click has them. The
// count is read as the click path reads it, so 2.0 is a double click here as well.
bool isPlainClick(const Json& action) {
    // A missing button counts as left, and a missing or unreadable count as a single click; only a
    // value that is present and different disqualifies the click.
    std::optional<std::string> button = actionString(action, "button");
    if (button && *button != "left") return false;
    if (std::optional<double> count = wholeClickCount(action); count && *count != 1) return false;
    return actionStringList(action, "modifiers").empty();
}

// Gives the engine's running epoch back when the action ends, however it ends, unless a reset
// or another action has replaced it since.
struct EpochRelease {
    ComputerAutomation& engine;
    // Empty until `enter` has returned, so an action refused at entry leaves the engine's active
    // epoch alone here.
    std::optional<std::int64_t> epoch;
    ~EpochRelease() {
        if (epoch && engine.activeInputEpoch() == epoch) engine.setActiveInputEpoch(std::nullopt);
    }
};

// Lets go of what the action's input still holds (modifier keys, keys mapped for typing) when it
// ends, however it ends.
struct InputRelease {
    // May be null when the services hold no input; then there is nothing to let go of.
    DesktopInput* input;
    ~InputRelease() {
        if (input) input->endAction();
    }
};

}  // namespace

ComputerActionExecution::ComputerActionExecution(ComputerAutomation& engine, Json action,
                                                 std::optional<Json> approvedPreviewBounds,
                                                 std::optional<Json> draftHeaderTarget,
                                                 ComputerActionCallbacks callbacks)
    : engine(engine),
      action(std::move(action)),
      approvedPreviewBounds(std::move(approvedPreviewBounds)),
      draftHeaderTarget(std::move(draftHeaderTarget)),
      callbacks(std::move(callbacks)) {}

// Runs the steps strictly in order on one `run` object, which lives in the coroutine frame and so
// keeps the working state valid across the suspensions. A refusal in one step is an exception that
// skips the rest. The guards are declared after `run`, so they are destroyed before it: held input
// is let go first, then the epoch is given back.
Task<void> ComputerActionExecution::execute(ComputerAutomation& engine, Json action,
                                            std::optional<Json> approvedPreviewBounds,
                                            std::optional<Json> draftHeaderTarget, std::optional<double> deadline,
                                            ComputerActionCallbacks callbacks) {
    ComputerActionExecution run(engine, std::move(action), std::move(approvedPreviewBounds),
                                std::move(draftHeaderTarget), std::move(callbacks));
    auto cancel = co_await currentCancelState();
    // `isBound` is copied, not moved, because the later steps also pass `callbacks.isBound` to the
    // engine's reads.
    run.binding = {run.callbacks.isBound, std::move(cancel)};
    EpochRelease release{engine, std::nullopt};
    run.enter(deadline);
    release.epoch = run.actionEpoch;
    // Created only after `enter` succeeded: a refused entry has sent no input, and `endAction` is
    // not called for it.
    InputRelease inputRelease{engine.services().input.get()};
    co_await run.readWindowList();
    co_await run.bindAndActivate();
    co_await run.rescanAndCompare();
    // One more suspension with a step check between the comparison and the dispatch, so a binding
    // lost or a deadline passed by then stops the action before input is sent.
    co_await run.yieldChecked();
    co_await run.dispatch();
}

// Works without suspending, so no other coroutine on the main thread can slip in between comparing
// the snapshot and consuming it. The delivery flags are settled here once, and the later steps
// only read them. Stale ids and a changed process reset the observation before they throw; the
// append and draft header refusals throw before the reset further down and leave it in place.
void ComputerActionExecution::enter(std::optional<double> givenDeadline) {
    engine.setLastExecution(Json::object());
    dispatchStarted = false;

    const double now = MainLoop::main().uptime();
    // The given deadline can only shorten the budget. With an uptime of 100, a deadline of 130
    // stays 130, while 200 is cut to 160.
    deadline = givenDeadline ? std::min(now + kActionBudget, *givenDeadline) : now + kActionBudget;

    // Resets the observation as a side effect and returns the error, so each caller has to throw
    // the result.
    const auto stale = [this] {
        engine.resetObservation();
        return ComputerControlError(kStaleSnapshot, "STALE_SNAPSHOT");
    };
    if (!engine.snapshot()) throw stale();
    // A copy, because the engine's own snapshot is given up below while every later step still
    // compares against this one.
    snapshot = *engine.snapshot();
    std::optional<std::string> snapshotId = actionString(action, "snapshotId");
    std::optional<std::string> appId = actionString(action, "appId");
    if (!snapshotId || *snapshotId != snapshot.id || !appId || *appId != snapshot.appId) throw stale();

    bool running = false;
    for (const DesktopRunningApplication& candidate : applications().runningApplications()) {
        // Only the first entry with the snapshot's pid is judged. If the system has given that pid
        // to another application, the ids differ and the action is refused.
        if (candidate.pid != snapshot.pid) continue;
        runningApplication = candidate;
        running = !candidate.terminated && !candidate.id.empty() && candidate.id == snapshot.appId;
        break;
    }
    if (!running) {
        engine.resetObservation();
        throw ComputerControlError(kProcessChanged, "WINDOW_GEOMETRY_CHANGED");
    }

    // An id the snapshot's table lacks is no refusal here; the handle just stays empty, and
    // `resolveTarget` throws for an id it cannot re-find.
    element = AXElement();
    if (std::optional<std::string> elementId = actionString(action, "elementId"))
        if (auto it = snapshot.elements.find(*elementId); it != snapshot.elements.end()) element = it->second;
    editMode = requestedEditMode(action);
    // Comparing the optional with `true` makes an unreadable role count as no text field.
    const bool calendarTextRole =
        snapshot.appId == kCalendar && isOneOf(roleIfPresent(element), calendarTextRoles()) == true;
    type = actionString(action, "type").value_or("");

    // Stays false for everything but "type". Unicode input also skips the query, except in
    // Calendar's text fields. The tests below use `== true` and `!= true`, so an unknown answer is
    // treated as not writable.
    axWritable = false;
    if (type == "type") {
        if (isUnicodeInput(action) && !calendarTextRole) {
            axWritable = false;
        } else {
            if (element) element.setMessagingTimeout(static_cast<float>(kMessagingTimeout));
            axWritable = engine.valueIsSettable(element);
        }
    }

    const std::shared_ptr<UserDefaults> defaults = engine.currentDefaults();
    // Without a settings store the driver counts as switched on, but an executable build must
    // still be found. An empty `homeFolder` in the services falls back to the user's home.
    driverUsable = (!defaults || backgroundCuaEnabled(*defaults)) &&
                   driverInstalled(engine.services().homeFolder.empty() ? paths::home() : engine.services().homeFolder);
    keys = lowercasedAll(actionStringList(action, "keys"));

    const bool singleKey = keys.size() == 1;
    // The role comes last because reading it is a call into the other application; the short
    // circuit spares that call unless all the cheaper conditions hold.
    backgroundKey = driverUsable && type == "key" && singleKey &&
                    std::find(backgroundKeys().begin(), backgroundKeys().end(), keys.front()) != backgroundKeys().end() &&
                    (snapshot.appId == kMaps || snapshot.appId == kNotes) && element &&
                    isOneOf(roleIfPresent(element), backgroundKeyRoles()) == true;

    const bool experimentalPixel =
        defaults && storedBoolean(*defaults, kExperimentalPixelKey) == true && snapshot.appId == kWeChat;
    // Requires an empty `element`: this route is for clicks aimed by coordinates, while a click on
    // a known element may use the press action below.
    backgroundPixelClick = (experimentalPixel || engine.usesBackgroundPixel(snapshot.appId)) && driverUsable &&
                           type == "click" && !element && isPlainClick(action);

    // Order and spelling do not matter: "cmd", "a" and "a", "command" both count. Exactly two
    // entries are needed, so a third modifier rules it out.
    const bool selectAll = keys.size() == 2 && std::find(keys.begin(), keys.end(), "a") != keys.end() &&
                           containsCommandModifier(keys);
    const bool enterKey = singleKey && (keys.front() == "enter" || keys.front() == "return");
    // A key aimed at a point of the image instead of an element. `verifyTargetAndFocus` relies on
    // this flag to check the element under the point rather than the focused one.
    visualKey = engine.desktopV2Enabled(snapshot.appId) && type == "key" && !element && actionValue(action, "x") &&
                actionValue(action, "y") && (selectAll || enterKey);

    // The order of the branches decides. Waiting and the background routes never need the
    // foreground, even for QQMusic; any other QQMusic action does, before writability or a press
    // action is considered.
    if (type == "wait" || backgroundKey || backgroundPixelClick) {
        foregroundFree = true;
    } else if (snapshot.appId == kQQMusic) {
        foregroundFree = false;
    } else if (axWritable == true) {
        foregroundFree = true;
    } else {
        bool press = false;
        // Only a single, unmodified left click can be replaced by an accessibility press; a double
        // click or one with modifiers needs real input and so the foreground.
        if (type == "click" && element && isPlainClick(action)) {
            element.setMessagingTimeout(static_cast<float>(kMessagingTimeout));
            press = engine.supportsPress(element);
        }
        foregroundFree = press;
    }

    // Appending needs the whole current text, which is out of reach when the value is not known to
    // be settable.
    if (editMode == "append" && axWritable != true)
        throw ComputerControlError(kNoFullAppend, "TARGET_STATE_CHANGED");

    // Taken before the reset below, like the snapshot copy; `previewExemptionApplies` later
    // requires its id to equal the snapshot's.
    visualFrame = engine.visualFrame();
    auto reference = chatDraftHeaderReference(draftHeaderTarget ? &*draftHeaderTarget : nullptr, snapshot, type,
                                              visualFrame, engine.desktopV2Enabled(snapshot.appId));
    if (!reference) throw reference.error();
    draftHeaderReference = std::move(*reference);

    // The snapshot is used up: from here on every exit gives the epoch back.
    engine.resetObservation();
    // Read after the reset, so it is the epoch in force once the snapshot is gone. `EpochRelease`
    // compares the engine's active epoch with this number at the end.
    actionEpoch = engine.inputEpoch();
    engine.setActiveInputEpoch(actionEpoch);

    rescanNodes.clear();
    rescanElements.clear();
    elementCount = 0;
    applicationElement = accessibility().applicationElement(snapshot.pid);
}

Task<void> ComputerActionExecution::readWindowList() {
    // The step check runs before the value is looked at, so a lost binding or passed deadline is
    // reported as such and not as a missing window.
    AXValue value = co_await checked(engine.readAttribute(applicationElement, "AXWindows", "window_list", true,
                                                          std::nullopt, callbacks.isBound, deadline));
    // A value that is no list of elements and an empty list end in the same refusal.
    std::optional<std::vector<AXElement>> windows = value.elements();
    if (!windows || windows->empty()) throw ComputerControlError(kNoWindows, "WINDOW_NOT_AVAILABLE");
    windowList = std::move(*windows);
}

Task<void> ComputerActionExecution::rescanAndCompare() {
    // The containers are emptied before every scan, because nodes left from an earlier one would
    // enter the comparison and could match ids that are no longer valid.
    rescanNodes.clear();
    rescanElements.clear();
    elementCount = 0;
    co_await checked(engine.readTree(snapshot.window, snapshot.appId, snapshot.frame, snapshot.scale,
                                     callbacks.isBound, deadline, 0, elementCount, rescanElements, rescanNodes));
    const auto step = ComputerObservationState::stepCheck(engine, binding, deadline);
    const auto normalized = ComputerObservationState::normalizeObservationElements(rescanNodes, step);
    // A difference is no refusal: the dispatch then verifies the target before it sends.
    targetCheckRequired = snapshot.stableOnly || normalized.execution != snapshot.state;
    // Unlike a changed state, a changed dialog state ends the action at once.
    if (ComputerObservationState::normalizeRespectingModalBarrier(rescanNodes, step) != snapshot.modalState)
        throw ComputerControlError(kDialogChanged, "OBSERVATION_CHANGED");
}

// ---- Checked suspension ---------------------------------------------------------------------

void ComputerActionExecution::check() const {
    auto now = engine.checkpoint(binding, deadline);
    if (!now) throw now.error();
}

// Cancellation during the sleep is turned into the same kind of error as the other refusals, so
// callers need not handle `CancelledError` from here. The check afterwards catches a deadline that
// passed while sleeping.
Task<void> ComputerActionExecution::sleepChecked(double seconds) {
    try {
        co_await sleepFor(seconds);
    } catch (const CancelledError&) {
        throw ComputerControlError(kNotBound, "COMPUTER_NOT_BOUND");
    }
    check();
}

Task<void> ComputerActionExecution::yieldChecked() {
    co_await yieldNow();
    check();
}

// ---- Entry decisions ------------------------------------------------------------------------

std::optional<std::string> ComputerActionExecution::axRole(const AXElement& target) const {
    // Set before the read, since the call blocks the main thread: an application that does not
    // answer costs at most 0.75 s.
    target.setMessagingTimeout(static_cast<float>(kMessagingTimeout));
    AXOutcome role = accessibility().copyValue(target, "AXRole");
    if (role.error != AXError::success) return std::nullopt;
    if (const auto* text = role.value.get<std::string>()) return *text;
    return std::nullopt;
}

std::optional<std::string> ComputerActionExecution::roleIfPresent(const AXElement& target) const {
    if (!target) return std::nullopt;
    return axRole(target);
}

// Has three outcomes: nothing for an unknown value, otherwise whether the list holds it. Callers
// compare with `true` so that unknown never passes as a match.
std::optional<bool> ComputerActionExecution::isOneOf(const std::optional<std::string>& value,
                                                     const std::vector<std::string>& list) {
    if (!value) return std::nullopt;
    return std::find(list.begin(), list.end(), *value) != list.end();
}

std::vector<std::string> ComputerActionExecution::lowercasedAll(const std::vector<std::string>& values) {
    std::vector<std::string> lowered;
    lowered.reserve(values.size());
    // Unicode lower-casing in the root locale: the process's locale, which GTK takes from the
    // user, must not change which key names match.
    for (const std::string& value : values) lowered.push_back(lowercased(value));
    return lowered;
}

// Expects names already lower-cased; "Cmd" would not match.
bool ComputerActionExecution::containsCommandModifier(const std::vector<std::string>& values) {
    return std::any_of(values.begin(), values.end(),
                       [](const std::string& value) { return value == "cmd" || value == "command"; });
}

bool ComputerActionExecution::backgroundCuaEnabled(const UserDefaults& defaults) {
    // Nothing compared with `false` is unequal, so an absent setting leaves the driver on.
    return storedBoolean(defaults, kBackgroundCuaKey) != false;
}

bool ComputerActionExecution::isUsableDriverEntry(const std::filesystem::path& folder, const std::string& name) {
    const std::filesystem::path driver = folder / name / std::string(kDriverExecutable);
    // The overload with an error code returns false for a missing or unreadable path, where the
    // other one would throw out of the entry.
    std::error_code error;
    if (!std::filesystem::is_regular_file(driver, error)) return false;
    return ::access(driver.c_str(), X_OK) == 0;
}

bool ComputerActionExecution::driverInstalled(const std::filesystem::path& home) {
    std::optional<std::vector<std::string>> names = ComputerAutomation::driverEntries(home);
    // A folder that cannot be listed means no driver, not a failed action; the action then goes
    // one of the other ways.
    if (!names) return false;
    const std::filesystem::path folder = ComputerAutomation::driverFolder(home);
    return std::any_of(names->begin(), names->end(),
                       [&folder](const std::string& name) { return isUsableDriverEntry(folder, name); });
}

}  // namespace quillstar
