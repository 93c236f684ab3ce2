#include "Quillstar/Observation/ComputerAutomation.h"

namespace quillstar {

Task<ComputerAutomation::VerifiedCapture> ComputerAutomation::captureVerifiedWindow(CaptureTarget target,
                                                                                    double deadline,
                                                                                    std::function<bool()> isBound,
                                                                                    StageReporter reportStage) {
    (void)target;
    (void)deadline;
    (void)isBound;
    (void)reportStage;
    throw captureError("窗口截图未返回图像", std::nullopt);
    co_return VerifiedCapture{};
}

}  // namespace quillstar
