#pragma once
// The floating control panel that shows the user what computer control is doing, as the bridge
// and the request pipeline drive it: status line, approval card and activity log, the preview of
// the controlled window with its target marked, and the desktop pointer.
//
// The bridge makes one panel per enabled period through a factory it is given, and closes it
// when control goes off. Without a factory there is no panel: the page's "panel_update" is then
// answered as for a switched-off panel.
//
//   auto panel = factory({.stopped = [weak] { ... }, .approvalDecision = [weak](auto id, auto d) { ... }});
//   panel->setLabel("电脑控制已开启 · 等待任务");

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Quillstar/Computer/ComputerPreview.h"
#include "Quillstar/Computer/ComputerTakeoverPolicy.h"
#include "Support/Json.h"

namespace quillstar {

// A step of the activity log ("label", "summary", "error", "source") or the approval card
// ("id", "appName", "summary", "inputText"): texts only, already cleaned by the bridge.
using ComputerPanelRecord = std::map<std::string, std::string>;

class ComputerPanel {
public:
    virtual ~ComputerPanel() = default;

    // Ends any sheet, resets the pointer and the preview and hides the panel for good.
    virtual void close() = 0;
    // The status line.
    virtual void setLabel(const std::string& text) = 0;
    // Rebuilds the activity log (the last 12 steps) and the approval card.
    virtual void updateApproval(const std::vector<ComputerPanelRecord>& steps,
                                const std::optional<ComputerPanelRecord>& approval, bool humanRequired) = 0;
    // An action marker: where the action of the shown preview was aimed or delivered.
    virtual void showExecutedTarget(const Json& marker) = 0;
    // Hides the desktop pointer and forgets the window it followed.
    virtual void resetDesktopPointer() = 0;

    // The preview of one request: started, filled with the step's observation (true when the
    // panel took it), and ended in one of four ways.
    virtual void beginPreview(const ComputerPreviewContext& context, const std::string& label,
                              const std::optional<Json>& action, const std::optional<Json>& preview) = 0;
    virtual bool showStepResult(const Json& observation, const ComputerPreviewContext& context) = 0;
    virtual void finishPreview(const ComputerPreviewContext& context, const std::string& label) = 0;
    virtual void pausePreview(const std::string& taskId, const std::string& sessionId, const std::string& label) = 0;
    virtual void clearPreview(const std::string& taskId, const std::string& sessionId, const std::string& label) = 0;
    virtual void resetPreview(const std::string& label) = 0;
    virtual ComputerPreviewState previewState() const = 0;

    // Moves the panel away from a point an action is about to use (global display coordinates).
    virtual void keepClear(ComputerPoint point) = 0;
};

// What the panel calls back: its stop button, and the user's approval decision. `stopped`
// switches control off, which closes and destroys the panel before it returns: the panel
// touches nothing of itself after calling it.
struct ComputerPanelCallbacks {
    std::function<void()> stopped;
    std::function<void(const std::string& id, const std::string& decision)> approvalDecision;
};

using ComputerPanelFactory = std::function<std::unique_ptr<ComputerPanel>(ComputerPanelCallbacks)>;

}  // namespace quillstar
