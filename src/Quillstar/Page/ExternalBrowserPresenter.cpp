/*
 * Routes a link in two steps: present queues it on the main loop, and route then hands mailto and
 * tel to the desktop or loads anything else in the single browser window. A registry supplies the
 * presenter that shared returns.
 */
#include "Quillstar/Page/ExternalBrowserPresenter.h"

#include "Platform/Platform.h"
#include "Quillstar/Page/WebURL.h"
#include "Support/MainLoop.h"
#include "Support/SharedRegistry.h"
#include "Support/ThreadCheck.h"

namespace quillstar {

namespace {
SharedRegistry<ExternalBrowserPresenter>& registry() {
    static SharedRegistry<ExternalBrowserPresenter> instances("no browser presenter registered");
    return instances;
}
}  // namespace

ExternalBrowserPresenter& ExternalBrowserPresenter::shared() { return registry().current(); }

Connection ExternalBrowserPresenter::registerShared(ExternalBrowserPresenter& presenter) { return registry().add(presenter); }

void ExternalBrowserPresenter::present(const std::string& url, std::weak_ptr<PlatformWebView> source) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    MainLoop::main().post([weak = weakFactory_.weak(), source = std::move(source), url] {
        auto* self = weak.get();
        // By this turn the presenter may be gone or reset, or the source view released; either
        // drops the link.
        if (!self || !source.lock()) return;
        self->route(url);
    });
}

void ExternalBrowserPresenter::route(const std::string& url) {
    // A URL that cannot be parsed also goes to the in-app browser.
    auto parts = WebURL::parse(url);
    if (parts && (parts->scheme == "mailto" || parts->scheme == "tel")) {
        Platform::current().workspace->openURL(url);
        return;
    }
    showInAppBrowser(url);
}

void ExternalBrowserPresenter::showInAppBrowser(const std::string& url) {
    // The controller is reused on later calls, so a new link loads in the window already there.
    if (!browserWindowController_) browserWindowController_ = std::make_unique<BrowserWindowController>();
    browserWindowController_->load(url);
    // Showing an application window brings it to the front with keyboard focus.
    browserWindowController_->window()->show();
}

void ExternalBrowserPresenter::resetForTesting() {
    // Links already queued hold weak pointers from this factory, which read as null once
    // invalidated.
    weakFactory_.invalidate();
    browserWindowController_.reset();
}

}  // namespace quillstar
