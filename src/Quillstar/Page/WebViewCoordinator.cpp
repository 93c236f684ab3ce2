/*
 * Follows the page's view through its load events and answers what the view asks on the way. A
 * navigation start ends the page-bound bridges' work, a commit stops computer control, and a
 * finish clears the two counters that the load-failure and process-loss handlers raise. Link
 * routing and the return button both rest on isEntryOrigin, which compares a URL with the entry
 * URL parsed in the constructor. The view is held weakly and locked for each use, so a handler
 * that finds it gone leaves it alone.
 */
#include "Quillstar/Page/WebViewCoordinator.h"

#include "Platform/Platform.h"
#include "Quillstar/Account/SaltgroveRuntime.h"
#include "Quillstar/Computer/NativeComputerBridge.h"
#include "Quillstar/Page/ExternalBrowserPresenter.h"
#include "Quillstar/Printer/NativePrinterLanBridge.h"
#include "Quillstar/Transfer/NativeFileDropBridge.h"
#include "Platform/AppLogger.h"
#include "Support/MainLoop.h"
#include "Support/Text.h"

namespace quillstar {

namespace {

// Each doubtful case ends in the 60 s default: no platform, no bundle, no true test flag, no value
// or an unusable one. The override can therefore shorten the wait but not lengthen it.
double loadTimeoutFromBundle() {
    if (!Platform::isInstalled() || !Platform::current().bundle) return WebViewCoordinator::kLoadTimeoutSeconds;
    const auto& info = Platform::current().bundle->infoDictionary();
    // Only a Boolean true makes a test bundle.
    auto testMode = info.find("FernhillLocalTest");
    if (testMode == info.end() || !testMode->second.asBool().value_or(false)) return WebViewCoordinator::kLoadTimeoutSeconds;
    auto value = info.find(WebViewCoordinator::kLoadTimeoutForTestingKey);
    if (value == info.end()) return WebViewCoordinator::kLoadTimeoutSeconds;
    std::optional<double> seconds = value->second.asReal();
    // An integer entry replaces the real reading, so 5 and 5.0 both give five seconds.
    if (auto integer = value->second.asInteger()) seconds = static_cast<double>(*integer);
    // Written as "not above zero" so that a NaN is refused along with 0 and negative numbers. 0.5
    // and 60 pass; 60.5 falls back to the default.
    if (!seconds || !(*seconds > 0) || *seconds > WebViewCoordinator::kLoadTimeoutSeconds)
        return WebViewCoordinator::kLoadTimeoutSeconds;
    return *seconds;
}

}  // namespace

// The parse reads the member, because the parameter has been moved from by then. This works only
// while entryURL_ is declared before entry_. An entry URL that does not parse leaves entry_
// default-built.
WebViewCoordinator::WebViewCoordinator(std::string entryURL, std::function<void(std::string)> onLoadFailure)
    : entryURL_(std::move(entryURL)),
      entry_(WebURL::parse(entryURL_).value_or(WebURL{})),
      loadTimeoutSeconds_(loadTimeoutFromBundle()),
      onLoadFailure_(std::move(onLoadFailure)),
      logger_(makeAppLogger("WebView")) {}

// Pastes are cancelled and downloads abandoned while the members they use still exist. The key
// monitor is removed only if its window is still there.
WebViewCoordinator::~WebViewCoordinator() {
    pasteWork_->cancel();
    abandonDownloads();
    if (auto window = keyWindow_.lock(); window && desktopKeyboardMonitor_)
        window->removeKeyMonitor(*desktopKeyboardMonitor_);
}

// Text that does not parse counts as off the origin, just like an empty URL.
bool WebViewCoordinator::isEntryOrigin(const std::string& url) const {
    if (url.empty()) return false;
    auto parts = WebURL::parse(url);
    return parts && parts->sameOrigin(entry_);
}

void WebViewCoordinator::loadEntryURL(PlatformWebView& webView) { webView.load(entryURL_, loadTimeoutSeconds_); }

// ---- Load events ----

void WebViewCoordinator::stopComputerControl() {
    auto bridge = computerBridge_.lock();
    if (bridge && (bridge->isEnabled() || bridge->holdsSocket())) bridge->disable("页面已重新加载，电脑控制已停止");
}

void WebViewCoordinator::renewPrinterLanPage() {
    // The generation first: requests still running see it changed and stay silent when their
    // sessions close under them.
    if (!printerLanBridge_) return;
    printerLanBridge_->renewPageGeneration();
    printerLanBridge_->closeAllSessions();
}

void WebViewCoordinator::didStartProvisionalNavigation() {
    // A new page ends the work of the long-running bridges: the workbench runtime closes, the
    // printer bridge drops the requests of the page before and closes its sessions, and the drop
    // bridge learns that the page changed.
    if (saltgroveRuntime_) saltgroveRuntime_->close(SaltgroveRuntime::kClosed);
    renewPrinterLanPage();
    if (fileDropBridge_) fileDropBridge_->pageDidChange();
}

void WebViewCoordinator::didCommitNavigation() {
    // Done at the commit, not at the start: a navigation that starts but never commits leaves
    // computer control running.
    stopComputerControl();
    auto view = webView_.lock();
    updateReturnButton(view ? view->url() : std::string());
}

void WebViewCoordinator::didFinishNavigation() {
    // Only a finished load clears the counters, so failures and process losses add up across the
    // reloads that follow them.
    reloadAttempts_ = 0;
    processTerminations_ = 0;
    auto view = webView_.lock();
    std::string url = view ? view->url() : std::string();
    updateReturnButton(url);
    // The notification route centre hears that the page is ready once it is built.
    logger_.info("H5 加载完成: %{public}s", {url.empty() ? std::string("未知地址") : url});
}

void WebViewCoordinator::didFailNavigation(const NavigationError& error, bool provisional) {
    reportNavigationFailure(error, provisional ? "未进入渲染" : "渲染阶段");
}

void WebViewCoordinator::reportNavigationFailure(const NavigationError& error, const char* stage) {
    auto view = webView_.lock();
    // The policy decision may already have set the button for the URL that then failed. This sets
    // it again from the URL the view reports now, for cancelled loads too.
    updateReturnButton(view ? view->url() : std::string());
    handleLoadFailure(error, stage);
}

void WebViewCoordinator::handleLoadFailure(const NavigationError& error, const char* stage) {
    // Neither a cancelled load nor one that became a download (or went elsewhere) failed.
    if (error.kind == NavigationError::Kind::Cancelled || error.kind == NavigationError::Kind::PolicyInterrupted) return;
    logger_.error("H5 加载失败（%{public}s）: %{public}s", {stage, error.description});
    // The count is tested before it is raised: the first three failures find 0, 1 and 2 and
    // schedule a reload, the fourth finds 3 and is handed over. The counter stays at 3, so further
    // failures are reported at once until a load finishes.
    if (reloadAttempts_ > 2) {
        logger_.error("H5 连续 %{public}ld 次加载失败，转由界面提示", {"3"});
        if (onLoadFailure_) onLoadFailure_("页面加载失败：" + error.description);
        return;
    }
    ++reloadAttempts_;
    logger_.info("第 %{public}ld 次自动重载 H5", {std::to_string(reloadAttempts_)});
    // Runs whatever happened meanwhile, as long as the view exists.
    MainLoop::main().schedule(reloadAttempts_ * 0.5, [view = webView_, url = entryURL_, timeout = loadTimeoutSeconds_] {
        // The closure holds copies of the URL and time-out, not the coordinator, so it can run
        // after the coordinator is gone. It loads the entry page even if another URL had failed.
        if (auto v = view.lock()) v->load(url, timeout);
    });
}

void WebViewCoordinator::webContentProcessDidTerminate() {
    stopComputerControl();
    if (saltgroveRuntime_) saltgroveRuntime_->close(SaltgroveRuntime::kClosed);
    // Before the loss is counted: whatever follows (a reload or the failure view), nothing of
    // the lost page is answered.
    renewPrinterLanPage();
    ++processTerminations_;
    logger_.error("WebView 内容进程被系统回收（第 %{public}ld 次）", {std::to_string(processTerminations_)});
    // Losses 1 to 3 reload at once, without the growing delay of failed loads; the fourth reports
    // instead. A load that finishes in between starts the count again.
    if (processTerminations_ > 3) {
        if (onLoadFailure_) onLoadFailure_("页面运行异常，可能由设备内存不足导致。\n请关闭不需要的后台应用后重试。");
        return;
    }
    if (auto view = webView_.lock()) loadEntryURL(*view);
}

// ---- Authentication ----

AuthenticationAnswer WebViewCoordinator::didReceiveAuthenticationChallenge(const AuthenticationChallenge& challenge) {
    // The runtime is asked first, and an absent view or empty address reaches it as no page URL.
    // Only when it gives no answer do the host and realm rules below decide.
    if (saltgroveRuntime_) {
        auto view = webView_.lock();
        std::optional<std::string> pageURL;
        if (view && !view->url().empty()) pageURL = view->url();
        if (auto answer = saltgroveRuntime_->credential(challenge, pageURL)) return *answer;
    }
    if (challenge.host != "127.0.0.1") return AuthenticationAnswer::performDefault();
    // Never a password dialog for the workbench service's realms.
    if (startsWith(challenge.realm, "saltgrove-")) return AuthenticationAnswer::cancel();
    return AuthenticationAnswer::performDefault();
}

// ---- Links ----

bool WebViewCoordinator::shouldOpenOutside(const NavigationAction& action) const {
    // A frame not known yet comes back as the main frame's if it turns out to be that.
    if (action.target == TargetFrame::Sub || action.target == TargetFrame::Unknown) return false;
    if (action.url.empty() || isEntryOrigin(action.url)) return false;
    auto parts = WebURL::parse(action.url);
    if (!parts || !parts->scheme) return false;
    const std::string& s = *parts->scheme;
    // A URL with another scheme, such as blob or data, is not sent outside; the policy method then
    // lets the view load it.
    return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

NavigationPolicy WebViewCoordinator::decidePolicyForNavigationAction(const NavigationAction& action) {
    // Downloads are settled before the origin is looked at, so an off-origin link with download=1
    // is downloaded rather than opened outside. The value must be exactly 1; download=true has no
    // effect.
    bool downloadByQuery = false;
    if (auto parts = WebURL::parse(action.url)) {
        for (const auto& [name, value] : parts->queryItems())
            if (name == "download" && value == "1") downloadByQuery = true;
    }
    if (downloadByQuery || action.shouldPerformDownload) return NavigationPolicy::Download;

    if (shouldOpenOutside(action)) {
        ExternalBrowserPresenter::shared().present(action.url, webView_);
        // Without the cancel the page's own view would load the link as well.
        return NavigationPolicy::Cancel;
    }
    // Subframe loads leave the button alone, since they do not change which page the view shows.
    if (action.target == TargetFrame::Main) updateReturnButton(action.url);
    return NavigationPolicy::Allow;
}

void WebViewCoordinator::didRequestNewWindow(const NavigationAction& action) {
    // Only an action without a target frame is handled here.
    if (action.target != TargetFrame::None || action.url.empty()) return;
    updateReturnButton(action.url);
    // No second view: the page's own view loads it.
    if (auto view = webView_.lock()) view->load(action.url, loadTimeoutSeconds_);
}

// ---- Return button ----

void WebViewCoordinator::installReturnButton(PlatformWebView& webView) {
    OverlayButtonSpec spec;
    spec.title = "返回对话";
    spec.iconName = "go-previous-symbolic";
    spec.tooltip = "关闭当前链接页面并返回对话";
    spec.leadingInset = 12;
    spec.topInset = 12;
    spec.large = true;
    // The view keeps this closure and may outlive the coordinator, hence the weak handle.
    webView.installOverlayButton(spec, [weak = weakFactory_.weak()] {
        if (auto* self = weak.get()) self->returnToConversation();
    });
    returnButtonInstalled_ = true;
}

void WebViewCoordinator::updateReturnButton(const std::string& url) {
    if (!returnButtonInstalled_) return;
    // An empty or unreadable URL is off the origin and therefore shows the button.
    if (auto view = webView_.lock()) view->setOverlayButtonHidden(isEntryOrigin(url));
}

void WebViewCoordinator::returnToConversation() {
    auto view = webView_.lock();
    if (!view) return;
    auto back = view->backList();
    // Takes the first back-list entry on the entry origin and goes back to it. When there is none,
    // or the list is empty, the entry URL is loaded afresh below.
    for (std::size_t i = 0; i < back.size(); ++i) {
        if (isEntryOrigin(back[i])) {
            view->goBack(i);
            return;
        }
    }
    loadEntryURL(*view);
}

// ---- Microphone ----

void WebViewCoordinator::decideMediaCapturePermission(const MediaCaptureRequest& request,
                                                      std::function<void(bool)> decide) {
    const SecurityOrigin& origin = request.requestingOrigin;
    // Only the microphone, and only for the main frame of a loopback page on the entry URL's port.
    // An entry URL without a port therefore permits nothing, and the frame's origin must equal the
    // requesting one.
    bool allowed = request.type == MediaCaptureType::Microphone && request.isMainFrame && origin.scheme == "http" &&
                   origin.host == "127.0.0.1" && entry_.port && origin.port == *entry_.port &&
                   request.frameOrigin == origin;
    if (!allowed) {
        decide(false);
        return;
    }
    // The page has passed; now the system's own permission decides. Each case below leads to one
    // call of decide.
    auto& authorization = *Platform::current().mediaCapture;
    switch (authorization.audioStatus()) {
    case CaptureAuthorizationStatus::Authorized:
        decide(true);
        return;
    case CaptureAuthorizationStatus::Denied:
    case CaptureAuthorizationStatus::Restricted:
        decide(false);
        return;
    case CaptureAuthorizationStatus::NotDetermined:
        authorization.requestAudioAccess([decide = std::move(decide)](bool granted) {
            // The system's answer may arrive on another thread, so decide is run from the main
            // loop.
            MainLoop::main().post([decide, granted] { decide(granted); });
        });
        return;
    }
}

}  // namespace quillstar
