#include "FernhillUpdater/MacUpdater.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "Support/ThreadCheck.h"

namespace quillstar {

namespace {
// Registered updaters, the current one last.
std::vector<MacUpdater*> registeredUpdaters;
}  // namespace

MacUpdater& MacUpdater::shared() {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    if (registeredUpdaters.empty()) throw std::logic_error("no updater registered");
    return *registeredUpdaters.back();
}

Connection MacUpdater::registerShared(MacUpdater& updater) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    registeredUpdaters.push_back(&updater);
    return Connection([&updater] {
        auto it = std::find(registeredUpdaters.rbegin(), registeredUpdaters.rend(), &updater);
        if (it != registeredUpdaters.rend()) registeredUpdaters.erase(std::next(it).base());
    });
}

void MacUpdater::requestPairedCheckIfIdle() {
    if (canCheckForUpdates_ && requestPairedCheck) requestPairedCheck();
}

void MacUpdater::updaterWillRelaunchApplication() {
    isPreparingRelaunch_ = true;
    logger_.info("event=install_relaunch_started platform=macos");
}

void MacUpdater::setCanCheckForUpdates(bool can) {
    if (can == canCheckForUpdates_) return;
    canCheckForUpdates_ = can;
    canCheckForUpdatesChanged.emit(can);
}

}  // namespace quillstar
