#include "Quillstar/Notifications/NativeNotificationService.h"

#include "Support/Crypto.h"
#include "Support/MainLoop.h"

namespace quillstar {

NativeNotificationService& NativeNotificationService::shared() {
    static NativeNotificationService instance;
    return instance;
}

void NativeNotificationService::didRegister(const std::vector<std::uint8_t>& deviceToken) {
    MainLoop::main().post([this, token = hexString(deviceToken.data(), deviceToken.size())] {
        deviceToken_ = token;
        answerWaiting(token);
    });
}

void NativeNotificationService::didFailToRegister(const std::string& error) {
    MainLoop::main().post([this, error] {
        logger_.error("APNs 注册失败: %{public}s", {error});
        answerWaiting(std::nullopt);
    });
}

void NativeNotificationService::answerWaiting(const std::optional<std::string>& deviceToken) {
    // Taken out first: a waiter may register again while being answered.
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& done : waiting) done(deviceToken);
}

void NativeNotificationService::waitForRegistration(Registration done) {
    if (deviceToken_) {
        done(deviceToken_);
        return;
    }
    waiting_.push_back(std::move(done));
}

}  // namespace quillstar
