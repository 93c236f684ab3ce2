#pragma once
// The one notification service: the user-notification centre's delegate and the receiver of
// push registration results. Scheduling, routes and reminders join it later.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/UserNotifications.h"
#include "Support/Logger.h"

namespace quillstar {

class NativeNotificationService final : public UserNotificationCenterDelegate {
public:
    static NativeNotificationService& shared();

    // Registration results, delivered to the main thread.
    void didRegister(const std::vector<std::uint8_t>& deviceToken);
    void didFailToRegister(const std::string& error);

    // A waiting registration: called with the device token's hex text, or nothing on failure.
    using Registration = std::function<void(std::optional<std::string> deviceToken)>;
    void waitForRegistration(Registration done);
    const std::optional<std::string>& deviceToken() const { return deviceToken_; }

private:
    NativeNotificationService() = default;
    void answerWaiting(const std::optional<std::string>& deviceToken);
    std::optional<std::string> deviceToken_;
    std::vector<Registration> waiting_;
    Logger logger_{"cn.ostrovan.app", "NativeNotification"};
};

}  // namespace quillstar
