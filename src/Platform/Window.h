#pragma once
// Top-level windows and what they show.

#include <array>
#include <functional>
#include <memory>
#include <string>

namespace quillstar {

class Window;
class PlatformWebView;

// Decisions and notices of one window; the window holds its delegate weakly (a raw pointer
// that its owner clears).
class WindowDelegate {
public:
    virtual ~WindowDelegate() = default;
    // Asked when the user (or `performClose`) wants to close the window.
    virtual bool windowShouldClose(Window& /*window*/) { return true; }
    virtual void windowWillClose(Window& /*window*/) {}
    virtual void windowDidBecomeKey(Window& /*window*/) {}
    virtual void windowDidResignKey(Window& /*window*/) {}
};

struct WindowSpec {
    std::string identifier;
    std::string title;
    int defaultWidth = 800;
    int defaultHeight = 600;
    int minWidth = 0;
    int minHeight = 0;
    bool centered = false;  // placed in the middle of the screen when first shown
};

struct Point {
    double x = 0;
    double y = 0;
};

// The loading view: eight dots of `dotDiameter` in a square frame; the platform asks for the
// dots' top-left corners at each frame and redraws about 30 times a second unless motion is
// reduced, in which case it draws once.
struct LoadingViewModel {
    double frameSize = 28;
    double dotDiameter = 3;
    std::string accessibilityLabel;
    bool reduceMotion = false;  // draw once, no animation
    std::function<std::array<Point, 8>(double width, double height)> dots;
};

struct FailureViewModel {
    std::string title;
    std::string message;
    std::string retryTitle;
    bool retryEnabled = true;
    std::function<void()> onRetry;
};

class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& identifier() const = 0;
    virtual std::string title() const = 0;
    virtual void setTitle(const std::string& title) = 0;
    virtual WindowDelegate* delegate() const = 0;
    virtual void setDelegate(WindowDelegate* delegate) = 0;
    virtual void show() = 0;
    // As if the user clicked the close button: asks the delegate first.
    virtual void performClose() = 0;
    // Closes without asking.
    virtual void close() = 0;
    virtual bool isVisible() const = 0;
    virtual bool isKey() const = 0;

    virtual void showLoading(LoadingViewModel model) = 0;
    virtual void showFailure(FailureViewModel model) = 0;
    virtual void showWebView(std::shared_ptr<PlatformWebView> webView) = 0;
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    virtual std::shared_ptr<Window> createWindow(const WindowSpec& spec) = 0;
};

}  // namespace quillstar
