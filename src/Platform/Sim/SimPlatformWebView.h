#pragma once
#include <vector>

#include "Platform/PlatformWebView.h"

namespace quillstar {

// Records loads and evaluated scripts; the test drives the navigation events.
class SimPlatformWebView final : public PlatformWebView {
public:
    explicit SimPlatformWebView(WebViewConfiguration configuration) : configuration_(configuration) {}
    void setObserver(WebViewObserver* observer) override { observer_ = observer; }
    void load(const std::string& url, double timeoutSeconds) override {
        loads_.push_back({url, timeoutSeconds});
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
    WebViewObserver* observer_ = nullptr;
    std::string url_;
    std::vector<Load> loads_;
    std::vector<std::string> scripts_;
};

class SimPlatformWebViewFactory final : public PlatformWebViewFactory {
public:
    std::shared_ptr<PlatformWebView> createWebView(const WebViewConfiguration& configuration) override {
        auto w = std::make_shared<SimPlatformWebView>(configuration);
        created_.push_back(w);
        return w;
    }
    const std::vector<std::shared_ptr<SimPlatformWebView>>& created() const { return created_; }

private:
    std::vector<std::shared_ptr<SimPlatformWebView>> created_;
};

}  // namespace quillstar
