// The pointer paths (click, move, hold), the scroll and the wait.

#include "Quillstar/Execution/ComputerActionExecution.h"

namespace quillstar {

namespace {
ComputerControlError unbuilt() { return ComputerControlError("不支持的电脑操作", "EXECUTION_FAILED"); }
}  // namespace

Task<void> ComputerActionExecution::clickThroughWindowServer(const ComputerClickParameters&) { throw unbuilt(); co_return; }
Task<void> ComputerActionExecution::moveMouse() { throw unbuilt(); co_return; }
Task<void> ComputerActionExecution::holdMouse() { throw unbuilt(); co_return; }
void ComputerActionExecution::scroll() { throw unbuilt(); }
Task<void> ComputerActionExecution::waitFor() { throw unbuilt(); co_return; }
void ComputerActionExecution::emergencyRelease(DesktopInputEventType, int, DesktopPoint) { throw unbuilt(); }

}  // namespace quillstar
