#pragma once
// The running application: its delegate, its menu commands, termination, registration for
// remote notifications and the desktop's accessibility settings.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Support/CallbackList.h"

namespace quillstar {

enum class TerminateReply { Now, Cancel };

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching() {}
    // The outcome of `Application::registerForRemoteNotifications`, on the main thread.
    virtual void didRegisterForRemoteNotifications(const std::vector<std::uint8_t>& /*deviceToken*/) {}
    virtual void didFailToRegisterForRemoteNotifications(const std::string& /*error*/) {}
    // The quit decision. The reply may come later (after an alert), exactly once.
    virtual void applicationShouldTerminate(std::function<void(TerminateReply)> reply) {
        reply(TerminateReply::Now);
    }
};

// One menu item of the application's commands.
struct MenuCommand {
    std::string identifier;  // e.g. "check-for-updates"
    std::string title;       // e.g. "检查更新…"
    std::function<void()> action;
    bool enabled = true;
};

// Where the application's own commands go. The standard "new item" group is always empty
// (there is no new-window command); `afterAppInfo` items follow the About item.
struct MenuCommands {
    std::vector<MenuCommand> afterAppInfo;
};

class Application {
public:
    virtual ~Application() = default;
    virtual void setDelegate(ApplicationDelegate* delegate) = 0;
    virtual void setCommands(MenuCommands commands) = 0;
    virtual void setCommandEnabled(const std::string& identifier, bool enabled) = 0;
    // Asks the delegate whether to quit (no sender); quits when it answers Now.
    virtual void terminate() = 0;
    // Asks the system for a remote-notification device token. The delegate hears the token or
    // the failure later, never inside this call.
    virtual void registerForRemoteNotifications() = 0;
    // The desktop's "reduce motion" (animations off) setting.
    virtual bool reduceMotion() const = 0;
    // On the main thread once the application has decided to quit, before its windows and
    // services go: the last moment to tell peers goodbye. Called once.
    virtual Connection onWillTerminate(std::function<void()> listener) = 0;
};

}  // namespace quillstar
