#include "Quillstar/Account/NativeAccountBridge.h"

#include <charconv>
#include <cstdint>
#include <utility>

#include <unicode/utf8.h>

#include "Support/MainLoop.h"
#include "Support/Net/CurlURL.h"
#include "Support/Text.h"
#include "Support/WebURL.h"

namespace quillstar {

namespace {

constexpr std::size_t kMaxIdGraphemes = 100;
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxTokenBytes = 8192;
constexpr std::size_t kAccountBodyLimit = 16'384;
constexpr std::size_t kModelBodyLimit = 262'144;
constexpr double kAccountTimeoutSeconds = 30;
constexpr double kModelTimeoutSeconds = 110;
constexpr const char* kScriptPrefix = "window.__nativeAccount__ && window.__nativeAccount__.";
constexpr const char* kScriptApply = ".apply(window.__nativeAccount__, ";

// One or more ASCII digits, the first not "0" (a number without leading zeros).
bool isPlainPositiveNumber(std::string_view text) {
    if (text.empty() || text.front() < '1' || text.front() > '9') return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool consumePrefix(std::string_view& text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    return true;
}

// "/api/token/?p=<page>&page_size=100", nothing before or after.
bool isTokenListPath(std::string_view path) {
    if (!consumePrefix(path, "/api/token/?p=")) return false;
    constexpr std::string_view tail = "&page_size=100";
    return path.ends_with(tail) && isPlainPositiveNumber(path.substr(0, path.size() - tail.size()));
}

// "/api/token/<number>/key", nothing before or after.
bool isTokenKeyPath(std::string_view path) {
    if (!consumePrefix(path, "/api/token/")) return false;
    constexpr std::string_view tail = "/key";
    return path.ends_with(tail) && isPlainPositiveNumber(path.substr(0, path.size() - tail.size()));
}

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> options) {
    for (auto option : options)
        if (value == option) return true;
    return false;
}

// The platform credential goes into a header as it is: no control or format character (so no
// line break), valid UTF-8, 1 to 8192 bytes.
bool isValidToken(std::string_view token) {
    if (token.empty() || token.size() > kMaxTokenBytes) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(token.data());
    const auto length = static_cast<std::int32_t>(token.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || isControlOrFormat(static_cast<char32_t>(c))) return false;
    }
    return true;
}

// ASCII digits only, a 64-bit signed value other than 0; leading zeros are fine.
bool isValidUserId(std::string_view userId) {
    if (userId.empty()) return false;
    for (char c : userId)
        if (c < '0' || c > '9') return false;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(userId.data(), userId.data() + userId.size(), value);
    return error == std::errc() && end == userId.data() + userId.size() && value != 0;
}

// The setting is two lower-case letters and a hyphen; anything else admits no model token.
bool isModelKeyPrefix(const std::string& prefix) {
    return prefix.size() == 3 && prefix[0] >= 'a' && prefix[0] <= 'z' && prefix[1] >= 'a' && prefix[1] <= 'z' &&
           prefix[2] == '-';
}

// Compact JSON, a bare value included; none when a text in it is not UTF-8.
std::optional<std::string> strictJSON(const Json& value) {
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

}  // namespace

NativeAccountBridge::NativeAccountBridge(std::string entryURL)
    : NativeAccountBridge(std::move(entryURL), AccountSettings::fromBundle()) {}

NativeAccountBridge::NativeAccountBridge(std::string entryURL, AccountSettings settings, net::HttpClient& client)
    : entryURL_(std::move(entryURL)), settings_(std::move(settings)), client_(client) {}

NativeAccountBridge::~NativeAccountBridge() = default;

bool NativeAccountBridge::isAllowed(std::string_view service, std::string_view path, std::string_view method) {
    if (path.size() > kMaxPathBytes || path.find_first_of("#\r\n\\") != std::string_view::npos) return false;
    const std::string_view part = path.substr(0, path.find('?'));

    if (service == "token") {
        if (isTokenListPath(path)) return method == "GET";
        if (isTokenKeyPath(path)) return method == "POST";
        if (isOneOf(path, {"/api/user/self", "/api/pricing"})) return method == "GET";
        if (path == "/api/user/topup") return method == "POST";
        if (isOneOf(part, {"/api/user/credits/summary", "/api/user/credits/transactions", "/api/user/credits/daily"}))
            return method == "GET";
        return false;
    }
    if (service == "model") return path == "/v1/chat/completions" && method == "POST";
    if (service == "hub") {
        if (part == "/c/user/me") return isOneOf(method, {"GET", "PATCH", "DELETE"});
        if (isOneOf(part, {"/c/user/phone/code", "/c/user/phone/change"})) return method == "POST";
        if (part == "/c/plan/list") return method == "GET";
        return false;
    }
    return false;
}

bool NativeAccountBridge::isAllowedPage(const std::optional<std::string>& url) const {
    if (!url) return false;
    auto shown = WebURL::parse(*url);
    auto entry = WebURL::parse(entryURL_);
    return shown && entry && shown->sameOrigin(*entry);
}

Expected<net::HttpRequest, std::string> NativeAccountBridge::buildRequest(const Json& body,
                                                                          const AccountSettings& settings) {
    const auto service = json::readString(body, "service");
    const auto path = json::readString(body, "path");
    const auto method = json::readString(body, "method");
    const auto token = json::readString(body, "token");
    const auto userId = json::readString(body, "userId");
    if (!service || !path || !method || !isAllowed(*service, *path, *method) || !token || !isValidToken(*token) ||
        !userId || !isValidUserId(*userId))
        return makeUnexpected(std::string(kInvalidParameters));

    const bool isModel = *service == "model";
    const auto& base = *service == "hub" ? settings.platformAPIBaseURL : settings.tokenServiceBaseURL;
    if (!base) return makeUnexpected(std::string(kInvalidURL));
    std::string url = *base + *path;
    if (!net::curlParsesURL(url)) return makeUnexpected(std::string(kInvalidURL));

    auto data = body.find("data");
    const bool hasData = data != body.end();
    if (isModel) {
        const auto& prefix = settings.modelAPIKeyPrefix;
        const auto model = hasData ? json::readString(*data, "model") : std::nullopt;
        if (!prefix || !isModelKeyPrefix(*prefix) || !token->starts_with(*prefix) || !model || *model != kModelName)
            return makeUnexpected(std::string(kInvalidModelRequest));
    }

    net::HttpRequest request;
    request.url = std::move(url);
    request.method = *method;
    request.timeoutSeconds = isModel ? kModelTimeoutSeconds : kAccountTimeoutSeconds;
    if (isModel) {
        request.headers.push_back({"Authorization", "Bearer " + *token});
    } else {
        request.headers.push_back({"Authorization", *token});
        request.headers.push_back({"New-Api-User", *userId});
    }
    request.headers.push_back({"Accept", "application/json"});

    if (*method != "GET") {
        auto written = hasData ? strictJSON(*data) : std::optional<std::string>("{}");
        const std::size_t limit = isModel ? kModelBodyLimit : kAccountBodyLimit;
        if (!written || written->size() > limit) return makeUnexpected(std::string(kInvalidBody));
        request.body = std::move(*written);
        request.headers.push_back({"Content-Type", "application/json"});
    }
    return request;
}

// The sender must be the page itself: its main frame, on the entry URL's exact origin, while
// the view still shows that origin. The answers carry the user's account data.
bool NativeAccountBridge::admits(const ScriptMessage& message) const {
    if (!message.isMainFrame) return false;
    auto entry = WebURL::parse(entryURL_);
    if (!entry || !entry->scheme || !entry->host || !entry->port) return false;
    if (message.origin.scheme != *entry->scheme || message.origin.host != *entry->host ||
        message.origin.port != *entry->port)
        return false;
    auto view = webView_.lock();
    if (!view) return false;
    std::string shown = view->url();
    return isAllowedPage(shown.empty() ? std::nullopt : std::optional<std::string>(std::move(shown)));
}

void NativeAccountBridge::didReceiveScriptMessage(const ScriptMessage& message) {
    if (!admits(message)) return;
    const Json& body = message.body;
    if (!body.is_object()) return;
    const auto idText = json::readString(body, "id", kMaxIdGraphemes);
    if (!idText || idText->empty()) return;
    const std::string& id = *idText;

    const auto action = json::readString(body, "action");
    if (action && *action == "cancel") {
        // The entry stays until the transport reports the cancellation.
        auto running = requests_.find(id);
        if (running != requests_.end()) running->second.cancel();
        return;
    }
    if (requests_.count(id)) return;

    auto request = buildRequest(body, settings_);
    if (!request) {
        reject(id, request.error());
        return;
    }

    // The completion comes on the client's I/O thread; the work keeps a manual loop waiting for
    // it, and the bridge is found again only if it still exists.
    auto work = std::make_shared<ExternalWork>(MainLoop::main());
    std::weak_ptr<NativeAccountBridge> weak = weak_from_this();
    auto handle = AccountTransport::start(
        std::move(*request),
        [work, weak, id](AccountTransport::Outcome outcome) {
            auto result = std::make_shared<AccountTransport::Outcome>(std::move(outcome));
            work->finish([weak, id, result] {
                if (auto self = weak.lock()) self->finish(id, std::move(*result));
            });
        },
        client_);
    requests_[id] = std::move(handle);
}

void NativeAccountBridge::callPage(const std::string& method, const std::string& arguments) {
    auto view = webView_.lock();
    if (!view) return;
    std::string shown = view->url();
    if (!isAllowedPage(shown.empty() ? std::nullopt : std::optional<std::string>(std::move(shown)))) return;
    // JSON is a script expression, but for U+2028 and U+2029, which older script parsers take for
    // line ends; inside a JSON string their escapes are the same text, and outside one they are
    // not JSON.
    view->evaluateJavaScript(kScriptPrefix + method + kScriptApply + json::escapeLineSeparators(arguments) + ")");
}

void NativeAccountBridge::finish(const std::string& id, AccountTransport::Outcome result) {
    requests_.erase(id);
    if (!result) {
        reject(id, kRequestFailed);
        return;
    }
    auto idText = strictJSON(Json(id));
    if (!idText) return;
    // The result is JSON text already; its body goes to the page as the service wrote it.
    callPage("resolve", "[" + *idText + "," + result->json() + "]");
}

void NativeAccountBridge::reject(const std::string& id, const std::string& message) {
    if (auto arguments = strictJSON(Json::array({id, message}))) callPage("reject", *arguments);
}

}  // namespace quillstar
