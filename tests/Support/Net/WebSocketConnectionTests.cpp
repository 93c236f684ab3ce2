// The wss client against a real TLS WebSocket server on loopback, with certificates made by
// the test: what it opens, what it refuses before opening, how messages, sends and closes go,
// and what reaches the owner (nothing once it let go).
#include "Support/Net/WebSocketConnection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Support/ManualLoop.h"
#include "Support/Net/OpenDescriptors.h"
#include "Support/Net/TlsTrust.h"
#include "Support/Net/WebSocketTestPeer.h"
#include "TestSupport/LoopbackSockets.h"
#include "TestSupport/RealTimeWait.h"
#include "TestSupport/Requirements.h"

using namespace quillstar;
using net::WebSocketConnection;
using net::WebSocketMessage;
using test::WebSocketTestServer;
using Step = WebSocketTestServer::Step;
using Mode = WebSocketTestServer::Mode;

namespace {

constexpr const char* kCaVariable = net::TlsTrust::kExtraCaFileVariable;

// Made on the first call and shared by the tests in this process, because building the set runs
// openssl once for each certificate. Callers check error() before using the files, as SetUp does.
test::TestCertificates& certificates() {
    static test::TestCertificates certs;
    return certs;
}

std::string url(std::uint16_t port, const std::string& host = "localhost", const std::string& rest = "/p/abc/api") {
    return "wss://" + host + ":" + std::to_string(port) + rest;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test opens a link with open(), drives the ManualLoop until something has happened, and
// reads what the callbacks left in heard. The server works on its own thread, so its side is read
// through waitFor and snapshot instead.
class WebSocketConnectionTest : public ::testing::Test {
protected:
    // What the owner heard, in order.
    struct Heard {
        // Names of the callbacks in the order they ran. Comparing the whole list also catches a
        // callback that came twice or should not have come at all.
        std::vector<std::string> events;
        std::optional<std::pair<int, std::string>> closed;
        std::optional<std::string> failed;
        bool opened = false;
    };

    void SetUp() override {
        // Comes before the first certificates() call, since that call already runs openssl.
        QUILLSTAR_REQUIRE_TOOL("openssl");
        ASSERT_TRUE(certificates().error().empty()) << certificates().error();
        ::setenv(kCaVariable, certificates().authority().c_str(), 1);
        // Bounds how long the loop may wait in real time, so a link that hangs ends the test with
        // an error.
        loop.realTimeLimit = std::chrono::seconds(15);
    }
    // The environment belongs to the whole process, so the variable must not outlive the test that
    // set it.
    void TearDown() override { ::unsetenv(kCaVariable); }

    // The default timeout of 20 seconds is longer than the loop's 15, so only a test that passes a
    // shorter one, such as 0.3, is meant to see the opening time out.
    std::shared_ptr<WebSocketConnection> open(const std::string& address, double openTimeout = 20) {
        // The callbacks hold a share of the record and not the fixture, so a late call still has a
        // live object to write to.
        auto heard = heard_;
        return WebSocketConnection::open({.url = address, .openTimeoutSeconds = openTimeout},
                                         {.opened =
                                              [heard] {
                                                  heard->opened = true;
                                                  heard->events.push_back("opened");
                                              },
                                          .closed =
                                              [heard](int code, std::string reason) {
                                                  heard->closed.emplace(code, reason);
                                                  heard->events.push_back("closed");
                                              },
                                          .failedBeforeOpen =
                                              [heard](std::string error) {
                                                  heard->failed = error;
                                                  heard->events.push_back("failed");
                                              }});
    }

    // For events that need the loop to turn. Waiting on the server's record goes through
    // server.waitFor, which blocks this thread without running the loop.
    bool waitUntil(const std::function<bool()>& done) { return test::waitForReal(loop, done); }

    // Runs one receive to its end by spawning it and turning the loop until the outcome is in. If
    // none arrives, the expectation fails and the caller gets an error outcome, so a test can go
    // on to its own checks.
    Outcome<WebSocketMessage> receive(WebSocketConnection& connection) {
        std::optional<Outcome<WebSocketMessage>> outcome;
        spawn<WebSocketMessage>(connection.receive(), [&](Outcome<WebSocketMessage> o) { outcome = std::move(o); });
        EXPECT_TRUE(waitUntil([&] { return outcome.has_value(); }));
        if (!outcome) return Outcome<WebSocketMessage>{{}, std::make_exception_ptr(TextError("no outcome"))};
        return std::move(*outcome);
    }

    // Every send's failure, by the text it was sent with.
    std::function<void(std::string)> recordFailure(const std::string& text) {
        // The text is copied into the callback, so each failure can be traced to its send even
        // when several are pending.
        return [this, text](std::string error) { sendFailures.emplace_back(text, std::move(error)); };
    }

    ManualLoop loop;
    std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
    // Bound to the object heard_ points to, so heard_ must be declared first. Tests that start
    // afresh assign a new value into that object and do not replace the pointer, which would leave
    // this reference and the callbacks on the old one.
    Heard& heard = *heard_;
    std::vector<std::pair<std::string, std::string>> sendFailures;
};

TEST_F(WebSocketConnectionTest, OpensReceivesTextAndBinarySendsInOrderAndClosesWithOurCode) {
    // The length is given because the data starts with a zero byte: built from the literal alone
    // the string would be empty. The five bytes are 00, 01, ff and the two braces.
    const std::string binary("\x00\x01\xff{}", 5);
    WebSocketTestServer server(certificates().localhostLeaf(), {Step::sendText("{\"kind\":\"hello\"}"), Step::sendBinary(binary)});
    // The query must reach the server and the fragment must not: a fragment is never part of a
    // request target, so the server should see "/p/abc/api?x=1".
    auto socket = open(url(server.port(), "localhost", "/p/abc/api?x=1#dropped"));
    socket->send("one", recordFailure("one"));  // before the link is open: goes out once it is
    loop.runUntilIdle();                         // opening is work in flight: the loop waits for it
    ASSERT_TRUE(heard.opened) << heard.failed.value_or("");

    auto text = receive(*socket);
    ASSERT_TRUE(text.ok()) << text.errorDescription();
    EXPECT_EQ(text.value->data, "{\"kind\":\"hello\"}");
    EXPECT_FALSE(text.value->isBinary);
    auto bytes = receive(*socket);
    ASSERT_TRUE(bytes.ok()) << bytes.errorDescription();
    EXPECT_EQ(bytes.value->data, binary);
    EXPECT_TRUE(bytes.value->isBinary);

    socket->send("two", recordFailure("two"));
    // Six bytes for five characters, as the accented letter takes two in UTF-8. The last letter is
    // written \x65 because a plain e after \xa9 would be read as one more hex digit.
    socket->send(std::string("thr\xc3\xa9\x65", 6), recordFailure("three"));
    // Waits for all three, counting the one sent before opening, so the close that follows cannot
    // be what made a message go missing.
    ASSERT_TRUE(server.waitFor([](const auto& r) { return r.messages.size() == 3; }));
    socket->close(1001);
    // A send once close has been called must fail through its own callback and never reach the
    // server.
    socket->send("after close", recordFailure("after close"));
    ASSERT_TRUE(waitUntil([&] { return heard.closed.has_value(); }));
    // The server counts a connection as ended after its last record of it, so the snapshot below
    // is complete.
    ASSERT_TRUE(server.waitFor([](const auto& r) { return r.connectionsEnded == 1; }));

    auto seen = server.snapshot();
    ASSERT_EQ(seen.messages.size(), 3u);
    EXPECT_EQ(seen.messages[0].data, "one");
    EXPECT_EQ(seen.messages[1].data, "two");
    EXPECT_EQ(seen.messages[2].data, std::string("thr\xc3\xa9\x65", 6));
    for (const auto& m : seen.messages) EXPECT_FALSE(m.binary);
    // The code the server read from our close frame, while heard.closed below holds what the owner
    // was told. Both must be the 1001 passed to close.
    EXPECT_EQ(seen.closeCodes, std::vector<int>{1001});
    EXPECT_EQ(seen.upgradeTargets, std::vector<std::string>{"/p/abc/api?x=1"});
    EXPECT_EQ(seen.serverNames, std::vector<std::string>{"localhost"});
    EXPECT_EQ(heard.closed->first, 1001);
    EXPECT_EQ(heard.events, (std::vector<std::string>{"opened", "closed"}));
    // Gives a failure callback still waiting in the loop its turn before the count. Exactly one is
    // expected, so the three delivered messages must not have reported anything.
    loop.runUntilIdle();
    ASSERT_EQ(sendFailures.size(), 1u);
    EXPECT_EQ(sendFailures[0].first, "after close");
    EXPECT_FALSE(receive(*socket).ok());
}

TEST_F(WebSocketConnectionTest, ThePeersCloseDeliversClosedWithItsCodeAndReasonAndEndsReceivesAndSends) {
    // The server sends the text and the close back to back, so both may have arrived before the
    // first receive is made. Codes from 4000 to 4999 are left to applications by the WebSocket
    // standard.
    WebSocketTestServer server(certificates().localhostLeaf(), {Step::sendText("last"), Step::close(4000, "done")});
    auto socket = open(url(server.port()));
    loop.runUntilIdle();
    ASSERT_TRUE(heard.opened) << heard.failed.value_or("");

    auto last = receive(*socket);  // the message sent before the close still arrives
    ASSERT_TRUE(last.ok()) << last.errorDescription();
    EXPECT_EQ(last.value->data, "last");
    auto end = receive(*socket);
    EXPECT_FALSE(end.ok());
    // The end of the link is an error and not a cancellation, so a caller can tell a lost peer
    // from its own cancel.
    EXPECT_FALSE(end.cancelled());
    // Nothing waits between the failed receive and this check: the owner must have heard closed by
    // the time that receive ends.
    ASSERT_TRUE(heard.closed.has_value());
    EXPECT_EQ(*heard.closed, std::make_pair(4000, std::string("done")));

    socket->send("too late", recordFailure("too late"));
    // The failure is reported through the loop, so it is waited for and not expected straight
    // after send.
    ASSERT_TRUE(waitUntil([&] { return !sendFailures.empty(); }));
    EXPECT_FALSE(sendFailures[0].second.empty());
    EXPECT_FALSE(receive(*socket).ok());
    EXPECT_EQ(heard.events, (std::vector<std::string>{"opened", "closed"}));
}

TEST_F(WebSocketConnectionTest, AMessageOverTheLimitEndsTheLinkAndOneAtTheLimitDoesNot) {
    // The limit is 131072 bytes (128 * 1024) and is inclusive: the first message is exactly that
    // long and the second one byte longer. One is text and the other binary, on the same link.
    WebSocketTestServer server(certificates().localhostLeaf(),
                               {Step::sendText(std::string(131072, 'a')), Step::sendBinary(std::string(131073, 'b'))});
    auto socket = open(url(server.port()));
    loop.runUntilIdle();
    ASSERT_TRUE(heard.opened) << heard.failed.value_or("");

    auto atLimit = receive(*socket);
    ASSERT_TRUE(atLimit.ok()) << atLimit.errorDescription();
    EXPECT_EQ(atLimit.value->data.size(), 131072u);
    auto over = receive(*socket);
    EXPECT_FALSE(over.ok());
    // The error names the limit, so a reader of a log sees why the link ended.
    EXPECT_TRUE(contains(over.errorDescription(), "131072")) << over.errorDescription();
    ASSERT_TRUE(heard.closed.has_value());
    // 1009 is the standard's code for a message too big to process. The owner hears it here, and
    // the server must receive the same code in a close frame.
    EXPECT_EQ(heard.closed->first, 1009);
    EXPECT_TRUE(server.waitFor([](const auto& r) { return r.closeCodes == std::vector<int>{1009}; }));
}

TEST_F(WebSocketConnectionTest, AnIdleOpenLinkLetsTheLoopGoIdleAndACancelledReceiveLosesNoMessage) {
    // The server sends "late" only after it has read a message, so nothing can arrive while the
    // first receive is waiting or being cancelled. That keeps the order fixed: wait, cancel, send
    // "go", receive.
    WebSocketTestServer server(certificates().localhostLeaf(), {Step::readOne(), Step::sendText("late")});
    auto socket = open(url(server.port()));
    loop.runUntilIdle();
    ASSERT_TRUE(heard.opened) << heard.failed.value_or("");

    std::optional<Outcome<WebSocketMessage>> first;
    TaskHandle waiting = spawn<WebSocketMessage>(socket->receive(), [&](Outcome<WebSocketMessage> o) { first = std::move(o); });
    // Would throw after the real-time limit if the waiting link counted as work in flight.
    loop.realTimeLimit = std::chrono::seconds(3);
    EXPECT_NO_THROW(loop.runUntilIdle());
    // Shows that the loop went idle with the receive still waiting, and not because it had ended.
    EXPECT_FALSE(first.has_value());
    auto second = receive(*socket);  // while one waits, another fails at once
    EXPECT_FALSE(second.ok());

    // The loop has to turn once more for the cancellation to reach the waiting receive and its
    // outcome to be recorded.
    waiting.cancel();
    loop.runUntilIdle();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->cancelled());

    socket->send("go");
    ASSERT_TRUE(server.waitFor([](const auto& r) { return r.messages.size() == 1; }));
    // The cancelled receive must have left its place free: this one is accepted and gets the
    // message, where the second one above was turned away.
    auto late = receive(*socket);
    ASSERT_TRUE(late.ok()) << late.errorDescription();
    EXPECT_EQ(late.value->data, "late");
    EXPECT_EQ(heard.events, std::vector<std::string>{"opened"});
}

TEST_F(WebSocketConnectionTest, DroppingTheObjectClosesAsGoingAwayAndTellsTheOwnerNothingMore) {
    // The message is never received by the test, so the link is dropped with input possibly
    // waiting. That must not hold up the close.
    WebSocketTestServer server(certificates().localhostLeaf(), {Step::sendText("never taken")});
    auto socket = open(url(server.port()));
    loop.runUntilIdle();
    ASSERT_TRUE(heard.opened) << heard.failed.value_or("");
    socket->send("last words", recordFailure("last words"));
    // Lets go right after a send, without turning the loop in between. The queued text must still
    // go out ahead of the close frame, as the server's record shows below.
    socket.reset();
    loop.runUntilIdle();  // our close is work in flight

    ASSERT_TRUE(server.waitFor([](const auto& r) { return r.connectionsEnded == 1; }));
    auto seen = server.snapshot();
    // 1001 is the standard's "going away". The test never calls close, so the code comes from
    // dropping the object.
    EXPECT_EQ(seen.closeCodes, std::vector<int>{1001});
    ASSERT_EQ(seen.messages.size(), 1u);
    EXPECT_EQ(seen.messages[0].data, "last words");
    loop.runUntilIdle();
    EXPECT_EQ(heard.events, std::vector<std::string>{"opened"});
    // The send succeeded, and a failure would not have been passed on to an owner that had let go.
    EXPECT_TRUE(sendFailures.empty());

    // Let go while still opening: not a word either.
    auto abandoned = open(url(server.port()));
    abandoned.reset();
    loop.runUntilIdle();
    EXPECT_EQ(heard.events, std::vector<std::string>{"opened"});
}

// Calls receive, send and close before the loop has run. Each must end in its own way: the owner
// hears failed and not closed, the receive ends with an error, and the queued send reports its
// failure once.
TEST_F(WebSocketConnectionTest, CloseBeforeOpenAbandonsTheOpeningAndAReceiveWaitingFails) {
    WebSocketTestServer server(certificates().localhostLeaf());
    auto socket = open(url(server.port()));
    std::optional<Outcome<WebSocketMessage>> waiting;
    spawn<WebSocketMessage>(socket->receive(), [&](Outcome<WebSocketMessage> o) { waiting = std::move(o); });
    socket->send("queued", recordFailure("queued"));
    socket->close(1001);
    loop.runUntilIdle();
    EXPECT_EQ(heard.events, std::vector<std::string>{"failed"});
    ASSERT_TRUE(waiting.has_value());
    EXPECT_FALSE(waiting->ok());
    ASSERT_EQ(sendFailures.size(), 1u);
    EXPECT_EQ(sendFailures[0].first, "queued");
}

TEST_F(WebSocketConnectionTest, ACloseCodeThatMayNotBeSentGoesOutAsANormalClose) {
    WebSocketTestServer server(certificates().localhostLeaf());
    auto socket = open(url(server.port()));
    loop.runUntilIdle();
    ASSERT_TRUE(heard.opened) << heard.failed.value_or("");
    // 1006 stands for a connection lost without a close frame, and the standard forbids sending
    // it. The server must read 1000, the normal close, instead.
    socket->close(1006);
    ASSERT_TRUE(waitUntil([&] { return heard.closed.has_value(); }));
    EXPECT_TRUE(server.waitFor([](const auto& r) { return r.closeCodes == std::vector<int>{1000}; }));
}

TEST_F(WebSocketConnectionTest, AnAddressLiteralOpensOnACertificateForThatAddressAndSendsNoServerName) {
    WebSocketTestServer server(certificates().localhostLeaf());
    auto socket = open(url(server.port(), "127.0.0.1"));
    loop.runUntilIdle();
    ASSERT_TRUE(heard.opened) << heard.failed.value_or("");
    EXPECT_EQ(server.snapshot().serverNames, std::vector<std::string>{""});
}

// One server and one certificate serve all the cases, so whether the link opens depends only on
// the variable at the time of opening.
TEST_F(WebSocketConnectionTest, TheAuthorityComesFromTheFileTheEnvironmentNames) {
    WebSocketTestServer server(certificates().localhostLeaf());
    struct Case {
        // No value means the variable is unset, which is a case apart from a variable set to some
        // text.
        std::optional<std::string> file;
        std::string failure;  // empty: opens
    };
    // Used both as the file to load and as the text to look for, since the error must name the
    // file it could not read.
    const std::string missing = (std::filesystem::temp_directory_path() / "quillstar-no-such-ca.pem").string();
    const std::vector<Case> cases = {
        {certificates().authority().string(), ""},
        {std::nullopt, "unable to get local issuer certificate"},
        {"", "unable to get local issuer certificate"},
        {missing, missing},  // a file that cannot be read fails the opening, never skipped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.value_or("(unset)"));
        if (c.file) ::setenv(kCaVariable, c.file->c_str(), 1);
        else ::unsetenv(kCaVariable);
        *heard_ = {};
        auto socket = open(url(server.port()));
        loop.runUntilIdle();
        if (c.failure.empty()) {
            EXPECT_TRUE(heard.opened) << heard.failed.value_or("");
        } else {
            ASSERT_TRUE(heard.failed.has_value());
            EXPECT_TRUE(contains(*heard.failed, c.failure)) << *heard.failed;
            // A failure alone is not enough: opened must not have been reported before it.
            EXPECT_FALSE(heard.opened);
        }
    }
}

// A link that never opens: each way it fails gives failedBeforeOpen, and only that.
struct FailureCase {
    // Also becomes the end of the test's name, so it must be unique in the list and keep to
    // characters gtest accepts there, such as letters and digits.
    std::string name;
    // A function and not the files themselves, because the list is built when tests are
    // registered. The certificates are then made only when a test runs, after SetUp has asked for
    // openssl.
    std::function<test::CertificateFiles()> certificate;  // null: nothing listens on the port
    // Has no effect when certificate is null, as no server is started then.
    Mode mode;
    std::string host;
    // A part of the expected error, so that the words around it may change.
    std::string failure;
    double openTimeout = 20;
};

// gtest finds this by argument-dependent lookup and prints the case's name in its messages;
// without it the case would show as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

// Takes over the fixture's SetUp, open and heard, and adds the case as a parameter.
class WebSocketFailureTest : public WebSocketConnectionTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WebSocketFailureTest, FailsBeforeOpenWithItsReason) {
    const FailureCase& c = GetParam();
    std::optional<WebSocketTestServer> server;
    int bound = -1;  // a port held without listening: connecting to it is refused
    std::uint16_t port = 0;
    if (c.certificate) {
        server.emplace(c.certificate(), std::vector<Step>{}, c.mode);
        port = server->port();
    } else {
        bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port in the address is still 0, so the kernel picks a free one and getsockname reads
        // it back. The socket stays open until the attempt is over, which keeps another process
        // from listening on that port meanwhile.
        ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
    }
    auto socket = open(url(port, c.host), c.openTimeout);
    // Queued before the outcome of the opening is known, so it must fail along with it, once and
    // through its own callback.
    socket->send("hello", recordFailure("hello"));
    loop.runUntilIdle();
    if (bound >= 0) ::close(bound);

    ASSERT_TRUE(heard.failed.has_value()) << "events: " << heard.events.size();
    // Checks the reason as well as the failure, since a wrong setup could also fail to open and
    // would otherwise pass.
    EXPECT_TRUE(contains(*heard.failed, c.failure)) << *heard.failed;
    EXPECT_EQ(heard.events, std::vector<std::string>{"failed"});
    EXPECT_EQ(sendFailures.size(), 1u);
    EXPECT_FALSE(receive(*socket).ok());
    if (c.mode == Mode::NeverAnswer) {
        // The limit covered the upgrade: the request had arrived.
        EXPECT_EQ(server->snapshot().upgradeTargets.size(), 1u);
    }
}

// The certificate cases each break one thing: the signer, the chain or the name. The other cases
// fail in the TCP connection or at the upgrade. The expected "连接超时" means that the connection
// timed out, and its case allows only 0.3 seconds so that the test stays short.
INSTANTIATE_TEST_SUITE_P(
    WebSocketConnectionTest, WebSocketFailureTest,
    ::testing::Values(
        FailureCase{"UntrustedAuthority", [] { return certificates().untrustedLeaf(); }, Mode::WebSocket, "localhost",
                    "unable to get local issuer certificate"},
        FailureCase{"SelfSigned", [] { return certificates().selfSignedLeaf(); }, Mode::WebSocket, "localhost", "self-signed"},
        FailureCase{"WrongHost", [] { return certificates().wrongHostLeaf(); }, Mode::WebSocket, "localhost", "hostname mismatch"},
        // The wrong-host leaf carries "127.0.0.1" as a DNS name: an address must match an address.
        FailureCase{"AddressMatchedOnlyAsAName", [] { return certificates().wrongHostLeaf(); }, Mode::WebSocket, "127.0.0.1",
                    "IP address mismatch"},
        FailureCase{"ClosedPort", nullptr, Mode::WebSocket, "127.0.0.1", "Connection refused"},
        FailureCase{"RedirectAtTheUpgrade", [] { return certificates().localhostLeaf(); }, Mode::Redirect, "localhost",
                    "HTTP 302"},
        FailureCase{"UpgradeNeverAnswered", [] { return certificates().localhostLeaf(); }, Mode::NeverAnswer, "localhost",
                    "连接超时", 0.3}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return param.param.name; });

TEST_F(WebSocketConnectionTest, AddressesThatAreNotPlainWssAreRefusedBeforeConnecting) {
    // Each entry pairs an address with a part of its error; "无效" means invalid. The ports sit just
    // outside the valid range of 1 to 65535, and the last path holds a raw UTF-8 character, which
    // a URL would need in percent-encoded form.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ws://localhost:1/", "wss"},
        {"https://localhost:1/", "无效"},
        {"wss://user@localhost:1/", "无效"},
        {"wss://:443/", "无效"},
        {"wss://localhost:/", "无效"},
        {"wss://localhost:0/", "无效"},
        {"wss://localhost:65536/", "无效"},
        {"wss://127.1/", "无效"},  // a short address form would be checked as a name
        {"wss://[::1/", "无效"},
        {"wss://loc alhost/", "无效"},
        {"wss://localhost/\xe4\xb8\xad", "无效"},
    };
    for (const auto& [address, failure] : cases) {
        SCOPED_TRACE(address);
        *heard_ = {};
        // The refusal comes through the failed callback like other failures, so the owner has a
        // single path to handle. The loop is run before looking for it.
        auto socket = open(address);
        loop.runUntilIdle();
        ASSERT_TRUE(heard.failed.has_value());
        EXPECT_TRUE(contains(*heard.failed, failure)) << *heard.failed;
        EXPECT_EQ(heard.events, std::vector<std::string>{"failed"});
    }
}

TEST_F(WebSocketConnectionTest, EveryDescriptorTheLinkOpensIsCloseOnExec) {
    // Started before the snapshot of open descriptors, so its listening socket is not counted as
    // new.
    WebSocketTestServer server(certificates().localhostLeaf());
    // Client and server share this process, so the server's accepted socket also turns up among
    // the new descriptors. Their links are collected here to tell the two ends apart.
    std::set<std::string> serverSide;
    const auto before = test::openDescriptors();
    auto socket = open(url(server.port()));
    loop.runUntilIdle();
    ASSERT_TRUE(heard.opened) << heard.failed.value_or("");
    for (const auto& entry : test::tcpSocketsOnPort(server.port())) serverSide.insert(entry.link());

    std::size_t clientSockets = 0;
    // Must run while the link is still open. Descriptors that are not sockets are passed over in
    // the count, and a link that names a socket holds its inode number, so it identifies one end
    // of the connection.
    for (const auto& [fd, link] : test::newDescriptorsAllCloseOnExec(before))
        if (link.rfind("socket:", 0) == 0 && !serverSide.contains(link)) ++clientSockets;
    EXPECT_EQ(clientSockets, 1u) << "the link's own TCP socket";
}

}  // namespace
