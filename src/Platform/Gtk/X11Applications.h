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
// (instance or class). A single-instance application also runs under the id whose name it
// holds on the session bus, with or without windows. An instance's location is the file it was
// launched from, else the installed entry of its id.
//
// Opening starts the entry's program through GIO on a worker (launching and reopening alike:
// a single-instance GApplication started again hands over to its running process, which shows
// a window), or activates the instance's window; the answer comes through the main loop.
//
// X11 headers stay inside the source. Main thread only.

#include <cstdint>
#include <functional>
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
    std::vector<DesktopRunningApplication> runningApplications() override;
    bool activate(std::int32_t pid) override;
    // The window manager decides alone on X11.
    void yieldActivation(std::int32_t) override {}
    std::int32_t ownPid() override;
    std::optional<std::string> installedLocation(const std::string& id) override;
    std::optional<std::string> identifierAt(const std::string& location) override;
    void open(const DesktopOpenRequest& request, std::function<void(DesktopOpenResult)> done) override;
    std::vector<std::string> applicationFolders() override;
    std::optional<std::vector<DesktopFolderItem>> folderItems(const std::string& folder) override;
    std::optional<DesktopEntry> readEntry(const std::string& path) override;
    std::optional<Bitmap> icon(const std::string& iconName) override;

    // The desktop-file id of a desktop file's path: the part after the last "applications"
    // folder with "/" made "-" (else the file name), without ".desktop". Nothing for a path that
    // names no desktop file.
    static std::optional<std::string> desktopIdOfPath(std::string_view path);
    // The desktop-file id the process was launched under, from its environment; nothing when
    // it is not recorded, recorded for another process, or unreadable.
    static std::optional<std::string> launchedDesktopId(std::int32_t pid);
    // The desktop file behind that id, as recorded.
    static std::optional<std::string> launchedDesktopFile(std::int32_t pid);
    // Whether the process has ended (or is no longer there).
    static bool hasEnded(std::int32_t pid);

private:
    struct Connection;
    struct PendingOpens;

    Connection* connection();
    // Whether the window's program is `id` by what the window says (for a process that records
    // no launch).
    static bool belongs(Connection& x, std::uint32_t windowId, const std::string& id, const std::string& startupWmClass);
    // The process with those windows, running under `id` from the desktop file `location`.
    static DesktopRunningApplication describe(Connection& x, std::int32_t pid, const std::vector<std::uint32_t>& windows,
                                              std::string id, std::string location);
    // Adds the process that holds the session-bus name `id`, unless it is listed or was launched
    // as another program.
    static void addNameOwner(Connection& x, const std::vector<DesktopWindowRow>& rows, const std::string& id,
                             std::int32_t pid, std::vector<DesktopRunningApplication>& out);

    std::shared_ptr<DesktopWindows> windows_;
    std::unique_ptr<Connection> connection_;
    bool connectionTried_ = false;
    // The completions of opens under way; a worker's answer finds its own by token, or nothing
    // once this service is gone.
    std::shared_ptr<PendingOpens> pendingOpens_;
};

}  // namespace quillstar::gtk
