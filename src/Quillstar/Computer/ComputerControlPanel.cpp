/*
 * Runs the window with the step's screenshot, the approval card and the activity log, and passes
 * button presses to the callbacks. A step begins in beginPreview, which may keep the picture on
 * show as its "before"; showExecutedTarget places the marker and showStepResult brings the
 * "after". These calls are checked against previewState_, which holds the current context and the
 * snapshot on show. Finishing, pausing, clearing and resetting all end in showEnded. The approval
 * card has its own state, led by pendingApprovalId_, and a change of that id closes the input
 * sheet.
 */
#include "Quillstar/Computer/ComputerControlPanel.h"

#include <cmath>

#include "Platform/Platform.h"
#include "Platform/UserDefaults.h"
#include "Quillstar/Computer/ComputerEngine.h"
#include "Support/Crypto.h"
#include "Support/Image/ImageCodec.h"
#include "Support/Text.h"

namespace quillstar {

namespace {

// The width is tied to kPlacementFromRight: 420 plus the 16 points of margin gives 436, so the two
// must change together.
constexpr BottomLeftSize kContentSize{420, 620};
// Used for the image, the overlay control and the size the overlay maps markers into. If they
// differed, a marker would be drawn away from its target.
constexpr BottomLeftRect kPreviewFrame{16, 400, 388, 200};
// The panel's right edge 16 points in from the visible area's, its top 20 points down.
constexpr double kPlacementFromRight = 436;
constexpr double kPlacementFromTop = 20;
// How far an action's point stays from the panel, and the panel from the screen's edges.
constexpr double kClearance = 12;

constexpr const char* kNoApprovalTitle = "待审批";
constexpr const char* kNoApprovalSummary = "当前没有待审批动作";
constexpr const char* kBeforeTooltip = "本步执行前画面；标记为本步执行目标，不代表目标已成功响应";
constexpr const char* kAfterTooltip = "本步执行后画面；业务结果以盒子核验为准";
constexpr const char* kBrowserTooltip = "浏览器结构化观察；仅视觉兜底时采集截图";
constexpr const char* kPaused = "暂停";

// Frames count from the bottom left of the content: the stop button at y 8 is at the foot, and the
// preview spans y 400 to 600, with the switch directly above it.
ComputerWindowLayout panelLayout() {
    using Kind = ComputerControlKind;
    using P = ComputerControlPanel;
    ComputerControlLayout previewSwitch = makeControl(P::kPreviewSwitch, Kind::segmented, {16, 600, 220, 18});
    previewSwitch.segments = {"本步执行前", "本步执行后"};
    // Shown by showStepResult once a step has both pictures, and hidden again by clearImages.
    previewSwitch.hidden = true;
    ComputerControlLayout label = makeControl(P::kLabel, Kind::wrappingLabel, {16, 370, 388, 26}, "电脑控制已开启");
    label.maxLines = 2;
    ComputerControlLayout title = makeControl(P::kApprovalTitle, Kind::label, {16, 338, 388, 22}, kNoApprovalTitle);
    title.bold = true;
    title.fontSize = 13;
    ComputerControlLayout summary = makeControl(P::kApprovalSummary, Kind::wrappingLabel, {16, 292, 388, 40}, kNoApprovalSummary);
    summary.maxLines = 2;
    ComputerControlLayout input = makeControl(P::kInputButton, Kind::pushButton, {16, 252, 130, 30}, "查看输入全文");
    input.hidden = true;
    ComputerControlLayout activity = makeControl(P::kActivity, Kind::textView, {16, 50, 388, 188});
    activity.fontSize = 11;
    activity.color = ComputerColor::secondary;
    return {ComputerWindowKind::controlPanel,
            "Fernhill · 电脑控制",
            kContentSize,
            {
                previewSwitch,
                makeControl(P::kPreview, Kind::image, kPreviewFrame),
                makeControl(P::kTargetOverlay, Kind::overlay, kPreviewFrame),
                label,
                title,
                summary,
                input,
                makeControl(P::kDeny, Kind::pushButton, {210, 252, 88, 30}, "拒绝"),
                makeControl(P::kApprove, Kind::pushButton, {306, 252, 98, 30}, "批准这一步"),
                activity,
                makeControl(P::kStop, Kind::pushButton, {272, 8, 132, 30}, "停止电脑控制"),
            }};
}

ComputerWindowLayout sheetLayout(const std::string& inputText) {
    using Kind = ComputerControlKind;
    using P = ComputerControlPanel;
    ComputerControlLayout message = makeControl(P::kSheetMessage, Kind::label, {16, 252, 380, 22}, "本次操作的完整输入");
    message.bold = true;
    message.fontSize = 13;
    return {ComputerWindowKind::inputSheet,
            "",
            {412, 290},
            {
                message,
                makeControl(P::kSheetText, Kind::textView, {16, 60, 380, 180}, inputText),
                makeControl(P::kSheetClose, Kind::pushButton, {296, 16, 100, 30}, "关闭"),
            }};
}

// Null means the key is absent, which differs from a present but empty value. The pointer leads
// into the record and is valid only while the record is.
const std::string* field(const ComputerPanelRecord& record, const char* key) {
    auto it = record.find(key);
    return it == record.end() ? nullptr : &it->second;
}

// One activity entry: label (· source)  summary, then the error on a line of its own.
std::string formatStep(const ComputerPanelRecord& step) {
    // Label "Click", source "ax" and summary "OK" give "Click · ax  OK"; a record without these
    // fields still gives a line with the default label.
    const std::string* label = field(step, "label");
    std::string entry = label ? *label : "电脑操作";
    if (const std::string* source = field(step, "source")) entry += " · " + *source;
    entry += "  ";
    if (const std::string* summary = field(step, "summary")) entry += *summary;
    if (const std::string* error = field(step, "error")) entry += "\n  " + *error;
    return entry;
}

// The generation counts as well as the three ids, so a picture from another generation is not
// carried over even when the ids agree.
bool sameBinding(const ComputerPreviewContext& a, const ComputerPreviewContext& b) {
    return a.generation == b.generation && a.taskId == b.taskId && a.sessionId == b.sessionId && a.appId == b.appId;
}

// Half-open, as the desktop's own rectangles test points.
bool contains(const BottomLeftRect& rect, double x, double y) {
    return x >= rect.x && x < rect.maxX() && y >= rect.y && y < rect.maxY();
}

// Edges may touch: keepClear tests panels placed exactly in a corner of the area, which a strict
// comparison would refuse.
bool contains(const BottomLeftRect& outer, const BottomLeftRect& inner) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.maxX() <= outer.maxX() && inner.maxY() <= outer.maxY();
}

// A negative distance grows the rectangle: x 100 and width 420 with -12 become x 88 and width 444.
BottomLeftRect inset(const BottomLeftRect& rect, double by) {
    return {rect.x + by, rect.y + by, rect.width - 2 * by, rect.height - 2 * by};
}

// The image of a screenshot observation's "data:image/…;base64,…" text, when it is one.
std::optional<Bitmap> screenshotImage(const Json& observation) {
    auto it = observation.find("screenshot");
    if (it == observation.end() || !it->is_string()) return std::nullopt;
    const std::string& text = it->get_ref<const std::string&>();
    std::size_t comma = text.find(',');
    if (comma == std::string::npos) return std::nullopt;
    // Both views point into the observation's own string, which avoids copying a large payload;
    // they must not outlive the observation.
    std::string_view header(text.data(), comma);
    std::string_view payload(text.data() + comma + 1, text.size() - comma - 1);
    if (!header.starts_with("data:image/")) return std::nullopt;
    // Characters, not bytes; a text this long is refused unless it is Base64 after the comma,
    // where every character is one byte, so only the header needs counting.
    if (text.size() > ComputerControlPanel::kMaxScreenshotCharacters &&
        graphemeCount(std::string_view(text).substr(0, comma + 1)) + payload.size() > ComputerControlPanel::kMaxScreenshotCharacters)
        return std::nullopt;
    auto bytes = base64Decode(payload);
    if (!bytes) return std::nullopt;
    // Only the decoded bytes go to the codec; the image type named in the header plays no part in
    // decoding.
    return ImageCodec::decodeBitmap(*bytes);
}

}  // namespace

ComputerControlPanel::ComputerControlPanel(std::shared_ptr<ComputerWindows> windows,
                                           std::shared_ptr<DesktopWindows> desktop,
                                           std::shared_ptr<const UserDefaults> defaults,
                                           ComputerPanelCallbacks callbacks)
    : windows_(std::move(windows)), callbacks_(std::move(callbacks)) {
    ComputerWindowEvents events;
    // Holds a weak reference instead of this, so an event that arrives after the panel is
    // destroyed finds null and does nothing.
    events.pressed = [weak = weakFactory_.weak()](const std::string& name) {
        if (auto* self = weak.get()) self->pressed(name);
    };
    events.segmentSelected = [weak = weakFactory_.weak()](const std::string& name, int segment) {
        if (auto* self = weak.get(); self && name == kPreviewSwitch) self->segmentSelected(segment);
    };
    // Must come before the overlay, which keeps a reference to this window.
    window_ = windows_->makeWindow(panelLayout(), std::move(events));
    overlay_ = std::make_unique<ComputerActionPreviewOverlay>(*window_, kTargetOverlay,
                                                              BottomLeftSize{kPreviewFrame.width, kPreviewFrame.height});
    pointer_ = std::make_unique<ComputerDesktopPointer>(windows_, std::move(desktop), std::move(defaults));

    auto screens = windows_->screens();
    if (!screens.empty()) {
        // On a visible area with right edge 1440 and top 875, the panel's top left lands at 1004,
        // 855, and its right edge at 1424. Without a screen the window is still shown, but not
        // placed.
        const BottomLeftRect& area = screens.front().visibleFrame;
        window_->setFrameTopLeft({area.maxX() - kPlacementFromRight, area.maxY() - kPlacementFromTop});
    }
    window_->orderFront();
}

ComputerControlPanel::~ComputerControlPanel() {
    // Invalidated first, so that an event raised while the sheet is torn down no longer reaches
    // the panel. The sheet then goes before the window it was attached to.
    weakFactory_.invalidate();
    sheet_.reset();
}

ComputerPanelFactory ComputerControlPanel::factory(std::shared_ptr<ComputerWindows> windows,
                                                   std::shared_ptr<DesktopWindows> desktop,
                                                   std::shared_ptr<const UserDefaults> defaults) {
    return [windows, desktop, defaults](ComputerPanelCallbacks callbacks) -> std::unique_ptr<ComputerPanel> {
        return std::make_unique<ComputerControlPanel>(windows, desktop, defaults, std::move(callbacks));
    };
}

ComputerPanelFactory ComputerControlPanel::platformFactory() {
    // The platform is looked up when a panel is made, not when the factory is, so the factory may
    // be created before the platform is installed. A missing service gives a null panel, which the
    // caller must handle.
    return [](ComputerPanelCallbacks callbacks) -> std::unique_ptr<ComputerPanel> {
        if (!Platform::isInstalled()) return nullptr;
        auto& platform = Platform::current();
        if (!platform.computerWindows || !platform.desktopWindows || !platform.defaults) return nullptr;
        return std::make_unique<ComputerControlPanel>(platform.computerWindows, platform.desktopWindows,
                                                      platform.defaults, std::move(callbacks));
    };
}

// ---- Controls ----

void ComputerControlPanel::pressed(const std::string& control) {
    if (control == kApprove || control == kDeny) {
        // The control's name is itself the decision handed to the callback, so changing the value
        // of kApprove or kDeny changes what the receiver gets.
        decideApproval(control);
    } else if (control == kInputButton) {
        showInput();
    } else if (control == kStop) {
        // The bridge destroys this panel inside the call.
        auto stopped = callbacks_.stopped;
        // The local copy is called because the member would be destroyed with the panel in
        // mid-call. Nothing after this line may touch the object.
        if (stopped) stopped();
    }
}

void ComputerControlPanel::decideApproval(const std::string& decision) {
    if (!pendingApprovalId_) return;
    // Disabled before the callback runs, so that a second press does not send a second decision.
    // updateApproval enables them again.
    window_->setEnabled(kApprove, false);
    window_->setEnabled(kDeny, false);
    // The callback and the id are copied because the call may lead back into the panel and replace
    // the id, or destroy the panel.
    auto decide = callbacks_.approvalDecision;
    std::string id = *pendingApprovalId_;
    if (decide) decide(id, decision);
}

// A sheet dismissed by its own button still exists but is not visible, so testing the pointer
// alone would keep it from being opened again.
bool ComputerControlPanel::isSheetAttached() const { return sheet_ && sheet_->isVisible(); }

void ComputerControlPanel::showInput() {
    if (!inputText_ || !pendingApprovalId_ || isSheetAttached()) return;
    // Destroys a sheet that was only hidden by its close button; doing it here keeps the
    // destruction outside that sheet's event.
    sheet_.reset();
    ComputerWindowEvents events;
    // Only dismissed here: the sheet is not destroyed inside its own event.
    events.pressed = [weak = weakFactory_.weak()](const std::string& name) {
        auto* self = weak.get();
        if (self && name == kSheetClose && self->sheet_) self->sheet_->orderOut();
    };
    sheet_ = windows_->makeWindow(sheetLayout(*inputText_), std::move(events), window_.get());
    sheet_->orderFront();
}

void ComputerControlPanel::endSheet() {
    if (!sheet_) return;
    sheet_->orderOut();
    sheet_.reset();
}

void ComputerControlPanel::segmentSelected(int segment) {
    if (segment == kAfterSegment) {
        showImage(afterImage_);
        // The marker's coordinates belong to the picture taken before the action, so the later
        // picture is shown without it.
        overlay_->setMarker(std::nullopt);
        setPreviewTooltip(kAfterTooltip);
    } else if (segment == kBeforeSegment) {
        showImage(beforeImage_);
        overlay_->setMarker(beforeMarker_);
        setPreviewTooltip(kBeforeTooltip);
    }
}

// ---- Status, approval card and activity ----

void ComputerControlPanel::setLabel(const std::string& text) { window_->setText(kLabel, text); }

void ComputerControlPanel::updateApproval(const std::vector<ComputerPanelRecord>& steps,
                                          const std::optional<ComputerPanelRecord>& approval, bool humanRequired) {
    std::optional<std::string> newId;
    if (approval) {
        if (const std::string* id = field(*approval, "id")) newId = *id;
    }
    // Compared while the old id is still held: the sheet shows the old approval's text, so another
    // id or none closes it, while a repeated update with the same id leaves it open.
    if (newId != pendingApprovalId_) endSheet();

    inputText_.reset();
    if (approval) {
        if (const std::string* input = field(*approval, "inputText")) inputText_ = *input;
    }
    window_->setHidden(kInputButton, !inputText_);

    // Human handling outranks a pending approval, and with neither the pointer keeps its present
    // status.
    if (humanRequired) pointer_->setStatus(kPaused, false);
    else if (approval) pointer_->setStatus("待审批", true);

    std::string log;
    // Only the last kActivitySteps entries are listed. The test comes first because the sizes are
    // unsigned, and subtracting from a shorter list would wrap to a huge index.
    std::size_t first = steps.size() > kActivitySteps ? steps.size() - kActivitySteps : 0;
    for (std::size_t i = first; i < steps.size(); ++i) {
        if (i > first) log += "\n\n";
        log += formatStep(steps[i]);
    }
    window_->setText(kActivity, log);
    window_->scrollToEnd(kActivity);

    // An empty id is treated like no approval: the buttons are hidden and no decision can be sent.
    if (newId && !newId->empty()) {
        pendingApprovalId_ = newId;
        std::string title = "需要你审批";
        if (const std::string* app = field(*approval, "appName")) title += " · " + *app;
        const std::string* summary = field(*approval, "summary");
        window_->setText(kApprovalTitle, title);
        window_->setText(kApprovalSummary, summary ? *summary : "本次电脑操作等待批准");
        // Unhiding is not enough, since decideApproval leaves both buttons disabled after a
        // decision.
        for (const char* button : {kApprove, kDeny}) {
            window_->setHidden(button, false);
            window_->setEnabled(button, true);
        }
    } else {
        pendingApprovalId_.reset();
        if (humanRequired) {
            window_->setText(kApprovalTitle, "此步骤不提供审批");
            window_->setText(kApprovalSummary,
                             "安全策略要求在目标应用中亲自处理；本轮没有创建审批卡。详情见操作记录。");
        } else {
            window_->setText(kApprovalTitle, kNoApprovalTitle);
            window_->setText(kApprovalSummary, kNoApprovalSummary);
        }
        window_->setHidden(kApprove, true);
        window_->setHidden(kDeny, true);
    }
}

void ComputerControlPanel::resetDesktopPointer() { pointer_->reset(); }

// ---- Preview ----

void ComputerControlPanel::clearImages() {
    latestImage_.reset();
    latestSize_.reset();
    beforeImage_.reset();
    afterImage_.reset();
    beforeMarker_.reset();
    overlay_->setMarker(std::nullopt);
    window_->setHidden(kPreviewSwitch, true);
}

void ComputerControlPanel::showImage(const std::optional<Bitmap>& image) { window_->setImage(kPreview, image); }

void ComputerControlPanel::setPreviewTooltip(const std::string& text) { window_->setTooltip(kPreview, text); }

// The order matters here: the picture to keep is taken out, the state is replaced, the stored
// images are cleared, and only then is the kept picture put back as "before".
void ComputerControlPanel::beginPreview(const ComputerPreviewContext& context, const std::string& label,
                                        const std::optional<Json>& action, const std::optional<Json>& preview) {
    pointer_->follow(context);

    // The screenshot on screen is this step's "before" when the step acts on that very snapshot
    // of the same task, session, application and link.
    bool carriesOver = false;
    if (action && previewState_.context && sameBinding(*previewState_.context, context)) {
        std::optional<std::string> named;
        if (auto it = action->find("snapshotId"); it != action->end() && it->is_string()) named = it->get<std::string>();
        // If snapshot "s1" is on show and the action names "s1", its picture becomes the "before";
        // an action naming "s0" starts with an empty preview.
        carriesOver = named == previewState_.snapshotId;
    }
    std::optional<Bitmap> image;
    std::optional<BottomLeftSize> size;
    std::optional<ComputerActionPreview> marker;
    std::optional<std::string> snapshotId;
    if (carriesOver) {
        // Taken out now because clearImages below empties these members and removes the overlay's
        // marker.
        image = std::move(latestImage_);
        size = latestSize_;
        marker = overlay_->marker();
        snapshotId = previewState_.snapshotId;
    }

    previewState_ = {context, std::nullopt, true};
    clearImages();
    beforeImage_ = image;
    // The kept picture is both "before" and latest: showStepResult looks for the first, and
    // showExecutedTarget checks a marker against the latest size.
    latestImage_ = image;
    latestSize_ = size;
    beforeMarker_ = marker;
    showImage(image);
    // The state was replaced without a snapshot above. The id is restored here, ahead of
    // showExecutedTarget, which refuses a marker for any other snapshot.
    if (snapshotId && previewState_.accepts(context) && !snapshotId->empty()) previewState_.snapshotId = snapshotId;

    // Runs before setLabel, so the given label replaces the marker's words, which remain in the
    // tooltip.
    if (preview) showExecutedTarget(*preview);
    setLabel(label);
}

void ComputerControlPanel::showExecutedTarget(const Json& dictionary) {
    auto marker = ComputerActionPreview::fromDictionary(dictionary);
    if (!marker) return;
    const auto& context = previewState_.context;
    if (!context || !previewState_.acceptingResults) return;
    // With no snapshot on show the optional is empty and equals no id, so the marker is dropped.
    if (previewState_.snapshotId != marker->snapshotId) return;
    if (marker->appId != context->appId || marker->taskId != context->taskId || marker->sessionId != context->sessionId)
        return;
    // Marker coordinates are pixels of one image size: a marker for 1440 by 900 is refused on an
    // observation of 720 by 450, even under the same id. A browser observation without a
    // screenshot has an id but no size, so its markers stop here too.
    if (!latestSize_ || latestSize_->width != marker->width || latestSize_->height != marker->height) return;

    overlay_->setMarker(marker);
    pointer_->showTarget(*marker);
    // Remembered because showStepResult clears the overlay; segmentSelected puts the marker back
    // with the "before" picture.
    if (beforeImage_) beforeMarker_ = marker;

    // Coordinates lose their fraction, so 12.9 reads as 12; converting the double directly would
    // print six decimals.
    std::string text = marker->panelStatus() + " (" + std::to_string(static_cast<long long>(std::trunc(marker->x))) +
                       ", " + std::to_string(static_cast<long long>(std::trunc(marker->y))) + ") · 业务结果尚未核验";
    setLabel(text);
    setPreviewTooltip(text);
}

// Returns true only when the observation has become the one on show; false leaves the current
// snapshot and pictures in place.
bool ComputerControlPanel::showStepResult(const Json& observation, const ComputerPreviewContext& context) {
    if (!observation.is_object()) return false;
    const bool accepts = previewState_.accepts(context);
    // Happens before the picture is examined, so the pointer is updated even when the screenshot
    // turns out to be unusable.
    if (accepts) pointer_->update(observation);

    const bool browser = observation.contains("browser");
    if (browser && !observation.contains("screenshot")) {
        auto snapshotId = json::readString(observation, "snapshotId");
        if (accepts && snapshotId && !snapshotId->empty()) {
            previewState_.snapshotId = snapshotId;
            // The old pictures would not show the page now observed, so they go, the "before"
            // included. A later result of this step then offers no comparison.
            clearImages();
            showImage(std::nullopt);
            setPreviewTooltip(kBrowserTooltip);
            return true;
        }
        return false;
    }

    // Browser pages keep their runtime's "snapshotId"; the engine's own observations say "snapshot".
    auto snapshotId = json::readString(observation, browser ? "snapshotId" : kObservationSnapshotKey);
    if (!accepts || !snapshotId || snapshotId->empty()) return false;
    // Decoded before any preview state changes, so a picture that cannot be read does not leave a
    // new id beside an old image.
    auto image = screenshotImage(observation);
    if (!image) return false;

    previewState_.snapshotId = snapshotId;
    latestImage_ = image;
    auto width = json::readNumber(observation, "width");
    auto height = json::readNumber(observation, "height");
    // Both sides are needed. With either missing there is no size, and showExecutedTarget then
    // accepts no marker for this picture.
    latestSize_ = width && height ? std::optional<BottomLeftSize>(BottomLeftSize{*width, *height}) : std::nullopt;
    showImage(image);
    overlay_->setMarker(std::nullopt);
    // Without a "before", as when no picture was carried over, the new image is simply shown and
    // the switch stays hidden. Moving the image is fine here because latestImage_ and the window
    // have already been given it.
    if (beforeImage_) {
        afterImage_ = std::move(image);
        window_->setHidden(kPreviewSwitch, false);
        window_->setSelectedSegment(kPreviewSwitch, kAfterSegment);
        setPreviewTooltip(kAfterTooltip);
    }
    return true;
}

// What every way of ending a preview shows: the pointer paused in place or gone, no picture, the
// label.
void ComputerControlPanel::showEnded(const std::string& label, bool pointerPaused) {
    if (pointerPaused) pointer_->setStatus(kPaused, false);
    else pointer_->reset();
    clearImages();
    showImage(std::nullopt);
    setLabel(label);
}

void ComputerControlPanel::finishPreview(const ComputerPreviewContext& context, const std::string& label) {
    // A late finish for a context that is no longer accepted must not wipe the preview that
    // replaced it.
    if (!previewState_.accepts(context)) return;
    previewState_.snapshotId.reset();
    // The context itself stays, so that pausePreview or clearPreview for the same task can still
    // find this preview and change its label.
    previewState_.acceptingResults = false;
    showEnded(label, true);
}

void ComputerControlPanel::pausePreview(const std::string& taskId, const std::string& sessionId,
                                        const std::string& label) {
    const auto& context = previewState_.context;
    // Both ids must match here, unlike in clearPreview, but the preview need not be accepting
    // results: one already finished can still be paused.
    if (!context || context->taskId != taskId || context->sessionId != sessionId) return;
    if (previewState_.acceptingResults) {
        previewState_.snapshotId.reset();
        previewState_.acceptingResults = false;
    }
    showEnded(label, true);
}

// When a task id is given, the session id is not compared: task "t1" with another session still
// clears the preview of "t1". The pointer is removed instead of paused.
void ComputerControlPanel::clearPreview(const std::string& taskId, const std::string& sessionId,
                                        const std::string& label) {
    const auto& context = previewState_.context;
    if (!context) return;
    // The most specific scope given decides; with neither, any preview goes.
    if (!taskId.empty() ? taskId != context->taskId : !sessionId.empty() && sessionId != context->sessionId) return;
    previewState_.snapshotId.reset();
    previewState_.acceptingResults = false;
    showEnded(label, false);
}

void ComputerControlPanel::resetPreview(const std::string& label) {
    // Drops the context as well, so a later pausePreview or clearPreview returns without effect
    // until a new step begins.
    previewState_ = {};
    showEnded(label, false);
}

// ---- Window ----

void ComputerControlPanel::close() {
    // The sheet goes first, being attached to the window hidden at the end. The window is only
    // ordered out, not destroyed.
    endSheet();
    // With the id gone, a press on either decision button or on the input button does nothing.
    pendingApprovalId_.reset();
    inputText_.reset();
    pointer_->reset();
    previewState_ = {};
    clearImages();
    showImage(std::nullopt);
    window_->orderOut();
}

void ComputerControlPanel::keepClear(ComputerPoint point) {
    if (!window_->isVisible()) return;
    auto screens = windows_->screens();
    if (screens.empty()) return;
    auto frame = window_->frame();
    if (!frame) return;
    const double x = point.x;
    // The point counts down from the top of the first screen, while frames count up from the
    // bottom: with the screen's top at 900, a point at y 100 lies at 800.
    const double y = screens.front().frame.maxY() - point.y;
    // The frame is grown by the clearance, so the panel also moves for a point just beside it, and
    // stays put for one further away.
    if (!contains(inset(*frame, -kClearance), x, y)) return;

    for (const ComputerScreen& screen : screens) {
        const BottomLeftRect area = inset(screen.visibleFrame, kClearance);
        const double left = area.x, right = area.maxX() - frame->width;
        const double bottom = area.y, top = area.maxY() - frame->height;
        // Screens are tried in list order, and corners as bottom left, bottom right, top left, top
        // right. The first that fits wins; if none does, the panel stays where it is.
        for (BottomLeftPoint corner : {BottomLeftPoint{left, bottom}, BottomLeftPoint{right, bottom},
                                       BottomLeftPoint{left, top}, BottomLeftPoint{right, top}}) {
            BottomLeftRect moved{corner.x, corner.y, frame->width, frame->height};
            // The first test rejects screens too small for the panel: a 420 wide panel needs a
            // visible width of at least 444, with 12 points on either side. The second keeps the
            // same clearance from the point as the check that started the move.
            if (contains(area, moved) && !contains(inset(moved, -kClearance), x, y)) {
                window_->setFrameOrigin(corner);
                return;
            }
        }
    }
}

}  // namespace quillstar
