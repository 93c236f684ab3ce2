#pragma once
// The page's "nativeAuth" messages: sign the user in (OIDC in the in-app window, then the
// platform exchange and profile) and hand the credential to the page through
// `window.__nativeAuth__`, or sign out (tell the printer bridge, force a fresh login next time).
//
//   auto bridge = std::make_shared<NativeAuthBridge>(pageOrigin);
//   configuration.addScriptMessageHandler("nativeAuth", bridge, SenderPolicy::mainFrameOf(pageOrigin));
//   ...
//   bridge->setWebView(view);   // once the view exists
//
// One sign-in at a time; every sign-in ends with exactly one resolve or reject script. The
// bridge keeps no credential. Main thread only.

#include <memory>
#include <string>

#include "Platform/PlatformWebView.h"
#include "Quillstar/Account/LogtoAuthService.h"
#include "Quillstar/Account/PlatformAuthService.h"
#include "Support/Logger.h"
#include "Support/Task.h"

namespace quillstar {

class NativeAuthBridge final : public ScriptMessageHandler, public std::enable_shared_from_this<NativeAuthBridge> {
public:
    static constexpr const char* kMessageName = "nativeAuth";

    // `pageOrigin`: the page's own origin (http, 127.0.0.1, the entry port); only its main
    // frame, showing that origin in the view, is heard.
    explicit NativeAuthBridge(SecurityOrigin pageOrigin);
    NativeAuthBridge(SecurityOrigin pageOrigin, AccountSettings settings);
    ~NativeAuthBridge() override;

    void setWebView(std::weak_ptr<PlatformWebView> webView) { webView_ = std::move(webView); }
    void didReceiveScriptMessage(const ScriptMessage& message) override;

    bool isSigningIn() const { return isSigningIn_; }
    LogtoAuthService& logto() { return logto_; }

    // The scripts that answer the page.
    static std::string resolveScript(const PlatformCredential& credential);
    static std::string rejectScript(const std::string& message);

private:
    bool admits(const ScriptMessage& message) const;
    Task<void> signIn();
    void resolve(const PlatformCredential& credential);
    void reject(const std::string& message);
    void evaluate(const std::string& script);

    SecurityOrigin pageOrigin_;
    AccountSettings settings_;
    std::weak_ptr<PlatformWebView> webView_;
    LogtoAuthService logto_;
    Logger logger_;
    bool isSigningIn_ = false;
    ScopedTask signInTask_;
};

}  // namespace quillstar
