/*
 * Pins down which URLs isRelayAgentURL accepts for a given relay host, and what relayHost reads
 * from a bundle's Info.plist. agentURL builds the well-formed URL, and the tests vary one part of
 * it at a time or write out whole URLs where the scheme, user, port or fixed path must differ. The
 * expected host is passed in with each call, so the URL tests need no bundle. The last test links
 * the halves: a bundle without a usable host yields no value, and an empty host matches no URL.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Platform/Bundle.h"
#include "Quillstar/Computer/RelayAgentURL.h"
#include "TestSupport/TempDir.h"

using namespace quillstar;

namespace {

const std::string kHost = "relay.example.cn";

// The segment is spliced in exactly as given, with no escaping, so a case decides itself what is
// percent-encoded: "a%2Fb" reaches the checker with its escape intact.
std::string agentURL(const std::string& segment, const std::string& host = kHost) {
    return "wss://" + host + ":16667/p/" + segment + "/api/computer/agent";
}

std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

}  // namespace

TEST(RelayAgentURL, AcceptsOnlyTheAgentPathOnTheRelayHostAndPort) {
    struct Case {
        const char* name;
        std::string url;
        bool accepted;
    };
    // Two pairs of rows fix how the path is read. "%70" and "%61pi" pass as "p" and "api", so
    // fixed parts are compared after decoding. Yet "p%2Fabc/api/computer/agent" is refused
    // although it decodes to the very path that is accepted, so an escaped slash must not count as
    // a separator. Likewise 016667 equals 16667 as a number and is still refused, so the port
    // cannot simply be parsed and compared.
    const std::vector<Case> cases{
        {"the agent URL", agentURL("abc"), true},
        {"segment with sub-delims, colon and at", agentURL("a!$&'()*+,;=:@b"), true},
        {"port with a leading zero", "wss://" + kHost + ":016667/p/abc/api/computer/agent", false},
        {"trailing slash", agentURL("abc") + "/", false},
        {"no port", "wss://" + kHost + "/p/abc/api/computer/agent", false},
        {"empty port", "wss://" + kHost + ":/p/abc/api/computer/agent", false},
        {"port 443", "wss://" + kHost + ":443/p/abc/api/computer/agent", false},
        {"port 166670", "wss://" + kHost + ":166670/p/abc/api/computer/agent", false},
        {"scheme ws", "ws://" + kHost + ":16667/p/abc/api/computer/agent", false},
        {"scheme in capitals", "WSS://" + kHost + ":16667/p/abc/api/computer/agent", false},
        {"scheme https", "https://" + kHost + ":16667/p/abc/api/computer/agent", false},
        {"query", agentURL("abc") + "?a=1", false},
        {"empty query", agentURL("abc") + "?", false},
        {"fragment", agentURL("abc") + "#top", false},
        {"empty fragment", agentURL("abc") + "#", false},
        {"user", "wss://box@" + kHost + ":16667/p/abc/api/computer/agent", false},
        {"user and password", "wss://box:pw@" + kHost + ":16667/p/abc/api/computer/agent", false},
        {"empty user", "wss://@" + kHost + ":16667/p/abc/api/computer/agent", false},
        {"other host", agentURL("abc", "evil.example.cn"), false},
        {"host in other case", agentURL("abc", "RELAY.example.cn"), false},
        {"host with relay host as prefix", agentURL("abc", kHost + ".evil"), false},
        {"segment .", agentURL("."), false},
        {"segment ..", agentURL(".."), false},
        {"segment encoded .", agentURL("%2E"), false},
        {"segment encoded ..", agentURL("%2e%2E"), false},
        {"empty segment", agentURL(""), false},
        {"two segments", agentURL("a/b"), false},
        {"encoded slash splits the decoded path", agentURL("a%2Fb"), false},
        {"encoded slash making six decoded parts", "wss://" + kHost + ":16667/p%2Fabc/api/computer/agent", false},
        {"fixed parts decoded", "wss://" + kHost + ":16667/%70/abc/%61pi/computer/agent", true},
        {"fixed part in capitals", "wss://" + kHost + ":16667/P/abc/api/computer/agent", false},
        {"no leading p", "wss://" + kHost + ":16667/abc/api/computer/agent", false},
        {"extra leading slash", "wss://" + kHost + ":16667//p/abc/api/computer/agent", false},
        {"broken escape", agentURL("a%2"), false},
        {"non-hex escape", agentURL("a%zz"), false},
        {"escape decoding to invalid UTF-8", agentURL("%FF"), false},
        {"escaped UTF-8 segment", agentURL("%E7%9B%92%E5%AD%90"), true},
        {"raw non-ASCII segment", agentURL("盒子"), false},
        {"raw space", agentURL("a b"), false},
        {"backslash", agentURL("a\\b"), false},
        {"no authority slashes", "wss:" + kHost + ":16667/p/abc/api/computer/agent", false},
        {"no path", "wss://" + kHost + ":16667", false},
        {"empty text", "", false},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message; EXPECT_EQ then lets the remaining rows run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isRelayAgentURL(c.url, kHost), c.accepted) << c.url;
    }
}

TEST(RelayAgentURL, SegmentLengthCountsDecodedCharacters) {
    // 4096 characters are the limit, whether written plainly or percent-encoded (three bytes
    // each on the wire), and whether one byte or several make a character.
    EXPECT_TRUE(isRelayAgentURL(agentURL(repeated("a", 4096)), kHost));
    EXPECT_FALSE(isRelayAgentURL(agentURL(repeated("a", 4097)), kHost));
    // "%61" is "a", so the segment is 12288 characters in the URL but 4096 once decoded; a limit
    // applied before decoding would refuse it.
    EXPECT_TRUE(isRelayAgentURL(agentURL(repeated("%61", 4096)), kHost));
    EXPECT_FALSE(isRelayAgentURL(agentURL(repeated("%61", 4097)), kHost));
    // Each piece is nine characters in the URL, three bytes decoded and one character. 4096 of
    // them make 12288 decoded bytes, so counting bytes instead of characters would fail this line.
    EXPECT_TRUE(isRelayAgentURL(agentURL(repeated("%E7%9B%92", 4096)), kHost));
    EXPECT_FALSE(isRelayAgentURL(agentURL(repeated("%E7%9B%92", 4097)), kHost));
}

TEST(RelayAgentURL, IpLiteralHostIsComparedWithoutBrackets) {
    EXPECT_TRUE(isRelayAgentURL("wss://[::1]:16667/p/abc/api/computer/agent", "::1"));
    // The colons inside the brackets must not be taken for a port separator: this URL has no port.
    EXPECT_FALSE(isRelayAgentURL("wss://[::1]/p/abc/api/computer/agent", "::1"));
    // Without the closing bracket, a split at the last colon would still give "::1" and 16667, so
    // the bracket itself has to be checked.
    EXPECT_FALSE(isRelayAgentURL("wss://[::1:16667/p/abc/api/computer/agent", "::1"));
    EXPECT_TRUE(isRelayAgentURL("wss://127.0.0.1:16667/p/abc/api/computer/agent", "127.0.0.1"));
}

TEST(RelayAgentURL, NoRelayHostAdmitsNothing) {
    // The URL's host and the expected host are both empty and would compare equal, so an empty
    // relay host needs its own refusal.
    EXPECT_FALSE(isRelayAgentURL(agentURL("abc", ""), ""));

    test::TempDir dir;
    dir.write("Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>FernhillRelayHost</key><string>localhost</string></dict></plist>\n");
    FolderBundle withHost(dir.path());
    EXPECT_EQ(relayHost(withHost), "localhost");

    test::TempDir emptyDir;
    emptyDir.write("Info.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>FernhillRelayHost</key><string></string></dict></plist>\n");
    // An empty string in the plist counts as no host at all, not as a host named "".
    EXPECT_EQ(relayHost(FolderBundle(emptyDir.path())), std::nullopt);

    // The shipped bundle names no relay host, so it refuses every "connect".
    const auto shipped = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "resources";
    // Guards the next expectation: with a wrong path, "no host" might only mean that no plist was
    // found.
    ASSERT_TRUE(std::filesystem::exists(shipped / "Info.plist"));
    EXPECT_EQ(relayHost(FolderBundle(shipped)), std::nullopt);
}
