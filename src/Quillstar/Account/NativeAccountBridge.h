#pragma once
// The page's "nativeAccount" messages: account, credit, plan and model requests that the page
// cannot send itself. Each message is checked against a fixed allow-list of services, paths and
// methods, carries the page's own token and user id into one request's headers (the bridge keeps
// no credential), runs through the account transport and is answered through
// `window.__nativeAccount__.resolve(id, result)` or `.reject(id, message)`.
//
//   auto bridge = std::make_shared<NativeAccountBridge>(entryURL);
//   configuration.addScriptMessageHandler("nativeAccount", bridge, SenderPolicy::mainFrameOf(origin));
//   ...
//   bridge->setWebView(view);   // once the view exists
//
// Main thread only; the transport's completion hops back to the main loop and finds the bridge
// through a weak reference. The bridge never logs.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/PlatformWebView.h"
#include "Quillstar/Account/AccountSettings.h"
#include "Quillstar/Account/AccountTransport.h"
#include "Support/Error.h"
#include "Support/Json.h"
#include "Support/Net/HttpClient.h"

namespace quillstar {

class NativeAccountBridge final : public ScriptMessageHandler,
                                  public std::enable_shared_from_this<NativeAccountBridge> {
public:
    static constexpr const char* kMessageName = "nativeAccount";
    static constexpr const char* kModelName = "deepseek-v4.1-flash";

    // The page's texts.
    static constexpr const char* kInvalidParameters = "账号接口请求参数无效";
    static constexpr const char* kInvalidURL = "账号接口地址无效";
    static constexpr const char* kInvalidModelRequest = "模型请求参数无效";
    static constexpr const char* kInvalidBody = "账号接口请求内容无效或过大";
    static constexpr const char* kRequestFailed = "账号接口请求失败或超时，请重试";

    // `entryURL`: the page's loopback entry URL; only its scheme, host and port count.
    explicit NativeAccountBridge(std::string entryURL);
    NativeAccountBridge(std::string entryURL, AccountSettings settings,
                        net::HttpClient& client = net::HttpClient::shared());
    // Cancels nothing: requests in flight finish and find the bridge gone.
    ~NativeAccountBridge() override;

    void setWebView(std::weak_ptr<PlatformWebView> webView) { webView_ = std::move(webView); }
    void didReceiveScriptMessage(const ScriptMessage& message) override;

    // Whether the service, path and method are on the allow-list (pure).
    static bool isAllowed(std::string_view service, std::string_view path, std::string_view method);
    // Whether `url` has the entry URL's scheme, host and port (an absent part equals only an
    // absent part).
    bool isAllowedPage(const std::optional<std::string>& url) const;

    // The request a message asks for (steps after the id checks), or the rejection text. Pure:
    // nothing is sent.
    static Expected<net::HttpRequest, std::string> buildRequest(const Json& body, const AccountSettings& settings);

    // Evaluates `window.__nativeAccount__.<method>.apply(window.__nativeAccount__, <args>)` while
    // the view shows the entry origin; nothing otherwise. `arguments`: a JSON array as text.
    void callPage(const std::string& method, const std::string& arguments);
    // One request's end: its entry leaves `requests`, then the page hears the result.
    void finish(const std::string& id, AccountTransport::Outcome result);

    bool isInFlight(const std::string& id) const { return requests_.count(id) > 0; }

private:
    bool admits(const ScriptMessage& message) const;
    void reject(const std::string& id, const std::string& message);

    std::string entryURL_;
    AccountSettings settings_;
    net::HttpClient& client_;
    std::weak_ptr<PlatformWebView> webView_;
    std::map<std::string, net::HttpStreamHandle> requests_;
};

}  // namespace quillstar
