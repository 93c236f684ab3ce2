#pragma once
// A warning symbol, a title, a message and "重试". The button stays disabled while its retry
// runs, so a second retry cannot start meanwhile.

#include <functional>
#include <string>

#include "Platform/Window.h"
#include "Support/Task.h"
#include "Support/WeakPtr.h"

namespace quillstar {

class StartupFailureView {
public:
    using Retry = std::function<Task<void>()>;
    // `changed` is called when the view must be drawn again (the button's state changed).
    StartupFailureView(std::string message, std::string title, Retry retry, std::function<void()> changed);

    const std::string& message() const { return message_; }
    const std::string& title() const { return title_; }
    bool isRetrying() const { return isRetrying_; }
    FailureViewModel model();
    void pressRetry();

private:
    std::string message_;
    std::string title_;
    Retry retry_;
    std::function<void()> changed_;
    bool isRetrying_ = false;
    WeakPtrFactory<StartupFailureView> weakFactory_{this};
};

}  // namespace quillstar
