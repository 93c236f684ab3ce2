#pragma once
// Whether libcurl, which sends the request, takes a URL as written (nothing encoded).

#include <string_view>

namespace quillstar::net {

// False for a URL holding a NUL: curl reads a URL only up to its first one, so it would be
// sent cut short.
bool curlParsesURL(std::string_view url);

}  // namespace quillstar::net
