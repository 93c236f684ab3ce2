#pragma once
// Which addresses the box may be reached at.
//
// The page hands "connect" a URL; only a relay agent URL opens a link:
//
//   wss://<relay host>:16667/p/<segment>/api/computer/agent
//
// with the relay host of the deployment, the port written out, no user, password, query or
// fragment, and one segment of 1 to 4096 characters (after percent-decoding) that is neither
// "." nor "..". The text is read by a strict parser of our own: a URL with a character that
// RFC 3986 does not allow where it stands, or a broken percent escape, is no URL at all.
//
//   isRelayAgentURL("wss://relay.example:16667/p/abc/api/computer/agent", "relay.example");  // true
//   isRelayAgentURL("wss://relay.example:16667/p/abc/api/computer/agent/", "relay.example"); // false

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Bundle.h"

namespace quillstar {

inline constexpr std::uint16_t kRelayPort = 16667;
inline constexpr std::size_t kRelaySegmentMaxCharacters = 4096;

// Whether `url` is a relay agent URL for `relayHost` (compared as text). An empty relay host
// admits nothing.
bool isRelayAgentURL(std::string_view url, std::string_view relayHost);

// `isRelayAgentURL` against the current platform's bundle; false without a relay host.
bool isRelayAgentURL(std::string_view url);

}  // namespace quillstar
