#pragma once
// An embedded web view (the platform's widget; the application's `WebView` assembles one). This is the seam the page's web view and the in-app browser build on;
// script-message handlers, user scripts and the navigation, UI and download decisions join it.

#include <functional>
#include <memory>
#include <string>

namespace quillstar {

struct WebViewConfiguration {
    bool autoplayWithoutGesture = false;
};

class WebViewObserver {
public:
    virtual ~WebViewObserver() = default;
    virtual void didStartNavigation() {}
    virtual void didCommitNavigation() {}
    virtual void didFinishNavigation() {}
    // `cancelled` is true for loads stopped by a new load or by the user.
    virtual void didFailNavigation(const std::string& /*description*/, bool /*cancelled*/) {}
    virtual void webContentProcessDidTerminate() {}
};

class PlatformWebView {
public:
    virtual ~PlatformWebView() = default;
    virtual void setObserver(WebViewObserver* observer) = 0;
    // Loads `url` with the default cache policy; a load still unfinished after
    // `timeoutSeconds` fails.
    virtual void load(const std::string& url, double timeoutSeconds) = 0;
    virtual std::string url() const = 0;
    virtual void evaluateJavaScript(const std::string& script) = 0;
};

class PlatformWebViewFactory {
public:
    virtual ~PlatformWebViewFactory() = default;
    virtual std::shared_ptr<PlatformWebView> createWebView(const WebViewConfiguration& configuration) = 0;
};

}  // namespace quillstar
