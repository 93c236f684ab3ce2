#pragma once
// Top-level windows and what they show.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Support/CallbackList.h"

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

// A key press as a window's key monitor sees it.
struct KeyEvent {
    // The key's character in lower case as UTF-8 ("[", "v"), or the lower-case name of a key
    // without one ("escape", "f5"). Modifiers do not change it.
    std::string key;
    // Caps Lock and the like are not reported. `super` stands for Super, Meta and Hyper.
    struct Modifiers {
        bool shift = false;
        bool control = false;
        bool alt = false;
        bool super = false;
        bool operator==(const Modifiers&) const = default;
    } modifiers;
};

// Sees a key press before anything in the window does; true consumes it.
using KeyMonitor = std::function<bool(const KeyEvent&)>;
using KeyMonitorId = CallbackList<const KeyEvent&, bool&>::Id;

// The monitors of one window, for its implementations. A key goes to each monitor in the order
// they were added until one consumes it. The list is a CallbackList and keeps its rule: a
// monitor may add or remove monitors, or destroy the window and this list, while it runs.
class KeyMonitorList {
public:
    KeyMonitorId add(KeyMonitor monitor) {
        return monitors_.add([monitor = std::move(monitor)](const KeyEvent& event, bool& consumed) {
            if (!consumed && monitor) consumed = monitor(event);
        });
    }
    void remove(KeyMonitorId id) { monitors_.remove(id); }
    // True when a monitor consumed the key.
    bool dispatch(const KeyEvent& event) {
        bool consumed = false;  // on the caller's stack: the list may be gone when it is read
        monitors_.notify(event, consumed);
        return consumed;
    }

private:
    CallbackList<const KeyEvent&, bool&> monitors_;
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

    // Key presses in this window go to its monitors first, in the order they were added; the
    // first that consumes one ends it. Ids are never 0.
    virtual KeyMonitorId addKeyMonitor(KeyMonitor monitor) = 0;
    virtual void removeKeyMonitor(KeyMonitorId id) = 0;
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    virtual std::shared_ptr<Window> createWindow(const WindowSpec& spec) = 0;
};

}  // namespace quillstar
