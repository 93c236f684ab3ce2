/*
 * Keeps two update flags, both false at first, and forwards a paired-check request only while
 * checking is allowed and a callback is set.
 */
#include "FernhillUpdater/MacUpdater.h"

#include "Support/SharedRegistry.h"

namespace quillstar {

namespace {
SharedRegistry<MacUpdater>& registry() {
    static SharedRegistry<MacUpdater> instances("no updater registered");
    return instances;
}
}  // namespace

MacUpdater& MacUpdater::shared() { return registry().current(); }

Connection MacUpdater::registerShared(MacUpdater& updater) { return registry().add(updater); }

void MacUpdater::requestPairedCheckIfIdle() {
    if (canCheckForUpdates_ && requestPairedCheck) requestPairedCheck();
}

void MacUpdater::updaterWillRelaunchApplication() {
    isPreparingRelaunch_ = true;
    logger_.info("event=install_relaunch_started platform=macos");
}

void MacUpdater::setCanCheckForUpdates(bool can) {
    if (can == canCheckForUpdates_) return;
    // Stored before the signal goes out, so a listener that calls canCheckForUpdates() reads the
    // new value.
    canCheckForUpdates_ = can;
    canCheckForUpdatesChanged.emit(can);
}

}  // namespace quillstar
