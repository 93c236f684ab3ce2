#pragma once
// Where links that leave the page go: mail and telephone links to the desktop's handlers,
// everything else to the one in-app browser window, created on first use and kept while the
// presenter lives. The application owns the presenter and registers it for `shared()`, so the
// window goes with the application, before the platform does; tests register their own.
//
//   ExternalBrowserPresenter::shared().present(url, webView);  // handled on the next loop turn

#include <memory>
#include <string>

#include "Platform/PlatformWebView.h"
#include "Quillstar/Page/BrowserWindowController.h"
#include "Support/CallbackList.h"
#include "Support/WeakPtr.h"

namespace quillstar {

class ExternalBrowserPresenter {
public:
    // The presenter registered last; one must be registered. Main thread only.
    static ExternalBrowserPresenter& shared();
    // `presenter` is what `shared()` returns until the connection ends; the one registered
    // before it comes back then.
    [[nodiscard]] static Connection registerShared(ExternalBrowserPresenter& presenter);

    ExternalBrowserPresenter() = default;
    ExternalBrowserPresenter(const ExternalBrowserPresenter&) = delete;
    ExternalBrowserPresenter& operator=(const ExternalBrowserPresenter&) = delete;

    // Returns at once; the URL is routed on the next turn of the main loop, and only if the
    // source still exists then.
    void present(const std::string& url, std::weak_ptr<PlatformWebView> source);
    void route(const std::string& url);
    void showInAppBrowser(const std::string& url);

    BrowserWindowController* browserWindowController() const { return browserWindowController_.get(); }
    // Forgets the window and drops the links still waiting to be routed.
    void resetForTesting();

private:
    std::unique_ptr<BrowserWindowController> browserWindowController_;
    WeakPtrFactory<ExternalBrowserPresenter> weakFactory_{this};
};

}  // namespace quillstar
