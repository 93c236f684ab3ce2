// The page's side of the workbench runtime: the "saltgroveRuntime" messages and the loopback
// credentials of the service's listeners.

#include "Quillstar/Account/SaltgroveRuntime.h"

#include "Support/WebURL.h"

namespace quillstar {

namespace {

constexpr std::size_t kMaxAccountBytes = 160;

bool isAsciiAlphanumeric(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "uuid:" and one or more of [A-Za-z0-9._:-], or "id:" and one or more digits, over the whole
// text (so a trailing line break never passes).
bool isAccountText(std::string_view text) {
    auto allOf = [](std::string_view rest, auto&& accepts) {
        if (rest.empty()) return false;
        for (char c : rest)
            if (!accepts(c)) return false;
        return true;
    };
    if (text.starts_with("uuid:")) {
        return allOf(text.substr(5), [](char c) {
            return isAsciiAlphanumeric(c) || c == '.' || c == '_' || c == ':' || c == '-';
        });
    }
    if (text.starts_with("id:")) return allOf(text.substr(3), isDigit);
    return false;
}

Json recordObject(const SaltgroveRuntime::ReadyRecord& record) {
    Json out = Json::object();
    for (const auto& [key, value] : record) out[key] = value;
    return out;
}

}  // namespace

std::optional<std::string> SaltgroveRuntime::accountId(const Json* value) {
    if (!value) return std::string();
    if (!value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    if (text.empty()) return std::string();
    if (text.size() > kMaxAccountBytes || !isAccountText(text)) return std::nullopt;
    return text;
}

void SaltgroveRuntime::didReceiveScriptMessage(const ScriptMessage& message, std::function<void(ScriptResult)> reply) {
    // The platform has already refused other frames and origins; the page's own view may still
    // have moved elsewhere since, and a policy is only as good as its registration.
    auto entry = WebURL::parse(entryURL_);
    const SecurityOrigin& origin = message.origin;
    bool fromPage = message.isMainFrame && origin.scheme == "http" && origin.host == "127.0.0.1" && entry &&
                    entry->port && origin.port == *entry->port;
    if (fromPage) {
        auto view = webView_.lock();
        auto current = view ? WebURL::parse(view->url()) : std::nullopt;
        fromPage = current && current->scheme == origin.scheme && current->host == origin.host &&
                   current->port == origin.port;
    }
    const Json& body = message.body;
    const auto action = json::readString(body, "action");
    if (!fromPage || !action) {
        reply(ScriptResult::failure(kRefusedSender));
        return;
    }

    if (*action == "available") {
        reply(ScriptResult::success({{"available", executableURL().has_value()}}));
    } else if (*action == "start") {
        auto member = body.find("account");
        auto account = accountId(member == body.end() ? nullptr : &*member);
        if (!account) {
            reply(ScriptResult::failure(kInvalidAccount));
            return;
        }
        start(*account, [reply = std::move(reply)](std::optional<ReadyRecord> record, std::optional<std::string> error) {
            if (record) reply(ScriptResult::success(recordObject(*record)));
            else reply(ScriptResult::failure(error.value_or(kClosed)));
        });
    } else if (*action == "alive") {
        const auto account = json::readString(body, "account");
        const auto generation = json::readString(body, "generation");
        bool alive = account && generation && isAlive(*account, *generation);
        reply(ScriptResult::success({{"alive", alive}}));
    } else if (*action == "stop") {
        // The close answers waiting starts first, and one of those answers may drop the runtime.
        auto keep = weak_from_this().lock();
        close(kClosed);
        // Answered once the closed process has exited, with any earlier stop of the same one.
        if (closing_) afterClose_.push_back([reply = std::move(reply)] { reply(ScriptResult::success(Json::object())); });
        else reply(ScriptResult::success(Json::object()));
    } else {
        reply(ScriptResult::failure(kUnknownAction));
    }
}

std::optional<AuthenticationAnswer> SaltgroveRuntime::credential(const AuthenticationChallenge& challenge,
                                                                 const std::optional<std::string>& pageURL) const {
    // After a failed attempt nothing more is offered: a wrong secret is never retried.
    if (challenge.previousFailureCount != 0) return std::nullopt;
    if (!process_ || !isRunning(process_)) return std::nullopt;

    // Only the application's own page; a missing part matches only a missing part.
    WebURL entry = WebURL::parse(entryURL_).value_or(WebURL{});
    WebURL page = pageURL ? WebURL::parse(*pageURL).value_or(WebURL{}) : WebURL{};
    if (!page.sameOrigin(entry)) return std::nullopt;

    if (challenge.isProxy || challenge.scheme != "basic" || challenge.protocol != "http" ||
        challenge.host != "127.0.0.1")
        return std::nullopt;
    auto listener = access_.find(challenge.port);
    if (listener == access_.end() || challenge.realm.empty() || challenge.realm != listener->second.realm)
        return std::nullopt;
    // For this challenge only: the engine cannot forget a stored credential when the service
    // closes, so it never gets one to store.
    return AuthenticationAnswer::useCredential(kCredentialUser, listener->second.password,
                                               AuthenticationAnswer::Persistence::None);
}

}  // namespace quillstar
