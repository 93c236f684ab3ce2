#pragma once
// The desktop's grants that computer control needs: reading and driving other applications
// (accessibility) and reading the screen (screen recording). Reads are fresh on every call, so
// a grant revoked while control runs is seen at the next check.

namespace quillstar {

enum class ComputerPermissionKind { Accessibility, ScreenRecording };

class ComputerPermissions {
public:
    virtual ~ComputerPermissions() = default;
    // Reads now. Accessibility is the desktop's accessibility bus being enabled (a bounded read:
    // a bus that does not answer counts as not granted).
    virtual bool accessibilityTrusted() = 0;
    // Reading the screen needs no grant on X11.
    virtual bool screenCaptureGranted() = 0;
    // Ask the desktop for the grant and return at once; the outcome is read by the calls above.
    virtual void requestAccessibility() = 0;
    virtual void requestScreenCapture() = 0;
    // Opens the settings pane for `kind`; false when there is none to open.
    virtual bool openSettings(ComputerPermissionKind kind) = 0;
};

}  // namespace quillstar
