/*
 * Asks libcurl's URL parser for a verdict and discards the parsed result.
 */
#include "Support/Net/CurlURL.h"

#include <curl/curl.h>

#include <string>

namespace quillstar::net {

bool curlParsesURL(std::string_view url) {
    if (url.find('\0') != std::string_view::npos) return false;
    CURLU* handle = curl_url();
    if (!handle) return false;
    // A string_view need not end in a NUL, but curl_url_set needs one.
    const std::string terminated(url);
    CURLUcode code = curl_url_set(handle, CURLUPART_URL, terminated.c_str(), 0);
    curl_url_cleanup(handle);
    return code == CURLUE_OK;
}

}  // namespace quillstar::net
