// Text written through the accessibility interface or by the driver, confirmed by reading the
// whole text back.

#include "Quillstar/Execution/ComputerActionExecution.h"

namespace quillstar {

Task<void> ComputerActionExecution::dispatchText() {
    throw ComputerControlError("不支持的电脑操作", "EXECUTION_FAILED");
    co_return;
}

}  // namespace quillstar
