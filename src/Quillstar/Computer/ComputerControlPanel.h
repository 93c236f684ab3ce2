#pragma once
// The control panel on the computer windows view: status line, the preview of the controlled
// window with the action's target marked and a before/after switch, the approval card with its
// full-input sheet, the activity log and the stop button. It owns the desktop pointer and
// drives it alongside the preview.
//
//   NativeComputerBridge::Options options;
//   options.panelFactory = ComputerControlPanel::factory(windows, desktop, defaults);
//
// A preview binds to one request (`ComputerPreviewContext`) and, once a screenshot is shown, to
// that snapshot: targets and results of another request or snapshot are ignored. A step that
// starts on the snapshot still on screen keeps it as its "before" image.
//
// Main thread only. Presses come from the view on the main thread; "stop" hands control to the
// bridge, which destroys the panel before the call returns.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ComputerWindows.h"
#include "Platform/DesktopWindows.h"
#include "Quillstar/Computer/ComputerActionPreview.h"
#include "Quillstar/Computer/ComputerDesktopPointer.h"
#include "Quillstar/Computer/ComputerPanel.h"
#include "Support/Image/Bitmap.h"
#include "Support/WeakPtr.h"

namespace quillstar {

class UserDefaults;

class ComputerControlPanel final : public ComputerPanel {
public:
    // Control names, also the widgets' names and accessible labels.
    static constexpr const char* kPreviewSwitch = "previewSwitch";
    static constexpr const char* kPreview = "preview";
    static constexpr const char* kTargetOverlay = "targetOverlay";
    static constexpr const char* kLabel = "label";
    static constexpr const char* kApprovalTitle = "approvalTitle";
    static constexpr const char* kApprovalSummary = "approvalSummary";
    static constexpr const char* kInputButton = "inputButton";
    static constexpr const char* kDeny = "deny";
    static constexpr const char* kApprove = "approve";
    static constexpr const char* kActivity = "activity";
    static constexpr const char* kStop = "stop";
    // The full-input sheet's.
    static constexpr const char* kSheetMessage = "message";
    static constexpr const char* kSheetText = "inputText";
    static constexpr const char* kSheetClose = "close";

    // Segments of the before/after switch.
    static constexpr int kBeforeSegment = 0;
    static constexpr int kAfterSegment = 1;
    // Longest screenshot text taken, in characters.
    static constexpr std::size_t kMaxScreenshotCharacters = 11'999'999;
    static constexpr std::size_t kActivitySteps = 12;

    // Builds the panel, places it at the top right of the primary display's visible area and
    // shows it without activating it.
    ComputerControlPanel(std::shared_ptr<ComputerWindows> windows, std::shared_ptr<DesktopWindows> desktop,
                         std::shared_ptr<const UserDefaults> defaults, ComputerPanelCallbacks callbacks);
    ~ComputerControlPanel() override;
    ComputerControlPanel(const ComputerControlPanel&) = delete;
    ComputerControlPanel& operator=(const ComputerControlPanel&) = delete;

    // Panels shown in `windows`, with a pointer that follows windows of `desktop`.
    static ComputerPanelFactory factory(std::shared_ptr<ComputerWindows> windows, std::shared_ptr<DesktopWindows> desktop,
                                        std::shared_ptr<const UserDefaults> defaults);
    // Panels on the current platform's computer windows; none where it has no computer windows,
    // desktop windows or defaults.
    static ComputerPanelFactory platformFactory();

    void close() override;
    void setLabel(const std::string& text) override;
    void updateApproval(const std::vector<ComputerPanelRecord>& steps, const std::optional<ComputerPanelRecord>& approval,
                        bool humanRequired) override;
    void showExecutedTarget(const Json& marker) override;
    void resetDesktopPointer() override;

    void beginPreview(const ComputerPreviewContext& context, const std::string& label, const std::optional<Json>& action,
                      const std::optional<Json>& preview) override;
    bool showStepResult(const Json& observation, const ComputerPreviewContext& context) override;
    void finishPreview(const ComputerPreviewContext& context, const std::string& label) override;
    void pausePreview(const std::string& taskId, const std::string& sessionId, const std::string& label) override;
    void clearPreview(const std::string& taskId, const std::string& sessionId, const std::string& label) override;
    void resetPreview(const std::string& label) override;
    ComputerPreviewState previewState() const override { return previewState_; }

    void keepClear(ComputerPoint point) override;

    // For tests.
    ComputerWindow& window() { return *window_; }
    ComputerDesktopPointer& desktopPointer() { return *pointer_; }
    const std::optional<ComputerActionPreview>& overlayMarker() const { return overlay_->marker(); }
    const std::optional<std::string>& pendingApprovalId() const { return pendingApprovalId_; }
    bool isSheetAttached() const;

private:
    void pressed(const std::string& control);
    void segmentSelected(int segment);
    void decideApproval(const std::string& decision);
    void showInput();
    void endSheet();
    void clearImages();
    void showEnded(const std::string& label, bool pointerPaused);
    void showImage(const std::optional<Bitmap>& image);
    void setPreviewTooltip(const std::string& text);

    std::shared_ptr<ComputerWindows> windows_;
    ComputerPanelCallbacks callbacks_;
    std::unique_ptr<ComputerWindow> window_;
    std::unique_ptr<ComputerActionPreviewOverlay> overlay_;
    // After the panel's window: a sheet goes before its parent.
    std::unique_ptr<ComputerWindow> sheet_;
    std::unique_ptr<ComputerDesktopPointer> pointer_;

    std::optional<Bitmap> latestImage_;
    std::optional<BottomLeftSize> latestSize_;  // the size the observation reported, pixels
    std::optional<Bitmap> beforeImage_;
    std::optional<Bitmap> afterImage_;
    std::optional<ComputerActionPreview> beforeMarker_;
    std::optional<std::string> inputText_;
    std::optional<std::string> pendingApprovalId_;
    ComputerPreviewState previewState_;
    WeakPtrFactory<ComputerControlPanel> weakFactory_{this};
};

}  // namespace quillstar
