#pragma once
// The window that walks the user through the two grants computer control needs. The bridge makes
// it on first demand through a factory it is given and keeps it; without a factory the page's
// "request_permissions" shows nothing.
//
// The wizard learns and changes the grants only through the bridge's callbacks, which hold the
// bridge weakly: once the bridge is gone, `check` answers an empty map and `openSettings` fails.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Quillstar/Computer/ComputerControlError.h"
#include "Support/Error.h"

namespace quillstar {

struct ComputerPermissionWizardCallbacks {
    // {"accessibility": ..., "screenRecording": ...}, read now.
    std::function<std::map<std::string, bool>()> check;
    std::function<void()> requestAccessibility;
    std::function<void()> requestScreenRecording;
    // "accessibility" or "screenRecording"; the failure's description is shown to the user.
    std::function<Expected<void, ComputerControlError>(const std::string& kind)> openSettings;
    std::function<void()> refreshed;
};

class ComputerPermissionWizard {
public:
    virtual ~ComputerPermissionWizard() = default;
    // Reads the grants again and shows them.
    virtual void refresh() = 0;
    // Brings the wizard to the front and gives it the keyboard.
    virtual void present() = 0;
};

using ComputerPermissionWizardFactory =
    std::function<std::unique_ptr<ComputerPermissionWizard>(ComputerPermissionWizardCallbacks)>;

}  // namespace quillstar
