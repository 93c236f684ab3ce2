#include "Platform/Sim/SimDesktopApplications.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "Support/ThreadCheck.h"

namespace quillstar {

SimDesktopApplications::SimDesktopApplications(std::shared_ptr<SimDesktop> desktop) : desktop_(std::move(desktop)) {}

void SimDesktopApplications::setRunning(const std::string& id, std::vector<DesktopRunningApplication> applications) {
    running_[id] = std::move(applications);
}

void SimDesktopApplications::setTerminated(std::int32_t pid, bool terminated) {
    for (auto& [id, applications] : running_)
        for (auto& application : applications)
            if (application.pid == pid) application.terminated = terminated;
}

void SimDesktopApplications::refuseActivation(std::int32_t pid, bool refused) {
    if (refused) refused_.insert(pid);
    else refused_.erase(pid);
}

std::vector<DesktopRunningApplication> SimDesktopApplications::running(const std::string& id) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    runningCalls_.push_back(id);
    auto it = running_.find(id);
    return it == running_.end() ? std::vector<DesktopRunningApplication>{} : it->second;
}

bool SimDesktopApplications::activate(std::int32_t pid) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    activateCalls_.push_back(pid);
    if (pid <= 0 || refused_.count(pid)) return false;
    std::vector<DesktopWindowRow> rows = desktop_->windows();
    std::optional<std::size_t> target;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].pid != pid) continue;
        if (!target) target = i;  // unless a normal one comes
        if (rows[i].layer.value_or(0) == 0) {
            target = i;
            break;
        }
    }
    if (!target) return false;
    if (!desktop_->activateWindow(rows[*target].windowId)) return false;
    if (takesEffect_) {
        std::rotate(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(*target),
                    rows.begin() + static_cast<std::ptrdiff_t>(*target) + 1);
        desktop_->setWindows(std::move(rows));
        desktop_->setFrontmostPid(pid);
    }
    return true;
}

}  // namespace quillstar
