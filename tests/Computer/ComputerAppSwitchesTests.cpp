/*
 * Table-driven checks of three decisions made about the application under control: whether the
 * newer desktop path and a driver profile apply to it, whether it may be controlled at all, and
 * how text for key events is cut into pieces. The first reads switches from a user defaults store,
 * so a fresh simulated store is filled for each row and handed to both functions under test. The
 * other two depend on their arguments alone. Rows carry a name or print their identifier, so a
 * failing row can be told from its neighbours.
 */
#include <gtest/gtest.h>

#include "Platform/Sim/SimUserDefaults.h"
#include "Quillstar/Computer/ComputerAppSwitches.h"
#include "Support/Text.h"

using namespace quillstar;

namespace {

const std::string kWeChat = "com.tencent.xinWeChat";
const std::string kLark = "com.electron.lark";
const std::string kMusic = "com.tencent.QQMusicMac";
// The per-application switch is this key, a dot and the bundle identifier, and that identifier is
// matched with its letter case.
const std::string kGlobal = "FernhillDesktopV2Enabled";

}  // namespace

// A stored boolean false under the global key decides first, and a per-application true does not
// undo it. Next, a boolean false under the application's own key turns it off. Values of another
// type count as not stored, so the text "false" leaves the application on.
TEST(ComputerAppSwitches, DesktopV2AndDriverProfileTable) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, PropertyValue>> stored;
        std::string bundleId;
        bool enabled;
        // Empty in two different situations: the application is off, or it is on but has no
        // profile of its own, as in the row for "com.google.chrome".
        std::optional<std::string> profile;
    };
    const std::vector<Case> cases{
        {"nothing stored", {}, kWeChat, true, "chat-v2"},
        {"nothing stored, lark", {}, kLark, true, "chat-v2"},
        {"nothing stored, music", {}, kMusic, true, "music-v2"},
        {"a browser", {}, "com.apple.Safari", false, std::nullopt},
        {"chrome", {}, "com.google.Chrome", false, std::nullopt},
        {"chrome in other case is no browser", {}, "com.google.chrome", true, std::nullopt},
        {"empty identifier", {}, "", false, std::nullopt},
        {"global true, per-app false", {{kGlobal, true}, {kGlobal + "." + kMusic, false}}, kMusic, false,
         std::nullopt},
        {"global false beats per-app true", {{kGlobal, false}, {kGlobal + "." + kWeChat, true}}, kWeChat, false,
         std::nullopt},
        {"global false, other app", {{kGlobal, false}}, "org.example.Editor", false, std::nullopt},
        {"global as text is ignored", {{kGlobal, "false"}}, kWeChat, true, "chat-v2"},
        {"global as integer is ignored", {{kGlobal, 0}}, kWeChat, true, "chat-v2"},
        {"global as text, per-app false", {{kGlobal, "true"}, {kGlobal + "." + kWeChat, false}}, kWeChat, false,
         std::nullopt},
        {"per-app as text counts as on", {{kGlobal + "." + kLark, "false"}}, kLark, true, "chat-v2"},
        {"per-app key keeps its case", {{kGlobal + ".com.tencent.xinwechat", false}}, kWeChat, true, "chat-v2"},
        {"per-app true cannot revive a browser", {{kGlobal + ".com.apple.Safari", true}}, "com.apple.Safari", false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimUserDefaults defaults;
        for (const auto& [key, value] : c.stored) defaults.set(key, value);
        EXPECT_EQ(isDesktopV2Enabled(c.bundleId, defaults), c.enabled);
        EXPECT_EQ(driverProfile(c.bundleId, defaults), c.profile);
    }
}

// Two kinds of match are mixed here. Some entries match as a whole, so "com.apple.dock" is refused
// while "com.apple.dock.extra" passes. Others match inside a longer identifier, so
// "com.example.MyTerminalApp" is refused as well. Letter case is ignored in both.
TEST(ComputerAppSwitches, EligibilityTable) {
    const std::string own = "cn.ostrovan.app";
    struct Case {
        std::string bundleId;
        bool eligible;
    };
    const std::vector<Case> cases{
        {"com.apple.Safari", true},
        {"com.tencent.xinWeChat", true},
        {"", false},
        {"cn.ostrovan.app", false},
        {"CN.Ostrovan.APP", false},
        {"com.apple.Terminal", false},
        {"com.googlecode.iTerm2", false},
        {"dev.warp.Warp-Stable", false},
        {"com.mitchellh.ghostty", false},
        {"net.kovidgoyal.kitty", false},
        {"net.kovidgoyal.\u212Aitty", false},  // Kelvin sign lower-cases to k
        {"org.alacritty", false},
        {"com.apple.systempreferences", false},
        {"com.apple.systemsettings", false},
        {"com.apple.SecurityAgent", false},
        {"com.apple.loginwindow", false},
        {"com.apple.tccd", false},
        {"com.apple.controlcenter", false},
        {"com.apple.finder", false},
        {"com.apple.dock", false},
        {"com.example.MyTerminalApp", false},
        {"org.example.authorizationhelper", false},
        {"com.example.securityagentish", false},
        {"com.Fernhill.Helper", false},
        {" com.apple.finder", true},  // not trimmed: not an exact entry
        {"com.apple.dock.extra", true},
    };
    for (const auto& c : cases) EXPECT_EQ(isEligibleControlApp(c.bundleId, own), c.eligible) << c.bundleId;
    // The own identifier is whatever the caller passes.
    EXPECT_FALSE(isEligibleControlApp("org.Example.Quill", "org.example.quill"));
    // With another own identifier the one refused in the table becomes eligible, so it is not on a
    // fixed list.
    EXPECT_TRUE(isEligibleControlApp("cn.ostrovan.app", "org.example.quill"));
}

// Sizes count UTF-16 units, with 20 as the limit. Nineteen letters and an emoji make 21 units; a
// cut at 20 would split the surrogate pair, so the first chunk stops at 19 and the pair follows
// whole.
TEST(ComputerAppSwitches, KeyEventChunkTable) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::size_t> sizes;
    };
    const std::vector<Case> cases{
        {"empty", "", {}},
        {"twenty", repeat("a", 20), {20}},
        {"twenty-one", repeat("a", 21), {20, 1}},
        {"twenty Chinese", repeat("中", 20), {20}},
        {"nineteen and an emoji", repeat("a", 19) + emoji, {19, 2}},
        {"eleven emoji", repeat(emoji, 11), {20, 2}},
        {"forty-one", repeat("b", 41), {20, 20, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto chunks = keyEventTextChunks(c.text);
        std::vector<std::size_t> sizes;
        std::u16string joined;
        for (const auto& chunk : chunks) {
            sizes.push_back(chunk.size());
            joined += chunk;
            // Has to come before back(), which is undefined on an empty string. A failure here
            // leaves the whole test, not just this row.
            ASSERT_FALSE(chunk.empty());
            EXPECT_FALSE(chunk.back() >= 0xD800 && chunk.back() <= 0xDBFF) << "chunk ends inside a pair";
        }
        EXPECT_EQ(sizes, c.sizes);
        // Joining the chunks must give back the full text, so right sizes with lost or reordered
        // units still fail.
        EXPECT_EQ(joined, toUtf16(c.text));
    }
}
