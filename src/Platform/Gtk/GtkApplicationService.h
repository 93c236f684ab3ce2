#pragma once
// The running application on GTK: a GtkApplication with the application menu (About, the
// commands that follow it, Quit on Control+Q), a File menu without a new-window item, and
// termination that asks the delegate first. Desktop applications have no push service here, so a
// registration for remote notifications fails, on the next loop turn.

#include <string>
#include <vector>

#include "Platform/Application.h"
#include "Support/WeakPtr.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GSimpleAction GSimpleAction;

namespace quillstar::gtk {

class GtkApplicationService final : public Application {
public:
    // Takes a reference to `app`; `aboutVersion` is shown in the About dialog.
    GtkApplicationService(GtkApplication* app, std::string aboutVersion);
    ~GtkApplicationService() override;
    GtkApplicationService(const GtkApplicationService&) = delete;
    GtkApplicationService& operator=(const GtkApplicationService&) = delete;

    void setDelegate(ApplicationDelegate* delegate) override { delegate_ = delegate; }
    ApplicationDelegate* delegate() const { return delegate_; }
    void setCommands(MenuCommands commands) override;
    void setCommandEnabled(const std::string& identifier, bool enabled) override;
    void terminate() override;
    bool reduceMotion() const override;
    void registerForRemoteNotifications() override;
    // GApplication "shutdown": after the main loop ended, before the runner lets go of anything.
    Connection onWillTerminate(std::function<void()> listener) override;

    GtkApplication* application() const { return app_; }
    // The desktop's animations switch (GtkSettings "gtk-enable-animations"), read live.
    static bool systemReducesMotion();

private:
    void rebuildMenu();
    void removeCommandActions();
    void quitNow();
    void showAbout();

    GtkApplication* app_;
    std::string aboutVersion_;
    ApplicationDelegate* delegate_ = nullptr;
    MenuCommands commands_;
    std::vector<std::string> commandActions_;  // action names added for `commands_`
    unsigned long startupHandler_ = 0;
    unsigned long shutdownHandler_ = 0;
    CallbackList<> willTerminate_;
    WeakPtrFactory<GtkApplicationService> weakFactory_{this};
};

}  // namespace quillstar::gtk
