#pragma once
#include <map>

#include "Platform/Application.h"

namespace quillstar {

// Records commands, terminations and remote-notification registrations; `terminate` asks the
// delegate like the real one. A registration is answered by the test, through the delegate.
// A termination the delegate allows runs the will-terminate listeners, as the real one does.
class SimApplication final : public Application {
public:
    void setDelegate(ApplicationDelegate* delegate) override { delegate_ = delegate; }
    ApplicationDelegate* delegate() const { return delegate_; }
    void setCommands(MenuCommands commands) override { commands_ = std::move(commands); }
    void setCommandEnabled(const std::string& identifier, bool enabled) override;
    void terminate() override;
    bool reduceMotion() const override { return reduceMotion_; }
    void registerForRemoteNotifications() override { ++remoteNotificationRegistrations_; }
    Connection onWillTerminate(std::function<void()> listener) override {
        return willTerminate_.subscribe(std::move(listener));
    }
    // The application quitting: will-terminate listeners run, once (as after `terminate`).
    void simulateWillTerminate();

    const MenuCommands& commands() const { return commands_; }
    const MenuCommand* command(const std::string& identifier) const;
    bool hasTerminated() const { return terminated_; }
    int terminateRequests() const { return terminateRequests_; }
    int remoteNotificationRegistrations() const { return remoteNotificationRegistrations_; }
    void setReduceMotion(bool on) { reduceMotion_ = on; }

private:
    ApplicationDelegate* delegate_ = nullptr;
    MenuCommands commands_;
    bool terminated_ = false;
    int terminateRequests_ = 0;
    int remoteNotificationRegistrations_ = 0;
    bool reduceMotion_ = false;
    CallbackList<> willTerminate_;
    bool willTerminateSent_ = false;
};

}  // namespace quillstar
