// Finding a snapshot's approved targets again in the rescan that precedes an action: under
// which new id each one now stands, and whether the keyboard focus lies on or inside one that is
// unchanged. A target counts as unchanged when the execution encoding of its one-element list
// equals the target state the snapshot stored for it.

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "Quillstar/Observation/ComputerAutomation.h"
#include "Quillstar/Observation/ComputerObservationState.h"

namespace quillstar {

namespace {

const std::string* stringAt(const Json& element, const char* key) {
    if (!element.is_object()) return nullptr;
    auto it = element.find(key);
    return it != element.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool isUnchanged(const Json& element, const std::string& targetState, const std::function<void()>& budget) {
    return ComputerObservationState::normalizeObservationElements({element}, budget).execution == targetState;
}

}  // namespace

std::map<std::string, std::string> ComputerAutomation::collectNativeIdentifiers(
    const std::map<std::string, std::string>& targetIdentifiers, const std::map<std::string, std::string>& targetStates,
    const std::vector<Json>& rescanElements, const std::function<void()>& budget) {
    // How many targets, and how many rescanned elements, carry each native identifier; for the
    // rescan also the first carrier, which is the only one once the count is 1.
    std::unordered_map<std::string, int> targetsNamed;
    for (const auto& [snapshotId, identifier] : targetIdentifiers) ++targetsNamed[identifier];
    struct Carriers {
        int count = 0;
        const Json* first = nullptr;
    };
    std::unordered_map<std::string, Carriers> carriers;
    for (const Json& element : rescanElements) {
        const std::string* identifier = stringAt(element, "_nativeIdentifier");
        if (!identifier) continue;
        Carriers& entry = carriers[*identifier];
        if (entry.count++ == 0) entry.first = &element;
    }

    std::map<std::string, std::string> rescanToSnapshot;
    for (const auto& [snapshotId, identifier] : targetIdentifiers) {
        budget();
        if (targetsNamed[identifier] != 1) continue;
        auto state = targetStates.find(snapshotId);
        if (state == targetStates.end()) continue;
        auto found = carriers.find(identifier);
        if (found == carriers.end() || found->second.count != 1) continue;
        const Json& element = *found->second.first;
        const std::string* rescanId = stringAt(element, "id");
        if (!rescanId || !ComputerObservationState::isActionableElement(element)) continue;
        if (isUnchanged(element, state->second, budget)) rescanToSnapshot[*rescanId] = snapshotId;
    }
    return rescanToSnapshot;
}

bool ComputerAutomation::readAncestorChain(const AXElement& start,
                                           const std::function<bool(const AXElement&)>& staysInside,
                                           const ElementTable& rescanTable,
                                           const std::map<std::string, std::string>& idMap,
                                           const std::map<std::string, std::string>& targetStates,
                                           const std::vector<Json>& rescanElements,
                                           const std::function<void()>& budget) {
    AXElement current = start;
    for (int examined = 0; examined < kFocusWalkLimit; ++examined) {
        budget();
        if (!current) return false;
        if (!staysInside(current)) return false;

        auto entry = std::find_if(rescanTable.begin(), rescanTable.end(),
                                  [&](const auto& pair) { return pair.second == current; });
        if (entry != rescanTable.end()) {
            const std::string& rescanId = entry->first;
            auto snapshotId = idMap.find(rescanId);
            auto state = snapshotId == idMap.end() ? targetStates.end() : targetStates.find(snapshotId->second);
            if (state != targetStates.end()) {
                auto element = std::find_if(rescanElements.begin(), rescanElements.end(), [&](const Json& e) {
                    const std::string* id = stringAt(e, "id");
                    return id && *id == rescanId;
                });
                if (element != rescanElements.end() && isUnchanged(*element, state->second, budget)) return true;
            }
        }

        // The time-out stays on the element, as after every read.
        current.setMessagingTimeout(static_cast<float>(kReadTimeout));
        const AXOutcome parent = accessibility().copyValue(current, "AXParent");
        const AXElement* parentElement =
            parent.error == AXError::success ? parent.value.get<AXElement>() : nullptr;
        current = parentElement ? *parentElement : AXElement();
    }
    return false;
}

}  // namespace quillstar
