/*
 * Passes launch and push registration events on to the notification service and settles quit
 * requests through the reply callback. A quit is let through at once during an updater relaunch,
 * cancelled while the question is already open, and otherwise decided by the alert's answer.
 */
#include "Quillstar/Shell/MacAppDelegate.h"

#include "FernhillUpdater/MacUpdater.h"
#include "Platform/Platform.h"
#include "Quillstar/Notifications/NativeNotificationService.h"

namespace quillstar {

void MacAppDelegate::applicationDidFinishLaunching() {
    Platform::current().notifications->setDelegate(&NativeNotificationService::shared());
}

void MacAppDelegate::didRegisterForRemoteNotifications(const std::vector<std::uint8_t>& deviceToken) {
    NativeNotificationService::shared().didRegister(deviceToken);
}

void MacAppDelegate::didFailToRegisterForRemoteNotifications(const std::string& error) {
    NativeNotificationService::shared().didFailToRegister(error);
}

void MacAppDelegate::applicationShouldTerminate(std::function<void(TerminateReply)> reply) {
    if (MacUpdater::shared().isPreparingRelaunch()) {
        reply(TerminateReply::Now);
        return;
    }
    if (isShowingQuitConfirmation_) {
        reply(TerminateReply::Cancel);
        return;
    }
    // Set before the alert opens, so a quit request that arrives while it is up takes the
    // cancelling branch above instead of opening a second alert.
    isShowingQuitConfirmation_ = true;
    AlertSpec alert;
    alert.style = AlertSpec::Style::Warning;
    alert.messageText = "退出 Quillstar";
    alert.informativeText = "是否确认退出 Quillstar？";
    alert.buttons = {"退出", "取消"};
    Platform::current().alerts->runModal(alert, [weak = weakFactory_.weak(), reply](int response) {
        // The delegate is held weakly but the reply by value: the request still gets its answer if
        // the delegate has gone by then.
        if (auto* self = weak.get()) self->isShowingQuitConfirmation_ = false;
        // Only the first button quits; any other ending counts as "取消".
        reply(response == kAlertFirstButtonReturn ? TerminateReply::Now : TerminateReply::Cancel);
    });
}

}  // namespace quillstar
