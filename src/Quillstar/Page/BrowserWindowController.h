#pragma once
// The in-app browser window: one plain window (1100 × 800, at least 480 × 400, centred) with its
// own web view, built from a default configuration (none of the page's bridges or scripts).
// Requests for a new window load in the same view.

#include <memory>
#include <string>

#include "Platform/PlatformWebView.h"
#include "Platform/Window.h"

namespace quillstar {

class BrowserWindowController final : public WebViewDelegate {
public:
    static WindowSpec windowSpec();

    BrowserWindowController();
    ~BrowserWindowController() override;
    BrowserWindowController(const BrowserWindowController&) = delete;
    BrowserWindowController& operator=(const BrowserWindowController&) = delete;

    // Titles the window with the URL's host ("网页" without one) and loads the URL there.
    void load(const std::string& url);

    const std::shared_ptr<Window>& window() const { return window_; }
    const std::shared_ptr<PlatformWebView>& webView() const { return webView_; }

    void didRequestNewWindow(const NavigationAction& action) override;

private:
    std::shared_ptr<PlatformWebView> webView_;
    std::shared_ptr<Window> window_;
};

}  // namespace quillstar
