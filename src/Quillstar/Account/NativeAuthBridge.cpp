#include "Quillstar/Account/NativeAuthBridge.h"

#include <exception>
#include <optional>
#include <utility>

#include "Platform/AppLogger.h"
#include "Platform/Platform.h"
#include "Quillstar/Printer/PrinterLanLogout.h"
#include "Support/Error.h"
#include "Support/Json.h"
#include "Support/NotificationCenter.h"
#include "Support/WebURL.h"

namespace quillstar {

namespace {

constexpr const char* kRefused = "收到来源无效或无法识别的登录桥接消息";
constexpr const char* kBusy = "已有登录流程在进行中，忽略本次请求";
constexpr const char* kCredentialUnusable = "登录凭证处理失败，请重新登录";
constexpr const char* kResolvePrefix = "window.__nativeAuth__ && window.__nativeAuth__.resolve(";
constexpr const char* kRejectPrefix = "window.__nativeAuth__ && window.__nativeAuth__.reject(";
constexpr const char* kFallbackRejection = "[\"登录失败\"]";

// Compact JSON for a script, or none when a text is not UTF-8.
std::optional<std::string> scriptJSON(const Json& value) {
    try {
        return json::escapeLineSeparators(value.dump(-1, ' ', false, Json::error_handler_t::strict));
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> credentialJSON(const PlatformCredential& credential) {
    Json object{
        {"accessToken", credential.accessToken}, {"userId", credential.userId},
        {"userUuid", credential.userUuid},       {"nickname", credential.nickname},
        {"phone", credential.phone},             {"group", credential.group},
    };
    return scriptJSON(object);
}

}  // namespace

NativeAuthBridge::NativeAuthBridge(SecurityOrigin pageOrigin)
    : NativeAuthBridge(std::move(pageOrigin), AccountSettings::fromBundle()) {}

NativeAuthBridge::NativeAuthBridge(SecurityOrigin pageOrigin, AccountSettings settings)
    : pageOrigin_(std::move(pageOrigin)),
      settings_(std::move(settings)),
      logto_(settings_),
      logger_(makeAppLogger("NativeAuth")) {}

NativeAuthBridge::~NativeAuthBridge() = default;

// The answer carries the platform credential, so only the page itself is heard: its main
// frame, on its own loopback origin, while the view still shows that origin. Other loopback
// pages (the workbench's listeners among them) share the host but not the port.
bool NativeAuthBridge::admits(const ScriptMessage& message) const {
    if (!message.isMainFrame) return false;
    if (pageOrigin_.scheme != "http" || pageOrigin_.host != "127.0.0.1" || pageOrigin_.port == 0) return false;
    if (message.origin != pageOrigin_) return false;
    auto view = webView_.lock();
    if (!view) return false;
    auto shown = WebURL::parse(view->url());
    return shown && shown->scheme == pageOrigin_.scheme && shown->host == pageOrigin_.host &&
           shown->port == pageOrigin_.port;
}

void NativeAuthBridge::didReceiveScriptMessage(const ScriptMessage& message) {
    const Json& body = message.body;
    if (!admits(message) || !body.is_object() || !body.contains("action") || !body["action"].is_string()) {
        logger_.error(kRefused);
        return;
    }
    const std::string& action = body["action"].get_ref<const std::string&>();
    if (action == "signIn") {
        // Checked before the task is kept: replacing the running one would cancel it.
        if (isSigningIn_) {
            logger_.info(kBusy);
            return;
        }
        signInTask_ = spawn(signIn());
    } else if (action == "signOut") {
        auto view = webView_.lock();
        NotificationCenter::defaultCenter().post(printerLanLogoutNotification(), view.get());
        Platform::current().defaults->set(LogtoAuthService::kForceReauthKey, PropertyValue(true));
        logger_.info("已登出，下次登录将强制重新认证");
    } else {
        logger_.error("未知的桥接指令: %{public}s", {action});
    }
}

Task<void> NativeAuthBridge::signIn() {
    if (isSigningIn_) {
        logger_.info(kBusy);
        co_return;
    }
    isSigningIn_ = true;
    logto_.hostWebView = webView_;
    // The bridge may go with its view while the window is open: its task is then cancelled,
    // but a result already on its way still resumes the steps. So they run on copies that this
    // frame holds, and the bridge is looked at only through `weak`.
    std::weak_ptr<NativeAuthBridge> weak = weak_from_this();
    LogtoAuthService logto = logto_;
    const AccountSettings settings = settings_;

    std::optional<PlatformCredential> credential;
    std::exception_ptr failure;
    try {
        LogtoAuthService::Tokens tokens = co_await logto.signIn();
        if (weak.expired()) co_return;
        PlatformCredential exchanged = co_await PlatformAuthService::exchange(std::move(tokens.accessToken), settings);
        if (weak.expired()) co_return;
        PlatformCredential completed = co_await PlatformAuthService::fetchProfile(std::move(exchanged), settings);
        credential = std::move(completed);
    } catch (...) {
        failure = std::current_exception();
    }
    auto self = weak.lock();
    if (!self) co_return;

    if (credential) {
        resolve(*credential);
    } else {
        std::string description = describe(failure);
        logger_.error("登录失败: %{public}s", {description});
        reject(description);
    }
    isSigningIn_ = false;
}

std::string NativeAuthBridge::resolveScript(const PlatformCredential& credential) {
    auto text = credentialJSON(credential);
    if (!text) return rejectScript(kCredentialUnusable);
    return kResolvePrefix + *text + ");";
}

std::string NativeAuthBridge::rejectScript(const std::string& message) {
    // The message travels as the one element of an array literal, so the page receives the
    // string itself, whatever quotes or line breaks it holds.
    Json array = Json::array();
    array.push_back(message);
    return kRejectPrefix + scriptJSON(array).value_or(kFallbackRejection) + "[0]);";
}

void NativeAuthBridge::resolve(const PlatformCredential& credential) {
    if (!credentialJSON(credential)) {
        reject(kCredentialUnusable);
        return;
    }
    logger_.info("登录成功，凭证已交给 H5");
    evaluate(resolveScript(credential));
}

void NativeAuthBridge::reject(const std::string& message) { evaluate(rejectScript(message)); }

void NativeAuthBridge::evaluate(const std::string& script) {
    auto view = webView_.lock();
    if (!view) {
        logger_.error("WebView 已释放，无法回调 H5");
        return;
    }
    std::weak_ptr<NativeAuthBridge> weak = weak_from_this();
    view->evaluateJavaScript(script, [weak](ScriptResult result) {
        if (!result.errorText) return;
        if (auto self = weak.lock()) self->logger_.error("回调 H5 失败: %{public}s", {*result.errorText});
    });
}

}  // namespace quillstar
