#include "Quillstar/Account/InAppAuthSession.h"

#include <cctype>
#include <string_view>
#include <utility>

#include "Platform/Platform.h"
#include "Support/Text.h"

namespace quillstar {

namespace {

constexpr const char* kWindowTitle = "统一登录";
constexpr const char* kCancelButtonTitle = "取消登录";
constexpr int kWindowWidth = 760;
constexpr int kWindowHeight = 720;
constexpr int kMinWindowWidth = 480;
constexpr int kMinWindowHeight = 520;

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A URL as a strict parser reads one: only the characters RFC 3986 allows, every "%" with its
// two hex digits, and parts that split.
std::optional<WebURL> parseStrictly(const std::string& text) {
    constexpr std::string_view kNeverInURLs = "\"<>\\^`{|}";
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c >= 0x7f || kNeverInURLs.find(static_cast<char>(c)) != std::string_view::npos)
            return std::nullopt;
        if (c == '%' && (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])))
            return std::nullopt;
    }
    return WebURL::parse(text);
}

}  // namespace

// ---- AuthSessionError ----

std::string AuthSessionError::description() const {
    switch (kind_) {
    case Kind::HttpError: return "登录服务暂时不可用（HTTP " + std::to_string(status_) + "），请稍后重试";
    case Kind::PresentationUnavailable: return "无法打开登录页面，请重试";
    case Kind::Cancelled: return "已取消登录";
    case Kind::LoadFailed: return "登录页加载失败，请检查网络后重试";
    case Kind::TimedOut: return "登录页加载超时，请检查网络后重试";
    }
    return "登录页加载失败，请检查网络后重试";
}

// ---- AuthPage ----

AuthPage::AuthPage(std::string authorizationURL, WebURL redirectURL, std::function<void(Result)> onComplete)
    : authorizationURL_(std::move(authorizationURL)),
      redirectURL_(std::move(redirectURL)),
      onComplete_(std::move(onComplete)) {
    // No handlers, no scripts: the provider's pages talk to nothing of the application. The
    // default network session keeps the provider's cookies across sign-ins and runs.
    webView_ = Platform::current().webViews->createWebView(WebViewConfiguration{});
    webView_->setDelegate(this);
}

AuthPage::~AuthPage() {
    // The time-out refers to this page; it must not fire once the page is gone.
    loadTimeout_.cancel();
    if (webView_) webView_->setDelegate(nullptr);
}

void AuthPage::load() {
    if (stopped_) return;
    restartLoadTimeout();
    webView_->load(authorizationURL_, kLoadTimeoutSeconds);
    currentNavigation_ = ++navigationCounter_;
}

void AuthPage::stop() {
    if (stopped_) return;
    stopped_ = true;
    loadTimeout_.cancel();
    webView_->setDelegate(nullptr);
    webView_->stopLoading();
}

void AuthPage::restartLoadTimeout() {
    loadTimeout_.cancel();
    // Cancelled by the page's destructor, so `this` is alive whenever it fires.
    loadTimeout_ = MainLoop::main().schedule(kLoadTimeoutSeconds, [this] {
        complete(AuthSessionError(AuthSessionError::Kind::TimedOut));
    });
}

void AuthPage::complete(Result result) {
    if (stopped_) return;
    // Decided now, inside the engine's callback: nothing the engine reports from here on
    // counts. The view itself is stopped once the callback has returned.
    stopped_ = true;
    loadTimeout_.cancel();
    webView_->setDelegate(nullptr);
    MainLoop::main().post([weak = std::weak_ptr<PlatformWebView>(webView_)] {
        if (auto view = weak.lock()) view->stopLoading();
    });
    auto onComplete = onComplete_;  // the session may let go of this page while it decides
    if (onComplete) onComplete(std::move(result));
}

NavigationPolicy AuthPage::decidePolicyForNavigationAction(const NavigationAction& action) {
    if (stopped_) return NavigationPolicy::Cancel;
    auto url = WebURL::parse(action.url);
    if (!url || !url->scheme || !url->host) return NavigationPolicy::Allow;
    bool redirect = toLower(*url->scheme) == toLower(redirectURL_.scheme.value_or("")) &&
                    toLower(*url->host) == toLower(redirectURL_.host.value_or("")) && url->path == redirectURL_.path;
    if (!redirect) return NavigationPolicy::Allow;
    complete(action.url);
    return NavigationPolicy::Cancel;
}

NavigationPolicy AuthPage::decidePolicyForNavigationResponse(const NavigationResponse& response) {
    if (stopped_) return NavigationPolicy::Cancel;
    if (!response.isMainFrame || !response.isHTTP || response.statusCode <= 399) return NavigationPolicy::Allow;
    complete(AuthSessionError(AuthSessionError::Kind::HttpError, response.statusCode));
    return NavigationPolicy::Cancel;
}

void AuthPage::didStartProvisionalNavigation() {
    if (stopped_) return;
    startedNavigation_ = ++navigationCounter_;
    currentNavigation_ = startedNavigation_;
    restartLoadTimeout();
}

void AuthPage::didFinishNavigation() {
    if (stopped_ || startedNavigation_ != currentNavigation_) return;
    // The user may take any time over a page that has loaded.
    loadTimeout_.cancel();
}

void AuthPage::didFailNavigation(const NavigationError& error, bool) {
    if (stopped_) return;
    // Failures before the first start of a load belong to no load of this page.
    if (!startedNavigation_) return;
    handleLoadError(error, *startedNavigation_);
}

void AuthPage::handleLoadError(const NavigationError& error, std::uint64_t navigation) {
    if (currentNavigation_ != navigation) return;
    // Another load took its place, or the page stopped it.
    if (error.kind == NavigationError::Kind::Cancelled) return;
    if (error.kind == NavigationError::Kind::TimedOut) {
        complete(AuthSessionError(AuthSessionError::Kind::TimedOut));
        return;
    }
    complete(AuthSessionError(AuthSessionError::Kind::LoadFailed));
}

void AuthPage::webContentProcessDidTerminate() { complete(AuthSessionError(AuthSessionError::Kind::LoadFailed)); }

void AuthPage::didRequestNewWindow(const NavigationAction& action) {
    // Never a second view: the link opens here, and its start makes it the current load.
    if (stopped_ || action.target != TargetFrame::None || action.url.empty()) return;
    webView_->load(action.url, kLoadTimeoutSeconds);
}

// ---- AuthWindowController ----

AuthWindowController::AuthWindowController(std::shared_ptr<PlatformWebView> webView, std::function<void()> onCancel)
    : onCancel_(std::move(onCancel)) {
    WindowSpec spec;
    spec.identifier = InAppAuthSession::kWindowIdentifier;
    spec.title = kWindowTitle;
    spec.defaultWidth = kWindowWidth;
    spec.defaultHeight = kWindowHeight;
    spec.minWidth = kMinWindowWidth;
    spec.minHeight = kMinWindowHeight;
    spec.centered = true;
    spec.miniaturizable = false;
    spec.menuBar = false;
    window_ = Platform::current().windows->createWindow(spec);
    window_->setDelegate(this);
    // The window may outlive this controller (its sheet parent holds it until the sheet
    // ends): the button acts only while this controller is still the window's delegate.
    std::weak_ptr<Window> weakWindow = window_;
    window_->showWebViewBelowButton(std::move(webView), TopButtonSpec{kCancelButtonTitle}, [this, weakWindow] {
        auto window = weakWindow.lock();
        if (window && window->delegate() == this) cancelTapped();
    });
    escapeMonitor_ = window_->addKeyMonitor([this](const KeyEvent& event) {
        if (event.key != "escape" || event.modifiers != KeyEvent::Modifiers{}) return false;
        cancelTapped();
        return true;
    });
}

AuthWindowController::~AuthWindowController() {
    if (!window_) return;
    if (escapeMonitor_) window_->removeKeyMonitor(escapeMonitor_);
    if (window_->delegate() != this) return;
    // Still showing (the session went without finishing): the window goes with its controller.
    window_->setDelegate(nullptr);
    if (Window* parent = window_->sheetParent()) parent->endSheet(*window_);
    window_->close();
}

void AuthWindowController::cancelTapped() {
    auto onCancel = onCancel_;  // cancelling may destroy this controller
    if (onCancel) onCancel();
}

bool AuthWindowController::windowShouldClose(Window&) {
    // The window goes only when the session finishes.
    cancelTapped();
    return false;
}

// ---- InAppAuthSession ----

Expected<std::shared_ptr<InAppAuthSession>, AuthSessionError> InAppAuthSession::create(
    std::string authorizationURL, const std::string& callbackURL, std::weak_ptr<PlatformWebView> hostWebView) {
    auto redirect = parseStrictly(callbackURL);
    if (!redirect) return makeUnexpected(AuthSessionError(AuthSessionError::Kind::PresentationUnavailable));
    return std::shared_ptr<InAppAuthSession>(
        new InAppAuthSession(std::move(authorizationURL), std::move(*redirect), std::move(hostWebView)));
}

InAppAuthSession::InAppAuthSession(std::string authorizationURL, WebURL redirectURL,
                                   std::weak_ptr<PlatformWebView> host)
    : hostWebView_(std::move(host)), authorizationURL_(std::move(authorizationURL)), redirectURL_(std::move(redirectURL)) {}

InAppAuthSession::~InAppAuthSession() {
    // Gone before a result (its caller let go): the page stops and the window closes with it.
    if (authPage_) authPage_->stop();
    windowController_.reset();
    authPage_.reset();
}

Task<std::string> InAppAuthSession::start() {
    auto self = shared_from_this();
    auto awaiter = suspendUntil<std::string>([self](Resolver<std::string> resolver) {
        if (self->finished_ || self->continuation_ || self->authPage_) {
            resolver.fail(AuthSessionError(AuthSessionError::Kind::PresentationUnavailable));
            return;
        }
        std::weak_ptr<InAppAuthSession> weak = self;
        // A cancelled sign-in takes its window down; the task itself ends with the cancellation.
        resolver.setOnCancel([weak] {
            if (auto session = weak.lock()) session->finish(AuthSessionError(AuthSessionError::Kind::Cancelled));
        });
        self->begin(std::move(resolver));
    });
    std::string redirect = co_await std::move(awaiter);
    co_return redirect;
}

void InAppAuthSession::begin(Resolver<std::string> continuation) {
    continuation_ = std::move(continuation);
    std::weak_ptr<InAppAuthSession> weak = weak_from_this();
    authPage_ = std::make_unique<AuthPage>(authorizationURL_, redirectURL_, [weak](AuthPage::Result result) {
        if (auto session = weak.lock()) session->finish(std::move(result));
    });
    present(*authPage_);
}

void InAppAuthSession::present(AuthPage& page) {
    std::weak_ptr<InAppAuthSession> weak = weak_from_this();
    windowController_ = std::make_unique<AuthWindowController>(page.webView(), [weak] {
        if (auto session = weak.lock()) session->finish(AuthSessionError(AuthSessionError::Kind::Cancelled));
    });
    const std::shared_ptr<Window>& window = windowController_->window();
    std::shared_ptr<Window> hostWindow;
    if (auto host = hostWebView_.lock()) hostWindow = Platform::current().windows->windowShowing(*host);
    if (hostWindow && window) hostWindow->beginSheet(window);
    // Without a host window, or one that cannot take the sheet now: a window of its own.
    if (window && (!hostWindow || window->sheetParent() != hostWindow.get())) window->makeKeyAndOrderFront();
    page.load();
}

void InAppAuthSession::finish(AuthPage::Result result) {
    if (finished_) return;
    finished_ = true;
    // A page that stopped itself decided inside one of the engine's callbacks (or its
    // time-out): the view and its window go once that callback has returned.
    bool decidedByPage = authPage_ && authPage_->isStopped();
    std::shared_ptr<AuthPage> page(std::move(authPage_));
    std::shared_ptr<AuthWindowController> controller(std::move(windowController_));
    auto tearDown = [page, controller] {
        if (page) page->stop();
        if (!controller) return;
        if (const std::shared_ptr<Window>& window = controller->window()) {
            window->setDelegate(nullptr);
            if (Window* parent = window->sheetParent()) parent->endSheet(*window);
            window->close();
        }
    };
    if (decidedByPage) MainLoop::main().post(tearDown);
    else tearDown();

    // The caller resumes from the loop, after the teardown posted above.
    auto continuation = std::exchange(continuation_, std::nullopt);
    if (!continuation) return;
    if (auto* url = std::get_if<std::string>(&result)) continuation->resolve(std::move(*url));
    else continuation->fail(std::get<AuthSessionError>(std::move(result)));
}

}  // namespace quillstar
