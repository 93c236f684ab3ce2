#include "Quillstar/Shell/StartupFailureView.h"

#include "Support/MainLoop.h"

namespace quillstar {

StartupFailureView::StartupFailureView(std::string message, std::string title, Retry retry,
                                       std::function<void()> changed)
    : message_(std::move(message)), title_(std::move(title)), retry_(std::move(retry)), changed_(std::move(changed)) {}

FailureViewModel StartupFailureView::model() {
    FailureViewModel m;
    m.title = title_;
    m.message = message_;
    m.retryTitle = "重试";
    m.retryEnabled = !isRetrying_;
    m.onRetry = [weak = weakFactory_.weak()] {
        if (auto* self = weak.get()) self->pressRetry();
    };
    return m;
}

void StartupFailureView::pressRetry() {
    if (isRetrying_) return;
    isRetrying_ = true;
    if (changed_) changed_();
    // The retry usually changes what the window shows, which may remove this view while the
    // retry runs: every step after it goes through the weak reference.
    Task<void> retry = retry_();
    spawn<void>(std::move(retry), [weak = weakFactory_.weak()](Outcome<void>) {
        auto* self = weak.get();
        if (!self) return;
        self->isRetrying_ = false;
        if (self->changed_) self->changed_();
    });
}

}  // namespace quillstar
