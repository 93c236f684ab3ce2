#pragma once
// The page's web view as the main window shows it: one platform web view built from one
// configuration and loaded with the entry URL. Dismantling it ends everything it started.

#include <functional>
#include <memory>
#include <string>

#include "Platform/PlatformWebView.h"

namespace quillstar {

class WebView final : public WebViewObserver {
public:
    static constexpr double kLoadTimeoutSeconds = 60;

    WebView(std::string entryURL, std::function<void(std::string)> onLoadFailure);
    ~WebView() override;

    // Builds the platform web view and starts the first load.
    std::shared_ptr<PlatformWebView> makeView();
    void dismantle();

    const std::string& entryURL() const { return entryURL_; }
    const std::shared_ptr<PlatformWebView>& view() const { return view_; }

private:
    std::string entryURL_;
    std::function<void(std::string)> onLoadFailure_;
    std::shared_ptr<PlatformWebView> view_;
};

}  // namespace quillstar
