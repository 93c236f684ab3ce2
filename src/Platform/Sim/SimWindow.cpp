#include "Platform/Sim/SimWindow.h"

namespace quillstar {

void SimWindow::performClose() {
    if (delegate_ && !delegate_->windowShouldClose(*this)) return;
    close();
}

void SimWindow::close() {
    if (closed_) return;
    if (delegate_) {
        // The delegate may let go of this window.
        auto weak = weakFactory_.weak();
        delegate_->windowWillClose(*this);
        if (!weak || closed_) return;
    }
    closed_ = true;
    visible_ = false;
}

void SimWindow::showLoading(LoadingViewModel model) {
    content_ = Content::Loading;
    loading_ = std::move(model);
    webView_.reset();
}

void SimWindow::showFailure(FailureViewModel model) {
    content_ = Content::Failure;
    failure_ = std::move(model);
    webView_.reset();
}

void SimWindow::showWebView(std::shared_ptr<PlatformWebView> webView) {
    content_ = Content::WebView;
    webView_ = std::move(webView);
}

void SimWindow::clickRetry() {
    if (content_ == Content::Failure && failure_.retryEnabled && failure_.onRetry) {
        auto retry = failure_.onRetry;
        retry();
    }
}

bool SimWindow::pressKey(const KeyEvent& event) {
    if (keyMonitors_.dispatch(event)) return true;
    passedKeys_.push_back(event);
    return false;
}

std::shared_ptr<Window> SimWindowSystem::createWindow(const WindowSpec& spec) {
    auto w = std::make_shared<SimWindow>(spec);
    windows_.push_back(w);
    return w;
}

std::shared_ptr<SimWindow> SimWindowSystem::window(const std::string& identifier) const {
    for (auto& w : windows_)
        if (w->identifier() == identifier) return w;
    return nullptr;
}

}  // namespace quillstar
