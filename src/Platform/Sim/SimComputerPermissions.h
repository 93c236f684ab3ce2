#pragma once
#include <vector>

#include "Platform/ComputerPermissions.h"

namespace quillstar {

// Grants the test sets; every call is recorded. A request changes nothing unless the test asks
// requests to grant (as the desktop's switch does here), and opening settings answers what the
// test scripted for that kind.
class SimComputerPermissions final : public ComputerPermissions {
public:
    bool accessibilityTrusted() override {
        ++accessibilityReads_;
        return accessibility_;
    }
    bool screenCaptureGranted() override {
        ++screenCaptureReads_;
        return screenCapture_;
    }
    void requestAccessibility() override {
        ++accessibilityRequests_;
        if (requestsGrant_) accessibility_ = true;
    }
    void requestScreenCapture() override {
        ++screenCaptureRequests_;
        if (requestsGrant_) screenCapture_ = true;
    }
    bool openSettings(ComputerPermissionKind kind) override {
        openedSettings_.push_back(kind);
        return kind == ComputerPermissionKind::Accessibility ? accessibilitySettingsOpen_ : screenSettingsOpen_;
    }

    void setAccessibilityTrusted(bool on) { accessibility_ = on; }
    void setScreenCaptureGranted(bool on) { screenCapture_ = on; }
    void setRequestsGrant(bool on) { requestsGrant_ = on; }
    void setOpenSettingsResult(ComputerPermissionKind kind, bool opens) {
        (kind == ComputerPermissionKind::Accessibility ? accessibilitySettingsOpen_ : screenSettingsOpen_) = opens;
    }

    int accessibilityReads() const { return accessibilityReads_; }
    int screenCaptureReads() const { return screenCaptureReads_; }
    int accessibilityRequests() const { return accessibilityRequests_; }
    int screenCaptureRequests() const { return screenCaptureRequests_; }
    const std::vector<ComputerPermissionKind>& openedSettings() const { return openedSettings_; }

private:
    bool accessibility_ = true;
    bool screenCapture_ = true;
    bool requestsGrant_ = false;
    bool accessibilitySettingsOpen_ = true;
    bool screenSettingsOpen_ = false;  // as on X11: there is no such pane
    int accessibilityReads_ = 0;
    int screenCaptureReads_ = 0;
    int accessibilityRequests_ = 0;
    int screenCaptureRequests_ = 0;
    std::vector<ComputerPermissionKind> openedSettings_;
};

}  // namespace quillstar
