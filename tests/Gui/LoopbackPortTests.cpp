// The page's loopback port belongs to the application alone: none of the processes it starts
// (the web engine's network and content processes, the sandbox's D-Bus proxy) holds the
// listening socket, so after the application dies a new start binds the same port at once.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "TestSupport/AppUnderTest.h"
#include "TestSupport/FixtureHttpServer.h"
#include "TestSupport/LoopbackSockets.h"

using namespace quillstar::test;

namespace {

constexpr int kOriginPort = 49372;  // the application's own port, with no stored or test override
constexpr double kStartSeconds = 30;

// TCP sockets whose local end is 127.0.0.1:`port`, in every state that still has a socket.
std::vector<TcpSocketEntry> socketsOn(int port) {
    std::vector<TcpSocketEntry> out;
    for (auto& socket : tcpSocketsOnPort(static_cast<std::uint16_t>(port)))
        if (socket.local == loopbackLocal(static_cast<std::uint16_t>(port)) && socket.inode != "0")
            out.push_back(std::move(socket));
    return out;
}

bool anyListening(const std::vector<TcpSocketEntry>& sockets) {
    return std::any_of(sockets.begin(), sockets.end(), [](const TcpSocketEntry& s) { return s.listening(); });
}

std::string commandName(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Every process holding one of `sockets`, with the socket it holds.
std::multimap<pid_t, std::string> holders(const std::vector<TcpSocketEntry>& sockets) {
    std::set<std::string> wanted;
    for (const auto& s : sockets) wanted.insert(s.link());
    std::multimap<pid_t, std::string> out;
    std::error_code ec;
    for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code listError;
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", listError)) {
            std::error_code linkError;
            auto target = std::filesystem::read_symlink(fd.path(), linkError).string();
            if (!linkError && wanted.contains(target)) out.emplace(std::stoi(name), target);
        }
    }
    return out;
}

std::string describe(const std::multimap<pid_t, std::string>& held) {
    std::string out;
    for (const auto& [pid, link] : held) out += std::to_string(pid) + " (" + commandName(pid) + ") holds " + link + "\n";
    return out;
}

class LoopbackPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = AppUnderTest::unavailableReason()) QUILLSTAR_MISSING(*why);
        ASSERT_FALSE(anyListening(socketsOn(kOriginPort)))
            << "something else listens on " << kOriginPort << ":\n" << describe(holders(socketsOn(kOriginPort)));
        server_.route("/report", FixtureHttpServer::html(""));
        // A bundle in release mode: the server takes the application's own port, not a test one.
        bundle_.write("www/index.html",
                      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Fixture</title></head><body>"
                      "<script>fetch('" + server_.url("/report?port=") + "' + location.port, {mode: 'no-cors'});"
                      "</script></body></html>");
        bundle_.write("Info.plist",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<plist version=\"1.0\"><dict>\n"
                      "<key>CFBundleIdentifier</key><string>cn.ostrovan.app</string>\n"
                      "<key>CFBundleName</key><string>Quillstar</string>\n"
                      "<key>CFBundleShortVersionString</key><string>1.0.0</string>\n"
                      "<key>CFBundleVersion</key><string>1</string>\n"
                      "</dict></plist>\n");
    }

    AppUnderTest::Options options() const {
        AppUnderTest::Options o;
        o.environment["QUILLSTAR_BUNDLE"] = bundle_.path().string();
        return o;
    }

    // The ports the page reported from, one per load.
    std::vector<std::string> loads() const { return server_.requestsStartingWith("/report?port="); }

    FixtureHttpServer server_;
    TempDir bundle_;
};

}  // namespace

TEST_F(LoopbackPortTest, OnlyTheApplicationHoldsItsPortAndAKilledApplicationsPortIsFreeForTheNextStartAtOnce) {
    const std::string expectedLoad = "/report?port=" + std::to_string(kOriginPort);
    AppUnderTest first(options());
    first.start();
    const pid_t firstPid = first.pid();
    // The first instance's helpers outlive its kill; they go with the test.
    struct KillGroup {
        pid_t group;
        ~KillGroup() { ::kill(-group, SIGKILL); }
    } helpers{firstPid};

    ASSERT_TRUE(waitUntil([&] { return loads().size() == 1; }, kStartSeconds)) << first.log();
    EXPECT_EQ(loads().front(), expectedLoad);

    // The page runs, so the web engine's processes are up: none of them shares the port.
    auto sockets = socketsOn(kOriginPort);
    ASSERT_TRUE(anyListening(sockets));
    auto held = holders(sockets);
    ASSERT_FALSE(held.empty());
    EXPECT_TRUE(std::all_of(held.begin(), held.end(), [&](const auto& entry) { return entry.first == firstPid; }))
        << "the application is " << firstPid << ":\n" << describe(held);

    ::kill(firstPid, SIGKILL);
    ASSERT_TRUE(first.waitForExit(10));
    // With the application gone, nothing listens on its port any more, whatever still runs.
    sockets = socketsOn(kOriginPort);
    EXPECT_FALSE(anyListening(sockets)) << describe(holders(sockets));

    AppUnderTest second(options());
    second.start();
    ASSERT_TRUE(waitUntil([&] { return loads().size() == 2; }, kStartSeconds)) << second.log();
    EXPECT_EQ(loads().back(), expectedLoad);
    EXPECT_NE(second.log().find("本地服务已启动: http://127.0.0.1:" + std::to_string(kOriginPort) + "/index.html"),
              std::string::npos)
        << second.log();
    // At once: the first bind attempt took the port. Every busy attempt is logged before its
    // pause, so a start that waited for the port would show at least one such line.
    EXPECT_EQ(second.log().find("本地服务地址被占用"), std::string::npos) << second.log();
}
