#pragma once
// The "检查更新…" menu item after the About item; enabled only while the updater can check.

#include "FernhillUpdater/MacUpdater.h"
#include "Platform/Application.h"

namespace quillstar {

class CheckForUpdatesView {
public:
    static constexpr const char* kIdentifier = "check-for-updates";

    CheckForUpdatesView(MacUpdater& updater, Application& application);
    // The command to place after the application-info group.
    MenuCommand command() const;

private:
    MacUpdater& updater_;
    Application& application_;
    Connection subscription_;
};

}  // namespace quillstar
