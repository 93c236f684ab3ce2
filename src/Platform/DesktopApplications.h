#pragma once
// The programs behind the desktop's windows, by the desktop-file id they run under
// ("org.gnome.Calculator", without ".desktop"): which processes of the window list belong to
// one, and bringing one of them forward.
//
//   DesktopApplications& applications = *Platform::current().desktopApplications;
//   for (const DesktopRunningApplication& app : applications.running("org.gnome.Calculator"))
//       if (!app.terminated) applications.activate(app.pid);
//
// A process counts under the id its launcher recorded (GIO_LAUNCHED_DESKTOP_FILE), else its
// window's application id (_GTK_APPLICATION_ID), else the desktop entry whose StartupWMClass
// its window's WM_CLASS names. Ids are compared as plain strings. Main thread only.

#include <cstdint>
#include <string>
#include <vector>

namespace quillstar {

struct DesktopRunningApplication {
    std::int32_t pid = 0;
    bool terminated = false;    // read when listed: the process has ended, its window may linger
    std::string localizedName;  // the desktop entry's Name for the current locale; may be empty
    bool operator==(const DesktopRunningApplication&) const = default;
};

class DesktopApplications {
public:
    virtual ~DesktopApplications() = default;

    // Processes owning windows of the window list whose desktop-file id (no ".desktop") is `id`,
    // in the window list's front-to-back order of their first window, each pid once. Nothing
    // when the window list cannot be read.
    virtual std::vector<DesktopRunningApplication> running(const std::string& id) = 0;
    // Raises and focuses the process's frontmost normal window (else its newest window) the way
    // a pager asks the window manager to (_NET_ACTIVE_WINDOW, source 2). False when the process
    // has no window or the request could not be sent; true says nothing of whether the window
    // manager obeyed.
    virtual bool activate(std::int32_t pid) = 0;
};

}  // namespace quillstar
