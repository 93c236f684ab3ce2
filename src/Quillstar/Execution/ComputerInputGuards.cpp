/*
 * Checks that typed text still goes to the approved WeChat conversation and input. When an action
 * begins, the header's pixels are cut out of the observed frame as a reference; later the window
 * is captured again and the same region is compared byte by byte. A separate check starts at the
 * focused accessibility element and climbs through its parents until it meets the approved input.
 * Both later checks also run the engine's checkpoint, whose error takes precedence over their own
 * verdict.
 */
#include "Quillstar/Execution/ComputerInputGuards.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <utility>

namespace quillstar {

namespace WechatDraftHeaderGuard {

namespace {

constexpr const char* kNoHeader = "缺少可辨认的同帧微信标题，未派发输入";
constexpr const char* kHeaderChanged = "微信标题区域已变化，请重新核对会话";
constexpr const char* kFocusLost = "获批微信输入框已失去焦点，已停止输入";
constexpr float kAccessibilityTimeout = 0.75f;

// The finite test is needed because infinity equals its own floor and would otherwise pass as
// whole.
bool isWhole(double value) { return std::isfinite(value) && std::floor(value) == value; }

// Whether the two pixels (R, G, B, A bytes) differ by 32 or more in a colour byte.
bool isColourEdge(const std::uint8_t* a, const std::uint8_t* b) {
    // Alpha is left out, and one colour byte is enough: red 200 beside red 168 differs by 32 and
    // is an edge, 200 beside 169 is not.
    for (int i = 0; i < 3; ++i)
        if (std::abs(int(a[i]) - int(b[i])) >= kEdgeContrast) return true;
    return false;
}

// The two outer rows and columns are only ever neighbours, never the examined pixel.
bool hasEnoughEdges(const std::vector<std::uint8_t>& rgba, std::int64_t width, std::int64_t height) {
    // `horizontal` counts changes against the left neighbour, `vertical` against the pixel above.
    // Both must reach the minimum, so a blank area fails, and so do plain vertical stripes, which
    // change only from left to right. In the smallest region, 6 by 6, both indices run from 2 to
    // 4, so nine pixels are examined and six of them must be edges in each direction.
    std::int64_t horizontal = 0, vertical = 0;
    const auto at = [&](std::int64_t r, std::int64_t c) { return rgba.data() + (r * width + c) * 4; };
    for (std::int64_t r = 2; r <= height - 2; ++r)
        for (std::int64_t c = 2; c <= width - 2; ++c) {
            if (isColourEdge(at(r, c), at(r, c - 1))) ++horizontal;
            if (isColourEdge(at(r, c), at(r - 1, c))) ++vertical;
        }
    return horizontal >= kMinEdges && vertical >= kMinEdges;
}

}  // namespace

std::optional<double> boundsNumber(std::string_view key, const Json& dictionary) {
    auto number = json::readNumber(dictionary, key);
    if (!number || !std::isfinite(*number)) return std::nullopt;
    return number;
}

std::optional<std::vector<std::uint8_t>> rgbaPixels(const Bitmap& image, const DesktopRect& region) {
    // Whole numbers are required before the casts to int below, which would silently drop a
    // fraction and shift the region.
    if (!isWhole(region.x) || !isWhole(region.y) || !isWhole(region.width) || !isWhole(region.height))
        return std::nullopt;
    if (region.x < 0 || region.y < 0 || region.width <= 0 || region.height <= 0 ||
        region.x + region.width > image.width() || region.y + region.height > image.height())
        return std::nullopt;
    // The casts cannot overflow, since the region was just shown to lie inside the image.
    const Bitmap crop = image.cropped(int(region.x), int(region.y), int(region.width), int(region.height));
    if (crop.width() != int(region.width) || crop.height() != int(region.height)) return std::nullopt;
    // Opaque bitmaps keep 255 in alpha and others are premultiplied, so the rows are already
    // the bytes a premultiplied RGBA context would draw.
    return crop.pixels();
}

std::optional<Reference> reference(std::string_view appId, std::string_view kind, const Json& target,
                                   std::string_view snapshotId, const Bitmap& image) {
    // The checks run from cheap to costly: action and app first, then the header's snapshot and
    // bounds, and the pixels last. A failure at any point gives nothing, without telling which
    // check refused.
    if (appId != kAppId || kind != "type") return std::nullopt;
    if (!target.is_object() || target.empty()) return std::nullopt;
    auto named = json::readString(target, "snapshotId");
    if (!named || *named != snapshotId) return std::nullopt;
    const Json* bounds = json::readObject(target, "bounds");
    if (!bounds) return std::nullopt;
    auto x = boundsNumber("x", *bounds), y = boundsNumber("y", *bounds);
    auto width = boundsNumber("width", *bounds), height = boundsNumber("height", *bounds);
    if (!x || !y || !width || !height) return std::nullopt;
    if (*x < 0 || *y < 0 || *width < kMinSide || *height < kMinSide) return std::nullopt;
    if (*x + *width > image.width() || *y + *height > image.height()) return std::nullopt;

    // The edges are rounded outward so that partly covered pixels are kept: x 10.4 with width 20.3
    // ends at 30.7 and becomes columns 10 up to 31, a width of 21. The result still fits, because
    // a right edge within a whole-numbered image width cannot be rounded up past it.
    const double left = std::floor(*x), top = std::floor(*y);
    const double right = std::ceil(*x + *width), bottom = std::ceil(*y + *height);
    const DesktopRect region{left, top, right - left, bottom - top};
    const auto regionWidth = static_cast<std::int64_t>(region.width);
    const auto regionHeight = static_cast<std::int64_t>(region.height);
    // The area is measured after rounding and before any pixels are copied. The limit also bounds
    // the bytes held in the reference and compared by each `matches` call.
    if (regionWidth * regionHeight > kMaxArea) return std::nullopt;

    auto pixels = rgbaPixels(image, region);
    if (!pixels || !hasEnoughEdges(*pixels, regionWidth, regionHeight)) return std::nullopt;
    return Reference{region, image.width(), image.height(), std::move(*pixels)};
}

bool matches(const Reference& reference, const Bitmap& image) {
    // The region is in image pixels, so it marks the same place only in an image of the same size.
    if (image.width() != reference.width || image.height() != reference.height) return false;
    auto pixels = rgbaPixels(image, reference.region);
    if (!pixels || pixels->size() != reference.rgba.size()) return false;
    // A single byte decides: 100 against 108 still passes, 100 against 109 rejects the whole
    // header.
    for (std::size_t i = 0; i < pixels->size(); ++i)
        if (std::abs(int((*pixels)[i]) - int(reference.rgba[i])) > kByteTolerance) return false;
    return true;
}

}  // namespace WechatDraftHeaderGuard

namespace {

ComputerControlError noHeaderError() {
    return ComputerControlError(WechatDraftHeaderGuard::kNoHeader, "TARGET_IDENTITY_UNRESOLVED");
}

// A failed read and a value of another type both become an empty handle. The focus walk then ends
// with false instead of reporting an accessibility error.
AXElement elementOf(const AXOutcome& outcome) {
    if (outcome.error != AXError::success) return {};
    const auto* element = outcome.value.get<AXElement>();
    return element ? *element : AXElement();
}

}  // namespace

Expected<std::optional<WechatDraftHeaderGuard::Reference>, ComputerControlError> chatDraftHeaderReference(
    const Json* header, const ComputerAutomation::Snapshot& snapshot, std::string_view kind,
    const std::optional<ComputerAutomation::VisualFrame>& visualFrame, bool desktopV2Enabled) {
    // An empty optional is a success and means there is nothing to verify. A header that was sent
    // but cannot be used is an error, so it is never quietly treated as absent.
    if (!header) return std::optional<WechatDraftHeaderGuard::Reference>();
    // The frame must belong to this snapshot, because the header's bounds are positions in that
    // frame.
    if (!desktopV2Enabled || !visualFrame || visualFrame->id != snapshot.id) return makeUnexpected(noHeaderError());
    auto made = WechatDraftHeaderGuard::reference(snapshot.appId, kind, *header, snapshot.id, visualFrame->image);
    if (!made) return makeUnexpected(noHeaderError());
    return std::optional<WechatDraftHeaderGuard::Reference>(std::move(made));
}

// The reference, snapshot and callback are taken by value so that they live on in the coroutine
// while the capture is awaited. `engine` is a reference and must outlive the task.
Task<void> verifyChatDraftHeader(ComputerAutomation& engine, std::optional<WechatDraftHeaderGuard::Reference> reference,
                                 ComputerAutomation::Snapshot snapshot, std::function<bool()> isBound,
                                 double deadline) {
    if (!reference) co_return;
    ComputerAutomation::CaptureTarget target;
    target.pid = snapshot.pid;
    target.frame = snapshot.frame;
    target.preferredWindow = snapshot.windowId;
    target.width = static_cast<int>(snapshot.width);
    target.height = static_cast<int>(snapshot.height);
    auto capture = co_await engine.captureVerifiedWindow(target, deadline, isBound);
    auto cancel = co_await currentCancelState();
    // The checkpoint comes after the await, since the binding or the deadline may have changed
    // during the capture. Its error is thrown before the pixels are judged.
    auto step = engine.checkpoint({isBound, std::move(cancel)}, deadline);
    if (!step) throw step.error();
    if (capture.windowId != snapshot.windowId || !WechatDraftHeaderGuard::matches(*reference, capture.image))
        throw ComputerControlError(WechatDraftHeaderGuard::kHeaderChanged, "TARGET_STATE_CHANGED");
}

Expected<bool, ComputerControlError> focusIsWithinApprovedElement(const ComputerAutomation& engine, std::int32_t pid,
                                                                  const AXElement& application,
                                                                  const AXElement& approved,
                                                                  const ComputerAutomation::Binding& binding,
                                                                  double deadline) {
    DesktopAccessibility& accessibility = *engine.services().accessibility;
    // An empty application handle leaves the element empty, so after one checkpoint the answer is
    // false.
    AXElement element;
    if (application) {
        application.setMessagingTimeout(WechatDraftHeaderGuard::kAccessibilityTimeout);
        element = elementOf(accessibility.copyValue(application, "AXFocusedUIElement"));
    }
    for (int looked = 0; looked < ComputerAutomation::kFocusWalkLimit; ++looked) {
        auto step = engine.checkpoint(binding, deadline);
        if (!step) return makeUnexpected(std::move(step.error()));
        // The process is tested before equality and again for every parent, so the walk never goes
        // on through another process's elements.
        if (!element || element.pid() != pid) return false;
        if (element == approved) return true;
        // On the last pass the parent would never be compared, so it is not read.
        if (looked + 1 == ComputerAutomation::kFocusWalkLimit) break;
        element.setMessagingTimeout(WechatDraftHeaderGuard::kAccessibilityTimeout);
        element = elementOf(accessibility.copyValue(element, "AXParent"));
    }
    return false;
}

Expected<void, ComputerControlError> approvedChatInputIsFocused(const ComputerAutomation& engine,
                                                                const ComputerAutomation::Snapshot& snapshot,
                                                                const AXElement& approved,
                                                                const AXElement& application,
                                                                const ComputerAutomation::Binding& binding,
                                                                double deadline) {
    // Other apps, and actions without an approved input, succeed here without any accessibility
    // read.
    if (snapshot.appId != WechatDraftHeaderGuard::kAppId || !approved) return {};
    auto inside = focusIsWithinApprovedElement(engine, snapshot.pid, application, approved, binding, deadline);
    // Two failures are kept apart: a checkpoint error is returned as it is, while a completed walk
    // that missed the input becomes the focus error.
    if (!inside) return makeUnexpected(std::move(inside.error()));
    if (!*inside) return makeUnexpected(ComputerControlError(WechatDraftHeaderGuard::kFocusLost, "FOCUS_UNAVAILABLE"));
    return {};
}

}  // namespace quillstar
