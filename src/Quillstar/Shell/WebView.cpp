/*
 * Creates the platform web view on demand, observes it and loads the entry URL.
 */
#include "Quillstar/Shell/WebView.h"

#include "Platform/Platform.h"

namespace quillstar {

WebView::WebView(std::string entryURL, std::function<void(std::string)> onLoadFailure)
    : entryURL_(std::move(entryURL)), onLoadFailure_(std::move(onLoadFailure)) {}

WebView::~WebView() { dismantle(); }

std::shared_ptr<PlatformWebView> WebView::makeView() {
    // Repeated calls return the same view without loading again.
    if (view_) return view_;
    WebViewConfiguration configuration;
    configuration.autoplayWithoutGesture = true;
    view_ = Platform::current().webViews->createWebView(configuration);
    view_->setObserver(this);
    view_->load(entryURL_, kLoadTimeoutSeconds);
    return view_;
}

void WebView::dismantle() {
    if (!view_) return;
    // Others may still share the platform view, so it must drop its pointer to this observer
    // first.
    view_->setObserver(nullptr);
    view_.reset();
}

}  // namespace quillstar
