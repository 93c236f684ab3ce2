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
    bool miniaturizable = true;  // false: no minimise button
    bool menuBar = true;         // false: the application's menu bar is not shown in it
};

// A push button over the content's top-trailing corner, with a web view filling the rest
// below it (the sign-in window).
struct TopButtonSpec {
    std::string title;
    double topInset = 12;       // button top below the content's top
    double trailingInset = 16;  // button trailing edge inside the content's
    double gapBelow = 12;       // web view top below the button's bottom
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
    // `webView` below a push button (see TopButtonSpec); `action` runs when it is pressed.
    virtual void showWebViewBelowButton(std::shared_ptr<PlatformWebView> webView, const TopButtonSpec& button,
                                        std::function<void()> action) = 0;

    // Shows `sheet` as this window's sheet: modal for this window, kept above it (transient
    // for it), brought to the front and made key. The views this window shows then report
    // `windowHasAttachedSheet`.
    virtual void beginSheet(const std::shared_ptr<Window>& sheet) = 0;
    // Ends a sheet begun here (hides it and lets go of the link); nothing for another window.
    virtual void endSheet(Window& sheet) = 0;
    // The window whose sheet this is, while it is one.
    virtual Window* sheetParent() const = 0;
    // Shows the window in front of the others and makes it key; the application comes to the
    // front with it.
    virtual void makeKeyAndOrderFront() = 0;

    // Key presses in this window go to its monitors first, in the order they were added; the
    // first that consumes one ends it. Ids are never 0.
    virtual KeyMonitorId addKeyMonitor(KeyMonitor monitor) = 0;
    virtual void removeKeyMonitor(KeyMonitorId id) = 0;
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    virtual std::shared_ptr<Window> createWindow(const WindowSpec& spec) = 0;
    // The window of this system that shows `webView` now (as its content), if any.
    virtual std::shared_ptr<Window> windowShowing(const PlatformWebView& webView) const = 0;
};

}  // namespace quillstar
