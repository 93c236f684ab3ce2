#pragma once
// Per-application rules of computer control: the desktop-v2 switch, the driver profile, the
// deny list, and how typed text is cut into the pieces one key event carries.
//
// Nothing is cached: a change in the user defaults counts from the next call. The switches
// are read from outside only (nothing in the application writes them), and only a stored
// Boolean counts; a text or a number under a switch's key is ignored.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillstar {

class UserDefaults;

// The identifier callers pass when the bundle has none of its own.
inline constexpr std::string_view kDefaultOwnBundleId = "cn.ostrovan.app";

// On for every application except the browsers, unless "FernhillDesktopV2Enabled" holds false
// or "FernhillDesktopV2Enabled.<bundle id>" holds false.
bool isDesktopV2Enabled(std::string_view bundleId, const UserDefaults& defaults);
bool isDesktopV2Enabled(std::string_view bundleId);  // the current platform's defaults

// "chat-v2" or "music-v2" for the three applications that have a profile, while desktop v2 is
// on for them.
std::optional<std::string> driverProfile(std::string_view bundleId, const UserDefaults& defaults);
std::optional<std::string> driverProfile(std::string_view bundleId);

// False for this application, terminals, system settings and security dialogs, whatever the
// user allows.
bool isEligibleControlApp(std::string_view bundleId, std::string_view ownBundleId);

// The text in chunks of at most 20 UTF-16 units, never splitting a surrogate pair.
std::vector<std::u16string> keyEventTextChunks(std::string_view text);

}  // namespace quillstar
