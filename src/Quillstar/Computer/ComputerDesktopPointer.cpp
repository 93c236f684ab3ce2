/*
 * Keeps a small status tag beside a point in another application's window by mapping screenshot
 * pixels onto the desktop. A request has to be bound with follow() before update() or showTarget()
 * has any effect. update() supplies the window's frame and identity and starts the timer, while
 * showTarget() supplies a point and the screenshot size it was measured in. Both end in
 * reposition(), which leaves the tag alone until a frame and a point are known. Each timer tick
 * compares the stored frame with the desktop's window list.
 */
#include "Quillstar/Computer/ComputerDesktopPointer.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "Platform/UserDefaults.h"
#include "Quillstar/Computer/ComputerAppSwitches.h"

namespace quillstar {

namespace {

constexpr double kTagWidth = 120;
constexpr double kTagHeight = 32;
// The tag's bottom edge lies this far below the target, so its top edge is 8 points above it.
constexpr double kTagDrop = 24;

ComputerWindowLayout tagLayout() {
    ComputerControlLayout badge;
    badge.name = ComputerDesktopPointer::kBadge;
    badge.kind = ComputerControlKind::label;
    badge.frame = {0, 0, kTagWidth, kTagHeight};
    badge.text = "➤ 等待";
    badge.fontSize = 13;
    badge.bold = true;
    badge.color = ComputerColor::blue;
    return {ComputerWindowKind::pointerTag, "", {kTagWidth, kTagHeight}, {badge}};
}

// A window number as the observation names it: decimal digits only, within 32 bits.
std::optional<std::uint32_t> windowNumber(const Json& reply) {
    auto text = json::readString(reply, "windowId");
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t value = 0;
    const char* end = text->data() + text->size();
    // "12a" fails because parsing stops before the end, "-1" because an unsigned parse takes no
    // sign, and "4294967296" because it parses but exceeds 32 bits.
    auto [ptr, ec] = std::from_chars(text->data(), end, value);
    if (ec != std::errc() || ptr != end || value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::optional<std::int32_t> processId(const Json& windowContext) {
    auto value = json::readNumber(windowContext, "pid");
    // The range is checked before the cast, since converting an out-of-range double to an integer
    // is undefined. A fraction such as 12.5 is refused, not truncated.
    if (!value || !std::isfinite(*value) || std::trunc(*value) != *value ||
        *value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*value);
}

}  // namespace

std::set<std::uint32_t>& ComputerDesktopPointer::pointerWindowNumbers() {
    // One set shared by all pointers. It outlives them, so the destructor and reset() must take
    // their number out.
    static std::set<std::uint32_t> numbers;
    return numbers;
}

ComputerDesktopPointer::ComputerDesktopPointer(std::shared_ptr<ComputerWindows> windows,
                                               std::shared_ptr<DesktopWindows> desktop,
                                               std::shared_ptr<const UserDefaults> defaults)
    : windows_(std::move(windows)), desktop_(std::move(desktop)), defaults_(std::move(defaults)) {
    window_ = windows_->makeWindow(tagLayout(), {});
}

ComputerDesktopPointer::~ComputerDesktopPointer() {
    timer_.cancel();
    if (std::uint32_t number = window_->windowNumber(); number > 0) pointerWindowNumbers().erase(number);
}

void ComputerDesktopPointer::follow(const ComputerPreviewContext& context) {
    bool sameBinding = task_ && session_ && generation_ && *task_ == context.taskId &&
                       *session_ == context.sessionId && *generation_ == context.generation;
    // A repeated call with the same request and application keeps the frame, point and timer. A
    // change in any of the four drops them, even if the new application then gets no pointer.
    if (!sameBinding || context.appId != appId_) reset();
    if (!isDesktopV2Enabled(context.appId, *defaults_)) return;
    task_ = context.taskId;
    session_ = context.sessionId;
    generation_ = context.generation;
    appId_ = context.appId;
}

void ComputerDesktopPointer::update(const Json& observation) {
    if (!task_ || !isDesktopV2Enabled(appId_, *defaults_)) return;
    if (!observation.is_object() || observation.empty()) return;
    auto appId = json::readString(observation, "appId");
    if (!appId || *appId != appId_) return;

    const Json* windowContext = json::readObject(observation, "windowContext");
    if (!windowContext) return;
    auto x = json::readNumber(*windowContext, "x");
    auto y = json::readNumber(*windowContext, "y");
    auto width = json::readNumber(*windowContext, "width");
    auto height = json::readNumber(*windowContext, "height");
    auto imageWidth = json::readNumber(observation, "width");
    auto imageHeight = json::readNumber(observation, "height");
    if (!x || !y || !width || !height || !imageWidth || !imageHeight) return;

    // Reached only when all six numbers were read, so an incomplete observation leaves the earlier
    // placement intact.
    frame_ = DesktopRect{*x, *y, *width, *height};
    imageSize_ = {*imageWidth, *imageHeight};
    windowId_ = windowNumber(observation);
    pid_ = processId(*windowContext);
    // Until a target is known the tag points at the middle of the screenshot, (800, 600) for 1600
    // by 1200. A point already set is kept.
    if (!point_) point_ = ComputerPoint{*imageWidth / 2, *imageHeight / 2};

    setStatus("等待", false);
    reposition();
    if (!timer_.isActive()) scheduleFollow();
}

void ComputerDesktopPointer::showTarget(const ComputerActionPreview& marker) {
    if (!task_ || *task_ != marker.taskId || !session_ || *session_ != marker.sessionId || appId_ != marker.appId)
        return;
    point_ = ComputerPoint{marker.x, marker.y};
    // Point and size are replaced together because reposition() uses only their ratio.
    imageSize_ = {marker.width, marker.height};
    setStatus(marker.pointerStatus(), marker.isPlanned());
    reposition();
}

void ComputerDesktopPointer::setStatus(const std::string& word, bool highlighted) {
    window_->setText(kBadge, "➤ " + word);
    window_->setColor(kBadge, highlighted      ? ComputerColor::orange
                              : word == "暂停" ? ComputerColor::red
                                               : ComputerColor::blue);
}

void ComputerDesktopPointer::reset() {
    timer_.cancel();
    timer_ = {};
    if (std::uint32_t number = window_->windowNumber(); number > 0) pointerWindowNumbers().erase(number);
    window_->orderOut();
    // With no task bound, update() and showTarget() return early until follow() binds one again.
    task_.reset();
    session_.reset();
    generation_.reset();
    frame_.reset();
    point_.reset();
    windowId_.reset();
    pid_.reset();
}

void ComputerDesktopPointer::reposition() {
    if (!frame_ || !point_) return;
    auto screens = windows_->screens();
    if (screens.empty()) return;
    const double top = screens.front().frame.maxY();
    const DesktopRect& f = *frame_;
    const ComputerPoint& p = *point_;
    // NaN makes every comparison false, so it would slip through the range checks below.
    for (double v : {f.x, f.y, f.width, f.height, p.x, p.y, imageSize_.width, imageSize_.height, top})
        if (!std::isfinite(v)) return;
    if (imageSize_.width <= 0 || imageSize_.height <= 0 || f.width <= 0 || f.height <= 0) return;
    if (p.x < 0 || p.x >= imageSize_.width || p.y < 0 || p.y >= imageSize_.height) return;

    // With a frame at (100, 200) sized 800 by 600, a 1600 by 1200 image and point (400, 300), the
    // target is at (300, 350). If top is 1080, the tag's origin becomes (300, 706).
    double sx = f.x + f.width * (p.x / imageSize_.width);
    double sy = f.y + f.height * (p.y / imageSize_.height);
    window_->setFrameOrigin({sx, top - sy - kTagDrop});
    window_->orderFront();
    if (std::uint32_t number = window_->windowNumber(); number > 0) pointerWindowNumbers().insert(number);
}

void ComputerDesktopPointer::scheduleFollow() {
    // Each tick arms the next one. The weak pointer turns a tick that arrives after destruction
    // into a no-op.
    timer_ = MainLoop::main().schedule(kFollowInterval, [weak = weakFactory_.weak()] {
        auto* self = weak.get();
        if (!self) return;
        self->scheduleFollow();
        self->followWindow();
    });
}

void ComputerDesktopPointer::followWindow() {
    if (windowId_ && pid_) {
        if (auto rows = desktop_->windowList(true)) {
            for (const DesktopWindowRow& row : *rows) {
                if (row.windowId != *windowId_) continue;
                // The same window number under another process is not the followed window, so it
                // counts as vanished.
                if (row.pid != pid_ || !row.bounds) break;
                // An unmoved window returns here, which keeps the current status word on the tag.
                if (frame_ && *frame_ == *row.bounds) return;
                frame_ = *row.bounds;
                setStatus("等待新观察", false);
                reposition();
                return;
            }
        }
    }
    // Also reached when the observation gave no usable window number or pid, or when the window
    // list could not be read. The timer keeps running.
    if (task_) setStatus("暂停", false);
}

}  // namespace quillstar
