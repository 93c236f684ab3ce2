/*
 * Keeps menu commands in memory and plays out quitting: terminate asks the delegate, or goes ahead
 * without one, and a Now reply runs the will-terminate listeners.
 */
#include "Platform/Sim/SimApplication.h"

#include <utility>

namespace quillstar {

void SimApplication::setCommandEnabled(const std::string& identifier, bool enabled) {
    for (auto& c : commands_.afterAppInfo)
        if (c.identifier == identifier) c.enabled = enabled;
}

const MenuCommand* SimApplication::command(const std::string& identifier) const {
    for (auto& c : commands_.afterAppInfo)
        if (c.identifier == identifier) return &c;
    return nullptr;
}

void SimApplication::terminate() {
    ++terminateRequests_;
    if (!delegate_) {
        terminated_ = true;
        simulateWillTerminate();
        return;
    }
    delegate_->applicationShouldTerminate([this](TerminateReply reply) {
        if (reply != TerminateReply::Now) return;
        terminated_ = true;
        simulateWillTerminate();
    });
}

void SimApplication::simulateWillTerminate() {
    // The flag is set before the listeners run, so a listener that ends up here again returns at
    // once.
    if (std::exchange(willTerminateSent_, true)) return;
    willTerminate_.notifyOnce();
}

}  // namespace quillstar
