#pragma once
// The main window's content: the page-load failure view, the start failure view, the loading
// view or the page's web view, chosen from the web host's state. While it is shown it runs one
// start of the web host.

#include <memory>

#include "Platform/Window.h"
#include "Quillstar/Shell/StartupFailureView.h"
#include "Quillstar/Shell/StartupLoadingView.h"
#include "Quillstar/Shell/WebAppHost.h"
#include "Quillstar/Page/WebView.h"
#include "Support/Signal.h"
#include "Support/Task.h"

namespace quillstar {

class ContentView {
public:
    enum class Shown { Nothing, PageLoadFailure, StartFailure, Loading, WebView };

    ContentView(WebAppHost& host, std::shared_ptr<Window> window);
    ~ContentView();

    // Shown: draws the current state and starts the web host.
    void appear();
    // Removed: cancels the start and dismantles the web view.
    void disappear();

    Shown shown() const { return shown_; }
    WebView* webView() const { return webView_.get(); }
    StartupFailureView* failureView() const { return failureView_.get(); }

private:
    void render();
    void showFailure(std::string title, std::string message, StartupFailureView::Retry retry);

    WebAppHost& host_;
    std::shared_ptr<Window> window_;
    Shown shown_ = Shown::Nothing;
    std::unique_ptr<StartupFailureView> failureView_;
    std::unique_ptr<WebView> webView_;
    std::unique_ptr<StartupLoadingView> loadingView_;
    Connection hostChanged_;
    ScopedTask startTask_;
    WeakPtrFactory<ContentView> weakFactory_{this};
};

}  // namespace quillstar
