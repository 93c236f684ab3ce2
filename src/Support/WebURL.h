#pragma once
// The parts of a URL as written (RFC 3986 split, no resolution against a base, no
// normalisation): enough to compare origins and read query items. Works for any scheme,
// including those without an authority ("mailto:", "tel:", "about:").
//
//   auto u = WebURL::parse("http://127.0.0.1:49372/index.html?download=1");
//   u->host == "127.0.0.1"; u->port == 49372; u->queryItems()[0] == {"download", "1"}

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillstar {

struct WebURL {
    std::optional<std::string> scheme;
    // The user information before the host's "@", percent-decoded: the user up to the first ":",
    // the password after it. "http://@host" has an empty user.
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> host;  // percent-decoded; IPv6 literals without brackets
    std::optional<int> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // None when the text is empty or its port is not a number in 0...65535.
    static std::optional<WebURL> parse(std::string_view text);

    // Items of the query split at "&" and at the first "="; names and values percent-decoded
    // ("+" stays). An item without "=" has no value.
    std::vector<std::pair<std::string, std::optional<std::string>>> queryItems() const;

    // Scheme, host and port each equal (a missing part equals only a missing part).
    bool sameOrigin(const WebURL& other) const {
        return scheme == other.scheme && host == other.host && port == other.port;
    }
};

}  // namespace quillstar
