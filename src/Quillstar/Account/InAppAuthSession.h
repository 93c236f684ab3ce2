#pragma once
// The browser step of the sign-in: the provider's pages in a window of the application, until
// the provider redirects to the application's callback URL.
//
//   auto session = InAppAuthSession::create(authorizationURL, "cn.ostrovan.app://callback", host);
//   if (!session) throw session.error();
//   std::string redirect = co_await (*session)->start();   // query included
//
// Three types share the work: `InAppAuthSession` (the one result, the window's presentation),
// `AuthPage` (the sign-in web view and its navigation rules) and `AuthWindowController` (the
// window with its cancel button). The sign-in view has no handlers or scripts and uses the
// default persistent network session, so the provider's cookies outlive runs. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Platform/PlatformWebView.h"
#include "Platform/Window.h"
#include "Support/Error.h"
#include "Support/MainLoop.h"
#include "Support/Task.h"
#include "Support/WebURL.h"

namespace quillstar {

class InAppAuthSession;

class AuthSessionError final : public Error {
public:
    enum class Kind { HttpError, PresentationUnavailable, Cancelled, LoadFailed, TimedOut };
    explicit AuthSessionError(Kind kind, int status = 0) : kind_(kind), status_(status) {}
    Kind kind() const { return kind_; }
    int status() const { return status_; }  // HttpError only
    std::string description() const override;
    bool operator==(const AuthSessionError& o) const { return kind_ == o.kind_ && status_ == o.status_; }

private:
    Kind kind_;
    int status_;
};

// The sign-in web view and its rules: redirect capture in every frame, HTTP errors of the main
// frame, load failures, the 30 s load time-out, new windows loaded in place.
class AuthPage final : public WebViewDelegate {
public:
    using Result = std::variant<std::string, AuthSessionError>;  // the captured URL, or why not

    static constexpr double kLoadTimeoutSeconds = 30;

    AuthPage(std::string authorizationURL, WebURL redirectURL, std::function<void(Result)> onComplete);
    ~AuthPage() override;
    AuthPage(const AuthPage&) = delete;
    AuthPage& operator=(const AuthPage&) = delete;

    const std::shared_ptr<PlatformWebView>& webView() const { return webView_; }
    void load();
    void stop();
    void restartLoadTimeout();
    bool isStopped() const { return stopped_; }
    bool isLoadTimeoutRunning() const { return loadTimeout_.isActive(); }

    // ---- WebViewDelegate ----
    NavigationPolicy decidePolicyForNavigationAction(const NavigationAction& action) override;
    NavigationPolicy decidePolicyForNavigationResponse(const NavigationResponse& response) override;
    void didStartProvisionalNavigation() override;
    void didFinishNavigation() override;
    void didFailNavigation(const NavigationError& error, bool provisional) override;
    void webContentProcessDidTerminate() override;
    void didRequestNewWindow(const NavigationAction& action) override;

private:
    void complete(Result result);
    void handleLoadError(const NavigationError& error, std::uint64_t navigation);

    std::shared_ptr<PlatformWebView> webView_;
    std::string authorizationURL_;
    WebURL redirectURL_;
    std::function<void(Result)> onComplete_;
    TimerHandle loadTimeout_;
    // The engine reports one main-frame load at a time: the page numbers its own load and each
    // provisional start, and the latest number is the navigation that counts.
    std::uint64_t navigationCounter_ = 0;
    std::optional<std::uint64_t> currentNavigation_;
    // The number of the load the engine reports on: its latest provisional start (none before
    // the first). A failure of an older load, heard after `load` and before the new start, is
    // not the current one's.
    std::optional<std::uint64_t> startedNavigation_;
    bool stopped_ = false;
};

// The sign-in window: 760 × 720 centred, at least 480 × 520, "统一登录", no minimise button,
// the cancel button "取消登录" over the web view. Escape, the button and the close button all
// call `onCancel`; the close button never closes the window by itself.
class AuthWindowController final : public WindowDelegate {
public:
    AuthWindowController(std::shared_ptr<PlatformWebView> webView, std::function<void()> onCancel);
    ~AuthWindowController() override;
    AuthWindowController(const AuthWindowController&) = delete;
    AuthWindowController& operator=(const AuthWindowController&) = delete;

    const std::shared_ptr<Window>& window() const { return window_; }
    void cancelTapped();

    // ---- WindowDelegate ----
    bool windowShouldClose(Window& window) override;

private:
    std::shared_ptr<Window> window_;
    std::function<void()> onCancel_;
    KeyMonitorId escapeMonitor_ = 0;
};

class InAppAuthSession final : public std::enable_shared_from_this<InAppAuthSession> {
public:
    static constexpr const char* kWindowIdentifier = "auth";

    // Fails with PresentationUnavailable when `callbackURL` is no URL.
    static Expected<std::shared_ptr<InAppAuthSession>, AuthSessionError> create(
        std::string authorizationURL, const std::string& callbackURL, std::weak_ptr<PlatformWebView> hostWebView);
    ~InAppAuthSession();
    InAppAuthSession(const InAppAuthSession&) = delete;
    InAppAuthSession& operator=(const InAppAuthSession&) = delete;

    // Once. The captured redirect URL (query included), or an `AuthSessionError`. Cancelling
    // the task closes the window.
    Task<std::string> start();

    // ---- Inspection (tests) ----
    const AuthPage* authPage() const { return authPage_.get(); }
    const AuthWindowController* windowController() const { return windowController_.get(); }
    bool isFinished() const { return finished_; }

private:
    InAppAuthSession(std::string authorizationURL, WebURL redirectURL, std::weak_ptr<PlatformWebView> host);
    void begin(Resolver<std::string> continuation);
    void present(AuthPage& page);
    void finish(AuthPage::Result result);

    std::weak_ptr<PlatformWebView> hostWebView_;
    std::string authorizationURL_;
    WebURL redirectURL_;
    std::optional<Resolver<std::string>> continuation_;
    std::unique_ptr<AuthPage> authPage_;
    bool finished_ = false;
    std::unique_ptr<AuthWindowController> windowController_;
};

}  // namespace quillstar
