#pragma once
// Where links that leave the page go: mail and telephone links to the desktop's handlers,
// everything else to the one in-app browser window, created on first use and kept for the run.
//
//   ExternalBrowserPresenter::shared().present(url, webView);  // handled on the next loop turn

#include <memory>
#include <string>

#include "Platform/PlatformWebView.h"
#include "Quillstar/Page/BrowserWindowController.h"
#include "Support/WeakPtr.h"

namespace quillstar {

class ExternalBrowserPresenter {
public:
    static ExternalBrowserPresenter& shared();

    // Returns at once; the URL is routed on the next turn of the main loop, and only if the
    // source still exists then.
    void present(const std::string& url, std::weak_ptr<PlatformWebView> source);
    void route(const std::string& url);
    void showInAppBrowser(const std::string& url);

    BrowserWindowController* browserWindowController() const { return browserWindowController_.get(); }
    // Forgets the window (tests: the platform it came from goes away with each test).
    void resetForTesting();

private:
    ExternalBrowserPresenter() = default;

    std::unique_ptr<BrowserWindowController> browserWindowController_;
    WeakPtrFactory<ExternalBrowserPresenter> weakFactory_{this};
};

}  // namespace quillstar
