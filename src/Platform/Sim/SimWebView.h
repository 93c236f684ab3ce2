/*
 * A web view without an engine, and the factory that makes it. Loads and scripts are only appended
 * to lists for a test to read, and no navigation event follows by itself: the test takes
 * observer() and calls it directly.
 */
#pragma once
#include <vector>

#include "Platform/WebView.h"

namespace quillstar {

// Records loads and evaluated scripts; the test drives the navigation events.
class SimWebView final : public WebView {
public:
    explicit SimWebView(WebViewConfiguration configuration) : configuration_(configuration) {}
    void setObserver(WebViewObserver* observer) override { observer_ = observer; }
    void load(const std::string& url, double timeoutSeconds) override {
        loads_.push_back({url, timeoutSeconds});
        // The requested address shows in url() at once, without waiting for a commit.
        url_ = url;
    }
    std::string url() const override { return url_; }
    void evaluateJavaScript(const std::string& script) override { scripts_.push_back(script); }

    struct Load {
        std::string url;
        double timeoutSeconds;
    };
    const std::vector<Load>& loads() const { return loads_; }
    const std::vector<std::string>& scripts() const { return scripts_; }
    const WebViewConfiguration& configuration() const { return configuration_; }
    WebViewObserver* observer() const { return observer_; }

private:
    WebViewConfiguration configuration_;
    // Not owned, and null until setObserver() is called.
    WebViewObserver* observer_ = nullptr;
    std::string url_;
    std::vector<Load> loads_;
    std::vector<std::string> scripts_;
};

class SimWebViewFactory final : public WebViewFactory {
public:
    std::shared_ptr<WebView> createWebView(const WebViewConfiguration& configuration) override {
        auto w = std::make_shared<SimWebView>(configuration);
        // The shared reference lets a test reach views the application created, and keeps them
        // alive as long as the factory.
        created_.push_back(w);
        return w;
    }
    const std::vector<std::shared_ptr<SimWebView>>& created() const { return created_; }

private:
    std::vector<std::shared_ptr<SimWebView>> created_;
};

}  // namespace quillstar
