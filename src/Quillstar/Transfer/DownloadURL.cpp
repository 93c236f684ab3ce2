/*
 * Lets curl parse the text and copies the pieces into plain values, so no curl handle outlives a
 * call. What curl does not keep is read from the text itself: the scheme as written, whether a "#"
 * occurs and whether a path was written. The accessors then work on the stored pieces without
 * parsing the URL again.
 */
#include "Quillstar/Transfer/DownloadURL.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "Support/Text.h"
#include "Support/WebURL.h"

namespace quillstar {

namespace {

struct CurlURLDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using CurlURL = std::unique_ptr<CURLU, CurlURLDeleter>;

// Curl reads a URL up to its first NUL: a text holding one would be fetched cut short.
CurlURL curlParsed(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return nullptr;
    CurlURL handle(curl_url());
    if (!handle) return nullptr;
    const std::string copy(text);
    if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return nullptr;
    return handle;
}

std::optional<std::string> part(CURLU* handle, CURLUPart which) {
    char* value = nullptr;
    // An absent piece comes back as an error code and becomes nullopt. A present one is allocated
    // by curl, so it is copied and then released with curl_free.
    if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

}  // namespace

std::optional<DownloadURL> DownloadURL::parse(std::string_view text) {
    auto handle = curlParsed(text);
    if (!handle) return std::nullopt;
    DownloadURL url;
    // The text has a colon here: with flags 0, curl refuses a URL that has no scheme.
    url.scheme = std::string(text.substr(0, text.find(':')));
    url.host = part(handle.get(), CURLUPART_HOST);
    if (url.host && url.host->size() >= 2 && url.host->front() == '[' && url.host->back() == ']')
        url.host = url.host->substr(1, url.host->size() - 2);
    if (auto port = part(handle.get(), CURLUPART_PORT)) {
        int value = 0;
        auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
        // Both tests are needed: from_chars stops at the first non-digit without an error, so only
        // an end at the last character shows that the whole text was a number.
        if (error != std::errc() || end != port->data() + port->size()) return std::nullopt;
        url.port = value;
    }
    url.user = part(handle.get(), CURLUPART_USER);
    url.password = part(handle.get(), CURLUPART_PASSWORD);
    url.path = part(handle.get(), CURLUPART_PATH).value_or("");
    url.query = part(handle.get(), CURLUPART_QUERY);
    // Curl drops an empty fragment; it is still one.
    url.hasFragment = text.find('#') != std::string_view::npos;
    // The authority runs from after the scheme's slashes to the next "/", "?" or "#".
    std::string_view written = text.substr(0, text.find_first_of("?#"));
    written.remove_prefix(written.find(':') + 1);
    written.remove_prefix(std::min(written.find_first_not_of('/'), written.size()));
    url.hasWrittenPath = written.find('/') != std::string_view::npos;
    return url;
}

std::string DownloadURL::lastPathComponent() const {
    if (!hasWrittenPath) return {};
    std::string_view rest = path;
    while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
    if (rest == "/") return "/";
    // "/a/b//" has become "/a/b" by now and gives "b". Decoding comes after the cut, so "/x%2Fy"
    // gives "x/y" and not "y".
    if (auto slash = rest.rfind('/'); slash != std::string_view::npos) rest.remove_prefix(slash + 1);
    return percentDecoded(rest);
}

std::vector<std::pair<std::string, std::optional<std::string>>> DownloadURL::queryItems() const {
    // Only the query is filled in, as this object is borrowed just for its splitting of items.
    WebURL pieces;
    pieces.query = query;
    return pieces.queryItems();
}

std::optional<std::string> serialisedURL(std::string_view text) {
    auto handle = curlParsed(text);
    if (!handle) return std::nullopt;
    return part(handle.get(), CURLUPART_URL);
}

bool isLoopbackHost(std::string_view host) {
    const std::string lower = toLower(host);
    return lower == "127.0.0.1" || lower == "::1" || lower == "localhost";
}

}  // namespace quillstar
