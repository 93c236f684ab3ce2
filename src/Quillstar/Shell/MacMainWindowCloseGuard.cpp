/*
 * Sits in front of the window's own delegate and turns a close into a request to terminate the
 * application. The guard owns one coordinator, which holds the window weakly and the replaced
 * delegate as a plain pointer; attaching records both, detaching gives the role back. Dismantling
 * is final: later attach requests, posted ones included, are ignored.
 */
#include "Quillstar/Shell/MacMainWindowCloseGuard.h"

#include "FernhillUpdater/MacUpdater.h"
#include "Platform/Platform.h"
#include "Support/MainLoop.h"

namespace quillstar {

void MacMainWindowCloseGuard::Coordinator::attach(const std::shared_ptr<Window>& window) {
    if (!window) {
        detach();
        return;
    }
    if (window_.lock() == window && window->delegate() == this) return;
    // Reached for a new window, or for the same one after another delegate took over. In the
    // second case detaching leaves the newcomer in place, and it then becomes the delegate
    // remembered and forwarded to.
    detach();
    window_ = window;
    originalDelegate_ = window->delegate();
    window->setDelegate(this);
}

void MacMainWindowCloseGuard::Coordinator::detach() {
    // A delegate installed by someone else in the meantime stays.
    if (auto window = window_.lock(); window && window->delegate() == this) window->setDelegate(originalDelegate_);
    window_.reset();
    originalDelegate_ = nullptr;
}

bool MacMainWindowCloseGuard::Coordinator::windowShouldClose(Window& window) {
    if (MacUpdater::shared().isPreparingRelaunch()) {
        return originalDelegate_ ? originalDelegate_->windowShouldClose(window) : true;
    }
    // The window stays open whatever becomes of the quit request. Only the relaunch branch above
    // can let it close, and there the remembered delegate still has its say.
    Platform::current().application->terminate();
    return false;
}

void MacMainWindowCloseGuard::Coordinator::windowWillClose(Window& window) {
    if (originalDelegate_) originalDelegate_->windowWillClose(window);
}

void MacMainWindowCloseGuard::Coordinator::windowDidBecomeKey(Window& window) {
    if (originalDelegate_) originalDelegate_->windowDidBecomeKey(window);
}

void MacMainWindowCloseGuard::Coordinator::windowDidResignKey(Window& window) {
    if (originalDelegate_) originalDelegate_->windowDidResignKey(window);
}

MacMainWindowCloseGuard::MacMainWindowCloseGuard() : coordinator_(std::make_unique<Coordinator>()) {}

MacMainWindowCloseGuard::~MacMainWindowCloseGuard() { dismantle(); }

void MacMainWindowCloseGuard::viewDidMoveToWindow(const std::shared_ptr<Window>& window) {
    if (dismantled_) return;
    coordinator_->attach(window);
    // Both captures are weak, so the posted turn keeps neither guard nor window alive. If the
    // window has gone, the lock gives null and attaching null detaches.
    MainLoop::main().post([weak = weakFactory_.weak(), weakWindow = std::weak_ptr<Window>(window)] {
        auto* self = weak.get();
        if (self && !self->dismantled_) self->coordinator_->attach(weakWindow.lock());
    });
}

void MacMainWindowCloseGuard::update(const std::shared_ptr<Window>& window) {
    if (!dismantled_) coordinator_->attach(window);
}

void MacMainWindowCloseGuard::dismantle() {
    if (dismantled_) return;
    dismantled_ = true;
    coordinator_->detach();
}

}  // namespace quillstar
