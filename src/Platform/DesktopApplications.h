#pragma once
// The programs behind the desktop's windows, by the desktop-file id they run under
// ("org.gnome.Calculator", without ".desktop"): which processes of the window list belong to
// one, bringing one of them forward, opening one, and reading the installed desktop entries
// and their icons.
//
//   DesktopApplications& applications = *Platform::current().desktopApplications;
//   for (const DesktopRunningApplication& app : applications.running("org.gnome.Calculator"))
//       if (!app.terminated) applications.activate(app.pid);
//   applications.open({.location = *applications.installedLocation("org.gnome.Calculator"),
//                      .mode = DesktopOpenMode::launch},
//                     [](DesktopOpenResult result) { ... });  // later, on the main thread
//
// A process counts under the id its launcher recorded (GIO_LAUNCHED_DESKTOP_FILE), else its
// window's application id (_GTK_APPLICATION_ID), else the desktop entry whose StartupWMClass
// its window's WM_CLASS names. A single-instance application (a unique GApplication) also
// counts under the id whose name it owns on the session bus, windows or not, so one that runs on
// after its last window closed is still found. Ids are compared as plain strings. Main thread
// only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Support/Image/Bitmap.h"

namespace quillstar {

struct DesktopRunningApplication {
    std::int32_t pid = 0;
    bool terminated = false;    // read when listed: the process has ended, its window may linger
    std::string localizedName;  // the desktop entry's Name for the current locale; may be empty
    // Owns a normal or dialog window, or no window at all (a single-instance application
    // between windows): an application the user works with, not a panel, dock or helper.
    bool regular = true;
    // The path of the desktop file it runs from; empty when none is known.
    std::string location;
    std::string id;  // the desktop-file id it runs under
    bool operator==(const DesktopRunningApplication&) const = default;
};

// How to open an application (see DesktopApplications::open).
enum class DesktopOpenMode {
    launch,    // start it without bringing anything forward
    reopen,    // start its entry again: a single-instance program shows a window in its running process
    activate,  // bring the running instance's frontmost normal window forward
};

struct DesktopOpenRequest {
    std::string location;  // the desktop file
    DesktopOpenMode mode = DesktopOpenMode::launch;
    // The running process to activate (activate only; without it activate launches).
    std::optional<std::int32_t> instance;
};

// What an open came to. Success is an id and no error.
struct DesktopOpenResult {
    std::optional<std::string> id;    // the desktop-file id of the application that came up
    std::optional<std::int32_t> pid;  // the process started, when one was (a D-Bus activation gives none)
    std::optional<std::string> error;  // why it failed, for the log
    bool operator==(const DesktopOpenResult&) const = default;
};

// One item of a folder of desktop entries.
struct DesktopFolderItem {
    std::string name;          // the file name
    bool isDirectory = false;  // a directory, or a link to one
    bool isLink = false;       // a symbolic link (whatever it points to)
    bool operator==(const DesktopFolderItem&) const = default;
};

// The keys of a desktop entry's [Desktop Entry] group that matter to a catalogue. A key that is
// absent (or not readable as its type) is left empty.
struct DesktopEntry {
    std::optional<std::string> type;     // "Application", "Link", "Directory"
    bool noDisplay = false;
    bool hidden = false;
    std::optional<std::string> exec;
    std::optional<std::string> tryExec;
    bool tryExecFound = false;           // TryExec names an executable file (on $PATH unless absolute)
    std::optional<std::string> name;     // Name for the current locale, else Name
    std::optional<std::string> icon;     // as written: an icon name or a path
    bool operator==(const DesktopEntry&) const = default;
};

class DesktopApplications {
public:
    virtual ~DesktopApplications() = default;

    // Processes owning windows of the window list whose desktop-file id (no ".desktop") is `id`,
    // in the window list's front-to-back order of their first window, then the owner of the
    // session-bus name `id` when not listed yet; each pid once. Nothing when the window list
    // cannot be read.
    virtual std::vector<DesktopRunningApplication> running(const std::string& id) = 0;
    // Every process that runs under a desktop-file id, in the same order (owners of session-bus
    // names last, those of installed entries' ids only), each pid once.
    virtual std::vector<DesktopRunningApplication> runningApplications() = 0;
    // Raises and focuses the process's frontmost normal window (else its newest window) the way
    // a pager asks the window manager to (_NET_ACTIVE_WINDOW, source 2). False when the process
    // has no window or the request could not be sent; true says nothing of whether the window
    // manager obeyed.
    virtual bool activate(std::int32_t pid) = 0;
    // Lets the process take the focus from this one without stealing it (a hand-over some
    // desktops need before an activation request). Does nothing where the window manager
    // decides alone, as on X11.
    virtual void yieldActivation(std::int32_t pid) = 0;
    // This process's pid.
    virtual std::int32_t ownPid() = 0;

    // The desktop file an installed application of `id` runs from (the one the desktop's own
    // lookup finds first); nothing when none is installed.
    virtual std::optional<std::string> installedLocation(const std::string& id) = 0;
    // The id of the application whose desktop file is `location`: nothing when no desktop entry
    // can be read there.
    virtual std::optional<std::string> identifierAt(const std::string& location) = 0;
    // Opens the application of the desktop file `request.location` as `request.mode` says and
    // returns at once; `done` answers once, later, on the main thread (never inside the call),
    // with the id that came up or an error. Launching and reopening start the entry's program
    // (without activation); activate asks the window manager to bring the instance's frontmost
    // normal window forward (see activate), which needs a window of that process.
    virtual void open(const DesktopOpenRequest& request, std::function<void(DesktopOpenResult)> done) = 0;

    // ---- Installed entries ----

    // The folders desktop entries are installed in, from the least to the most important (a
    // later folder's entry of an id overrides an earlier one's): "applications" of each
    // $XDG_DATA_DIRS entry from last to first, then of $XDG_DATA_HOME, each with the XDG
    // defaults when unset. Read from the environment at every call. Folders that do not exist
    // are listed too.
    virtual std::vector<std::string> applicationFolders() = 0;
    // The items of a folder, hidden ones included ("." and ".." not), sorted by name (bytes);
    // nothing when it cannot be listed.
    virtual std::optional<std::vector<DesktopFolderItem>> folderItems(const std::string& folder) = 0;
    // The desktop entry in the file (links followed); nothing when it is not a readable desktop
    // entry.
    virtual std::optional<DesktopEntry> readEntry(const std::string& path) = 0;
    // The icon named `iconName` in the current icon theme (its hicolor fallback included),
    // looked up at 48 px and loaded at 48 × 48 RGBA; nothing when it cannot be found or decoded,
    // or when the name is not a plain name (empty, ".", "..", holding "/").
    virtual std::optional<Bitmap> icon(const std::string& iconName) = 0;
};

}  // namespace quillstar
