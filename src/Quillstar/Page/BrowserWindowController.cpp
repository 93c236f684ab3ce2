/*
 * Ties one window to one web view: the constructor creates both and puts the view in the window,
 * load navigates it, and new-window requests come back through the delegate into that same view.
 */
#include "Quillstar/Page/BrowserWindowController.h"

#include "Platform/Platform.h"
#include "Quillstar/Page/WebURL.h"
#include "Quillstar/Page/WebViewCoordinator.h"

namespace quillstar {

WindowSpec BrowserWindowController::windowSpec() {
    return {.identifier = "in-app-browser",
            .title = "网页",
            .defaultWidth = 1100,
            .defaultHeight = 800,
            .minWidth = 480,
            .minHeight = 400,
            .centered = true};
}

BrowserWindowController::BrowserWindowController() {
    auto& platform = Platform::current();
    webView_ = platform.webViews->createWebView(WebViewConfiguration{});
    webView_->setDelegate(this);
    window_ = platform.windows->createWindow(windowSpec());
    window_->showWebView(webView_);
}

BrowserWindowController::~BrowserWindowController() {
    // The view is shared and may outlive this object, so its delegate pointer has to be cleared
    // here.
    if (webView_) webView_->setDelegate(nullptr);
}

void BrowserWindowController::load(const std::string& url) {
    auto parts = WebURL::parse(url);
    std::string host = parts && parts->host ? *parts->host : std::string();
    if (window_) window_->setTitle(host.empty() ? "网页" : host);
    webView_->load(url, WebViewCoordinator::kLoadTimeoutSeconds);
}

void BrowserWindowController::didRequestNewWindow(const NavigationAction& action) {
    // Only an action without a target frame is taken over; other targets and empty URLs are
    // ignored.
    if (action.target == TargetFrame::None && !action.url.empty())
        webView_->load(action.url, WebViewCoordinator::kLoadTimeoutSeconds);
}

}  // namespace quillstar
