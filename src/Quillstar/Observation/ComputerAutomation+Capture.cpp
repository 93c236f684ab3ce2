/*
 * Captures one window and returns the picture only if the same window is still there afterwards.
 * The window is matched first, then captured through the shareable window list; if that fails for
 * a reason other than a changed, unbound or human-only window, the window server's image is tried
 * and redrawn to the requested size. Each suspension can outlast the binding, the deadline or the
 * window itself, so the checkpoint follows each successful read and the window is matched again
 * after each image.
 */
#include <cmath>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "Quillstar/Observation/ComputerAutomation.h"
#include "Quillstar/Observation/ComputerWindowFrames.h"

namespace quillstar {

namespace {

constexpr const char* kUnresolved = "同一PID与窗口边界无法唯一匹配，未截图";
constexpr const char* kNotVerified = "截图服务没有返回已核验的同一窗口";
constexpr const char* kChangedDuringCapture = "截图时目标窗口身份已变化";
constexpr const char* kChangedBeforeFallback = "兼容截图前同一窗口已变化";
constexpr const char* kFallbackUnanswered = "同一窗口兼容截图超时或仍在等待原回调，未取得画面";
constexpr const char* kChangedAfterFallback = "兼容截图后窗口身份已变化";
constexpr const char* kSizeMismatch = "兼容截图尺寸与已核验窗口不一致";
constexpr const char* kNotRedrawn = "兼容截图编码未完成";

constexpr const char* kListStage = "screenshot_window_list";
constexpr const char* kCaptureStage = "screenshot_capture";
constexpr const char* kServerStage = "screenshot_windowserver_capture";

// Largest allowed absolute difference between two width-to-height ratios. For an 800 by 500 window
// (1.6), an image of 1600 by 1000 passes, while 1600 by 1040 (about 1.54) is refused.
constexpr double kAspectTolerance = 0.03;

// What a bitmap context without alpha keeps of a drawn image: the colours over black, opaque.
// Premultiplied colour already is that.
Bitmap withoutAlpha(const Bitmap& image) {
    if (!image.hasAlpha()) return image;
    Bitmap opaque(image.width(), image.height(), false);
    if (opaque.empty()) return opaque;
    for (int y = 0; y < image.height(); ++y) {
        std::uint8_t* row = opaque.row(y);
        std::memcpy(row, image.row(y), image.stride());
        // Pixels are four bytes with alpha last, so for x = 2 the byte set is 11. The colour bytes
        // stay as copied.
        for (int x = 0; x < image.width(); ++x) row[x * 4 + 3] = 255;
    }
    return opaque;
}

// Which way the capture service failed, for the evidence of the fallback.
const char* fallbackReason(const std::exception_ptr& failure) {
    // An exception_ptr cannot be inspected directly; rethrowing it lets the handlers sort it by
    // type.
    try {
        std::rethrow_exception(failure);
    } catch (const ComputerAutomation::CaptureReadFailure& f) {
        return f.kind() == ComputerAutomation::CaptureReadFailure::Kind::pending ? "pending" : "timeout";
    } catch (...) {
        return "unavailable";
    }
}

// A changed window, a lost binding and a window a person must handle end the capture: the
// fallback would only capture the wrong thing or work for nobody.
bool endsWithoutFallback(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ComputerControlError& e) {
        // Any other code or exception type lets the fallback go ahead, though the checkpoint that
        // follows can still stop it.
        return e.code() == "COMPUTER_NOT_BOUND" || e.code() == "WINDOW_CHANGED" || e.code() == "HUMAN_REQUIRED";
    } catch (...) {
        return false;
    }
}

}  // namespace

Task<ComputerAutomation::VerifiedCapture> ComputerAutomation::captureVerifiedWindow(CaptureTarget target,
                                                                                    double deadline,
                                                                                    std::function<bool()> isBound,
                                                                                    StageReporter reportStage) {
    auto cancelState = co_await currentCancelState();
    const Binding binding{std::move(isBound), std::move(cancelState)};
    // Turns the checkpoint's error result into an exception. Inside the try below it is judged
    // like any other capture failure; outside, it ends the whole call.
    auto check = [&] {
        auto passed = checkpoint(binding, deadline);
        if (!passed) throw passed.error();
    };

    check();
    const auto matched = matchSystemWindow(target.pid, target.preferredWindow, target.frame);
    if (!matched) throw ComputerControlError(kUnresolved, "WINDOW_IDENTITY_UNRESOLVED");
    // Later matches pass this id instead of the preferred window, which ties them to the window
    // found here.
    const std::uint32_t windowId = matched->identity.windowID;

    // Tracks the step in progress, so that the evidence can name where the first route failed.
    std::string fallbackStage = kListStage;
    std::exception_ptr failure;
    try {
        auto list = co_await screenRead<ShareableContent>(deadline, kListStage, kCaptureListWait, true,
                                                          [this](auto done) { shareableWindows(std::move(done)); });
        check();
        const DesktopWindowRow* picked = nullptr;
        for (const auto& row : list) {
            // Id, process and bounds must all agree; a row that lacks a process or bounds is
            // passed over.
            if (row.windowId == windowId && row.pid && *row.pid == target.pid && row.bounds &&
                sameFrame(*row.bounds, target.frame)) {
                picked = &row;
                break;
            }
        }
        if (!picked) throw captureError(kNotVerified, std::string(kListStage));

        fallbackStage = kCaptureStage;
        auto image = co_await screenRead<Bitmap>(
            deadline, kCaptureStage, kCaptureImageWait, true,
            [this, window = *picked, width = target.width, height = target.height](auto done) {
                captureWindowImage(window, width, height, std::move(done));
            });
        check();
        // The window may have moved or closed while the image was taken. WINDOW_CHANGED is one of
        // the codes that rule out the fallback.
        if (!matchSystemWindow(target.pid, windowId, target.frame))
            throw ComputerControlError(kChangedDuringCapture, "WINDOW_CHANGED");
        captureEvidence_ = Json{{"provider", "screencapturekit"}};
        co_return VerifiedCapture{windowId, std::move(image)};
    } catch (...) {
        // A coroutine cannot co_await inside a catch handler, so the failure is kept and the
        // fallback runs after the block.
        failure = std::current_exception();
    }

    if (endsWithoutFallback(failure)) std::rethrow_exception(failure);
    // The first route may have used up the deadline or lost the binding, so this is tested again
    // before more work starts.
    check();
    if (!matchSystemWindow(target.pid, windowId, target.frame))
        throw ComputerControlError(kChangedBeforeFallback, "WINDOW_CHANGED");
    if (reportStage) reportStage("capture_fallback");
    const std::string reason = fallbackReason(failure);

    Bitmap image;
    try {
        image = co_await screenRead<Bitmap>(deadline, kServerStage, kCaptureImageWait, true,
                                            [this, windowId](auto done) {
                                                captureWindowServerImage(windowId, std::move(done));
                                            });
    } catch (const CaptureReadFailure&) {
        // Only an unanswered read is translated; other exceptions leave unchanged.
        throw captureError(kFallbackUnanswered, std::string(kServerStage));
    }
    check();
    if (!matchSystemWindow(target.pid, windowId, target.frame))
        throw ComputerControlError(kChangedAfterFallback, "WINDOW_CHANGED");

    // The window server's image keeps the window's own pixel density; it must at least show
    // the verified window's shape before it is redrawn to the size asked for.
    const Bitmap canvas(target.width, target.height, false);
    // The minimum size comes first, so the division below cannot meet a height of zero.
    const bool fits = image.width() >= 2 && image.height() >= 2 &&
                      std::abs(static_cast<double>(image.width()) / image.height() -
                               target.frame.width / target.frame.height) < kAspectTolerance &&
                      !canvas.empty();
    if (!fits) throw captureError(kSizeMismatch, std::string(kServerStage));
    Bitmap redrawn = withoutAlpha(image).scaled(target.width, target.height);
    if (redrawn.empty()) throw captureError(kNotRedrawn, std::string("screenshot_encode"));

    // Written only on success, here as on the first route, so a failed call leaves the earlier
    // evidence in place.
    captureEvidence_ =
        Json{{"provider", "windowserver"}, {"fallbackStage", fallbackStage}, {"fallbackReason", reason}};
    co_return VerifiedCapture{windowId, std::move(redrawn)};
}

}  // namespace quillstar
