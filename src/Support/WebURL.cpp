/*
 * Splits a URL string into its parts and breaks a query into name and value pairs. Parsing peels
 * pieces off a shrinking view: fragment and query from the back, then scheme and authority from
 * the front, and whatever remains is the path. User, password and host are stored percent-decoded,
 * whereas path, query and fragment stay as written, and queryItems decodes names and values only
 * when asked.
 */
#include "Support/WebURL.h"

#include <cctype>

#include "Support/Text.h"

namespace quillstar {

namespace {
// The cast matters because isalpha is undefined for negative char values.
bool isSchemeStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool isSchemeChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}
}  // namespace

std::optional<WebURL> WebURL::parse(std::string_view text) {
    if (text.empty()) return std::nullopt;
    WebURL url;
    std::string_view rest = text;

    // The fragment goes first, so a "?" after the "#" stays part of it. With both removed, a ":"
    // or "/" inside them can't be taken for a delimiter below.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        url.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (!rest.empty() && isSchemeStart(rest[0])) {
        std::size_t i = 1;
        while (i < rest.size() && isSchemeChar(rest[i])) ++i;
        // Without a colon right after the scheme characters nothing is consumed, so "a/b:c" is all
        // path.
        if (i < rest.size() && rest[i] == ':') {
            url.scheme = std::string(rest.substr(0, i));
            rest = rest.substr(i + 1);
        }
    }
    if (rest.substr(0, 2) == "//") {
        rest = rest.substr(2);
        auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        // The last "@" ends the user info, but the first ":" within it starts the password, so a
        // password may contain both characters.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view userInfo = authority.substr(0, at);
            auto colon = userInfo.find(':');
            url.user = percentDecoded(userInfo.substr(0, colon));
            if (colon != std::string_view::npos) url.password = percentDecoded(userInfo.substr(colon + 1));
            authority = authority.substr(at + 1);
        }
        std::string_view hostPart = authority;
        std::optional<std::string_view> portPart;
        // Brackets shield the colons of an IPv6 address: "[::1]:8080" gives host "::1" and port
        // 8080.
        if (!authority.empty() && authority[0] == '[') {
            auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            hostPart = authority.substr(1, close - 1);
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return std::nullopt;
                portPart = after.substr(1);
            }
        } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
            hostPart = authority.substr(0, colon);
            portPart = authority.substr(colon + 1);
        }
        url.host = percentDecoded(hostPart);
        if (portPart && !portPart->empty()) {
            // Five digits at most keeps the sum below 100000, so it can't overflow before the
            // range check.
            if (portPart->size() > 5) return std::nullopt;
            int port = 0;
            for (char c : *portPart) {
                if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
                port = port * 10 + (c - '0');
            }
            if (port > 65535) return std::nullopt;
            url.port = port;
        }
    }
    url.path = std::string(rest);
    return url;
}

std::vector<std::pair<std::string, std::optional<std::string>>> WebURL::queryItems() const {
    std::vector<std::pair<std::string, std::optional<std::string>>> items;
    if (!query) return items;
    std::string_view rest = *query;
    while (true) {
        auto amp = rest.find('&');
        std::string_view item = rest.substr(0, amp);
        // Splitting comes before decoding, so an escaped "%26" or "%3D" stays inside its item.
        // "a=" has an empty value, "a" has none, and "a&&b" yields an item with an empty name in
        // the middle.
        if (auto eq = item.find('='); eq != std::string_view::npos)
            items.emplace_back(percentDecoded(item.substr(0, eq)), percentDecoded(item.substr(eq + 1)));
        else
            items.emplace_back(percentDecoded(item), std::nullopt);
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    return items;
}

}  // namespace quillstar
