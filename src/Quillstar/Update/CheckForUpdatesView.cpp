/*
 * Builds a menu command with the updater's present enabled state, which a subscription then keeps
 * current in the application.
 */
#include "Quillstar/Update/CheckForUpdatesView.h"

namespace quillstar {

CheckForUpdatesView::CheckForUpdatesView(MacUpdater& updater, Application& application)
    : updater_(updater), application_(application) {
    subscription_ = updater_.canCheckForUpdatesChanged.connect(
        [this](bool can) { application_.setCommandEnabled(kIdentifier, can); });
}

MenuCommand CheckForUpdatesView::command() const {
    // Captured instead of `this`, so the action may outlive the view but not the updater.
    MacUpdater* updater = &updater_;
    return MenuCommand{kIdentifier, "检查更新…", [updater] { updater->requestPairedCheckIfIdle(); },
                       updater_.canCheckForUpdates()};
}

}  // namespace quillstar
