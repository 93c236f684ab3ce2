/*
 * Models a desktop window in plain members: callers drive clicks, key presses and closing by hand
 * and read the state back. Showing content replaces the previous kind, and pressTopButton and
 * clickRetry run callbacks stored along with it. A parent shares ownership of its sheet, which
 * holds a raw pointer back; beginSheet and endSheet set and clear both links.
 */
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
        // The weak pointer is tested first because closed_ belongs to a window that may be gone;
        // closed_ then catches a nested close() that already finished the work.
        if (!weak || closed_) return;
    }
    closed_ = true;
    visible_ = false;
    // This comes last: endSheet drops the parent's reference, which may be the final one and
    // destroy this window.
    if (sheetParent_) sheetParent_->endSheet(*this);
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
    topButton_.reset();
    topButtonAction_ = nullptr;
}

void SimWindow::showWebViewBelowButton(std::shared_ptr<PlatformWebView> webView, const TopButtonSpec& button,
                                       std::function<void()> action) {
    // showWebView clears any button, so the new one is stored after it.
    showWebView(std::move(webView));
    topButton_ = button;
    topButtonAction_ = std::move(action);
}

bool SimWindow::pressTopButton() {
    if (!topButton_ || !topButtonAction_) return false;
    auto action = topButtonAction_;  // the action may replace the content or drop the window
    action();
    return true;
}

void SimWindow::beginSheet(const std::shared_ptr<Window>& sheet) {
    auto* simSheet = dynamic_cast<SimWindow*>(sheet.get());
    if (!simSheet || sheet_) return;
    sheet_ = sheet;
    simSheet->sheetParent_ = this;
    simSheet->makeKeyAndOrderFront();
}

void SimWindow::endSheet(Window& sheet) {
    if (sheet_.get() != &sheet) return;
    // beginSheet stores only sheets that passed its dynamic_cast, so this static_cast holds.
    auto* simSheet = static_cast<SimWindow*>(&sheet);
    simSheet->sheetParent_ = nullptr;
    simSheet->visible_ = false;
    sheet_.reset();
}

void SimWindow::makeKeyAndOrderFront() {
    visible_ = true;
    key_ = true;
    ++orderFronts_;
}

void SimWindow::clickRetry() {
    if (content_ == Content::Failure && failure_.retryEnabled && failure_.onRetry) {
        // Runs a copy, since onRetry may call showFailure and overwrite the stored function while
        // it runs.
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

std::shared_ptr<Window> SimWindowSystem::windowShowing(const PlatformWebView& webView) const {
    // Closed windows stay in the list and keep their web view, so they are skipped here.
    for (auto& w : windows_)
        if (!w->wasClosed() && w->content() == SimWindow::Content::WebView && w->webView().get() == &webView) return w;
    return nullptr;
}

std::shared_ptr<SimWindow> SimWindowSystem::window(const std::string& identifier) const {
    for (auto& w : windows_)
        if (w->identifier() == identifier) return w;
    return nullptr;
}

}  // namespace quillstar
