// Browser pages: observations come from the runtime process, and each approved action becomes
// one semantic request that the runtime performs inside the page, after the approved browser
// window has been brought to the front. The two records around a browser dispatch.
#include "Quillstar/Computer/NativeComputerBridge.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "Platform/Platform.h"
#include "Support/Text.h"
#include "Support/WebURL.h"

namespace quillstar {

namespace {

// A refusal's code and message as one constant, which refuse turns into a thrown
// ComputerControlError.
struct Refusal {
    const char* code;
    const char* text;
};

// The translation's refusals, in the order of its rules.
constexpr Refusal kStaleReference{"STALE_BROWSER_TARGET", "浏览器目标引用或动作授权已失效，未派发操作"};
constexpr Refusal kKeyWithPoint{"INVALID_ACTION", "浏览器页面按键不接受坐标；请绑定 DOM 控件或省略目标"};
constexpr Refusal kStaleElement{"STALE_BROWSER_TARGET", "浏览器控件编号已过期、不可用或不属于此页面"};
constexpr Refusal kBadWait{"INVALID_ACTION", "等待时间必须为1至5000毫秒"};
constexpr Refusal kBadAddress{"INVALID_ACTION", "浏览器地址无效，仅支持不含凭据的 HTTP/HTTPS 地址"};
constexpr Refusal kBadClick{"BROWSER_ACTION_UNSUPPORTED", "浏览器语义模式仅支持不带修饰键的左键单击"};
constexpr Refusal kClickWithoutTarget{"STALE_BROWSER_TARGET", "浏览器点击缺少控件编号或有效截图坐标"};
constexpr Refusal kBadInput{"STALE_BROWSER_TARGET", "浏览器输入目标无效或不是输入控件"};
constexpr Refusal kNoKeys{"BROWSER_ACTION_UNSUPPORTED", "浏览器快捷键缺少按键"};
constexpr Refusal kPageKey{"BROWSER_ACTION_UNSUPPORTED",
                           "浏览器无目标按键仅支持 space、escape；Enter、全选和方向键须绑定当前 DOM 控件。"
                           "返回页面可使用 navigate，不要反复观察重试不支持的按键"};
constexpr Refusal kElementKey{"BROWSER_ACTION_UNSUPPORTED", "该浏览器快捷键未列入允许范围"};
constexpr Refusal kUnsupported{"BROWSER_ACTION_UNSUPPORTED", "该动作暂不支持浏览器语义执行，请重新观察后选择兼容操作"};

constexpr Refusal kNotAllowed{"APP_DENIED", "该浏览器未获允许"};
constexpr Refusal kBadObservation{"BROWSER_INVALID_OBSERVATION", "浏览器运行时返回了不完整的页面观察"};
constexpr Refusal kGrantGone{"GRANT_EXPIRED", "浏览器操作许可已撤销或到期，未派发动作"};
// Raised after the runtime was asked, unlike the refusals that say nothing was dispatched. The
// action may have taken effect, so repeating it could perform it twice.
constexpr Refusal kOutcomeUnknown{"OUTCOME_UNKNOWN", "浏览器动作已派发，但未获得有效的新页面观察；结果待核验"};
constexpr Refusal kWindowChanged{"WINDOW_CHANGED", "浏览器窗口身份已变化，动作未派发；请重新观察"};
constexpr Refusal kActivationDenied{"ACTIVATION_DENIED", "系统未能恢复已批准的浏览器窗口，动作未派发"};
constexpr Refusal kActivationCancelled{"COMPUTER_NOT_BOUND", "浏览器激活被取消，动作未派发"};
constexpr Refusal kFocusChanged{"WINDOW_FOCUS_CHANGED", "批准后浏览器前台窗口身份未能确认，动作未派发"};

constexpr const char* kDispatchStartedText =
    "已将获准动作交给本机 Playwright；正在复核快照和目标，尚未确认页面事件已派发";
constexpr const char* kEventReceiptText = "Playwright 已返回动作事件回执";
constexpr const char* kSuccessReceiptText = "Playwright 已返回动作成功回执，正在校验动作后画面";

constexpr std::size_t kUrlMax = 4096;
constexpr std::size_t kTextMax = 4000;
constexpr std::int64_t kDefaultWaitMs = 500;

// Being noreturn, it lets callers dereference a pointer right after the check that refuses a null
// one, and lets browserAction end without a return value.
[[noreturn]] void refuse(const Refusal& refusal) { throw ComputerControlError(std::string(refusal.text), refusal.code); }

// Null means the key is missing or the value is no object. A key that holds JSON null still gives
// a non-null pointer, so callers that test presence alone count it as given.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The pointer refers to the text inside the JSON value, so it is valid only while that value lives
// and stays unchanged.
const std::string* textOf(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool isObject(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value && value->is_object();
}

// A list whose every entry is an object.
const Json* objectList(const Json& object, const char* key) {
    // An empty list passes: a page without elements is still a complete observation.
    const Json* value = member(object, key);
    if (!value || !value->is_array()) return nullptr;
    for (const auto& entry : *value)
        if (!entry.is_object()) return nullptr;
    return value;
}

// Both texts and equal, or both absent (a value of another type counts as absent).
bool sameText(const std::string* a, const std::string* b) { return a && b ? *a == *b : !a && !b; }

// A missing or non-boolean value counts as false.
bool isTrue(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value && value->is_boolean() && value->get<bool>();
}

template <std::size_t N>
bool oneOf(const std::string& value, const std::array<const char*, N>& allowed) {
    return std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return value == a; });
}

// Spelled and ordered as keyCombination produces them. "cmd+a" becomes "Meta+A" and matches,
// whereas "a+cmd" becomes "A+Meta" and does not.
constexpr std::array<const char*, 11> kElementKeys = {"Enter",   "Escape",     "Tab",       "Backspace",
                                                      "Delete",  "ArrowUp",    "ArrowDown", "ArrowLeft",
                                                      "ArrowRight", "Meta+A", "Control+A"};
constexpr std::array<const char*, 2> kPageKeys = {"Space", "Escape"};
constexpr std::array<const char*, 3> kInputRoles = {"textbox", "searchbox", "combobox"};

// Null while no platform is installed; prepareBrowserWindow and frontWindow handle that case
// themselves.
std::shared_ptr<DesktopWindows> desktopWindows() {
    return Platform::isInstalled() ? Platform::current().desktopWindows : nullptr;
}

std::shared_ptr<DesktopApplications> desktopApplications() {
    return Platform::isInstalled() ? Platform::current().desktopApplications : nullptr;
}

// Only the first running process of the browser counts; a second one is never looked at.
std::optional<DesktopRunningApplication> firstRunning(const std::string& bundleId) {
    auto applications = desktopApplications();
    if (!applications) return std::nullopt;
    for (auto& application : applications->running(bundleId))
        if (!application.terminated) return application;
    return std::nullopt;
}

bool validAddress(const Json& action) {
    auto url = json::readString(action, "url", kUrlMax);
    if (!url) return false;
    auto parts = WebURL::parse(*url);
    if (!parts || !parts->scheme) return false;
    // Lower-cased for the comparison only, so "HTTPS" is accepted as well.
    const std::string scheme = toLower(*parts->scheme);
    if (scheme != "http" && scheme != "https") return false;
    // A user or password part refuses the address by its mere presence, even when it is empty.
    return parts->host && !parts->host->empty() && !parts->user && !parts->password;
}

// The key texts, lower-cased and split at "+", as one combination of runtime key names.
std::optional<std::string> keyCombination(const Json& action) {
    const Json* keys = member(action, "keys");
    if (!keys || !keys->is_array() || keys->empty()) return std::nullopt;
    // The types are checked before anything is joined, so one non-text entry rejects the whole
    // list.
    for (const auto& key : *keys)
        if (!key.is_string()) return std::nullopt;
    // Entries and "+" signs are equivalent separators: ["Cmd+A"] and ["cmd", "a"] both give
    // "Meta+A".
    std::string combination;
    for (const auto& key : *keys) {
        const std::string lower = lowercased(key.get_ref<const std::string&>());
        std::size_t start = 0;
        // After a trailing "+", start equals the size; substr is still valid there and gives an
        // empty piece.
        while (start <= lower.size()) {
            auto plus = lower.find('+', start);
            auto piece = lower.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
            // Empty pieces vanish, so "+" alone leaves an empty combination, which then fails the
            // allow lists instead of counting as no keys.
            if (!piece.empty()) {
                if (!combination.empty()) combination += '+';
                combination += NativeComputerBridge::normalizedKeyName(piece);
            }
            if (plus == std::string::npos) break;
            start = plus + 1;
        }
    }
    return combination;
}

}  // namespace

// An exact, case-sensitive match. Both observing and preparing the window turn away any other id.
bool NativeComputerBridge::isBrowserApplication(std::string_view appId) {
    return appId == "com.google.Chrome" || appId == "com.microsoft.edgemac";
}

// ---- Observation ----

Task<Json> NativeComputerBridge::observeBrowser(std::string appId, bool visualFallback, double timeout,
                                                std::string taskId, std::string sessionId) {
    // Checked before the runtime is asked. The parameters are taken by value, so they live in the
    // coroutine frame and stay valid across the wait below.
    if (!allowedApps_.contains(appId) || !isBrowserApplication(appId)) refuse(kNotAllowed);
    // Built apart from the co_await: g++ 12 cannot keep an initializer list across a suspension.
    Json payload = Json::object();
    payload["op"] = "observe";
    payload["appId"] = appId;
    payload["visualFallback"] = visualFallback;
    Json reply = co_await browserRuntime_->request(std::move(payload), timeout);
    const Json* observation = member(reply, "observation");
    // The reply must be about the requested application and carry a snapshot id, which
    // browserAction later compares with the action's. A screenshot is demanded only when the
    // visual fallback was requested.
    const bool complete = observation && observation->is_object() && textOf(*observation, "appId") &&
                          *textOf(*observation, "appId") == appId && textOf(*observation, "snapshotId") &&
                          (!visualFallback || textOf(*observation, "screenshot")) &&
                          isObject(*observation, "browser") && objectList(*observation, "elements");
    if (!complete) refuse(kBadObservation);
    // The observation and its owners are replaced together, and only once the reply has passed. An
    // incomplete reply leaves the earlier three in place.
    browserObservation_ = *observation;
    browserSnapshotTask_ = std::move(taskId);
    browserSnapshotSession_ = std::move(sessionId);
    co_return *observation;
}

// ---- Action ----

Task<void> NativeComputerBridge::executeBrowserAction(BrowserActionRequest request) {
    // Written so that a NaN deadline counts as passed.
    auto checkGrant = [this, &request] {
        // Binding and clock are read afresh on each call, which is why the same check can be
        // repeated after a suspension.
        if (!isBound(request.taskId, request.generation) || !(MainLoop::main().uptime() < request.deadline))
            refuse(kGrantGone);
    };
    checkGrant();
    // Translated before the window is touched, so an action that gets refused does not bring the
    // browser to the front.
    Json runtimeRequest = browserAction(request.action, request.observation, request.preview);
    const std::string* type = textOf(request.action, "type");
    // A wait skips the window preparation and leaves the user's front window alone. A missing type
    // does not get this far, since browserAction refuses it.
    if (!type || *type != "wait") {
        const std::string* observedApp = textOf(request.observation, "appId");
        // Named, not built in the co_await: g++ 12 destroys such temporaries twice.
        std::string appId = observedApp ? *observedApp : std::string();
        co_await prepareBrowserWindow(std::move(appId), request.taskId, request.generation);
    }
    // Preparing the window suspends, and the grant may have run out or the binding changed
    // meanwhile. From here to the request there is no further suspension.
    checkGrant();
    // Runs before the request leaves, so an exception from this callback stops the action
    // undispatched.
    if (request.dispatchStarted) request.dispatchStarted();
    // With 0.3 s left the runtime is still given 1 s, and a long grant is cut to
    // kBrowserRuntimeTimeoutMax.
    const double timeout = std::clamp(request.deadline - MainLoop::main().uptime(), 1.0, kBrowserRuntimeTimeoutMax);
    Json reply = co_await browserRuntime_->request(std::move(runtimeRequest), timeout);
    // Called before the reply is examined, so the receipt is reported even when the observation
    // turns out to be unusable.
    if (request.receipt) request.receipt();

    const Json* observation = member(reply, "observation");
    // The binding is checked again because it can end while the action runs. The deadline is not:
    // it governs the start of an action, and this one has already been handed over.
    const bool valid = isBound(request.taskId, request.generation) && observation && observation->is_object() &&
                       sameText(textOf(*observation, "appId"), textOf(request.observation, "appId")) &&
                       textOf(*observation, "snapshotId") && objectList(*observation, "elements") &&
                       isObject(*observation, "browser");
    if (!valid) refuse(kOutcomeUnknown);
    // The page state after the action takes over together with its task and session; after a
    // refusal above, the previous state remains.
    browserObservation_ = *observation;
    browserSnapshotTask_ = request.taskId;
    browserSnapshotSession_ = request.sessionId;
}

// ---- Translation ----

Json NativeComputerBridge::browserAction(const Json& action, const Json& observation,
                                         const std::optional<Json>& preview) {
    // Rules run from general to specific: matching references, coordinates on a key, the element,
    // then the rules of the type. A missing type becomes the empty text, which no branch accepts.
    const std::string* typeText = textOf(action, "type");
    const std::string type = typeText ? *typeText : std::string();

    const std::string* observedApp = textOf(observation, "appId");
    // Two absent ids count as equal, in which case the request below carries an empty appId.
    if (!sameText(textOf(action, "appId"), observedApp)) refuse(kStaleReference);
    const std::string* snapshotId = textOf(action, "snapshotId");
    const std::string* observedSnapshot = textOf(observation, "snapshotId");
    const Json* elements = objectList(observation, "elements");
    // Applies to wait and navigate too, although neither puts a snapshot id into its request.
    if (!snapshotId || !observedSnapshot || *snapshotId != *observedSnapshot || !elements) refuse(kStaleReference);

    const std::string* elementId = textOf(action, "elementId");
    const Json* element = nullptr;
    if (elementId) {
        // The first element with the id wins if the list holds duplicates.
        for (const auto& candidate : *elements) {
            const std::string* id = textOf(candidate, "id");
            if (id && *id == *elementId) {
                element = &candidate;
                break;
            }
        }
    }

    bool targetlessKey = false;
    if (type == "key" && !elementId) {
        // Presence is enough, so even a null x is refused. A key that names an element skips this
        // test and its coordinates are ignored.
        if (member(action, "x") || member(action, "y")) refuse(kKeyWithPoint);
        targetlessKey = true;
    }
    // Exempt are navigate, wait, and a click or key without an element id. Everything else needs
    // one, so an unknown type fails here without a usable element and reaches kUnsupported with
    // one.
    const bool needsElement =
        type != "navigate" && type != "wait" && !(type == "click" && !elementId) && !targetlessKey;
    if (needsElement) {
        const std::string* source = element ? textOf(*element, "source") : nullptr;
        const Json* enabled = element ? member(*element, "enabled") : nullptr;
        // A missing or non-boolean "enabled" counts as enabled. Past this check the element
        // pointer is non-null for each type that needs one.
        if (!element || !source || *source != "browser" || (enabled && enabled->is_boolean() && !enabled->get<bool>()))
            refuse(kStaleElement);
    }

    Json request{{"appId", observedApp ? *observedApp : std::string()}};

    if (type == "wait") {
        // Stands when the duration is missing or not a number; only a number outside the range is
        // refused.
        std::int64_t duration = kDefaultWaitMs;
        if (const Json* given = member(action, "durationMs"); given && given->is_number()) {
            // The fraction is cut before the range test: 5000.7 becomes 5000 and passes, 0.9
            // becomes 0 and is refused. The negated test also refuses NaN.
            const double whole = std::trunc(given->get<double>());
            if (!(whole >= 1 && whole <= 5000)) refuse(kBadWait);
            duration = static_cast<std::int64_t>(whole);
        }
        request["op"] = "wait";
        request["durationMs"] = duration;
        return request;
    }

    if (type == "navigate") {
        if (!validAddress(action)) refuse(kBadAddress);
        request["op"] = "open";
        // Sent as given, without the lower-cased scheme used for checking.
        request["url"] = *textOf(action, "url");
        return request;
    }

    if (type == "click") {
        const std::string* button = textOf(action, "button");
        // A missing button counts as left, and below a missing count as a single click.
        if (button && *button != "left") refuse(kBadClick);
        if (auto count = json::readInt(action, "clickCount"); count && *count != 1) refuse(kBadClick);
        // Modifiers count only as a list of texts.
        const Json* modifiers = member(action, "modifiers");
        if (modifiers && modifiers->is_array() && !modifiers->empty() &&
            std::all_of(modifiers->begin(), modifiers->end(), [](const Json& m) { return m.is_string(); }))
            refuse(kBadClick);
        request["snapshotId"] = *snapshotId;
        // An element id takes precedence: coordinates given alongside it are neither checked nor
        // sent.
        if (elementId) {
            request["targetId"] = *elementId;
            request["op"] = "click";
            return request;
        }
        const Json* x = member(action, "x");
        const Json* y = member(action, "y");
        if (!x || !y || !x->is_number() || !y->is_number() || !std::isfinite(x->get<double>()) ||
            !std::isfinite(y->get<double>()))
            refuse(kClickWithoutTarget);
        // The JSON numbers are copied as they are, so an integer coordinate stays an integer.
        request["x"] = *x;
        request["y"] = *y;
        request["op"] = "click_at";
        // The bounds accompany the point only if the observation has a screenshot and the preview
        // holds a bounds object; otherwise the click goes out without them.
        if (textOf(observation, "screenshot") && preview && isObject(*preview, "bounds"))
            request["visualBounds"] = *member(*preview, "bounds");
        return request;
    }

    if (type == "type") {
        auto text = json::readString(action, "text", kTextMax);
        // The element exists here, because "type" is among the types that need one.
        const std::string* role = textOf(*element, "role");
        if (!text || !oneOf(role ? *role : std::string(), kInputRoles)) refuse(kBadInput);
        const std::string* givenMode = textOf(action, "editMode");
        const std::string* inputMode = textOf(action, "inputMode");
        // An explicit editMode wins and is passed on as given. Without one, inputMode "unicode"
        // means insert and anything else means replace.
        std::string editMode = "replace";
        if (givenMode) editMode = *givenMode;
        else if (inputMode && *inputMode == "unicode") editMode = "insert";
        request["snapshotId"] = *snapshotId;
        request["targetId"] = *elementId;
        request["op"] = "fill";
        request["text"] = *text;
        request["editMode"] = editMode;
        return request;
    }

    if (type == "key") {
        auto combination = keyCombination(action);
        if (!combination) refuse(kNoKeys);
        // The two lists differ: Escape works either way, Space only without a target, and Enter
        // only with one.
        if (targetlessKey) {
            if (!oneOf(*combination, kPageKeys)) refuse(kPageKey);
            request["op"] = "press_page";
        } else {
            if (!oneOf(*combination, kElementKeys)) refuse(kElementKey);
            request["op"] = "press";
            request["targetId"] = *elementId;
        }
        request["key"] = *combination;
        request["snapshotId"] = *snapshotId;
        return request;
    }

    refuse(kUnsupported);
}

// Expects lower-cased input. An unknown name becomes "?", which occurs in neither allow list, so
// "ctrl+x" turns into "Control+?" and the whole combination is refused.
std::string NativeComputerBridge::normalizedKeyName(const std::string& lowerCased) {
    static const std::map<std::string, std::string, std::less<>> kNames = {
        {"return", "Enter"},       {"enter", "Enter"},    {"esc", "Escape"},      {"escape", "Escape"},
        {"space", "Space"},        {"command", "Meta"},   {"cmd", "Meta"},        {"meta", "Meta"},
        {"ctrl", "Control"},       {"control", "Control"}, {"a", "A"},            {"tab", "Tab"},
        {"backspace", "Backspace"}, {"delete", "Delete"}, {"up", "ArrowUp"},      {"down", "ArrowDown"},
        {"left", "ArrowLeft"},     {"right", "ArrowRight"},
    };
    auto it = kNames.find(lowerCased);
    return it == kNames.end() ? "?" : it->second;
}

// ---- The approved window ----

Task<void> NativeComputerBridge::prepareBrowserWindow(std::string bundleId, std::string taskId,
                                                      std::int64_t generation) {
    if (!isBrowserApplication(bundleId) || !interactionWindow_) refuse(kWindowChanged);
    auto application = firstRunning(bundleId);
    // A browser restarted since the approval has another process id and is refused, even with the
    // same bundle id.
    if (!application || application->pid != interactionWindow_->pid) refuse(kWindowChanged);

    auto windows = desktopWindows();
    // Activation is skipped when the browser already has the front; the pause and the check after
    // it apply regardless.
    const bool inFront = windows && windows->frontmostPid() == application->pid;
    if (!inFront) {
        auto applications = desktopApplications();
        if (!applications || !applications->activate(application->pid)) refuse(kActivationDenied);
    }

    // The window manager needs a moment before the window list shows the raised window.
    try {
        co_await sleepFor(kBrowserActivationPause);
    } catch (const CancelledError&) {
        // Turns the cancellation into a coded refusal, so the caller learns that nothing was
        // dispatched.
        refuse(kActivationCancelled);
    }

    // Everything is read again, since binding, front process and approved window can change during
    // the pause. interactionWindow_ is tested before the comparison because two empty optionals
    // would compare equal. The comparison covers both window number and process id.
    const bool focused = isBound(taskId, generation) && windows && windows->frontmostPid() == application->pid &&
                         interactionWindow_ && frontWindow(bundleId) == interactionWindow_;
    if (!focused) refuse(kFocusChanged);
}

std::optional<ComputerTakeoverPolicy::WindowIdentity> NativeComputerBridge::frontWindow(const std::string& bundleId) {
    auto application = firstRunning(bundleId);
    if (!application) return std::nullopt;
    auto windows = desktopWindows();
    if (!windows) return std::nullopt;
    auto rows = windows->windowList(true);
    if (!rows) return std::nullopt;
    // The first suitable row is returned, so the result is the front window only if the list runs
    // from front to back. Rows lacking a pid, layer or alpha are passed over, as are those on
    // another layer or with an alpha that is not above 0.
    for (const auto& row : *rows) {
        if (!row.pid || *row.pid != application->pid) continue;
        if (!row.layer || *row.layer != 0) continue;
        if (!row.alpha || !(*row.alpha > 0)) continue;
        return ComputerTakeoverPolicy::WindowIdentity{row.windowId, application->pid};
    }
    return std::nullopt;
}

// ---- Records around the dispatch ----

void NativeComputerBridge::recordBrowserDispatchStarted(const Json& request, ComputerRequestTrace& trace) {
    // Phase and start time are set before the record is written, so they stay changed if writing
    // fails. recordBrowserReceipt measures its elapsed time from this start.
    trace.phase = "dispatch";
    trace.startedAt = MainLoop::main().uptime();
    ComputerExecutionTrace execution;
    execution.phase = "dispatch";
    execution.actionDispatched = false;
    execution.elapsedMs = 0;
    execution.budgetMs = trace.budgetMs;
    auto written = recordLog(&request, "started", kDispatchStartedText, std::nullopt, std::nullopt, std::nullopt,
                             execution);
    // Throwing leaves actionDispatched false, so the trace does not claim a dispatch that was
    // never recorded.
    if (!written) throw written.error();
    // Only a written record counts the action as handed over.
    trace.actionDispatched = true;
}

void NativeComputerBridge::recordBrowserReceipt(const Json& request, ComputerRequestTrace& trace) {
    // Set before the record is written, the reverse of the start: the runtime has already
    // answered, so a failed write must not make the action look undispatched.
    trace.actionDispatched = true;
    const Json* args = member(request, "args");
    // Chooses only the wording of the record; the rest is the same either way.
    const bool skipped = args && isTrue(*args, "skipPostVerification");
    ComputerExecutionTrace execution;
    execution.phase = "dispatch";
    execution.actionDispatched = true;
    // Seconds become whole milliseconds with the fraction cut: a start at 10.0 and a receipt at
    // 11.25 give 1250.
    execution.elapsedMs = static_cast<std::int64_t>((MainLoop::main().uptime() - trace.startedAt) * 1000);
    execution.budgetMs = trace.budgetMs;
    auto written = recordLog(&request, "started", skipped ? kEventReceiptText : kSuccessReceiptText, std::nullopt,
                             std::nullopt, std::nullopt, execution);
    if (!written) throw written.error();
}

}  // namespace quillstar
