// Whether input will land where the user approved it: the window, the target re-found in the
// rescan, and the focus or the element under the point.
//
// Ids of the snapshot and of the rescan are independent, so nothing here compares ids across
// the two scans: rescan ids are first carried back onto snapshot ids, by element identity or by
// a unique native identifier, and only then compared.

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "Quillstar/Execution/ComputerActionExecution.h"
#include "Quillstar/Observation/ComputerObservationState.h"

namespace quillstar {

namespace {

constexpr const char* kWindowChanged = "目标窗口已变化，请重新读取";
constexpr const char* kIdentityUnresolved = "原控件身份已失效，且未找到唯一同身份同状态控件，未派发动作";
constexpr const char* kNotVerified = "未确认稳定的键盘焦点或目标控件，未派发动作";

// The browsers whose cmd+l focuses the address bar, a field no snapshot can know beforehand.
constexpr std::string_view kBrowsers[] = {"com.apple.Safari", "com.google.Chrome", "com.microsoft.edgemac"};


// A finite number of the box's bounds; a Boolean is none.
std::optional<double> finiteNumber(const Json& bounds, std::string_view key) {
    std::optional<double> number = json::readNumber(bounds, key);
    if (!number || !std::isfinite(*number)) return std::nullopt;
    return number;
}

// An attribute whose value must be an element; a failed read or another value gives none.
AXElement readElement(DesktopAccessibility& accessibility, const AXElement& from, std::string_view attribute) {
    from.setMessagingTimeout(static_cast<float>(ComputerActionExecution::kMessagingTimeout));
    const AXOutcome read = accessibility.copyValue(from, attribute);
    if (read.error != AXError::success) return AXElement();
    if (const auto* element = read.value.get<AXElement>()) return *element;
    return AXElement();
}

}  // namespace

void ComputerActionExecution::recheckWindow() {
    const std::optional<DesktopRect> frame = engine.elementFrame(snapshot.window);
    if (!frame || *frame != snapshot.frame) throw ComputerControlError(kWindowChanged, "WINDOW_CHANGED");
    // Listed afresh: a process that has ended, or no longer runs as the snapshot's application,
    // is no longer the observed one.
    const std::vector<DesktopRunningApplication> running = applications().runningApplications();
    const auto current = std::find_if(running.begin(), running.end(),
                                      [this](const DesktopRunningApplication& app) { return app.pid == snapshot.pid; });
    if (current == running.end() || current->terminated)
        throw ComputerControlError(kWindowChanged, "WINDOW_CHANGED");
    if (current->id.empty() || current->id != snapshot.appId)
        throw ComputerControlError(kWindowChanged, "WINDOW_CHANGED");
}

void ComputerActionExecution::resolveTarget() {
    carriedElementIds = ComputerAutomation::carryElementIds(snapshot.elements, rescanElements);
    const auto step = ComputerObservationState::stepCheck(engine, binding, deadline);
    const std::map<std::string, std::string> native = ComputerAutomation::collectNativeIdentifiers(
        snapshot.targetIdentifiers, snapshot.targetStates, rescanNodes, step);
    // A match by identity is never replaced, and a snapshot id never gains a second rescan id.
    std::set<std::string> claimed;
    for (const auto& [rescanId, snapshotId] : carriedElementIds) claimed.insert(snapshotId);
    for (const auto& [rescanId, snapshotId] : native) {
        if (!rescanElements.contains(rescanId) || carriedElementIds.contains(rescanId) || claimed.contains(snapshotId))
            continue;
        carriedElementIds.emplace(rescanId, snapshotId);
        claimed.insert(snapshotId);
    }

    targetElement = AXElement();
    const std::optional<std::string> elementId = actionString(action, "elementId");
    if (!elementId) return;
    const std::optional<std::pair<std::string, std::string>> carried = firstKey(*elementId, carriedElementIds);
    const AXElement found = carried ? elementForKey(carried->first, rescanElements) : AXElement();
    const std::optional<DesktopRect> frame = found ? engine.elementFrame(found) : std::nullopt;
    if (!frame || !overlapOf(*frame, snapshot.frame))
        throw ComputerControlError(kIdentityUnresolved, "TARGET_IDENTITY_UNRESOLVED");
    targetElement = found;
}

bool ComputerActionExecution::snapshotElementId(const AXElement& candidate) {
    if (!candidate) return false;
    const auto rescanned = std::find_if(rescanElements.begin(), rescanElements.end(),
                                        [&candidate](const auto& entry) { return entry.second == candidate; });
    if (rescanned == rescanElements.end()) return false;
    const std::string& rescanId = rescanned->first;
    const auto carried = carriedElementIds.find(rescanId);
    if (carried == carriedElementIds.end()) return false;
    const auto stored = snapshot.targetStates.find(carried->second);
    if (stored == snapshot.targetStates.end()) return false;
    const auto node = std::find_if(rescanNodes.begin(), rescanNodes.end(), [&rescanId](const Json& n) {
        if (!n.is_object()) return false;
        const auto id = n.find("id");
        return id != n.end() && id->is_string() && id->get_ref<const std::string&>() == rescanId;
    });
    if (node == rescanNodes.end()) return false;
    // The same encoding the observation stored for the target: its one-node list's.
    const auto step = ComputerObservationState::stepCheck(engine, binding, deadline);
    return ComputerObservationState::normalizeObservationElements({*node}, step).execution == stored->second;
}

AXElement ComputerActionExecution::elementForKey(const std::string& key,
                                                const ComputerAutomation::ElementTable& table) {
    const auto entry = table.find(key);
    return entry == table.end() ? AXElement() : entry->second;
}

std::optional<std::pair<std::string, std::string>> ComputerActionExecution::firstKey(
    const std::string& value, const std::map<std::string, std::string>& table) {
    const auto entry = std::find_if(table.begin(), table.end(), [&value](const auto& e) { return e.second == value; });
    if (entry == table.end()) return std::nullopt;
    return *entry;
}

bool ComputerActionExecution::belongsToSnapshotProcess(const AXElement& candidate) const {
    const std::int32_t pid = candidate.pid();
    return candidate && pid > 0 && pid == snapshot.pid;
}

bool ComputerActionExecution::previewBoundsHold(const Json& bounds, std::int64_t width, std::int64_t height, double px,
                                                double py) {
    const std::optional<double> x = finiteNumber(bounds, "x"), y = finiteNumber(bounds, "y");
    const std::optional<double> w = finiteNumber(bounds, "width"), h = finiteNumber(bounds, "height");
    if (!x || !y || !w || !h) return false;
    if (*x < 0 || *y < 0 || *w < 1 || *h < 1) return false;
    if (*x + *w > static_cast<double>(width) || *y + *h > static_cast<double>(height)) return false;
    return px >= *x && px < *x + *w && py >= *y && py < *y + *h;
}

bool ComputerActionExecution::previewExemptionApplies() const {
    if (!engine.desktopV2Enabled(snapshot.appId) || targetElement) return false;
    if (!approvedPreviewBounds || !visualFrame || visualFrame->id != snapshot.id) return false;
    const DesktopRect& frame = snapshot.frame;
    const double px = (point.x - frame.x) / frame.width * static_cast<double>(snapshot.width);
    const double py = (point.y - frame.y) / frame.height * static_cast<double>(snapshot.height);
    return previewBoundsHold(*approvedPreviewBounds, snapshot.width, snapshot.height, px, py);
}

std::vector<std::string> ComputerActionExecution::normalizedKeys(const Json& actionObject) {
    std::vector<std::string> normalized;
    for (const std::string& entry : lowercasedAll(actionStringList(actionObject, "keys"))) {
        std::size_t start = 0;
        while (start <= entry.size()) {
            std::size_t end = entry.find('+', start);
            if (end == std::string::npos) end = entry.size();
            if (end > start) {
                std::string piece = entry.substr(start, end - start);
                normalized.push_back(piece == "command" ? "cmd" : std::move(piece));
            }
            start = end + 1;
        }
    }
    return normalized;
}

bool ComputerActionExecution::isAddressBarShortcut() const {
    if (type != "key" && type != "hold_key") return false;
    if (std::find(std::begin(kBrowsers), std::end(kBrowsers), snapshot.appId) == std::end(kBrowsers)) return false;
    const std::vector<std::string> names = normalizedKeys(action);
    const std::set<std::string> distinct(names.begin(), names.end());
    return names.size() == 2 && distinct == std::set<std::string>{"cmd", "l"};
}

void ComputerActionExecution::verifyTargetAndFocus() {
    if (previewExemptionApplies()) {
        check();
        return;
    }
    if (!targetCheckRequired || type == "wait") return;

    const bool keyType = type == "key" || type == "hold_key";
    const bool shortcut = isAddressBarShortcut();
    bool verified = false;
    if (targetElement) {
        verified = snapshotElementId(targetElement);
    } else if (keyType && !visualKey && !shortcut) {
        const AXElement focused = readElement(accessibility(), applicationElement, "AXFocusedUIElement");
        const auto step = ComputerObservationState::stepCheck(engine, binding, deadline);
        verified = engine.readAncestorChain(
            focused, [this](const AXElement& e) { return belongsToSnapshotProcess(e); }, rescanElements,
            carriedElementIds, snapshot.targetStates, rescanNodes, step);
    } else if (keyType && !visualKey) {
        verified = true;
    } else {
        // The element under the point, or one of its first seven ancestors, must be a snapshot
        // element in its observed state; no parent is read past the last one examined.
        AXElement current = elementAtPoint(point);
        for (int examined = 1; current && !verified; ++examined) {
            verified = snapshotElementId(current);
            if (verified || examined == ComputerAutomation::kFocusWalkLimit) break;
            current = readElement(accessibility(), current, "AXParent");
        }
        verified = verified || shortcut;
    }
    if (verified) return;
    const bool focusCase = !targetElement && keyType;
    throw ComputerControlError(kNotVerified, focusCase ? "FOCUS_UNAVAILABLE" : "TARGET_STATE_CHANGED");
}

}  // namespace quillstar
