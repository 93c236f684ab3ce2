/*
 * Turns a sign-in access token into a platform credential in two steps, each a coroutine that
 * sends one HTTP request and hands the reply body to a separate reader. The exchange must come
 * first, because the profile request authenticates with the token and user id that it yields. A
 * failed exchange throws, whereas a profile that cannot be fetched over HTTP or read leaves the
 * basic credential as the result. The overloads without settings read them from the bundle and
 * forward.
 */
#include "Quillstar/Account/PlatformAuthService.h"

#include "Platform/AppLogger.h"
#include "Platform/Platform.h"
#include "Support/Net/HttpClient.h"

namespace quillstar {

namespace {

// A flag that is missing or cannot be read as a boolean counts as false, so success has to be
// stated outright.
bool isTrue(const Json& object, std::string_view key) { return json::readBool(object, key).value_or(false); }

// A header value that would end the header line early is never sent.
bool isSafeHeaderValue(std::string_view value) {
    // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
    // would end before it and only CR and LF would be found.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

std::string PlatformAuthService::ExchangeError::description() const {
    switch (kind_) {
    case Kind::Rejected: return message_;
    case Kind::InvalidResponse: return "登录响应格式异常";
    }
    return {};
}

const Logger& PlatformAuthService::logger() {
    static const Logger logger = makeAppLogger("PlatformAuth");
    return logger;
}

Task<PlatformCredential> PlatformAuthService::exchange(std::string accessToken) {
    return exchange(std::move(accessToken), AccountSettings::fromBundle());
}

Task<PlatformCredential> PlatformAuthService::exchange(std::string accessToken, AccountSettings settings) {
    // Incomplete settings fail here, before anything is sent, with the same error kind as a reply
    // that is not a JSON object.
    auto url = AccountSettings::endpoint(settings.tokenServiceBaseURL, kExchangePath);
    auto clientID = settings.oidcClientID;
    if (!url || !clientID || !AccountSettings::isValidClientID(*clientID))
        throw ExchangeError(ExchangeError::Kind::InvalidResponse);

    net::HttpRequest request;
    request.url = std::move(*url);
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = json::compact(Json{{"access_token", std::move(accessToken)}, {"client_id", std::move(*clientID)}});
    request.timeoutSeconds = kTimeoutSeconds;
    request.maxResponseBytes = 1 << 20;
    // A transport error is not caught here and reaches the awaiting caller, unlike in
    // fetchProfile.
    net::HttpResponse reply = co_await net::HttpClient::shared().send(std::move(request));

    auto credential = readExchangeReply(reply.body);
    if (!credential) throw credential.error();
    co_return std::move(*credential);
}

Expected<PlatformCredential, PlatformAuthService::ExchangeError> PlatformAuthService::readExchangeReply(
    std::string_view body) {
    auto reply = json::parse(body);
    if (!reply || !reply->is_object()) return makeUnexpected(ExchangeError(ExchangeError::Kind::InvalidResponse));
    if (isTrue(*reply, "success")) {
        if (const Json* data = json::readObject(*reply, "data")) {
            auto token = json::readString(*data, "access_token");
            auto userId = json::readIntegral(*data, "user_id");
            // Token and user id are both required; the uuid may be missing and then stays empty
            // until the profile supplies one.
            if (token && userId) {
                logger().info("已换到平台凭证, user_id=%{public}ld", {std::to_string(*userId)});
                PlatformCredential credential;
                credential.accessToken = std::move(*token);
                credential.userId = *userId;
                credential.userUuid = json::readString(*data, "user_uuid").value_or("");
                return credential;
            }
        }
    }
    // Also reached when success is true but the data is incomplete: {"success":true,"data":{}}
    // ends as Rejected with the default text.
    std::string message = json::readString(*reply, "message").value_or("登录失败");
    logger().error("换取平台凭证被拒: %{public}s", {message});
    return makeUnexpected(ExchangeError(ExchangeError::Kind::Rejected, std::move(message)));
}

Task<PlatformCredential> PlatformAuthService::fetchProfile(PlatformCredential credential) {
    return fetchProfile(std::move(credential), AccountSettings::fromBundle());
}

// The credential is taken by value, so the coroutine frame owns it across the suspension and can
// return it unchanged on the fallback paths.
Task<PlatformCredential> PlatformAuthService::fetchProfile(PlatformCredential credential, AccountSettings settings) {
    auto url = AccountSettings::endpoint(settings.tokenServiceBaseURL, kProfilePath);
    if (!url) co_return credential;
    // The token goes into the Authorization header as it is, so one holding CR, LF or NUL skips
    // the request.
    if (!isSafeHeaderValue(credential.accessToken)) {
        logger().error("拉取用户资料失败，继续使用基础凭证");
        co_return credential;
    }

    net::HttpRequest request;
    request.url = std::move(*url);
    request.method = "GET";
    request.headers = {{"Authorization", credential.accessToken}, {"New-Api-User", std::to_string(credential.userId)}};
    request.timeoutSeconds = kTimeoutSeconds;
    request.maxResponseBytes = 1 << 20;
    // Declared outside the try block so that it outlives it; empty afterwards means the request
    // failed with an HttpError. Other exceptions propagate.
    std::optional<net::HttpResponse> reply;
    try {
        reply = co_await net::HttpClient::shared().send(std::move(request));
    } catch (const net::HttpError& e) {
        logger().error("拉取用户资料出错: %{public}s", {e.description()});
    }
    if (!reply) co_return credential;

    if (auto completed = readProfileReply(credential, reply->body)) co_return std::move(*completed);
    logger().error("拉取用户资料失败，继续使用基础凭证");
    co_return credential;
}

std::optional<PlatformCredential> PlatformAuthService::readProfileReply(const PlatformCredential& credential,
                                                                        std::string_view body) {
    auto reply = json::parse(body);
    if (!reply || !reply->is_object() || !isTrue(*reply, "success")) return std::nullopt;
    const Json* data = json::readObject(*reply, "data");
    if (!data) return std::nullopt;

    PlatformCredential completed;
    completed.accessToken = credential.accessToken;
    completed.userId = credential.userId;
    auto uuid = json::readString(*data, "uuid");
    // An empty uuid counts as missing, so it cannot overwrite the one from the exchange.
    completed.userUuid = uuid && !uuid->empty() ? *uuid : credential.userUuid;
    auto displayName = json::readString(*data, "display_name");
    // With display_name "" and username "li" the nickname becomes "li"; with neither it is empty.
    if (displayName && !displayName->empty()) completed.nickname = *displayName;
    else completed.nickname = json::readString(*data, "username").value_or("");
    completed.phone = json::readString(*data, "phone").value_or("");
    completed.group = json::readString(*data, "group").value_or("");
    return completed;
}

}  // namespace quillstar
