/*
 * Plays the application side of the scripted desktop: tests set what is running, installed and on
 * disk, and the query methods answer from those tables and log each call. Activation goes through
 * the shared SimDesktop, whose window order and frontmost process it can change. Opening takes the
 * next queued script, or else works out a result from the tables and may activate an instance,
 * then delivers its answer through the main loop. The query, activation and open methods must run
 * on the main thread.
 */
#include "Platform/Sim/SimDesktopApplications.h"

#include <algorithm>
#include <optional>
#include <unistd.h>
#include <utility>

#include "Support/MainLoop.h"
#include "Support/ThreadCheck.h"

namespace quillstar {

SimDesktopApplications::SimDesktopApplications(std::shared_ptr<SimDesktop> desktop)
    : desktop_(std::move(desktop)), ownPid_(static_cast<std::int32_t>(::getpid())) {}

// Replaces the whole list for the id and overwrites the id in each entry, so callers may leave it
// unset. An empty list then answers just like an id never set.
void SimDesktopApplications::setRunning(const std::string& id, std::vector<DesktopRunningApplication> applications) {
    for (auto& application : applications) application.id = id;
    running_[id] = std::move(applications);
}

// Entries stay listed and only their flag changes, under each id that holds the pid. An unknown
// pid changes nothing.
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

std::vector<DesktopRunningApplication> SimDesktopApplications::runningApplications() {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    // The empty string marks a call for all applications in the log shared with running(id).
    runningCalls_.push_back("");
    std::vector<DesktopRunningApplication> out;
    std::set<std::int32_t> listed;
    // A pid listed under two ids comes out once, with the entry met first.
    for (const auto& [id, applications] : running_)
        for (const auto& application : applications)
            if (listed.insert(application.pid).second) out.push_back(application);
    return out;
}

bool SimDesktopApplications::activate(std::int32_t pid) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    activateCalls_.push_back(pid);
    // The call is already logged here, so refused attempts count in activateCalls_ too.
    if (pid <= 0 || refused_.count(pid)) return false;
    // A copy, so the index found below stays valid whatever an activation effect does to the
    // desktop's own list.
    std::vector<DesktopWindowRow> rows = desktop_->windows();
    std::optional<std::size_t> target;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].pid != pid) continue;
        if (!target) target = i;  // unless a normal one comes
        // A window without a layer counts as layer 0. The first layer 0 window wins; otherwise the
        // process's frontmost window of another layer is used.
        if (rows[i].layer.value_or(0) == 0) {
            target = i;
            break;
        }
    }
    if (!target) return false;
    if (!desktop_->activateWindow(rows[*target].windowId)) return false;
    if (takesEffect_) {
        // Moves the chosen window to the front and keeps the order of the others: with target 2, A
        // B C D becomes C A B D.
        std::rotate(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(*target),
                    rows.begin() + static_cast<std::ptrdiff_t>(*target) + 1);
        desktop_->setWindows(std::move(rows));
        desktop_->setFrontmostPid(pid);
    }
    return true;
}

// ---- Opening ---------------------------------------------------------------------------------

void SimDesktopApplications::setInstalled(const std::string& id, const std::string& location) {
    installed_[id] = location;
    // Fills both directions, so installedLocation and identifierAt agree until setIdentifierAt
    // changes the second.
    identifiers_[location] = id;
}

void SimDesktopApplications::setIdentifierAt(const std::string& location, std::optional<std::string> id) {
    identifiers_[location] = std::move(id);
}

void SimDesktopApplications::queueOpen(OpenScript script) { openScripts_.push_back(std::move(script)); }

std::optional<std::string> SimDesktopApplications::installedLocation(const std::string& id) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    auto it = installed_.find(id);
    if (it == installed_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> SimDesktopApplications::identifierAt(const std::string& location) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    auto it = identifiers_.find(location);
    if (it == identifiers_.end()) return std::nullopt;
    return it->second;
}

DesktopOpenResult SimDesktopApplications::defaultOpenResult(const DesktopOpenRequest& request) {
    std::optional<std::string> id = identifierAt(request.location);
    // Checked before activation, so an unknown location fails without touching any window.
    if (!id) return {.error = "no desktop entry at " + request.location};
    if (request.mode == DesktopOpenMode::activate && request.instance && !activate(*request.instance))
        return {.error = "the instance could not be activated"};
    return {.id = id};
}

void SimDesktopApplications::open(const DesktopOpenRequest& request, std::function<void(DesktopOpenResult)> done) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    MainLoop& loop = MainLoop::main();
    openCalls_.push_back({request, loop.uptime()});
    // Scripts are used once each, in order. One that carries a result skips defaultOpenResult, and
    // so its activation as well.
    OpenScript script;
    if (!openScripts_.empty()) {
        script = std::move(openScripts_.front());
        openScripts_.pop_front();
    }
    // Activation happens at the call, as on the real desktop; the answer comes later.
    DesktopOpenResult result = script.result ? *script.result : defaultOpenResult(request);
    std::function<void()> fire;
    if (script.never) {
        // Kept but not called, so whatever the completion captured stays alive. The effect still
        // runs at its time.
        never_.push_back(std::make_shared<std::function<void(DesktopOpenResult)>>(std::move(done)));
        fire = [effect = std::move(script.effect)] {
            if (effect) effect();
        };
    } else {
        // The effect runs before the completion, which therefore sees the changed desktop.
        fire = [effect = std::move(script.effect), done = std::move(done), result = std::move(result)]() mutable {
            if (effect) effect();
            done(std::move(result));
        };
    }
    // Even without a delay the answer goes through the loop, not from inside open().
    if (script.delay > 0) loop.schedule(script.delay, std::move(fire));
    else loop.post(std::move(fire));
}

// ---- Installed entries ---------------------------------------------------------------------------

void SimDesktopApplications::setFolderItems(const std::string& folder,
                                            std::optional<std::vector<DesktopFolderItem>> items) {
    // A stored nullopt answers like a folder never set, while an empty list is a folder without
    // items.
    folderItems_[folder] = std::move(items);
}

void SimDesktopApplications::setEntry(const std::string& path, std::optional<DesktopEntry> entry) {
    entries_[path] = std::move(entry);
}

void SimDesktopApplications::setIcon(const std::string& name, std::optional<Bitmap> icon) {
    icons_[name] = std::move(icon);
}

std::vector<std::string> SimDesktopApplications::applicationFolders() {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    // The four catalogue reads share one log, told apart by prefix, so their relative order can be
    // checked.
    catalogueCalls_.push_back("folders");
    return folders_;
}

std::optional<std::vector<DesktopFolderItem>> SimDesktopApplications::folderItems(const std::string& folder) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    catalogueCalls_.push_back("items:" + folder);
    auto it = folderItems_.find(folder);
    return it == folderItems_.end() ? std::nullopt : it->second;
}

std::optional<DesktopEntry> SimDesktopApplications::readEntry(const std::string& path) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    catalogueCalls_.push_back("entry:" + path);
    auto it = entries_.find(path);
    return it == entries_.end() ? std::nullopt : it->second;
}

std::optional<Bitmap> SimDesktopApplications::icon(const std::string& iconName) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    catalogueCalls_.push_back("icon:" + iconName);
    auto it = icons_.find(iconName);
    return it == icons_.end() ? std::nullopt : it->second;
}

}  // namespace quillstar
