#pragma once
// The one updater object. The update framework itself comes later; until it can check, the
// "check for updates" command stays disabled and nothing relaunches.

#include <functional>

#include "Support/Logger.h"
#include "Support/Signal.h"

namespace quillstar {

class MacUpdater {
public:
    // Created on first use, kept for the life of the process.
    static MacUpdater& shared();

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

    // Tests share one process-wide updater; this puts it back to its state at creation.
    void resetForTesting();

    MacUpdater(const MacUpdater&) = delete;
    MacUpdater& operator=(const MacUpdater&) = delete;

private:
    MacUpdater();
    bool isPreparingRelaunch_ = false;
    bool canCheckForUpdates_ = false;
    Logger logger_{"cn.ostrovan.app", "UpdateFlow"};
};

}  // namespace quillstar
