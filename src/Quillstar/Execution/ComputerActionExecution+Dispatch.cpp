// The dispatch of one action: window and target checks, the point, the panel, verification and
// the route to its path; the record and the marker.

#include "Quillstar/Execution/ComputerActionExecution.h"

namespace quillstar {

namespace {
ComputerControlError unbuilt() { return ComputerControlError("不支持的电脑操作", "EXECUTION_FAILED"); }
}  // namespace

Task<void> ComputerActionExecution::dispatch() {
    // The step check the dispatch begins with is the one right after the yield before it.
    throw unbuilt();
    co_return;
}
Json ComputerActionExecution::actionMarker(std::string_view, const std::optional<DesktopRect>&,
                                           const ComputerAutomation::Snapshot&, DesktopPoint) { throw unbuilt(); }
void ComputerActionExecution::showActionMarker(std::string_view, const std::optional<DesktopRect>&, DesktopPoint) { throw unbuilt(); }
void ComputerActionExecution::recordExecution(std::string_view, std::string_view) { throw unbuilt(); }
bool ComputerActionExecution::clearsPanel() const { throw unbuilt(); }
bool ComputerActionExecution::pressThroughAccessibility(const ComputerClickParameters&) { throw unbuilt(); }
Task<void> ComputerActionExecution::dispatchKey(ComputerActionType) { throw unbuilt(); co_return; }
Task<void> ComputerActionExecution::dispatchBackground() { throw unbuilt(); co_return; }
Task<void> ComputerActionExecution::dispatchText() { throw unbuilt(); co_return; }

}  // namespace quillstar
