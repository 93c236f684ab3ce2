#pragma once
// The one updater object. The update framework itself comes later; until it can check, the
// "check for updates" command stays disabled and nothing relaunches.
//
// The application creates it and registers it for `shared()`; tests register their own:
//
//   MacUpdater updater;
//   Connection registration = MacUpdater::registerShared(updater);

#include <functional>

#include "Support/CallbackList.h"
#include "Support/Logger.h"
#include "Support/Signal.h"

namespace quillstar {

class MacUpdater {
public:
    // The updater registered last; one must be registered. Main thread only.
    static MacUpdater& shared();
    // `updater` is what `shared()` returns until the connection ends; the one registered before
    // it comes back then.
    [[nodiscard]] static Connection registerShared(MacUpdater& updater);

    MacUpdater() = default;

    // True from the framework's relaunch announcement on; never set back. While true,
    // quitting needs no confirmation and the main window may close.
    bool isPreparingRelaunch() const { return isPreparingRelaunch_; }
    // Whether the framework's updater can check for updates now.
    bool canCheckForUpdates() const { return canCheckForUpdates_; }
    Signal<bool> canCheckForUpdatesChanged;

    // The menu command's action: asks the page for a paired check when one may open.
    void requestPairedCheckIfIdle();
    std::function<void()> requestPairedCheck;

    // Framework notices.
    void updaterWillRelaunchApplication();
    void setCanCheckForUpdates(bool can);

    MacUpdater(const MacUpdater&) = delete;
    MacUpdater& operator=(const MacUpdater&) = delete;

private:
    bool isPreparingRelaunch_ = false;
    bool canCheckForUpdates_ = false;
    Logger logger_{"cn.ostrovan.app", "UpdateFlow"};
};

}  // namespace quillstar
