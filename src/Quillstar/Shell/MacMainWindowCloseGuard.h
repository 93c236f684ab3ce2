#pragma once
// Turns closing the main window into a request to quit the application.
//
// The guard takes the window's delegate role and remembers the delegate it replaced, to which
// every other window notice is forwarded. It (re)attaches whenever it is told the window it
// lives in: when it moves into a window (at once and again on the next main-loop turn, since
// the window may still be setting itself up) and on every content update; it gives the role
// back when it is dismantled.

#include <memory>

#include "Platform/Window.h"
#include "Support/WeakPtr.h"

namespace quillstar {

class MacMainWindowCloseGuard {
public:
    class Coordinator final : public WindowDelegate {
    public:
        void attach(const std::shared_ptr<Window>& window);
        void detach();

        bool windowShouldClose(Window& window) override;
        void windowWillClose(Window& window) override;
        void windowDidBecomeKey(Window& window) override;
        void windowDidResignKey(Window& window) override;

        std::shared_ptr<Window> window() const { return window_.lock(); }
        WindowDelegate* originalDelegate() const { return originalDelegate_; }

    private:
        std::weak_ptr<Window> window_;
        WindowDelegate* originalDelegate_ = nullptr;
    };

    MacMainWindowCloseGuard();
    ~MacMainWindowCloseGuard();

    // The guard's view entered (or left, with nullptr) a window.
    void viewDidMoveToWindow(const std::shared_ptr<Window>& window);
    // A view update with the view's current window.
    void update(const std::shared_ptr<Window>& window);
    void dismantle();

    Coordinator& coordinator() { return *coordinator_; }

private:
    std::unique_ptr<Coordinator> coordinator_;
    bool dismantled_ = false;
    WeakPtrFactory<MacMainWindowCloseGuard> weakFactory_{this};
};

}  // namespace quillstar
