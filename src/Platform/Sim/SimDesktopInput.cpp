#include "Platform/Sim/SimDesktopInput.h"

namespace quillstar {

bool SimDesktopInput::record(Route route, std::int32_t pid, const DesktopInputEvent& event) {
    if (failingPosts_ > 0) {
        --failingPosts_;
        ++failedPosts_;
        return false;
    }
    posted_.push_back({route, pid, event});
    return true;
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
    posted_.push_back({Route::warp, 0, DesktopInputEvent::mouse(DesktopInputEventType::mouseMoved, point, 0)});
    return true;
}

}  // namespace quillstar
