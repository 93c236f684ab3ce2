#include <algorithm>
#include <memory>
#include <utility>

#include "Quillstar/Observation/ComputerAutomation.h"
#include "Support/Crypto.h"
#include "Support/MainLoop.h"

namespace quillstar {

namespace {

constexpr const char* kBudgetUsed = "窗口截图读取预算已耗尽";
constexpr const char* kTimedOut = "窗口截图系统调用超时，未取得可用画面";
constexpr const char* kNoContent = "截图窗口枚举未返回内容";
constexpr const char* kNoImage = "窗口截图未返回图像";
constexpr const char* kNoServerImage = "同一目标窗口的兼容截图未返回图像";
constexpr const char* kNoWindowService = "没有可用的窗口服务";

template <typename T>
ComputerAutomation::ScreenResult<T> failed(std::exception_ptr error) {
    return {std::nullopt, std::move(error)};
}

std::exception_ptr noWindowService() {
    return std::make_exception_ptr(
        ComputerAutomation::ScreenServiceError({DesktopScreenError::kNoDisplay, kNoWindowService}));
}

}  // namespace

std::optional<std::string> ComputerScreenReadGate::begin(const std::string& stage) {
    if (active.contains(stage)) return std::nullopt;
    auto token = makeUuid();
    active.emplace(stage, token);
    return token;
}

void ComputerScreenReadGate::end(const std::string& stage, const std::string& token) {
    auto it = active.find(stage);
    if (it != active.end() && it->second == token) active.erase(it);
}

std::string ComputerAutomation::CaptureReadFailure::description() const {
    return kind_ == Kind::timeout ? "窗口截图等待超时" : "同一截图阶段仍在等待系统回调";
}

ComputerControlError ComputerAutomation::captureError(std::string message, std::optional<std::string> stage) {
    std::optional<ComputerControlError::Diagnostic> diagnostic;
    if (stage) diagnostic = ComputerControlError::Diagnostic{std::move(*stage), std::nullopt};
    return ComputerControlError(std::move(message), "SCREEN_CAPTURE_FAILED", std::move(diagnostic));
}

template <typename T>
void ComputerAutomation::ScreenReply<T>::resume(ScreenResult<T> result) {
    if (!continuation) return;
    auto resolver = std::move(*continuation);
    continuation.reset();
    timer.cancel();
    timer = TimerHandle();
    if (result.value) resolver.resolve(std::move(*result.value));
    else resolver.reject(result.error ? result.error : std::make_exception_ptr(captureError(kNoContent, std::nullopt)));
}

template <typename T>
Task<T> ComputerAutomation::screenRead(double deadline, std::string stage, double maxWait, bool singleFlight,
                                       ScreenStart<T> start) {
    const double remaining = std::min(deadline - MainLoop::main().uptime(), maxWait);
    if (!(remaining > 0)) throw captureError(kBudgetUsed, stage);

    std::optional<std::string> token;
    if (singleFlight) {
        token = screenReadGate_.begin(stage);
        if (!token) throw CaptureReadFailure(CaptureReadFailure::Kind::pending);
    }

    auto reply = std::make_shared<ScreenReply<T>>();
    auto awaiter = suspendUntil<T>([&](Resolver<T> resolver) {
        reply->continuation = resolver;
        // A stopped read waits for nothing; the late answer still frees the stage.
        resolver.setOnCancel([reply] {
            reply->continuation.reset();
            reply->timer.cancel();
        });
        std::exception_ptr timeout =
            singleFlight ? std::make_exception_ptr(CaptureReadFailure(CaptureReadFailure::Kind::timeout))
                         : std::make_exception_ptr(captureError(kTimedOut, stage));
        // The time-out never frees the stage: only the system's own answer says the call is over.
        reply->timer = MainLoop::main().schedule(remaining, [reply, timeout] { reply->resume(failed<T>(timeout)); });

        ScreenCompletion<T> completion = [loop = MainLoop::main().ref(), weak = weakFactory_.weak(), reply, stage,
                                          token](ScreenResult<T> result) {
            loop.post([weak, reply, stage, token, result = std::move(result)]() mutable {
                if (token)
                    if (auto* self = weak.get()) self->screenReadGate_.end(stage, *token);
                reply->resume(std::move(result));
            });
        };
        try {
            start(std::move(completion));
        } catch (...) {
            // No call is in flight, so nothing will ever free the stage but this.
            if (token) screenReadGate_.end(stage, *token);
            reply->timer.cancel();
            reply->continuation.reset();
            throw;
        }
    });
    T value = co_await std::move(awaiter);
    co_return value;
}

template Task<ComputerAutomation::ShareableContent> ComputerAutomation::screenRead(double, std::string, double, bool,
                                                                                  ScreenStart<ShareableContent>);
template Task<Bitmap> ComputerAutomation::screenRead(double, std::string, double, bool, ScreenStart<Bitmap>);

void ComputerAutomation::shareableWindows(ScreenCompletion<ShareableContent> completion) {
    if (!services_.windows) return completion(failed<ShareableContent>(noWindowService()));
    services_.windows->shareableWindows([completion = std::move(completion)](ScreenAnswer<ShareableContent> answer) {
        if (answer.value) return completion({std::move(answer.value), nullptr});
        if (answer.error)
            return completion(failed<ShareableContent>(std::make_exception_ptr(ScreenServiceError(*answer.error))));
        completion(failed<ShareableContent>(std::make_exception_ptr(captureError(kNoContent, std::nullopt))));
    });
}

void ComputerAutomation::captureWindowImage(const DesktopWindowRow& window, int width, int height,
                                            ScreenCompletion<Bitmap> completion) {
    if (!services_.windows) return completion(failed<Bitmap>(noWindowService()));
    services_.windows->captureWindow(
        window.windowId, width, height, [completion = std::move(completion)](ScreenAnswer<Bitmap> answer) {
            if (answer.value && !answer.value->empty()) return completion({std::move(answer.value), nullptr});
            if (answer.error)
                return completion(failed<Bitmap>(std::make_exception_ptr(ScreenServiceError(*answer.error))));
            completion(failed<Bitmap>(std::make_exception_ptr(captureError(kNoImage, std::nullopt))));
        });
}

void ComputerAutomation::captureWindowServerImage(std::uint32_t windowId, ScreenCompletion<Bitmap> completion) {
    if (!services_.windows) return completion(failed<Bitmap>(noWindowService()));
    // The window server's image says only whether it has one: whatever else came, no image is
    // this one failure.
    services_.windows->captureWindowServerImage(windowId, [completion = std::move(completion)](ScreenAnswer<Bitmap> answer) {
        if (answer.value && !answer.value->empty()) return completion({std::move(answer.value), nullptr});
        completion(failed<Bitmap>(
            std::make_exception_ptr(captureError(kNoServerImage, std::string("screenshot_windowserver_capture")))));
    });
}

}  // namespace quillstar
