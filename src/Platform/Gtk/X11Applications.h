#pragma once
// The programs behind the X11 window list, by desktop-file id. The window list and activation
// come from the desktop's windows service; the window properties that tell a window's program
// (_GTK_APPLICATION_ID, WM_CLASS, _NET_WM_WINDOW_TYPE) are read over a connection of our own,
// desktop entries through GIO.
//
// A window's program is, first, the desktop file its process was launched from: GIO records it
// in the process's environment (GIO_LAUNCHED_DESKTOP_FILE), which children inherit, so a record
// that names another process in GIO_LAUNCHED_DESKTOP_FILE_PID is not this one's. Else the
// window's GTK application id, else the entry whose StartupWMClass is the window's WM_CLASS
// (instance or class).
//
// X11 headers stay inside the source. Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/DesktopApplications.h"
#include "Platform/DesktopWindows.h"

namespace quillstar::gtk {

class X11Applications final : public DesktopApplications {
public:
    // Connects to $DISPLAY on first use; without a display nothing is running.
    explicit X11Applications(std::shared_ptr<DesktopWindows> windows);
    ~X11Applications() override;
    X11Applications(const X11Applications&) = delete;
    X11Applications& operator=(const X11Applications&) = delete;

    std::vector<DesktopRunningApplication> running(const std::string& id) override;
    bool activate(std::int32_t pid) override;

    // The desktop-file id of a desktop file's path: the part after the last "applications"
    // folder with "/" made "-" (else the file name), without ".desktop". Nothing for a path that
    // names no desktop file.
    static std::optional<std::string> desktopIdOfPath(std::string_view path);
    // The desktop-file id the process was launched under, from its environment; nothing when
    // it is not recorded, recorded for another process, or unreadable.
    static std::optional<std::string> launchedDesktopId(std::int32_t pid);
    // Whether the process has ended (or is no longer there).
    static bool hasEnded(std::int32_t pid);

private:
    struct Connection;

    Connection* connection();
    // Whether the window's program is `id`, given what its process's environment recorded.
    static bool belongs(Connection& x, std::uint32_t windowId, const std::string& id,
                        const std::optional<std::string>& launchedId, const std::string& startupWmClass);

    std::shared_ptr<DesktopWindows> windows_;
    std::unique_ptr<Connection> connection_;
    bool connectionTried_ = false;
};

}  // namespace quillstar::gtk
