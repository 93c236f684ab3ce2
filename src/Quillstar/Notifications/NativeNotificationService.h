#pragma once
// The one notification service: the user-notification centre's delegate and the receiver of
// push registration results. Scheduling, routes and reminders join it later.
//
// The application creates it and registers it for `shared()` (tests register their own):
//
//   NativeNotificationService service;
//   Connection registration = NativeNotificationService::registerShared(service);
//   NativeNotificationService::shared().waitForRegistration([](auto token) { ... });
//
// A wait without a token asks the application object to register for remote notifications
// (once while a registration is under way); its token or failure answers every wait. Where the
// system has no push service the failure comes at once, so a wait always ends.
//
// Main thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/UserNotifications.h"
#include "Support/CallbackList.h"
#include "Support/Logger.h"
#include "Support/WeakPtr.h"

namespace quillstar {

class NativeNotificationService final : public UserNotificationCenterDelegate {
public:
    // The service registered last; one must be registered.
    static NativeNotificationService& shared();
    // `service` is what `shared()` returns until the connection ends; the one registered
    // before it comes back then.
    [[nodiscard]] static Connection registerShared(NativeNotificationService& service);

    NativeNotificationService() = default;
    NativeNotificationService(const NativeNotificationService&) = delete;
    NativeNotificationService& operator=(const NativeNotificationService&) = delete;

    // Registration results; they reach the waiting registrations on a later turn of the main loop.
    void didRegister(const std::vector<std::uint8_t>& deviceToken);
    void didFailToRegister(const std::string& error);

    // A waiting registration: called with the device token's hex text, or nothing on failure.
    using Registration = std::function<void(std::optional<std::string> deviceToken)>;
    void waitForRegistration(Registration done);
    const std::optional<std::string>& deviceToken() const { return deviceToken_; }

private:
    void answerWaiting(const std::optional<std::string>& deviceToken);

    std::optional<std::string> deviceToken_;
    bool registrationInFlight_ = false;
    CallbackList<std::optional<std::string>> waiting_;
    Logger logger_{"cn.ostrovan.app", "NativeNotification"};
    WeakPtrFactory<NativeNotificationService> weakFactory_{this};
};

}  // namespace quillstar
