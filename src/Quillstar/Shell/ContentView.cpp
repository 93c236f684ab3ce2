#include "Quillstar/Shell/ContentView.h"

#include "Platform/Platform.h"
#include "Support/MainLoop.h"

namespace quillstar {

namespace {
// Runs on the next main-loop turn, after the button press that asked for it has returned; the
// host may be gone by then.
Task<void> clearPageLoadFailure(WeakPtr<WebAppHost> host) {
    co_await sleepFor(0);
    if (auto* live = host.get()) live->setPageLoadFailure(std::nullopt);
}

// The failure view's button may outlive the host it restarts.
Task<void> restart(WeakPtr<WebAppHost> host) {
    if (auto* live = host.get()) co_await live->start();
}
}  // namespace

ContentView::ContentView(WebAppHost& host, std::shared_ptr<Window> window)
    : host_(host), window_(std::move(window)) {}

ContentView::~ContentView() { disappear(); }

void ContentView::appear() {
    hostChanged_ = host_.changed.connect([this] { render(); });
    render();
    startTask_ = spawn<void>(host_.start());
}

void ContentView::disappear() {
    startTask_.cancel();
    hostChanged_.disconnect();
    if (webView_) webView_->dismantle();
    webView_.reset();
    failureView_.reset();
}

void ContentView::showFailure(std::string title, std::string message, StartupFailureView::Retry retry) {
    // The same failure keeps its view (and its button's state); another one replaces it.
    if (!failureView_ || failureView_->title() != title || failureView_->message() != message) {
        failureView_ = std::make_unique<StartupFailureView>(std::move(message), std::move(title), std::move(retry),
                                                            [weak = weakFactory_.weak()] {
                                                                if (auto* self = weak.get())
                                                                    self->window_->showFailure(self->failureView_->model());
                                                            });
    }
    window_->showFailure(failureView_->model());
}

void ContentView::render() {
    Shown next;
    if (host_.pageLoadFailure()) next = Shown::PageLoadFailure;
    else if (!host_.entryURL() && host_.failureMessage()) next = Shown::StartFailure;
    else if (!host_.entryURL()) next = Shown::Loading;
    else next = Shown::WebView;

    if (next != Shown::WebView && webView_) {
        // A page-load failure replaces the web view: it is dismantled, and its retry builds a new one.
        webView_->dismantle();
        webView_.reset();
    }
    if (next != Shown::PageLoadFailure && next != Shown::StartFailure) failureView_.reset();
    if (next != Shown::Loading) loadingView_.reset();

    switch (next) {
    case Shown::PageLoadFailure:
        showFailure("页面加载失败", *host_.pageLoadFailure(),
                    [host = host_.weak()] { return clearPageLoadFailure(host); });
        break;
    case Shown::StartFailure:
        showFailure("启动失败", *host_.failureMessage(), [host = host_.weak()] { return restart(host); });
        break;
    case Shown::Loading:
        if (!loadingView_) {
            loadingView_ = std::make_unique<StartupLoadingView>(MainLoop::main().now(),
                                                                Platform::current().application->reduceMotion());
            window_->showLoading(loadingView_->model());
        }
        break;
    case Shown::WebView:
        if (!webView_) {
            webView_ = std::make_unique<WebView>(*host_.entryURL(), [weak = weakFactory_.weak()](std::string text) {
                if (auto* self = weak.get()) self->host_.setPageLoadFailure(std::move(text));
            });
            window_->showWebView(webView_->makeView(window_));
        }
        break;
    case Shown::Nothing:
        break;
    }
    shown_ = next;
}

}  // namespace quillstar
