/*
 * Declares the interface through which a notification centre takes and hands back one raw delegate
 * pointer; the delegate type declares no callbacks.
 */
#pragma once
// The desktop's user-notification centre.

namespace quillstar {

class UserNotificationCenterDelegate {
public:
    virtual ~UserNotificationCenterDelegate() = default;
};

class UserNotificationCenter {
public:
    virtual ~UserNotificationCenter() = default;
    virtual void setDelegate(UserNotificationCenterDelegate* delegate) = 0;
    virtual UserNotificationCenterDelegate* delegate() const = 0;
};

}  // namespace quillstar
