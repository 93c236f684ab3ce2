#pragma once
// The application delegate: makes the notification service the notification centre's
// delegate, forwards push registration results, and asks before quitting.

#include "Platform/Application.h"
#include "Support/WeakPtr.h"

namespace quillstar {

class MacAppDelegate final : public ApplicationDelegate {
public:
    void applicationDidFinishLaunching() override;
    void didRegisterForRemoteNotifications(const std::vector<std::uint8_t>& deviceToken) override;
    void didFailToRegisterForRemoteNotifications(const std::string& error) override;
    // Passes at once while the updater prepares a relaunch; refuses a second request while the
    // alert is open; otherwise quits only when the user chooses "退出".
    void applicationShouldTerminate(std::function<void(TerminateReply)> reply) override;

    bool isShowingQuitConfirmation() const { return isShowingQuitConfirmation_; }

private:
    bool isShowingQuitConfirmation_ = false;
    WeakPtrFactory<MacAppDelegate> weakFactory_{this};
};

}  // namespace quillstar
