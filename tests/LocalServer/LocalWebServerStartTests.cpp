// Starting the loopback server: the port choice, binding with retries in virtual time against
// real sockets, and what a failed or cancelled start leaves behind.

#include <gtest/gtest.h>

#include <cstdlib>

#include "Platform/Sim/SimPlatform.h"
#include "Quillstar/LocalServer/LocalWebServer.h"
#include "Support/ManualLoop.h"
#include "Support/Net/NetError.h"
#include "TestSupport/LoopbackSockets.h"
#include "TestSupport/TempDir.h"

namespace quillstar {
namespace {

using test::ListeningSocket;

// Local addresses (hex "address:port") of the sockets listening on `port`, IPv4 and IPv6.
std::vector<std::string> listenersOn(std::uint16_t port) {
    // A connection that is merely open on the port is left out, so the result holds one entry per
    // listener. A second process or a second address family on the same port would show up as an
    // extra entry.
    std::vector<std::string> found;
    for (const auto& socket : test::tcpSocketsOnPort(port))
        if (socket.listening()) found.push_back(socket.local);
    return found;
}

// Every test gets its own folder, its own stored defaults and its own virtual clock, while the
// sockets are real. A test usually calls `holdRememberedPort()` to make the remembered port busy,
// builds a server over the same defaults, then drives `start()` and compares the outcome, the
// stored port and the listeners left on it.
class LocalWebServerStartTest : public ::testing::Test {
protected:
    // `www/index.html` is the entry file a start looks for; the test of a missing one points the
    // server at another folder.
    LocalWebServerStartTest() : platform(dir.path()) { dir.write("www/index.html", "<html></html>"); }

    // The defaults give 20 attempts with half a second between them, which is where the 9.5 s of
    // the busy-port test comes from. The server shares `platform.defaults`, so a port stored
    // before or after this call is the one its start reads.
    std::unique_ptr<LocalWebServer> makeServer(PropertyValue::Dictionary info = {}, std::string folder = "www",
                                               int attempts = 20) {
        return std::make_unique<LocalWebServer>(attempts, 500'000'000, platform.defaults, std::move(info),
                                                dir / folder, Logger("cn.ostrovan.app", "LocalWebServer"));
    }

    // A free port held busy by the test (any address: "0.0.0.0" holds it for every one),
    // remembered as the server's origin port.
    std::unique_ptr<ListeningSocket> holdRememberedPort(const std::string& address = "127.0.0.1") {
        // Binding to port 0 lets the system pick a free port, and its number is read back below.
        // The caller keeps the returned holder in a local for as long as the port has to stay
        // busy.
        auto holder = std::make_unique<ListeningSocket>(0, address);
        EXPECT_TRUE(holder->isListening());
        port = holder->port();
        platform.defaults->set(LocalWebServer::kOriginPortKey, PropertyValue(static_cast<std::int64_t>(port)));
        return holder;
    }

    // Runs `start()` to its end on the virtual-time loop.
    Outcome<std::string> start(LocalWebServer& server) {
        std::optional<Outcome<std::string>> outcome;
        spawn<std::string>(server.start(), [&](Outcome<std::string> o) { outcome = std::move(o); });
        // A non-fatal check, because ASSERT macros cannot be used in a function that returns a
        // value. If the loop gives up, the line below returns an empty outcome instead of
        // dereferencing an unset optional.
        EXPECT_TRUE(loop.runUntil([&] { return outcome.has_value(); }));
        return outcome ? std::move(*outcome) : Outcome<std::string>{};
    }

    static std::string entry(std::uint16_t p) { return "http://127.0.0.1:" + std::to_string(p) + "/index.html"; }
    // The port of an entry URL, or 0.
    static std::uint16_t portOf(const std::string& url) {
        static const std::string head = "http://127.0.0.1:";
        if (!url.starts_with(head)) return 0;
        return static_cast<std::uint16_t>(std::atoi(url.c_str() + head.size()));
    }
    // How many busy attempts were logged as retried; a first attempt that binds logs none.
    static int retriesLogged(const LogCapture& log) {
        // Only the fixed opening of the message is compared, since the attempt number follows it
        // and differs from line to line.
        int count = 0;
        for (const auto& line : log.lines())
            if (line.message.starts_with("本地服务地址被占用，第 ")) ++count;
        return count;
    }
    // The value comes back with its type, so a test can tell a port stored as an integer from one
    // stored as text.
    std::optional<PropertyValue> stored() const { return platform.defaults->object(LocalWebServer::kOriginPortKey); }

    // A test bundle that lets the server take any free port while none is remembered.
    const PropertyValue::Dictionary anyPort{{"FernhillLocalTest", true}, {LocalWebServer::kAnyPortForTestingKey, true}};

    ManualLoop loop;
    // Must stay above `platform`: members are built in declaration order, and the platform's
    // initialiser reads `dir.path()`.
    test::TempDir dir;
    SimPlatform platform;
    std::uint16_t port = 0;
};

// The port is chosen in order: a valid test port in test mode, then a valid stored port, then
// 49372. An invalid candidate falls through to the next one, so test port 80 with 50000 stored
// gives 50000, and with nothing stored gives 49372.
TEST_F(LocalWebServerStartTest, PortChoice) {
    struct Case {
        const char* name;
        PropertyValue::Dictionary info;
        std::int64_t stored;
        std::uint16_t expected;
    };
    // The lower bound lies between 1023 (refused) and 1024 (kept). 70000 is refused rather than
    // cut to 16 bits, which would have given 4464. Types count as well: the test flag has to be a
    // Boolean, so integer 1 leaves test mode off, and the test port has to be an integer, so
    // 51000.0, true and "51000" are passed over.
    const Case cases[] = {
        {"nothing stored", {}, 0, 49372},
        {"stored 80", {}, 80, 49372},
        {"stored 70000", {}, 70000, 49372},
        {"stored -1", {}, -1, 49372},
        {"stored 1023", {}, 1023, 49372},
        {"stored 1024", {}, 1024, 1024},
        {"stored 65535", {}, 65535, 65535},
        {"stored 50000", {}, 50000, 50000},
        {"test port", {{"FernhillLocalTest", true}, {"FernhillLocalTestOriginPort", 51000}}, 50000, 51000},
        {"test off", {{"FernhillLocalTest", false}, {"FernhillLocalTestOriginPort", 51000}}, 50000, 50000},
        {"test as integer 1", {{"FernhillLocalTest", 1}, {"FernhillLocalTestOriginPort", 51000}}, 50000, 50000},
        {"test port 80", {{"FernhillLocalTest", true}, {"FernhillLocalTestOriginPort", 80}}, 50000, 50000},
        {"test port 80, nothing stored", {{"FernhillLocalTest", true}, {"FernhillLocalTestOriginPort", 80}}, 0, 49372},
        {"real test port", {{"FernhillLocalTest", true}, {"FernhillLocalTestOriginPort", 51000.0}}, 50000, 50000},
        {"Boolean test port", {{"FernhillLocalTest", true}, {"FernhillLocalTestOriginPort", true}}, 50000, 50000},
        {"text test port", {{"FernhillLocalTest", true}, {"FernhillLocalTestOriginPort", "51000"}}, 50000, 50000},
        {"no test port", {{"FernhillLocalTest", true}}, 50000, 50000},
    };
    for (const auto& c : cases) EXPECT_EQ(makeServer(c.info)->preferredOriginPort(c.stored), c.expected) << c.name;
}

TEST_F(LocalWebServerStartTest, TestSeamPortChoice) {
    // Any free port only in a test bundle, and only while neither a test port nor a remembered
    // port says otherwise.
    struct Case {
        const char* name;
        PropertyValue::Dictionary info;
        std::int64_t stored;
        std::uint16_t expected;
    };
    // An expected 0 asks the system for any free port when binding. As with the test flag, integer
    // 1 does not stand for true, so that row ends at 49372.
    const Case cases[] = {
        {"any port, nothing stored", anyPort, 0, 0},
        {"any port, stored 50000", anyPort, 50000, 50000},
        {"any port under a test port",
         {{"FernhillLocalTest", true}, {"FernhillLocalTestOriginPort", 51000}, {LocalWebServer::kAnyPortForTestingKey, true}},
         50000, 51000},
        {"any port outside test mode", {{LocalWebServer::kAnyPortForTestingKey, true}}, 0, 49372},
        {"any port as integer 1", {{"FernhillLocalTest", true}, {LocalWebServer::kAnyPortForTestingKey, 1}}, 0, 49372},
    };
    for (const auto& c : cases) EXPECT_EQ(makeServer(c.info)->preferredOriginPort(c.stored), c.expected) << c.name;
}

TEST_F(LocalWebServerStartTest, BindsLoopbackOnlyAndRemembersThePort) {
    LogCapture log;
    // Taking any free port keeps the test from depending on 49372 being free on the machine. The
    // real number is only known from the URL afterwards.
    auto info = anyPort;
    info["CFBundleVersion"] = "3";
    auto server = makeServer(info);
    auto outcome = start(*server);
    ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
    port = portOf(*outcome.value);
    ASSERT_NE(port, 0) << *outcome.value;
    EXPECT_EQ(*outcome.value, entry(port));
    EXPECT_EQ(stored(), PropertyValue(static_cast<std::int64_t>(port)));
    EXPECT_EQ(log.count("本地服务已启动: " + entry(port)), 1u);
    EXPECT_EQ(retriesLogged(log), 0);

    // Comparing the whole list rules out an additional wildcard or IPv6 listener as well as a
    // wrong address.
    EXPECT_EQ(listenersOn(port), std::vector<std::string>{test::loopbackLocal(port)});
    EXPECT_TRUE(test::canConnect(port, "127.0.0.1"));
    EXPECT_FALSE(test::canConnect(port, "127.0.0.2"));

    // Destroying the server is what closes its listener; no separate stop call is made.
    server.reset();
    EXPECT_TRUE(listenersOn(port).empty());
}

TEST_F(LocalWebServerStartTest, TestPortOverridesTheRememberedOneAndIsRemembered) {
    // Held until the test ends, so a server that picked the remembered port would run out of
    // attempts. Success can only come from the test port.
    auto remembered = holdRememberedPort();
    ListeningSocket testHolder;
    const std::uint16_t testPort = testHolder.port();
    // Both ports are busy; only the test port comes free, after 1 s.
    auto release = loop.schedule(1.0, [&] { testHolder.release(); });
    auto server = makeServer({{"FernhillLocalTest", true}, {"FernhillLocalTestOriginPort", testPort}});
    auto outcome = start(*server);
    ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
    EXPECT_EQ(*outcome.value, entry(testPort));
    EXPECT_EQ(stored(), PropertyValue(static_cast<std::int64_t>(testPort)));
}

TEST_F(LocalWebServerStartTest, BusyPortFailsAfterTwentyAttempts) {
    auto holder = holdRememberedPort();
    // Text replaces the integer the helper stored. It must still be read as a port: otherwise
    // `anyPort` would let the server take a free one and the start would succeed.
    platform.defaults->set(LocalWebServer::kOriginPortKey, PropertyValue(std::string(std::to_string(port))));
    LogCapture log;
    auto server = makeServer(anyPort);  // a remembered port is never traded for another one
    // Durations are taken as differences because the virtual clock does not start at zero.
    double begun = loop.uptime();
    auto outcome = start(*server);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.errorDescription(), "本地服务地址暂时被占用，请关闭其他应用副本，稍后重试");
    EXPECT_DOUBLE_EQ(loop.uptime() - begun, 9.5);  // 19 pauses between 20 attempts
    EXPECT_EQ(retriesLogged(log), 19) << "one line before each pause";
    EXPECT_EQ(log.count("原本地服务地址仍被占用，保留已有地址并等待用户重试"), 1u);
    // The stored value is left as it was, and the holder kept its port to itself.
    EXPECT_EQ(stored(), PropertyValue(std::string(std::to_string(port))));
    EXPECT_EQ(listenersOn(port).size(), 1u);
}

TEST_F(LocalWebServerStartTest, PortReleasedWhileWaitingIsTakenOnTheSamePort) {
    auto holder = holdRememberedPort();
    LogCapture log;
    double begun = loop.uptime();
    // Scheduled before the start. The release and the seventh attempt fall on the same instant,
    // and the expected 3.0 s needs the release to come first.
    auto release = loop.schedule(3.0, [&] { holder->release(); });
    auto server = makeServer(anyPort);
    auto outcome = start(*server);
    ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
    EXPECT_EQ(*outcome.value, entry(port));
    // Attempts at 0, 0.5, ... 3.0 s: the seventh finds the port free.
    EXPECT_DOUBLE_EQ(loop.uptime() - begun, 3.0);
    EXPECT_EQ(retriesLogged(log), 6);
    EXPECT_EQ(stored(), PropertyValue(static_cast<std::int64_t>(port)));
}

TEST_F(LocalWebServerStartTest, WildcardHolderAlsoCountsAsBusy) {
    auto holder = holdRememberedPort("0.0.0.0");
    auto server = makeServer({}, "www", 2);
    auto outcome = start(*server);
    EXPECT_EQ(outcome.errorDescription(), "本地服务地址暂时被占用，请关闭其他应用副本，稍后重试");
}

TEST_F(LocalWebServerStartTest, MissingEntryFileFailsAtOnceAndBindsNothing) {
    auto holder = holdRememberedPort();
    // The folder exists and is not empty, so the failure comes from the missing `index.html` and
    // not from a missing folder.
    dir.write("empty/readme.txt", "");
    auto server = makeServer({}, "empty");
    double begun = loop.uptime();
    auto outcome = start(*server);
    EXPECT_EQ(outcome.errorDescription(), "应用资源缺失，请重新安装或联系技术支持");
    // No attempt was made: a bind would have met the holder and waited.
    EXPECT_EQ(loop.uptime(), begun);
    EXPECT_EQ(listenersOn(port).size(), 1u);
    EXPECT_EQ(stored(), PropertyValue(static_cast<std::int64_t>(port)));
}

TEST(LocalWebServerErrors, ListenerErrorsMapByMeaningAndTexts) {
    EXPECT_EQ(LocalWebServer::mapListenerError(net::NetError{net::NetError::Kind::Other, 13, "Permission denied"})
                  .description(),
              "本地服务启动失败：Permission denied");
    // The kind alone decides: the meaningless text "x" does not stop this from becoming PortBusy.
    // Other kinds keep the system's text behind a fixed prefix, as above.
    EXPECT_EQ(LocalWebServer::mapListenerError(net::NetError{net::NetError::Kind::AddressInUse, 98, "x"}).kind(),
              LocalWebServer::ServerError::Kind::PortBusy);
    EXPECT_EQ(LocalWebServer::ServerError(LocalWebServer::ServerError::Kind::StartTimeout).description(),
              "本地服务启动超时");
}

TEST_F(LocalWebServerStartTest, CancelledDuringThePausesEndsWithCancellation) {
    auto holder = holdRememberedPort();
    auto server = makeServer();
    std::optional<Outcome<std::string>> outcome;
    // Spawned directly instead of through the helper, because the handle is needed before the loop
    // runs.
    auto handle = spawn<std::string>(server->start(), [&](Outcome<std::string> o) { outcome = std::move(o); });
    loop.schedule(1.2, [&] { handle.cancel(); });
    ASSERT_TRUE(loop.runUntil([&] { return outcome.has_value(); }));
    EXPECT_TRUE(outcome->cancelled());
    // The clock starts at 1000. Attempts fall at 0, 0.5 and 1.0 s, and the cancel at 1.2 s lands
    // in the pause before 1.5 s. Ending at 1001.2 shows that the pause is cut short, not waited
    // out.
    EXPECT_DOUBLE_EQ(loop.uptime(), 1001.2);
    // The server object is still alive here, so an empty list means the cancelled start itself
    // left no listener behind.
    holder->release();
    EXPECT_TRUE(listenersOn(port).empty());
}

TEST_F(LocalWebServerStartTest, ServerGoneBeforeTheStartEndedCancelsIt) {
    auto holder = holdRememberedPort();
    auto server = makeServer();
    std::optional<Outcome<std::string>> outcome;
    spawn<std::string>(server->start(), [&](Outcome<std::string> o) { outcome = std::move(o); });
    // The server is destroyed while its start is suspended in a pause. Nobody cancels the task, so
    // the start has to notice by itself that its server is gone and still deliver an outcome.
    loop.schedule(1.2, [&] { server.reset(); });
    ASSERT_TRUE(loop.runUntil([&] { return outcome.has_value(); }));
    EXPECT_TRUE(outcome->cancelled()) << outcome->errorDescription();
}

}  // namespace
}  // namespace quillstar
