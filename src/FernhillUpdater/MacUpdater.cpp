#include "FernhillUpdater/MacUpdater.h"

namespace quillstar {

MacUpdater& MacUpdater::shared() {
    static MacUpdater instance;  // thread-safe one-time initialisation
    return instance;
}

MacUpdater::MacUpdater() = default;

void MacUpdater::requestPairedCheckIfIdle() {
    if (canCheckForUpdates_ && requestPairedCheck) requestPairedCheck();
}

void MacUpdater::updaterWillRelaunchApplication() {
    isPreparingRelaunch_ = true;
    logger_.info("event=install_relaunch_started platform=macos");
}

void MacUpdater::resetForTesting() {
    isPreparingRelaunch_ = false;
    setCanCheckForUpdates(false);
    requestPairedCheck = nullptr;
}

void MacUpdater::setCanCheckForUpdates(bool can) {
    if (can == canCheckForUpdates_) return;
    canCheckForUpdates_ = can;
    canCheckForUpdatesChanged.emit(can);
}

}  // namespace quillstar
