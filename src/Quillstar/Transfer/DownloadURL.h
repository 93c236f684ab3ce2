#pragma once
// A download's URL read the way libcurl, which fetches it, reads it: a text curl does not take
// is no URL. Pieces are as curl holds them, except the scheme, which is compared as written.
//
//   auto url = DownloadURL::parse("https://relay.example:16667/p/a/file?download=1");
//   url->port == 16667; url->queryItems()[0] == {"download", "1"}

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillstar {

struct DownloadURL {
    std::string scheme;               // as written: "HTTPS" stays upper case
    std::optional<std::string> host;  // IPv6 literals without brackets
    std::optional<int> port;          // only when the URL writes one
    std::optional<std::string> user;  // "https://@host" has an empty one
    std::optional<std::string> password;
    std::string path;                 // percent-encoded, dot segments removed
    std::optional<std::string> query;
    bool hasFragment = false;         // "#" anywhere, an empty fragment included
    bool hasWrittenPath = false;      // curl writes "/" for "https://host" too

    static std::optional<DownloadURL> parse(std::string_view text);

    // The last path component, percent-decoded; trailing slashes ignored; "" when the URL
    // writes no path.
    std::string lastPathComponent() const;
    // Items of the query split at "&" and at the first "="; names and values percent-decoded
    // ("+" stays). An item without "=" has no value; no query, no items.
    std::vector<std::pair<std::string, std::optional<std::string>>> queryItems() const;
};

// The URL as curl writes it back (its scheme and host as curl keeps them, dot segments gone);
// none when curl does not take it.
std::optional<std::string> serialisedURL(std::string_view text);

// 127.0.0.1, ::1 and localhost (any case): hosts a download reaches without a network.
bool isLoopbackHost(std::string_view host);

}  // namespace quillstar
