// The screenshot-only observation: a window whose tree could not be read, but that the secure-field
// scan cleared, is shown to the box as a bare screenshot with no control to act on.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "Quillstar/Observation/ComputerAutomation.h"
#include "Support/Crypto.h"
#include "Support/MainLoop.h"

namespace quillstar {

namespace {

constexpr const char* kFrameChanged = "目标窗口已变化";
constexpr const char* kScreenshotOnlyNote =
    "截图可读，但完整角色与安全子角色树未通过读取；本轮仅提供画面描述，不提供可执行控件引用。";

// The read stages the reply names as they are; any other is reported as "children".
constexpr std::array<std::string_view, 11> kReportedStages{
    "role",          "subrole",           "title",       "description", "children", "children_count",
    "children_page", "children_relations", "window_list", "geometry",    "budget"};

}  // namespace

Task<Json> ComputerAutomation::readScreenshotOnly(std::string appId, PreparedWindow prepared, double deadline,
                                                  std::function<bool()> isBound, bool windowContext,
                                                  std::optional<ComputerControlError::Diagnostic> diagnostic) {
    auto cancelState = co_await currentCancelState();
    const Binding binding{isBound, std::move(cancelState)};
    if (auto passed = checkpoint(binding, deadline); !passed) throw passed.error();

    const ImageGeometry geometry = imageGeometry(prepared.frame);
    // No stage reporter here, and no checkpoint between the window list and the window's choice.
    VerifiedCapture capture =
        co_await captureForObservation(appId, prepared, geometry, deadline, isBound, StageReporter{}, false);

    if (auto passed = checkpoint(binding, deadline); !passed) throw passed.error();
    recheckWindow(prepared, kFrameChanged);
    const std::string jpeg = encodeScreenshot(capture.image);

    const std::string id = makeUuid();
    const double capturedAt = MainLoop::main().now();
    if (desktopV2Enabled(appId)) visualFrame_ = VisualFrame{id, capture.image};

    Snapshot snapshot = capturedSnapshot(id, appId, prepared, capture, capturedAt, geometry.scale);
    snapshot.state = kScreenshotOnlyState;
    snapshot.stableOnly = true;
    snapshot_ = std::move(snapshot);

    std::string stage = "children";
    if (diagnostic &&
        std::find(kReportedStages.begin(), kReportedStages.end(), diagnostic->stage) != kReportedStages.end())
        stage = diagnostic->stage;
    Json status = nullptr;
    if (diagnostic && diagnostic->status) status = *diagnostic->status;

    Json reply = replyHead(*snapshot_, jpeg);
    reply["elements"] = Json::array();
    reply["accessibility"] = {{"available", false}, {"diagnostic", {{"stage", stage}, {"status", status}}}};
    reply["limitations"] = Json::array({kScreenshotOnlyNote});
    if (windowContext) reply["windowContext"] = windowContextBlock(prepared);
    co_return reply;
}

}  // namespace quillstar
