#pragma once
// The page's web view on the simulated platform: one `WebView` built for a fixed entry URL,
// its simulated platform view, the failure texts it handed over and the toasts it showed.

#include <memory>
#include <string>
#include <vector>

#include "Quillstar/Page/ExternalBrowserPresenter.h"
#include "Quillstar/Page/WebView.h"
#include "TestSupport/ShellFixture.h"

namespace quillstar::test {

class PageWebViewFixture : public ShellFixture {
protected:
    static constexpr int kPort = 49372;
    const std::string entry = "http://127.0.0.1:" + std::to_string(kPort) + "/index.html";

    PageWebViewFixture() { build(); }
    ~PageWebViewFixture() override { webView.reset(); }

    void build() {
        if (webView) webView->dismantle();
        webView = std::make_unique<WebView>(entry, [this](std::string text) { failures.push_back(std::move(text)); });
        webView->makeView();
        sim = platform->webViews->created().back();
    }
    WebViewCoordinator& coordinator() { return webView->coordinator(); }

    static SecurityOrigin pageOrigin() { return {"http", "127.0.0.1", kPort}; }
    ScriptMessage fromPage(Json body) const { return {std::move(body), true, entry, pageOrigin()}; }

    // Titles of the page toasts evaluated so far, in order.
    std::vector<std::string> toasts() const {
        static const std::string head = "window.uni && window.uni.showToast && window.uni.showToast({title:";
        static const std::string tail = ",icon:'none',duration:3000})";
        std::vector<std::string> out;
        for (const auto& s : sim->scripts()) {
            if (s.rfind(head, 0) != 0 || s.size() < head.size() + tail.size()) continue;
            auto literal = s.substr(head.size(), s.size() - head.size() - tail.size());
            out.push_back(Json::parse(literal).get<std::string>());
        }
        return out;
    }

    // Where links leaving the page go, as the application registers it; its window goes with
    // the test, before the platform does.
    ExternalBrowserPresenter browserPresenter;
    Connection presenterRegistration = ExternalBrowserPresenter::registerShared(browserPresenter);
    std::unique_ptr<WebView> webView;
    std::shared_ptr<SimPlatformWebView> sim;
    std::vector<std::string> failures;
};

}  // namespace quillstar::test
