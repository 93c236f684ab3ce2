// Actions the background driver carries out: the requests on the engine's runtime and what their
// replies and failures become.

#include "Quillstar/Execution/ComputerActionExecution.h"

namespace quillstar {

Task<void> ComputerActionExecution::dispatchBackground() {
    throw ComputerControlError("不支持的电脑操作", "EXECUTION_FAILED");
    co_return;
}

}  // namespace quillstar
