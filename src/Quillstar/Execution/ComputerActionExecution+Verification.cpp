// Whether input will land where the user approved it: the window, the target re-found in the
// rescan, and the focus or the element under the point.

#include "Quillstar/Execution/ComputerActionExecution.h"

namespace quillstar {

namespace {
ComputerControlError unbuilt() { return ComputerControlError("不支持的电脑操作", "EXECUTION_FAILED"); }
}  // namespace

void ComputerActionExecution::recheckWindow() { throw unbuilt(); }
void ComputerActionExecution::resolveTarget() { throw unbuilt(); }
bool ComputerActionExecution::snapshotElementId(const AXElement&) { throw unbuilt(); }
AXElement ComputerActionExecution::elementForKey(const std::string&, const ComputerAutomation::ElementTable&) { throw unbuilt(); }
std::optional<std::pair<std::string, std::string>> ComputerActionExecution::firstKey(
    const std::string&, const std::map<std::string, std::string>&) { throw unbuilt(); }
bool ComputerActionExecution::belongsToSnapshotProcess(const AXElement&) const { throw unbuilt(); }
bool ComputerActionExecution::previewBoundsHold(const Json&, std::int64_t, std::int64_t, double, double) { throw unbuilt(); }
bool ComputerActionExecution::previewExemptionApplies() const { throw unbuilt(); }
std::vector<std::string> ComputerActionExecution::normalizedKeys(const Json&) { throw unbuilt(); }
bool ComputerActionExecution::isAddressBarShortcut() const { throw unbuilt(); }
void ComputerActionExecution::verifyTargetAndFocus() { throw unbuilt(); }

}  // namespace quillstar
