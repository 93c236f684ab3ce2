/*
 * Stores the delegate pointer and hands it back; it never calls the delegate and does not own it.
 */
#pragma once
#include "Platform/UserNotifications.h"

namespace quillstar {

class SimUserNotificationCenter final : public UserNotificationCenter {
public:
    void setDelegate(UserNotificationCenterDelegate* delegate) override { delegate_ = delegate; }
    UserNotificationCenterDelegate* delegate() const override { return delegate_; }

private:
    UserNotificationCenterDelegate* delegate_ = nullptr;
};

}  // namespace quillstar
