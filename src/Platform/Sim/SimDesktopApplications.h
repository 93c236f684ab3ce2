#pragma once
// Scripted programs behind the simulated desktop's windows: which processes run under each
// desktop id, which of them have ended, what activating and opening one does, and the installed
// desktop entries and icons a catalogue reads.
//
//   SimDesktopApplications& apps = *sim.desktopApplications;
//   apps.setRunning("com.google.Chrome", {{.pid = 42, .localizedName = "Google Chrome"}});
//   apps.setTerminated(42);              // its window lingers, the process is gone
//   apps.refuseActivation(42);           // activate(42) answers false, nothing is sent
//   apps.setInstalled("org.gnome.Calculator", "/usr/share/applications/org.gnome.Calculator.desktop");
//   apps.queueOpen({.delay = 3, .result = DesktopOpenResult{.error = "gone"}});  // the next open
//
// activate(pid) goes through the SimDesktop's windows, as the real desktop does: it picks the
// process's first window with layer 0 (or none) there, else its first one, asks the desktop to
// activate it (recorded in SimDesktop::activations(), answered by its activation result) and,
// when that was sent, makes the pid frontmost and moves the window to the front of the list,
// unless the window manager is scripted to ignore it.
//
// open() answers through the main loop, by default at once (posted): launch and reopen with the
// id identifierAt(location) gives (an error when it gives none), activate with the id when
// activate(instance) was sent (an error otherwise; without an instance it launches). A queued
// script replaces that answer for one open. A minimised window is restored through the
// SimDesktop's accessibility write of "AXMinimized" (setSettable / setWriteResult there). Main
// thread only.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/DesktopApplications.h"
#include "Platform/Sim/SimDesktop.h"

namespace quillstar {

class SimDesktopApplications final : public DesktopApplications {
public:
    explicit SimDesktopApplications(std::shared_ptr<SimDesktop> desktop);

    // What running(id) answers, in this order (each gets `id` filled in). runningApplications()
    // answers every scripted process, by id, each pid once.
    void setRunning(const std::string& id, std::vector<DesktopRunningApplication> applications);
    // Marks the process ended (or running again) wherever it is listed.
    void setTerminated(std::int32_t pid, bool terminated = true);
    // activate(pid) answers false without asking the desktop.
    void refuseActivation(std::int32_t pid, bool refused = true);
    // Whether a sent activation takes effect (raises the window, makes the pid frontmost).
    void setActivationTakesEffect(bool takesEffect) { takesEffect_ = takesEffect; }
    // What ownPid() answers (at first this process's own pid).
    void setOwnPid(std::int32_t pid) { ownPid_ = pid; }

    // installedLocation(id) answers `location`, and identifierAt(location) answers `id`.
    void setInstalled(const std::string& id, const std::string& location);
    // What identifierAt(location) answers from now on (nothing: no entry can be read there).
    void setIdentifierAt(const std::string& location, std::optional<std::string> id);

    // How one open answers.
    struct OpenScript {
        double delay = 0;    // seconds of virtual time before the answer
        bool never = false;  // no answer at all (the completion is kept, never called)
        std::optional<DesktopOpenResult> result;  // else the default answer
        // Runs at `delay`, just before the answer (also when none comes): what the open did to
        // the desktop (a process that starts running, a window that appears).
        std::function<void()> effect;
    };
    // Used once each, in order, by the next opens.
    void queueOpen(OpenScript script);
    struct OpenCall {
        DesktopOpenRequest request;
        double at = 0;  // uptime of the call
    };
    const std::vector<OpenCall>& openCalls() const { return openCalls_; }
    std::size_t unansweredOpens() const { return never_.size(); }

    // The installed entries: what applicationFolders(), folderItems(folder), readEntry(path) and
    // icon(name) answer. Unscripted folders, entries and icons give nothing.
    void setApplicationFolders(std::vector<std::string> folders) { folders_ = std::move(folders); }
    void setFolderItems(const std::string& folder, std::optional<std::vector<DesktopFolderItem>> items);
    void setEntry(const std::string& path, std::optional<DesktopEntry> entry);
    void setIcon(const std::string& name, std::optional<Bitmap> icon);
    // The catalogue reads in call order: "folders", "items:<folder>", "entry:<path>", "icon:<name>".
    const std::vector<std::string>& catalogueCalls() const { return catalogueCalls_; }
    void clearCatalogueCalls() { catalogueCalls_.clear(); }

    // The ids asked of running(id); "" for each runningApplications().
    const std::vector<std::string>& runningCalls() const { return runningCalls_; }
    const std::vector<std::int32_t>& activateCalls() const { return activateCalls_; }

    std::vector<DesktopRunningApplication> running(const std::string& id) override;
    std::vector<DesktopRunningApplication> runningApplications() override;
    bool activate(std::int32_t pid) override;
    // Recorded in yieldedTo().
    void yieldActivation(std::int32_t pid) override { yieldedTo_.push_back(pid); }
    const std::vector<std::int32_t>& yieldedTo() const { return yieldedTo_; }
    std::int32_t ownPid() override { return ownPid_; }
    std::optional<std::string> installedLocation(const std::string& id) override;
    std::optional<std::string> identifierAt(const std::string& location) override;
    void open(const DesktopOpenRequest& request, std::function<void(DesktopOpenResult)> done) override;
    std::vector<std::string> applicationFolders() override;
    std::optional<std::vector<DesktopFolderItem>> folderItems(const std::string& folder) override;
    std::optional<DesktopEntry> readEntry(const std::string& path) override;
    std::optional<Bitmap> icon(const std::string& iconName) override;

private:
    DesktopOpenResult defaultOpenResult(const DesktopOpenRequest& request);

    std::shared_ptr<SimDesktop> desktop_;
    std::map<std::string, std::vector<DesktopRunningApplication>> running_;
    std::set<std::int32_t> refused_;
    bool takesEffect_ = true;
    std::int32_t ownPid_;
    std::map<std::string, std::string> installed_;
    std::map<std::string, std::optional<std::string>> identifiers_;
    std::deque<OpenScript> openScripts_;
    std::vector<OpenCall> openCalls_;
    std::vector<std::shared_ptr<std::function<void(DesktopOpenResult)>>> never_;
    std::vector<std::string> folders_;
    std::map<std::string, std::optional<std::vector<DesktopFolderItem>>> folderItems_;
    std::map<std::string, std::optional<DesktopEntry>> entries_;
    std::map<std::string, std::optional<Bitmap>> icons_;
    std::vector<std::string> catalogueCalls_;
    std::vector<std::string> runningCalls_;
    std::vector<std::int32_t> activateCalls_;
    std::vector<std::int32_t> yieldedTo_;
};

}  // namespace quillstar
