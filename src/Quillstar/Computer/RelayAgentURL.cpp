/*
 * Decides whether a URL may be used to reach a relay agent, cutting it by hand into scheme,
 * authority and path and refusing at the first mismatch. The authority runs up to the first slash
 * after "//" and must give the expected host and port; the path is split at its slashes,
 * percent-decoded part by part and compared with a fixed shape. The checks work on the text alone,
 * and the one-argument overload only adds the lookup of the host in the platform's bundle.
 */
#include "Quillstar/Computer/RelayAgentURL.h"

#include <array>
#include <vector>

#include "Platform/Bundle.h"
#include "Platform/Platform.h"
#include "Support/Text.h"

namespace quillstar {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
    static constexpr std::string_view kSubDelims = "!$&'()*+,;=";
    return kSubDelims.find(c) != std::string_view::npos;
}
bool isPathChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '%'; }
// A percent sign is let through here, but the host is not decoded afterwards, so an escaped host
// matches only a relay host spelled with the same escapes.
bool isHostChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == '%'; }

// Expects a character that passed isHex; the last line takes whatever is left to be 'A' to 'F', so
// 'F' gives 15.
int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// The decoded text of one path segment; nothing for a broken escape or a character that may not
// stand in a segment.
std::optional<std::string> decodeSegment(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (!isPathChar(c)) return std::nullopt;
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        // Two digits must follow the percent sign: "%4" has size 2, so 0 + 2 >= 2 refuses it
        // before anything past the end is read. "%41" passes and becomes 4 * 16 + 1 = 65, the
        // letter 'A'.
        if (i + 2 >= raw.size() || !isHex(raw[i + 1]) || !isHex(raw[i + 2])) return std::nullopt;
        out.push_back(static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2])));
        i += 2;
    }
    return out;
}

// The port written as plain decimal digits; "016667" is refused rather than guessed at.
bool validPort(std::string_view text) { return text == std::to_string(kRelayPort); }

bool authorityMatches(std::string_view authority, std::string_view relayHost) {
    // Any user or password, even an empty one, refuses the URL.
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host;
    std::string_view rest;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        // The brackets are dropped, so for "[::1]:16667" the host compared is "::1" and the rest
        // is ":16667".
        host = authority.substr(1, close - 1);
        for (char c : host)
            if (!isHex(c) && c != ':' && c != '.') return false;
        rest = authority.substr(close + 1);
    } else {
        // Splits at the first colon. Without one the whole text becomes the host, the rest stays
        // empty and the port check below refuses it.
        auto colon = authority.find(':');
        host = authority.substr(0, colon);
        for (char c : host)
            if (!isHostChar(c)) return false;
        rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    // Byte for byte, so a difference in letter case alone refuses the URL.
    if (host.empty() || host != relayHost) return false;
    if (rest.empty() || rest.front() != ':') return false;  // the port must be written out
    return validPort(rest.substr(1));
}

// Splits first and decodes second, so "/p/abc/api/computer/agent" gives six parts: "", "p", "abc",
// "api", "computer", "agent". The first is empty because the path keeps its leading slash.
bool pathMatches(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto slash = path.find('/', start);
        auto decoded = decodeSegment(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        // A decoded slash would split the decoded path once more.
        if (!decoded || decoded->find('/') != std::string::npos || !isValidUtf8(*decoded)) return false;
        parts.push_back(std::move(*decoded));
        // Stops a long path early; a trailing slash is enough to get here, as it adds an empty
        // seventh part.
        if (parts.size() > 6) return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    static const std::array<std::string_view, 6> kFixed = {"", "p", "", "api", "computer", "agent"};
    if (parts.size() != kFixed.size()) return false;
    for (std::size_t i = 0; i < kFixed.size(); ++i)
        if (i != 2 && parts[i] != kFixed[i]) return false;
    const std::string& segment = parts[2];
    // Tested on the decoded text, so "%2e%2e" is refused just as ".." is.
    if (segment.empty() || segment == "." || segment == "..") return false;
    return graphemeCount(segment) <= kRelaySegmentMaxCharacters;
}

}  // namespace

bool isRelayAgentURL(std::string_view url, std::string_view relayHost) {
    if (relayHost.empty()) return false;
    auto colon = url.find(':');
    if (colon == std::string_view::npos || url.substr(0, colon) != "wss") return false;
    auto rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return false;
    rest.remove_prefix(2);
    // A query or a fragment, even an empty one, refuses the URL.
    if (rest.find_first_of("?#") != std::string_view::npos) return false;
    auto pathStart = rest.find('/');
    if (pathStart == std::string_view::npos) return false;
    return authorityMatches(rest.substr(0, pathStart), relayHost) && pathMatches(rest.substr(pathStart));
}

bool isRelayAgentURL(std::string_view url) {
    if (!Platform::isInstalled() || !Platform::current().bundle) return false;
    auto host = relayHost(*Platform::current().bundle);
    return host && isRelayAgentURL(url, *host);
}

}  // namespace quillstar
