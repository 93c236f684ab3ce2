/*
 * Takes the picture of a prepared window and builds the reply from it. The window's frame is first
 * turned into pixel sizes, then the image is captured by one of two routes, and the result is
 * encoded as JPEG and joined with the snapshot's data. A separate check compares the live window
 * and its process with the prepared ones, because the image is worth nothing once the window has
 * moved. Failures of the direct route are reduced to a few error codes, with a stage that tells
 * which step failed.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "Quillstar/Observation/ComputerAutomation.h"
#include "Quillstar/Observation/ComputerWindowFrames.h"
#include "Support/Crypto.h"
#include "Support/Image/ImageCodec.h"

namespace quillstar {

namespace {

constexpr const char* kListStage = "screenshot_window_list";
constexpr const char* kCaptureStage = "screenshot_capture";
constexpr const char* kEncodeStage = "screenshot_encode";

constexpr const char* kListFailed = "无法读取目标应用的截图窗口";
constexpr const char* kImageFailed = "目标窗口截图失败";
constexpr const char* kEncodeFailed = "无法生成窗口截图";
constexpr const char* kWindowChanged = "目标窗口已变化，请重新读取";

// A code beyond 32 bits is pinned to the nearest limit instead of wrapping: 3000000000 becomes
// 2147483647.
std::int32_t clampedStatus(std::int64_t code) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(code, std::numeric_limits<std::int32_t>::min(),
                                                               std::numeric_limits<std::int32_t>::max()));
}

// A screen read's failure as the read chains report it: their own errors unchanged, a stopped
// task as a lost binding, anything else as `message` at `stage` with the service's code.
[[noreturn]] void rethrowScreenFailure(std::exception_ptr failure, const char* message, const char* stage,
                                       const ComputerControlError& notBound) {
    // Stays empty unless the service supplied a code. `failure` must not be null, since rethrowing
    // a null pointer is undefined; the callers test it first.
    std::optional<std::int32_t> status;
    try {
        std::rethrow_exception(failure);
    } catch (const ComputerControlError&) {
        throw;
    } catch (const CancelledError&) {
        throw notBound;
    } catch (const ComputerAutomation::ScreenServiceError& e) {
        status = clampedStatus(e.error().code);
    } catch (...) {
    }
    throw ComputerControlError(message, "SCREEN_CAPTURE_FAILED", ComputerControlError::Diagnostic{stage, status});
}

}  // namespace

// Shrinks but never enlarges. If the longer side is twice kMaxImageSide, the scale is 0.5 and a
// side of 301 points becomes 150 pixels.
ComputerAutomation::ImageGeometry ComputerAutomation::imageGeometry(DesktopRect frame) {
    const double longer = std::max(frame.width, frame.height);
    // A frame of zero size divides by zero, which gives infinity; the minimum turns that into
    // scale 1, and both sides then get one pixel.
    const double scale = std::min(1.0, kMaxImageSide / longer);
    auto side = [scale](double points) {
        const double pixels = scale * points;
        // Truncated toward zero; a side that is not a number or below one pixel gets one.
        if (!(pixels >= 1)) return 1;
        // Tested before the cast, because converting a double outside the range of int is
        // undefined.
        if (pixels >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
        return static_cast<int>(pixels);
    };
    return {scale, side(frame.width), side(frame.height)};
}

// Returns the image together with the id of the window it was taken from. Visual-first
// applications with desktop v2 enabled go through captureVerifiedWindow; the others list the
// windows, pick one and capture it directly.
Task<ComputerAutomation::VerifiedCapture> ComputerAutomation::captureForObservation(
    std::string appId, PreparedWindow prepared, ImageGeometry geometry, double deadline,
    std::function<bool()> isBound, StageReporter reportStage, bool checkAfterList) {
    const bool visualFirst = isVisualFirstApplication(appId);
    if (visualFirst && desktopV2Enabled(appId)) {
        CaptureTarget target{prepared.app.pid, prepared.frame, prepared.captureId, geometry.width, geometry.height};
        auto capture = co_await captureVerifiedWindow(target, deadline, isBound, std::move(reportStage));
        co_return capture;
    }

    auto cancelState = co_await currentCancelState();
    const Binding binding{isBound, std::move(cancelState)};

    ShareableContent content;
    std::exception_ptr failure;
    try {
        content = co_await screenRead<ShareableContent>(deadline, kListStage, kDirectCaptureWait, false,
                                                        [this](auto done) { shareableWindows(std::move(done)); });
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) rethrowScreenFailure(failure, kListFailed, kListStage, notBoundError());
    // The list may have taken a while, so on request the binding and deadline are checked again
    // before the capture starts.
    if (checkAfterList) {
        auto passed = checkpoint(binding, deadline);
        if (!passed) throw passed.error();
    }

    // The direct route finds the window by process and frame, not by `captureId`. Rows lacking a
    // process id or bounds cannot match, and of several matches the first in the list is taken.
    const DesktopWindowRow* picked = nullptr;
    for (const DesktopWindowRow& row : content) {
        if (!row.pid) continue;
        if (*row.pid == prepared.app.pid && row.bounds && sameFrame(*row.bounds, prepared.frame)) {
            picked = &row;
            break;
        }
    }
    // No match means the window moved, closed or changed size after the preparation, so this is
    // reported as a change and not as a failed capture.
    if (!picked) throw ComputerControlError(kWindowChanged, "WINDOW_CHANGED");
    // A copy, so that the capture closure holds its own row and does not depend on `content`.
    const DesktopWindowRow window = *picked;

    Bitmap image;
    try {
        image = co_await screenRead<Bitmap>(deadline, kCaptureStage, kDirectCaptureWait, false,
                                            [this, window, width = geometry.width, height = geometry.height](auto done) {
                                                captureWindowImage(window, width, height, std::move(done));
                                            });
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) rethrowScreenFailure(failure, kImageFailed, kCaptureStage, notBoundError());
    co_return VerifiedCapture{window.windowId, std::move(image)};
}

// Returns quietly if the window still stands as prepared, otherwise throws WINDOW_CHANGED with the
// caller's message. A frame that cannot be read counts as changed.
void ComputerAutomation::recheckWindow(const PreparedWindow& prepared, const char* message) {
    const std::optional<DesktopRect> frame = elementFrame(prepared.window);
    // Exactly the prepared frame: any move or resize since the preparation invalidates the image.
    bool changed = !frame || !(*frame == prepared.frame);
    if (!changed) {
        // The process has ended when it no longer runs under its application's id.
        bool running = false;
        // Without an applications service nothing confirms the process, so the window counts as
        // changed.
        if (services_.applications)
            for (const DesktopRunningApplication& app : services_.applications->running(prepared.app.appId))
                if (app.pid == prepared.app.pid && !app.terminated) {
                    running = true;
                    break;
                }
        changed = !running;
    }
    if (changed) throw ComputerControlError(message, "WINDOW_CHANGED");
}

// A failed encoding and an oversized one give the same error; exactly kMaxScreenshotBytes still
// passes. There is no second try at a lower quality.
std::string ComputerAutomation::encodeScreenshot(const Bitmap& image) const {
    std::optional<std::string> bytes = encodeJpeg(image, kScreenshotQuality);
    if (!bytes || bytes->size() > kMaxScreenshotBytes) throw captureError(kEncodeFailed, std::string(kEncodeStage));
    return std::move(*bytes);
}

// An encoder supplied through the services takes precedence over the built-in codec, and its empty
// result is not retried with that codec.
std::optional<std::string> ComputerAutomation::encodeJpeg(const Bitmap& image, int quality) const {
    if (services_.encodeJpeg) return services_.encodeJpeg(image, quality);
    return ImageCodec::jpeg(image, quality);
}

Json ComputerAutomation::windowContextBlock(const PreparedWindow& prepared) {
    const DesktopRect frame = standardized(prepared.frame);
    std::optional<std::int32_t> frontmost = services_.windows ? services_.windows->frontmostPid() : std::nullopt;
    Json block = Json::object();
    block["pid"] = prepared.app.pid;
    block["x"] = frame.x;
    block["y"] = frame.y;
    block["width"] = frame.width;
    block["height"] = frame.height;
    // Compares processes, not windows: another window of the same application in front also gives
    // true. If the front process is unknown the value is false.
    block["frontmost"] = frontmost && *frontmost == prepared.app.pid;
    return block;
}

// Width and height come from the image as delivered, not from the requested geometry, while
// `frame` keeps the prepared window's rectangle. `scale` must be the one used for this capture,
// since it links the two.
ComputerAutomation::Snapshot ComputerAutomation::capturedSnapshot(const std::string& id, const std::string& appId,
                                                                  const PreparedWindow& prepared,
                                                                  const VerifiedCapture& capture, double capturedAt,
                                                                  double scale) {
    Snapshot snapshot;
    snapshot.id = id;
    snapshot.appId = appId;
    snapshot.pid = prepared.app.pid;
    snapshot.windowId = capture.windowId;
    snapshot.window = prepared.window;
    snapshot.frame = prepared.frame;
    snapshot.width = capture.image.width();
    snapshot.height = capture.image.height();
    snapshot.createdAt = capturedAt;
    snapshot.scale = scale;
    return snapshot;
}

Json ComputerAutomation::replyHead(const Snapshot& snapshot, const std::string& jpeg) {
    Json reply = Json::object();
    reply["snapshot"] = snapshot.id;
    reply["appId"] = snapshot.appId;
    reply["windowId"] = std::to_string(snapshot.windowId);
    // Seconds become whole milliseconds, with the rest cut off: 12.3456 is sent as 12345.
    reply["capturedAt"] = static_cast<std::int64_t>(std::trunc(snapshot.createdAt * 1000));
    reply["width"] = snapshot.width;
    reply["height"] = snapshot.height;
    // Base64 turns 3 bytes into 4 characters, so a JPEG of 300000 bytes adds 400000 characters to
    // the reply.
    reply["screenshot"] = "data:image/jpeg;base64," + base64Encode(jpeg);
    return reply;
}

}  // namespace quillstar
