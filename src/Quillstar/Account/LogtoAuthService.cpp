/*
 * Runs an authorization-code sign-in with PKCE, from building the authorization URL to handing
 * back tokens. `signIn` draws a verifier and a state, sends the verifier's hash and the state out
 * in the URL, lets an `InAppAuthSession` capture the redirect, then passes it through
 * `checkCallback` to `exchangeCode`. The verifier itself leaves only in the token request, which
 * ties that request to the browser step. Both requests read the same `settings_`, and each refuses
 * to start without a usable endpoint and client ID. Failures travel as exceptions out of the
 * coroutines, while the helpers return an empty optional or an `Expected`.
 */
#include "Quillstar/Account/LogtoAuthService.h"

#include <array>
#include <initializer_list>
#include <limits>

#include <openssl/rand.h>

#include "Platform/AppLogger.h"
#include "Platform/Platform.h"
#include "Quillstar/Account/InAppAuthSession.h"
#include "Support/Crypto.h"
#include "Support/Json.h"
#include "Support/Net/HttpClient.h"
#include "Support/Text.h"
#include "Support/WebURL.h"

namespace quillstar {

namespace {

constexpr const char* kAuthorizationPath = "/oidc/auth";
constexpr const char* kTokenPath = "/oidc/token";

// `RAND_bytes` takes an `int` count, so a larger size is refused before the cast could change it.
// Only a return of 1 means the buffer was filled.
bool systemRandom(unsigned char* bytes, std::size_t size) {
    return size <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
           RAND_bytes(bytes, static_cast<int>(size)) == 1;
}

// The URL-safe alphabet without padding, so the result needs no escaping in a query or form. 32
// bytes give 44 base64 characters, the last one "=", hence 43 here.
std::string base64URL(std::string_view bytes) {
    std::string out;
    for (char c : base64Encode(bytes)) {
        if (c == '+') out += '-';
        else if (c == '/') out += '_';
        else if (c != '=') out += c;
    }
    return out;
}

// Explicit ASCII ranges rather than `isalnum`, whose answer depends on the locale.
bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte: "é" (C3 A9) gives
// "%C3%A9". A blank becomes "%20", not "+". The unsigned cast keeps bytes from 0x80 up from
// becoming negative indexes into `hex`.
std::string percentEncode(std::string_view value, std::string_view alsoKept) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c) || alsoKept.find(ch) != std::string_view::npos) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

// OAuth responses are form-encoded: "+" is a blank, then the %XX escapes.
std::string formDecode(std::string_view text) {
    // "+" has to be replaced before the escapes are decoded, or an escaped plus would turn into a
    // blank too: "a%2Bb+c" must give "a+b c".
    std::string plus(text);
    for (char& c : plus)
        if (c == '+') c = ' ';
    return percentDecoded(plus);
}

using QueryItem = std::pair<std::string, std::optional<std::string>>;

// An item without "=", with an empty value or with one that is not UTF-8 once decoded carries
// no value.
std::vector<QueryItem> callbackItems(const std::string& redirectURL) {
    std::vector<QueryItem> items;
    auto url = WebURL::parse(redirectURL);
    if (!url || !url->query) return items;
    std::string_view query = *url->query;
    // Splits on the raw "&" and the first "=", and decodes only afterwards, so escaped separators
    // stay inside their value: "code=a%3Db&state" gives code "a=b" and a state without a value. On
    // the last item `amp` is npos and `substr` takes all that is left.
    while (true) {
        auto amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            items.emplace_back(formDecode(item), std::nullopt);
        } else {
            std::string value = formDecode(item.substr(eq + 1));
            bool usable = !value.empty() && isValidUtf8(value);
            items.emplace_back(formDecode(item.substr(0, eq)),
                               usable ? std::optional<std::string>(std::move(value)) : std::nullopt);
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return items;
}

// The value of the first item named `name`, when that item carries one.
std::optional<std::string> firstValue(const std::vector<QueryItem>& items, std::string_view name) {
    // The search ends at the first match even when it has no value, so a later duplicate can't
    // stand in: "state=&state=x" yields nothing.
    for (const auto& [n, v] : items)
        if (n == name) return v;
    return std::nullopt;
}

// Whether a refused token reply would put a secret into the log: a token object sent with the
// wrong status, or the request's own values echoed back.
bool holdsSecret(const std::string& text, std::initializer_list<std::string_view> sent) {
    // Text that isn't a JSON object goes straight on to the search for the sent values.
    if (auto body = json::parse(text); body && body->is_object())
        for (const char* key : {"access_token", "id_token", "refresh_token"})
            if (body->contains(key)) return true;
    // Empty values are skipped because `find` matches an empty string in any text.
    for (std::string_view value : sent)
        if (!value.empty() && text.find(value) != std::string::npos) return true;
    return false;
}

}  // namespace

std::string LogtoAuthService::AuthError::description() const {
    switch (kind_) {
    case Kind::MissingCode: return message_ ? "授权失败：" + *message_ : "登录响应缺少授权码，请重新登录";
    case Kind::TokenExchangeFailed: return "登录失败：" + message_.value_or("");
    case Kind::InvalidConfiguration: return "登录配置有误，无法构造授权地址";
    case Kind::UserCancelled: return "已取消登录";
    case Kind::StateMismatch: return "登录校验失败，请重新登录";
    case Kind::RandomUnavailable: return "无法生成登录校验数据，请重试";
    }
    return {};
}

LogtoAuthService::LogtoAuthService() : LogtoAuthService(AccountSettings::fromBundle()) {}

LogtoAuthService::LogtoAuthService(AccountSettings settings)
    : settings_(std::move(settings)), logger_(makeAppLogger("LogtoAuth")), random_(systemRandom) {}

// Reading the flag also clears it, so one request for a fresh login affects one sign-in.
bool LogtoAuthService::consumeForceReauthFlag() {
    auto& defaults = Platform::current().defaults;
    bool force = defaults->boolean(kForceReauthKey);
    if (force) defaults->remove(kForceReauthKey);
    return force;
}

// 32 random bytes as 43 characters, the shortest verifier PKCE allows. A missing or failing
// generator gives nothing, so the zero-filled array is never encoded.
std::optional<std::string> LogtoAuthService::randomURLSafeString() const {
    std::array<unsigned char, 32> bytes{};
    if (!random_ || !random_(bytes.data(), bytes.size())) return std::nullopt;
    return base64URL(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Encodes the raw 32-byte digest, not its hex form, as the S256 method requires.
std::string LogtoAuthService::codeChallenge(std::string_view verifier) {
    auto digest = sha256(verifier);
    return base64URL(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string LogtoAuthService::formEncode(std::string_view value) { return percentEncode(value, ""); }

std::string LogtoAuthService::queryEncode(std::string_view value) { return percentEncode(value, ":/?@"); }

std::optional<std::string> LogtoAuthService::makeAuthorizationURL(const std::string& codeChallenge,
                                                                   const std::string& state, bool forceReauth) const {
    auto endpoint = AccountSettings::endpoint(settings_.oidcBaseURL, kAuthorizationPath);
    if (!endpoint || !settings_.oidcClientID || !AccountSettings::isValidClientID(*settings_.oidcClientID))
        return std::nullopt;
    // Values stand here unencoded; the loop below encodes each one once.
    const std::pair<const char*, std::string> items[] = {
        {"client_id", *settings_.oidcClientID},
        {"redirect_uri", kCallbackURL},
        {"response_type", "code"},
        {"scope", kScope},
        {"state", state},
        {"code_challenge", codeChallenge},
        {"code_challenge_method", "S256"},
        {"prompt", forceReauth ? "login" : "consent"},
    };
    std::string url = *endpoint;
    char separator = '?';
    for (const auto& [name, value] : items) {
        url += separator;
        url += name;
        url += '=';
        url += queryEncode(value);
        separator = '&';
    }
    return url;
}

Expected<std::string, LogtoAuthService::AuthError> LogtoAuthService::checkCallback(const std::string& redirectURL,
                                                                                    const std::string& state) const {
    auto items = callbackItems(redirectURL);
    auto returnedState = firstValue(items, "state");
    // Checked before anything else is read from the callback, so neither a code nor an error text
    // from another sign-in is used.
    if (!returnedState || *returnedState != state) {
        logger_.error("state 不匹配，拒绝该回调");
        return makeUnexpected(AuthError(AuthError::Kind::StateMismatch));
    }
    if (auto code = firstValue(items, "code")) return *code;
    // The readable description is preferred, with the short error code as fallback. When both are
    // absent the error carries no message and `description` uses its fixed text.
    auto message = firstValue(items, "error_description");
    if (!message) message = firstValue(items, "error");
    logger_.error("回调里没有 code: %{public}s", {message ? std::string_view(*message) : std::string_view("未知原因")});
    return makeUnexpected(AuthError(AuthError::Kind::MissingCode, std::move(message)));
}

Task<LogtoAuthService::Tokens> LogtoAuthService::signIn() {
    // The random values come before the flag, so a sign-in that cannot start keeps it armed.
    auto verifier = randomURLSafeString();
    auto state = verifier ? randomURLSafeString() : std::nullopt;
    if (!verifier || !state) throw AuthError(AuthError::Kind::RandomUnavailable);
    std::string challenge = codeChallenge(*verifier);
    bool force = consumeForceReauthFlag();

    auto url = makeAuthorizationURL(challenge, *state, force);
    if (!url) throw AuthError(AuthError::Kind::InvalidConfiguration);
    logger_.info("在 App 内打开授权页: %{public}s", {*AccountSettings::endpoint(settings_.oidcBaseURL, kAuthorizationPath)});

    auto session = InAppAuthSession::create(std::move(*url), kCallbackURL, hostWebView);
    if (!session) throw session.error();
    std::string redirect;
    try {
        redirect = co_await (*session)->start();
    } catch (const AuthSessionError& e) {
        // Only a cancellation is translated; the session's other errors reach the caller with
        // their own type and text.
        if (e.kind() == AuthSessionError::Kind::Cancelled) throw AuthError(AuthError::Kind::UserCancelled);
        throw;
    }

    auto code = checkCallback(redirect, *state);
    if (!code) throw code.error();
    Tokens tokens = co_await exchangeCode(std::move(*code), std::move(*verifier));
    co_return tokens;
}

// Takes both strings by value, so the coroutine owns them while it is suspended on the request.
Task<LogtoAuthService::Tokens> LogtoAuthService::exchangeCode(std::string code, std::string codeVerifier) {
    auto endpoint = AccountSettings::endpoint(settings_.oidcBaseURL, kTokenPath);
    if (!endpoint || !settings_.oidcClientID || !AccountSettings::isValidClientID(*settings_.oidcClientID))
        throw AuthError(AuthError::Kind::InvalidConfiguration);

    net::HttpRequest request;
    request.url = std::move(*endpoint);
    request.method = "POST";
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // The token endpoint compares `redirect_uri` with the one in the authorization request, so
    // both must use `kCallbackURL`.
    request.body = "grant_type=authorization_code&code=" + formEncode(code) + "&redirect_uri=" +
                   formEncode(kCallbackURL) + "&client_id=" + formEncode(*settings_.oidcClientID) +
                   "&code_verifier=" + formEncode(codeVerifier);
    request.timeoutSeconds = kTokenTimeoutSeconds;
    request.maxResponseBytes = 1 << 20;
    net::HttpResponse reply = co_await net::HttpClient::shared().send(std::move(request));

    if (reply.status == 200) {
        auto body = json::parse(reply.body);
        // The type check comes first because a reply can be valid JSON without being an object,
        // such as a bare string.
        auto accessToken = body && body->is_object() ? json::readString(*body, "access_token") : std::nullopt;
        if (!accessToken)
            throw AuthError(AuthError::Kind::TokenExchangeFailed, std::string("登录响应缺少凭证，请重新登录"));
        logger_.info("登录成功，已取得令牌");
        // `body` can be dereferenced because an access token was found in it. The other three
        // fields may be absent without failing the sign-in.
        co_return Tokens{std::move(*accessToken), json::readString(*body, "id_token"),
                         json::readString(*body, "refresh_token"), json::readIntegral(*body, "expires_in")};
    }
    // A body that isn't UTF-8 is replaced by its status, for example "HTTP 502", so the log and
    // the error get readable text.
    std::string text = isValidUtf8(reply.body) ? reply.body : "HTTP " + std::to_string(reply.status);
    // The whole reply is marked private as soon as one secret is found in it; the status stays
    // public either way.
    const char* format = holdsSecret(text, {code, codeVerifier, *settings_.oidcClientID})
                             ? "换取令牌失败 HTTP %{public}ld: %{private}s"
                             : "换取令牌失败 HTTP %{public}ld: %{public}s";
    logger_.error(format, {std::to_string(reply.status), text});
    throw AuthError(AuthError::Kind::TokenExchangeFailed, std::move(text));
}

}  // namespace quillstar
