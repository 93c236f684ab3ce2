#pragma once
// Synthetic input that only records: every event posted, the way it went (to one process, to
// the system, or a pointer warp), and how often an action ended.
//
//   SimDesktopInput input;
//   input.failNextPosts(1);           // the next post answers false and is not recorded
//   input.setCanPostToProcess(false); // as on X11
//   ... input.posted().front().route == SimDesktopInput::Route::system ...
//
// Main thread only.

#include <cstdint>
#include <vector>

#include "Platform/DesktopInput.h"

namespace quillstar {

class SimDesktopInput final : public DesktopInput {
public:
    enum class Route { process, system, warp };

    // One event that went out. A warp is recorded as a mouse-moved event at its point.
    struct Posted {
        Route route = Route::system;
        std::int32_t pid = 0;  // the process, for Route::process
        DesktopInputEvent event;
        bool operator==(const Posted&) const = default;
    };

    // ---- Scripting ---------------------------------------------------------------------------

    void setCanPostToProcess(bool can) { canPostToProcess_ = can; }
    // The next `count` posts (either route) fail: they answer false and go unrecorded.
    void failNextPosts(int count = 1) { failingPosts_ += count; }
    // The next `count` warps fail likewise.
    void failNextWarps(int count = 1) { failingWarps_ += count; }

    const std::vector<Posted>& posted() const { return posted_; }
    // Posts and warps refused by the script so far.
    int failedPosts() const { return failedPosts_; }
    int failedWarps() const { return failedWarps_; }
    int endActions() const { return endActions_; }
    void clear() { posted_.clear(); }

    // ---- The interface -----------------------------------------------------------------------

    bool canPostToProcess() override { return canPostToProcess_; }
    bool postToProcess(std::int32_t pid, const DesktopInputEvent& event) override;
    bool postToSystem(const DesktopInputEvent& event) override;
    bool warp(DesktopPoint point) override;
    void endAction() override { ++endActions_; }

private:
    bool record(Route route, std::int32_t pid, const DesktopInputEvent& event);

    bool canPostToProcess_ = true;
    int failingPosts_ = 0;
    int failingWarps_ = 0;
    int failedPosts_ = 0;
    int failedWarps_ = 0;
    int endActions_ = 0;
    std::vector<Posted> posted_;
};

}  // namespace quillstar
