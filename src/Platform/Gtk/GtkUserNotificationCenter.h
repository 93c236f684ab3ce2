#pragma once
// The desktop's notification centre; for now it keeps the delegate that later deliveries
// (GNotification) will report to.

#include "Platform/UserNotifications.h"

namespace quillstar::gtk {

class GtkUserNotificationCenter final : public UserNotificationCenter {
public:
    void setDelegate(UserNotificationCenterDelegate* delegate) override { delegate_ = delegate; }
    UserNotificationCenterDelegate* delegate() const override { return delegate_; }

private:
    UserNotificationCenterDelegate* delegate_ = nullptr;
};

}  // namespace quillstar::gtk
