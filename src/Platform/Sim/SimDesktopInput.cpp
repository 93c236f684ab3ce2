/*
 * Each post or warp either uses up one scripted failure and answers false, or joins a single list
 * with its time, so that list keeps the order across all routes.
 */
#include "Platform/Sim/SimDesktopInput.h"

#include "Support/MainLoop.h"

namespace quillstar {

namespace {
double uptime() { return MainLoop::hasMain() ? MainLoop::main().uptime() : 0; }
}  // namespace

bool SimDesktopInput::record(Route route, std::int32_t pid, const DesktopInputEvent& event) {
    // The general count is spent before the type's own: with both at 1, two posts of that type
    // fail and the third is recorded.
    int& failingOfType = failingPostsOf_[event.type];
    if (failingPosts_ > 0) {
        --failingPosts_;
    } else if (failingOfType > 0) {
        --failingOfType;
    } else {
        posted_.push_back({route, pid, event, uptime()});
        return true;
    }
    ++failedPosts_;
    return false;
}

bool SimDesktopInput::postToProcess(std::int32_t pid, const DesktopInputEvent& event) {
    return record(Route::process, pid, event);
}

bool SimDesktopInput::postToSystem(const DesktopInputEvent& event) { return record(Route::system, 0, event); }

bool SimDesktopInput::warp(DesktopPoint point) {
    if (failingWarps_ > 0) {
        --failingWarps_;
        ++failedWarps_;
        return false;
    }
    posted_.push_back(
        {Route::warp, 0, DesktopInputEvent::mouse(DesktopInputEventType::mouseMoved, point, 0), uptime()});
    return true;
}

}  // namespace quillstar
