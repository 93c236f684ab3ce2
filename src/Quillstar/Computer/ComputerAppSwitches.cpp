/*
 * Answers questions about an application from its bundle identifier, and cuts typed text for key
 * events. The switch functions read the defaults anew on each call; their one-argument overloads
 * go through currentDefaults, which falls back to an empty store. driverProfile asks
 * isDesktopV2Enabled, so switching an application off also takes its profile away.
 * isEligibleControlApp reads no stored setting.
 */
#include "Quillstar/Computer/ComputerAppSwitches.h"

#include <array>
#include <utility>

#include "Platform/Platform.h"
#include "Platform/UserDefaults.h"
#include "Support/Text.h"

namespace quillstar {

namespace {

constexpr std::string_view kDesktopV2Key = "FernhillDesktopV2Enabled";
constexpr std::array<std::string_view, 3> kBrowsers{"com.google.Chrome", "com.microsoft.edgemac",
                                                    "com.apple.Safari"};
constexpr std::size_t kChunkUnits = 20;

// Keeps "nothing stored" apart from a stored false, because the callers below treat the two
// differently.
std::optional<bool> storedBool(const UserDefaults& defaults, const std::string& key) {
    auto value = defaults.object(key);
    if (!value) return std::nullopt;
    return value->asBool();
}

// Without a settings store nothing is stored, so every switch keeps its default.
class NoDefaults final : public UserDefaults {
public:
    std::optional<PropertyValue> object(const std::string&) const override { return std::nullopt; }
    void set(const std::string&, PropertyValue) override {}
    void remove(const std::string&) override {}
};

const UserDefaults& currentDefaults() {
    if (Platform::isInstalled() && Platform::current().defaults) return *Platform::current().defaults;
    static const NoDefaults none;
    return none;
}

}  // namespace

bool isDesktopV2Enabled(std::string_view bundleId, const UserDefaults& defaults) {
    if (bundleId.empty()) return false;
    // Tested before a key is read, so no stored value can turn a browser on.
    for (auto browser : kBrowsers)
        if (bundleId == browser) return false;
    // Only a stored false equals false here; an empty optional does not, and falls through to the
    // application's own key. A global false therefore beats a true stored for one application.
    if (storedBool(defaults, std::string(kDesktopV2Key)) == false) return false;
    return storedBool(defaults, std::string(kDesktopV2Key) + "." + std::string(bundleId)).value_or(true);
}

bool isDesktopV2Enabled(std::string_view bundleId) { return isDesktopV2Enabled(bundleId, currentDefaults()); }

namespace {
std::optional<std::string> profileOf(std::string_view bundleId) {
    if (bundleId == "com.tencent.QQMusicMac") return "music-v2";
    if (bundleId == "com.tencent.xinWeChat" || bundleId == "com.electron.lark") return "chat-v2";
    return std::nullopt;
}
}  // namespace

std::optional<std::string> driverProfile(std::string_view bundleId, const UserDefaults& defaults) {
    auto profile = profileOf(bundleId);
    if (!profile || !isDesktopV2Enabled(bundleId, defaults)) return std::nullopt;
    return profile;
}

std::optional<std::string> driverProfile(std::string_view bundleId) {
    return driverProfile(bundleId, currentDefaults());
}

bool isEligibleControlApp(std::string_view bundleId, std::string_view ownBundleId) {
    // Both sides are compared in lower case, so "com.apple.Terminal" meets the entry
    // "com.apple.terminal".
    std::string id = lowercased(bundleId);
    if (id.empty()) return false;
    const std::array<std::string, 15> denied{
        lowercased(ownBundleId),
        "com.apple.terminal",
        "com.googlecode.iterm2",
        "dev.warp.warp-stable",
        "com.mitchellh.ghostty",
        "net.kovidgoyal.kitty",
        "org.alacritty",
        "com.apple.systempreferences",
        "com.apple.systemsettings",
        "com.apple.securityagent",
        "com.apple.loginwindow",
        "com.apple.tccd",
        "com.apple.controlcenter",
        "com.apple.finder",
        "com.apple.dock",
    };
    for (const auto& entry : denied)
        if (id == entry) return false;
    // Matches anywhere in the identifier, so "com.example.MyTerminal" is refused although the list
    // above does not name it.
    for (std::string_view word : {"securityagent", "authorization", "terminal", "fernhill"})
        if (id.find(word) != std::string::npos) return false;
    return true;
}

std::vector<std::u16string> keyEventTextChunks(std::string_view text) {
    std::vector<std::u16string> chunks;
    std::u16string units = toUtf16(text);
    std::u16string current;
    for (std::size_t i = 0; i < units.size();) {
        // A surrogate without its partner counts as one unit, so the loop still advances on
        // malformed text.
        bool pair = i + 1 < units.size() && units[i] >= 0xD800 && units[i] <= 0xDBFF && units[i + 1] >= 0xDC00 &&
                    units[i + 1] <= 0xDFFF;
        std::size_t width = pair ? 2 : 1;
        // The chunk is closed before it would overflow: with 19 units held, a pair would make 21,
        // so 19 go out and the pair opens the next chunk.
        if (current.size() + width > kChunkUnits) chunks.push_back(std::exchange(current, {}));
        current.append(units, i, width);
        i += width;
    }
    // Empty text leaves nothing here and gives no chunks.
    if (!current.empty()) chunks.push_back(std::move(current));
    return chunks;
}

}  // namespace quillstar
