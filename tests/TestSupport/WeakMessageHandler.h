#pragma once
// Hands messages to a bridge without keeping it alive, so that a test can let the bridge go while
// the view stays (the application's registration keeps it as long as the view).

#include <memory>

#include "Platform/PlatformWebView.h"

namespace quillstar::test {

class WeakMessageHandler final : public ScriptMessageHandler {
public:
    explicit WeakMessageHandler(std::weak_ptr<ScriptMessageHandler> target) : target_(std::move(target)) {}
    void didReceiveScriptMessage(const ScriptMessage& message) override {
        if (auto target = target_.lock()) target->didReceiveScriptMessage(message);
    }

private:
    std::weak_ptr<ScriptMessageHandler> target_;
};

}  // namespace quillstar::test
