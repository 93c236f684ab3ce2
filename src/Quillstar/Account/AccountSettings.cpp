/*
 * Loads the deployment's sign-in and service settings from the bundle and offers the checks that
 * go with them. fromBundle copies the entries unchecked, so a malformed value shows up only in
 * isValidClientID or endpoint. endpoint screens the characters, parses the base and only then
 * joins the path as text.
 */
#include "Quillstar/Account/AccountSettings.h"

#include "Platform/Platform.h"
#include "Support/Text.h"
#include "Support/WebURL.h"

namespace quillstar {

namespace {

// Characters a URL may hold as written; anything else means the setting is not a URL.
bool isURLCharacter(char c) {
    auto u = static_cast<unsigned char>(c);
    // Refuses control characters, space, DEL and every byte of a non-ASCII character, so an
    // international host passes only in its ASCII form.
    if (u <= 0x20 || u >= 0x7F) return false;
    switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}': return false;
    default: return true;
    }
}

}  // namespace

AccountSettings AccountSettings::fromBundle() {
    AccountSettings settings;
    // Without a platform or a bundle the settings come back as constructed, every field absent.
    if (!Platform::isInstalled()) return settings;
    const auto& bundle = Platform::current().bundle;
    if (!bundle) return settings;
    settings.oidcBaseURL = bundle->infoString(kOIDCBaseURLKey);
    settings.oidcClientID = bundle->infoString(kOIDCClientIDKey);
    settings.tokenServiceBaseURL = bundle->infoString(kTokenServiceBaseURLKey);
    settings.platformAPIBaseURL = bundle->infoString(kPlatformAPIBaseURLKey);
    settings.modelAPIKeyPrefix = bundle->infoString(kModelAPIKeyPrefixKey);
    return settings;
}

bool AccountSettings::isValidClientID(const std::string& id) {
    if (id.size() != 21) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

std::optional<std::string> AccountSettings::endpoint(const std::optional<std::string>& base, const std::string& path) {
    if (!base || base->empty()) return std::nullopt;
    for (char c : *base)
        if (!isURLCharacter(c)) return std::nullopt;
    auto url = WebURL::parse(*base);
    if (!url || !url->scheme || !url->host || url->host->empty()) return std::nullopt;
    // Schemes ignore case, so "HTTPS" passes; the result still keeps the base's own spelling.
    auto scheme = toLower(*url->scheme);
    if (scheme != "http" && scheme != "https") return std::nullopt;
    // A path appended after a query or a fragment would land inside them.
    if (url->query || url->fragment) return std::nullopt;
    std::string out = *base;
    // Only one slash is dropped and none is added: a base ending in "prod-api/" with path "/user"
    // ends in "prod-api/user", so the path must bring its own leading slash.
    if (out.ends_with('/')) out.pop_back();
    return out + path;
}

}  // namespace quillstar
