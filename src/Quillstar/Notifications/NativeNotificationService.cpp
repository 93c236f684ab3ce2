/*
 * Collects callbacks waiting for the push device token and answers them together. The first wait
 * without a token starts a registration and later ones join it; the result is posted to the main
 * loop, where the token is kept and the waiters are called. A failure keeps no token, so the next
 * wait registers again.
 */
#include "Quillstar/Notifications/NativeNotificationService.h"

#include "Platform/Platform.h"
#include "Support/Crypto.h"
#include "Support/MainLoop.h"
#include "Support/SharedRegistry.h"
#include "Support/ThreadCheck.h"

namespace quillstar {

namespace {
SharedRegistry<NativeNotificationService>& registry() {
    static SharedRegistry<NativeNotificationService> instances("no notification service registered");
    return instances;
}
}  // namespace

NativeNotificationService& NativeNotificationService::shared() { return registry().current(); }

Connection NativeNotificationService::registerShared(NativeNotificationService& service) {
    return registry().add(service);
}

void NativeNotificationService::didRegister(const std::vector<std::uint8_t>& deviceToken) {
    // The token is converted now because the closure runs after the caller's vector may be gone;
    // the weak pointer covers a service destroyed before then.
    MainLoop::main().post([weak = weakFactory_.weak(), token = hexString(deviceToken.data(), deviceToken.size())] {
        auto* self = weak.get();
        if (!self) return;
        self->deviceToken_ = token;
        self->answerWaiting(token);
    });
}

void NativeNotificationService::didFailToRegister(const std::string& error) {
    MainLoop::main().post([weak = weakFactory_.weak(), error] {
        auto* self = weak.get();
        if (!self) return;
        self->logger_.error("APNs 注册失败: %{public}s", {error});
        self->answerWaiting(std::nullopt);
    });
}

void NativeNotificationService::answerWaiting(const std::optional<std::string>& deviceToken) {
    // Cleared before the callbacks run; otherwise a waiter added by one of them would join a
    // registration that has already ended.
    registrationInFlight_ = false;
    // Each waiter once; one that waits again while being answered starts the next registration.
    waiting_.notifyOnce(deviceToken);
}

void NativeNotificationService::waitForRegistration(Registration done) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    if (deviceToken_) {
        // Answered before this function returns, unlike the waits below.
        done(deviceToken_);
        return;
    }
    waiting_.add(std::move(done));
    if (registrationInFlight_) return;
    registrationInFlight_ = true;
    Platform::current().application->registerForRemoteNotifications();
}

}  // namespace quillstar
