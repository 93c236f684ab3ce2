#pragma once
// Computer-control grants on the Linux desktop. Accessibility is the accessibility bus being
// enabled: the "IsEnabled" property of org.a11y.Status, which the bus launcher
// (org.a11y.Bus, /org/a11y/bus) keeps on the session bus. The read is synchronous and bounded
// by a 250 ms time-out, so a launcher that hangs costs a check at most that; any failure counts
// as not granted. X11 lets every client read the screen, so screen recording is always granted
// and there is no pane to open for it.

#include <string>

#include "Platform/ComputerPermissions.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GError GError;

namespace quillstar::gtk {

class GtkComputerPermissions final : public ComputerPermissions {
public:
    // `sessionBusAddress` empty: the session bus the application already uses. Otherwise a
    // private connection to that bus, made again whenever it was lost (tests).
    explicit GtkComputerPermissions(std::string sessionBusAddress = {});
    ~GtkComputerPermissions() override;
    GtkComputerPermissions(const GtkComputerPermissions&) = delete;
    GtkComputerPermissions& operator=(const GtkComputerPermissions&) = delete;

    bool accessibilityTrusted() override;
    bool screenCaptureGranted() override { return true; }
    // Sets "IsEnabled" true; the outcome shows in later reads, a failure only in the log.
    void requestAccessibility() override;
    void requestScreenCapture() override {}
    // Accessibility: starts `gnome-control-center universal-access` when it is on PATH.
    bool openSettings(ComputerPermissionKind kind) override;

private:
    // A new reference, or null when the bus cannot be reached.
    GDBusConnection* bus();
    void readFailed(const char* what, GError*& error);

    std::string address_;
    GDBusConnection* own_ = nullptr;
    bool failing_ = false;
};

}  // namespace quillstar::gtk
