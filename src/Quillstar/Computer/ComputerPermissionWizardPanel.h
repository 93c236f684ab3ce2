#pragma once
// The permission wizard as the user sees it: one status line and one request button for each
// of the two grants, a message line, two buttons that open the settings and a recheck. All it
// knows of the grants comes from the bridge's callbacks; it only arranges texts and buttons
// around their answers.
//
// A request button asks the desktop on its first press and opens the settings on the next;
// a granted permission's button is disabled and reads "已授权". Closing the window only hides
// it: the bridge keeps the wizard, and what was requested stays requested.
//
//   NativeComputerBridge::Options options;
//   options.wizardFactory = ComputerPermissionWizardPanel::factory(windows);
//
// Main thread only; every callback is called synchronously from a button press or `refresh`.

#include <map>
#include <memory>
#include <set>
#include <string>

#include "Platform/ComputerWindows.h"
#include "Quillstar/Computer/ComputerPermissionWizard.h"
#include "Support/WeakPtr.h"

namespace quillstar {

class ComputerPermissionWizardPanel final : public ComputerPermissionWizard {
public:
    // Control names, also the widgets' names and accessible labels.
    static constexpr const char* kIntroduction = "computer-permission-introduction";
    static constexpr const char* kAccessibilityStatus = "computer-permission-accessibility";
    static constexpr const char* kScreenStatus = "computer-permission-screen";
    static constexpr const char* kFeedback = "computer-permission-feedback";
    static constexpr const char* kRequestAccessibility = "computer-permission-request-accessibility";
    static constexpr const char* kRequestScreen = "computer-permission-request-screen";
    static constexpr const char* kSettingsAccessibility = "computer-permission-settings-accessibility";
    static constexpr const char* kSettingsScreen = "computer-permission-settings-screen";
    static constexpr const char* kRecheck = "computer-permission-recheck";

    // Builds the hidden window, fills it from `check` and centres it.
    ComputerPermissionWizardPanel(std::shared_ptr<ComputerWindows> windows, ComputerPermissionWizardCallbacks callbacks);
    ComputerPermissionWizardPanel(const ComputerPermissionWizardPanel&) = delete;
    ComputerPermissionWizardPanel& operator=(const ComputerPermissionWizardPanel&) = delete;

    // Wizards shown in `windows`.
    static ComputerPermissionWizardFactory factory(std::shared_ptr<ComputerWindows> windows);
    // Wizards shown in the current platform's computer windows; none where it has none.
    static ComputerPermissionWizardFactory platformFactory();

    void refresh() override;
    void present() override;

    ComputerWindow& window() { return *window_; }

private:
    struct Permission {
        const char* key;          // "accessibility" or "screenRecording"
        const char* name;         // shown to the user
        const char* statusLabel;  // control names
        const char* requestButton;
    };
    static const Permission kAccessibility;
    static const Permission kScreenRecording;

    void pressed(const std::string& control);
    void request(const Permission& permission);
    void openSettingsPane(const std::string& key);
    void recheck();
    bool granted(const std::map<std::string, bool>& state, const char* key) const;
    void setFeedback(const std::string& text, ComputerColor color = ComputerColor::secondary);

    std::shared_ptr<ComputerWindows> windows_;
    ComputerPermissionWizardCallbacks callbacks_;
    std::unique_ptr<ComputerWindow> window_;
    std::set<std::string> requestedPermissions_;
    bool permissionsReady_ = false;
    WeakPtrFactory<ComputerPermissionWizardPanel> weakFactory_{this};
};

}  // namespace quillstar
