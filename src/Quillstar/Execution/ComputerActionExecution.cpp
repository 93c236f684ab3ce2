#include "Quillstar/Execution/ComputerActionExecution.h"

#include <utility>

namespace quillstar {

ComputerActionExecution::ComputerActionExecution(ComputerAutomation& engine, Json action,
                                                 std::optional<Json> approvedPreviewBounds,
                                                 std::optional<Json> draftHeaderTarget,
                                                 ComputerActionCallbacks callbacks)
    : engine(engine),
      action(std::move(action)),
      approvedPreviewBounds(std::move(approvedPreviewBounds)),
      draftHeaderTarget(std::move(draftHeaderTarget)),
      callbacks(std::move(callbacks)) {}

Task<void> ComputerActionExecution::execute(ComputerAutomation&, Json, std::optional<Json>, std::optional<Json>,
                                            std::optional<double>, ComputerActionCallbacks) {
    throw ComputerControlError("不支持的电脑操作", "EXECUTION_FAILED");
    co_return;
}

}  // namespace quillstar
