#pragma once
// Scripted programs behind the simulated desktop's windows: which processes run under each
// desktop id, which of them have ended, and what activating one does.
//
//   SimDesktopApplications& apps = *sim.desktopApplications;
//   apps.setRunning("com.google.Chrome", {{.pid = 42, .localizedName = "Google Chrome"}});
//   apps.setTerminated(42);              // its window lingers, the process is gone
//   apps.refuseActivation(42);           // activate(42) answers false, nothing is sent
//
// activate(pid) goes through the SimDesktop's windows, as the real desktop does: it picks the
// process's first window with layer 0 (or none) there, else its first one, asks the desktop to
// activate it (recorded in SimDesktop::activations(), answered by its activation result) and,
// when that was sent, makes the pid frontmost and moves the window to the front of the list,
// unless the window manager is scripted to ignore it. Main thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Platform/DesktopApplications.h"
#include "Platform/Sim/SimDesktop.h"

namespace quillstar {

class SimDesktopApplications final : public DesktopApplications {
public:
    explicit SimDesktopApplications(std::shared_ptr<SimDesktop> desktop);

    // What running(id) answers, in this order.
    void setRunning(const std::string& id, std::vector<DesktopRunningApplication> applications);
    // Marks the process ended (or running again) wherever it is listed.
    void setTerminated(std::int32_t pid, bool terminated = true);
    // activate(pid) answers false without asking the desktop.
    void refuseActivation(std::int32_t pid, bool refused = true);
    // Whether a sent activation takes effect (raises the window, makes the pid frontmost).
    void setActivationTakesEffect(bool takesEffect) { takesEffect_ = takesEffect; }

    const std::vector<std::string>& runningCalls() const { return runningCalls_; }
    const std::vector<std::int32_t>& activateCalls() const { return activateCalls_; }

    std::vector<DesktopRunningApplication> running(const std::string& id) override;
    bool activate(std::int32_t pid) override;

private:
    std::shared_ptr<SimDesktop> desktop_;
    std::map<std::string, std::vector<DesktopRunningApplication>> running_;
    std::set<std::int32_t> refused_;
    bool takesEffect_ = true;
    std::vector<std::string> runningCalls_;
    std::vector<std::int32_t> activateCalls_;
};

}  // namespace quillstar
