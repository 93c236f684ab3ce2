#pragma once
// Synthetic input that only records: every event posted, when and the way it went (to one
// process, to the system, or a pointer warp), and how often an action ended. It reserves no
// chord.
//
//   SimDesktopInput input;
//   input.failNextPosts(1);           // the next post answers false and is not recorded
//   input.failNextPostsOf(DesktopInputEventType::leftMouseUp);  // likewise the next release
//   input.setCanPostToProcess(false); // as on X11
//   input.refuseKeyCode(48);          // no key event of that code can be made
//   ... input.posted().front().route == SimDesktopInput::Route::system ...
//
// Main thread only.

#include <cstdint>
#include <map>
#include <set>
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
        double at = 0;  // the main loop's uptime then; not compared, so expectations can leave it out
        bool operator==(const Posted& other) const {
            return route == other.route && pid == other.pid && event == other.event;
        }
    };

    // ---- Scripting ---------------------------------------------------------------------------

    void setCanPostToProcess(bool can) { canPostToProcess_ = can; }
    // The next `count` posts (either route) fail: they answer false and go unrecorded.
    void failNextPosts(int count = 1) { failingPosts_ += count; }
    // The next `count` posts of events of `type` fail likewise; posts of other types go.
    void failNextPostsOf(DesktopInputEventType type, int count = 1) { failingPostsOf_[type] += count; }
    // The next `count` warps fail likewise.
    void failNextWarps(int count = 1) { failingWarps_ += count; }
    // From now on no key event of `keyCode` can be made.
    void refuseKeyCode(std::uint16_t keyCode) { refusedKeyCodes_.insert(keyCode); }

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
    bool canMakeKey(std::uint16_t keyCode) override { return !refusedKeyCodes_.count(keyCode); }
    bool isReservedChord(std::uint16_t, std::uint64_t) override { return false; }
    bool warp(DesktopPoint point) override;
    void endAction() override { ++endActions_; }

private:
    bool record(Route route, std::int32_t pid, const DesktopInputEvent& event);

    bool canPostToProcess_ = true;
    int failingPosts_ = 0;
    int failingWarps_ = 0;
    std::map<DesktopInputEventType, int> failingPostsOf_;
    int failedPosts_ = 0;
    int failedWarps_ = 0;
    int endActions_ = 0;
    std::set<std::uint16_t> refusedKeyCodes_;
    std::vector<Posted> posted_;
};

}  // namespace quillstar
