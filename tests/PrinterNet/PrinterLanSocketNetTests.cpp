// The socket commands of the printer bridge against real printers' servers in the printer
// namespace: mosquitto (plain MQTT on 1883 for a Centauri Carbon 2 session, MQTT over TLS on
// 9883 for an Anycubic one), `openssl s_server -rev` as a TLS echo with the certificate pin, an
// address where nothing answers, and the limit of four sockets.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Printer/PrinterLanTestSupport.h"
#include "Support/Crypto.h"
#include "TestSupport/PrinterNet.h"
#include "TestSupport/RealTimeWait.h"

namespace quillstar::test::printer {
namespace {

namespace pn = printernet;

constexpr const char* kCC2 = "elegoo-cc2";
constexpr const char* kAnycubic = "anycubic";

// Sessions of the two printer kinds differ in these fields: plain TCP on 1883 here, TLS on 9883
// below. Each must go with a session of its own kind.
Json cc2Open() { return Json{{"port", 1883}, {"tls", false}}; }
Json anycubicOpen() { return Json{{"port", 9883}, {"tls", true}}; }

// Takes ints because values such as 0x82 would be a narrowing error in a list of char. Appending
// one by one also keeps zero bytes, which would end a C string.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// MQTT 3.1.1: CONNECT (clean session, keep-alive 60 s, client "qs-1"), its CONNACK, SUBSCRIBE to
// "t" at QoS 0 and its SUBACK.
const std::string kConnect = bytes({0x10, 16, 0, 4, 'M', 'Q', 'T', 'T', 4, 2, 0, 60, 0, 4, 'q', 's', '-', '1'});
// The last byte is the return code, and 0 means the broker accepted the connection.
const std::string kConnack = bytes({0x20, 0x02, 0x00, 0x00});
// The low bits of 0x82 are fixed by the protocol for SUBSCRIBE. The 6 counts what follows: two
// bytes of packet id, two of topic length, the topic and the QoS.
const std::string kSubscribe = bytes({0x82, 6, 0, 1, 0, 1, 't', 0});
// Repeats packet id 1 from the subscription and grants QoS 0.
const std::string kSuback = bytes({0x90, 3, 0, 1, 0});

// The PUBLISH the broker sends a QoS 0 subscriber of "t".
std::string publishOf(const std::string& payload) {
    // PUBLISH with QoS 0 and neither the duplicate nor the retain flag.
    std::string packet(1, '\x30');
    // Two bytes of topic length, one of topic, then the payload. At QoS 0 there is no packet id to
    // count.
    std::size_t remaining = 2 + 1 + payload.size();
    // MQTT writes the length in groups of seven bits, lowest first, with the top bit set while
    // more follow. For a payload of 100,000 the length is 100,003, giving 35, 13 and 6, written as
    // 0xA3, 0x8D, 0x06.
    do {
        int digit = static_cast<int>(remaining % 128);
        remaining /= 128;
        if (remaining > 0) digit |= 0x80;
        packet.push_back(static_cast<char>(digit));
    } while (remaining > 0);
    return packet + bytes({0, 1, 't'}) + payload;
}

// Keeps the order of the events and skips the closing ones. Data that is not valid base64 becomes
// "?", so a broken event fails the comparison instead of vanishing.
std::vector<std::string> dataOf(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const auto& event : events)
        if (event.value("kind", "") == "data") out.push_back(base64Decode(event.value("dataBase64", "")).value_or("?"));
    return out;
}

// TCP keeps no message borders, so tests compare the joined bytes wherever the split between
// events is open.
std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& piece : pieces) out += piece;
    return out;
}

class PrinterLanSocketNetTest : public PrinterLanFixture {
protected:
    PrinterLanSocketNetTest() { useBuiltInCommands(); }

    void SetUp() override { QUILLSTAR_REQUIRE_PRINTER_NET(); }

    // Runs after a failed assertion too. Closing the sessions ends commands that still wait, and
    // the loop must then deliver their replies before the fixture goes away.
    void TearDown() override {
        bridge->closeAllSessions();
        EXPECT_TRUE(test::waitForReal(loop, [&] { return bridge->pendingRequests().empty(); }));
    }

    // A command answered by a real peer: its reply.
    Reply exchange(const std::string& action, const std::string& sessionId, const Json& fields) {
        // The id ties the reply to this command, so replies to others do not end the wait.
        const auto id = sendCommand(action, sessionId, fields);
        EXPECT_TRUE(test::waitForReal(loop, [&] { return replyTo(id).has_value(); })) << action;
        return replyTo(id).value_or(Reply{id, false, "no reply"});
    }

    // Returns an empty string after recording a failure. Tests that expect a refusal call
    // exchange() directly instead.
    std::string openSocket(const std::string& sessionId, const Json& fields) {
        auto reply = exchange("tcpOpen", sessionId, fields);
        if (!reply.ok || !reply.payload.contains("socketId")) {
            ADD_FAILURE() << "tcpOpen failed: " << json::compact(reply.payload);
            return {};
        }
        return reply.payload["socketId"].get<std::string>();
    }

    bool write(const std::string& sessionId, const std::string& socketId, const std::string& data) {
        auto reply = exchange("tcpWrite", sessionId, Json{{"socketId", socketId}, {"dataBase64", base64Encode(data)}});
        // Success is exactly an empty object; extra fields in the reply count as a failure.
        return reply.ok && reply.payload == Json::object();
    }

    // Until the data events of `socketId` hold `count` bytes or more.
    bool waitForData(const std::string& socketId, std::size_t count) {
        // Counts bytes and not events, because one answer may arrive in several pieces.
        return test::waitForReal(loop, [&] { return joined(dataOf(eventsOf(socketId))).size() >= count; });
    }

    std::vector<Json> eventsOf(const std::string& socketId) const {
        std::vector<Json> out;
        for (const auto& event : socketEvents())
            if (event.value("socketId", "") == socketId) out.push_back(event);
        return out;
    }

    // A missing file reads as empty text, which is the state before a certificate has been pinned.
    std::string pinsText() const { return pathExists(tlsPinsFile()) ? readFile(tlsPinsFile()) : std::string(); }

    TempDir certificates;
};

TEST_F(PrinterLanSocketNetTest, MqttOverPlainTcpBringsTheBrokersAnswersAsDataEventsThenTheEnd) {
    // The broker is started with a certificate even though this test uses its plain port.
    const auto certificate = pn::makeCertificate(certificates.path(), "printer");
    pn::MosquittoPeer mosquitto;
    ASSERT_EQ(mosquitto.start(certificate), "");

    const auto sessionId = openSession(pn::kPrinter, kCC2);
    const auto socketId = openSocket(sessionId, cc2Open());
    ASSERT_TRUE(isUpperUuid(socketId));
    ASSERT_TRUE(write(sessionId, socketId, kConnect));
    ASSERT_TRUE(waitForData(socketId, kConnack.size())) << mosquitto.log();
    EXPECT_EQ(dataOf(eventsOf(socketId)), std::vector<std::string>{kConnack});

    ASSERT_TRUE(write(sessionId, socketId, kSubscribe));
    ASSERT_TRUE(waitForData(socketId, kConnack.size() + kSuback.size())) << mosquitto.log();
    // Remembers how many events the two short answers took, so that the pieces of the large
    // message can be counted alone.
    const auto before = dataOf(eventsOf(socketId)).size();

    std::string payload(100000, '\0');
    // The letters repeat every 26 bytes, and 65,536 is not a multiple of 26, so a piece joined at
    // the wrong place breaks the pattern.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('A' + i % 26);
    const auto file = certificates.path() / "payload";
    std::ofstream(file, std::ios::binary) << payload;
    pn::PrinterPeer publisher;
    // The shell is there for the redirection, as -s makes mosquitto_pub send all of its standard
    // input as one message. exec puts the publisher in the shell's place, so the process held here
    // is the publisher itself.
    ASSERT_EQ(publisher.start({"/bin/sh", "-c",
                               "exec mosquitto_pub -h " + std::string(pn::kPrinter) + " -p 1883 -t t -s < " +
                                   file.string()}),
              "");
    // 4 + 5 + 100,007 bytes, the last being one type byte, three length bytes and the 100,003 they
    // announce.
    const std::string expected = kConnack + kSuback + publishOf(payload);
    ASSERT_TRUE(waitForData(socketId, expected.size())) << publisher.log() << mosquitto.log();

    const auto pieces = dataOf(eventsOf(socketId));
    EXPECT_EQ(joined(pieces), expected);
    // A message of 100,007 bytes cannot fit into one event of at most 65,536, so it takes two or
    // more.
    EXPECT_GE(pieces.size() - before, 2u);
    for (const auto& piece : pieces) EXPECT_LE(piece.size(), 65536u);

    // The broker goes away: the socket ends, and with it its place.
    mosquitto.stop();
    // back() is valid because data events have already arrived for this socket. The wait ends on
    // the first event of another kind.
    ASSERT_TRUE(test::waitForReal(loop, [&] { return eventsOf(socketId).back().value("kind", "") != "data"; }));
    // A stopping broker may show up as an orderly close or as an error, so both are accepted, but
    // without further fields. This must be the socket's last event.
    const auto end = eventsOf(socketId).back();
    EXPECT_TRUE(end == (Json{{"socketId", socketId}, {"kind", "close"}}) ||
                end == (Json{{"socketId", socketId}, {"kind", "error"}}))
        << end;
    EXPECT_TRUE(socketIds(sessionId).empty());
}

TEST_F(PrinterLanSocketNetTest, MqttOverTlsWorksAndPinsTheBrokersCertificate) {
    const auto certificate = pn::makeCertificate(certificates.path(), "printer");
    pn::MosquittoPeer mosquitto;
    ASSERT_EQ(mosquitto.start(certificate), "");

    const auto sessionId = openSession(pn::kPrinter, kAnycubic);
    const auto socketId = openSocket(sessionId, anycubicOpen());
    ASSERT_TRUE(write(sessionId, socketId, kConnect));
    ASSERT_TRUE(waitForData(socketId, kConnack.size())) << mosquitto.log();
    EXPECT_EQ(joined(dataOf(eventsOf(socketId))), kConnack);
    // The first TLS connection stores the pin: the file maps the host to the SHA-256 of the
    // certificate in DER form.
    EXPECT_EQ(json::parse(pinsText()).value_or(Json()), (Json{{pn::kPrinter, certificate.derSha256}}));
}

TEST_F(PrinterLanSocketNetTest, AnotherCertificateAtAPinnedPrinterFailsWithoutAnEventAndTheFirstWorksAgain) {
    const auto first = pn::makeCertificate(certificates.path(), "printer");
    const auto other = pn::makeCertificate(certificates.path(), "impostor");
    const auto sessionId = openSession(pn::kPrinter, kAnycubic);
    {
        // The block ends this peer before the next one is started, since they all have to answer
        // on the same port.
        pn::TlsEchoPeer echo;
        ASSERT_EQ(echo.start(first), "");
        const auto socketId = openSocket(sessionId, anycubicOpen());
        // The server reverses line by line, so the newline is needed to get an answer and stays at
        // its end.
        ASSERT_TRUE(write(sessionId, socketId, "hello\n"));
        ASSERT_TRUE(waitForData(socketId, 6)) << echo.log();
        EXPECT_EQ(joined(dataOf(eventsOf(socketId))), "olleh\n");
        // The largest write passes, one byte more is refused.
        EXPECT_TRUE(write(sessionId, socketId, std::string(65536, 'a')));
        // 65,537 bytes are refused in the reply to this command, and the socket stays open for the
        // close that follows.
        EXPECT_FALSE(write(sessionId, socketId, std::string(65537, 'a')));
        EXPECT_EQ(exchange("tcpClose", sessionId, Json{{"socketId", socketId}}).payload, Json::object());
    }
    // Kept as raw text, so the later comparison also notices a file rewritten in another form.
    const auto pinned = pinsText();
    EXPECT_EQ(json::parse(pinned).value_or(Json()), (Json{{pn::kPrinter, first.derSha256}}));
    const auto eventsBefore = socketEvents().size();
    {
        pn::TlsEchoPeer impostor;
        ASSERT_EQ(impostor.start(other), "");
        const auto refused = exchange("tcpOpen", sessionId, anycubicOpen());
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.payload, kLanError);
        EXPECT_TRUE(socketIds(sessionId).empty());
    }
    // The caller learns of the failed open from the reply alone. An event would name a socket it
    // was never given.
    EXPECT_EQ(socketEvents().size(), eventsBefore);
    // The other certificate neither replaced the pin nor removed it.
    EXPECT_EQ(pinsText(), pinned);
    {
        pn::TlsEchoPeer echo;
        ASSERT_EQ(echo.start(first), "");
        // A refusal does not shut the printer out: once the pinned certificate is back, the same
        // session can connect again.
        const auto socketId = openSocket(sessionId, anycubicOpen());
        ASSERT_TRUE(write(sessionId, socketId, "again\n"));
        ASSERT_TRUE(waitForData(socketId, 6)) << echo.log();
        EXPECT_EQ(joined(dataOf(eventsOf(socketId))), "niaga\n");
    }
}

TEST_F(PrinterLanSocketNetTest, AFifthSocketIsRefusedUntilOneIsClosed) {
    const auto certificate = pn::makeCertificate(certificates.path(), "printer");
    pn::MosquittoPeer mosquitto;
    ASSERT_EQ(mosquitto.start(certificate), "");
    const auto sessionId = openSession(pn::kPrinter, kCC2);
    std::vector<std::string> sockets;
    // Four is the limit for a session, and all of them are connected before the fifth is tried.
    for (int i = 0; i < 4; ++i) sockets.push_back(openSocket(sessionId, cc2Open()));
    const auto fifth = exchange("tcpOpen", sessionId, cc2Open());
    EXPECT_FALSE(fifth.ok);
    EXPECT_EQ(fifth.payload, kLanError);

    // Closes one from the middle, so a place must be freed whichever socket held it.
    EXPECT_EQ(exchange("tcpClose", sessionId, Json{{"socketId", sockets[2]}}).payload, Json::object());
    EXPECT_TRUE(isUpperUuid(openSocket(sessionId, cc2Open())));
    EXPECT_EQ(socketIds(sessionId).size(), 4u);
    // Closing a socket by command brings no close event. No data arrives either, as a broker says
    // nothing before it gets a CONNECT.
    EXPECT_TRUE(socketEvents().empty());
}

TEST_F(PrinterLanSocketNetTest, AnAddressWhereNothingAnswersFailsAfterFifteenSecondsOfVirtualTime) {
    const auto sessionId = openSession(pn::kUnused, kCC2);
    const double start = loop.uptime();
    const auto id = sendCommand("tcpOpen", sessionId, cc2Open());
    // The place is taken as soon as the command is sent, so an open that is still waiting already
    // counts towards the limit of four.
    EXPECT_EQ(socketIds(sessionId).size(), 1u);
    // No real peer is involved, so the virtual clock may run on to the time-out.
    ASSERT_TRUE(loop.runUntil([&] { return replyTo(id).has_value(); }));
    EXPECT_GE(loop.uptime() - start, 15.0);
    // The upper bound leaves no room for a second attempt with a wait of its own.
    EXPECT_LT(loop.uptime() - start, 15.5);
    EXPECT_EQ(replyTo(id)->payload, kLanError);
    // A timed-out open gives its place back, or four dead addresses would block the session.
    EXPECT_TRUE(socketIds(sessionId).empty());
    EXPECT_TRUE(socketEvents().empty());
}

TEST_F(PrinterLanSocketNetTest, ClosingTheSessionDuringTheConnectWaitAnswersTheErrorWithoutAnEvent) {
    const auto sessionId = openSession(pn::kUnused, kAnycubic);
    const auto id = sendCommand("tcpOpen", sessionId, anycubicOpen());
    // Taken before the close, so that its sockets can still be looked at once the session has
    // ended.
    const auto session = bridge->sessions().at(sessionId);
    post(Json{{"id", nextId()}, {"action", "close"}, {"sessionId", sessionId}});
    // Real time only: the close, not the time-out, ends the wait.
    ASSERT_TRUE(test::waitForReal(loop, [&] { return replyTo(id).has_value(); }));
    EXPECT_FALSE(replyTo(id)->ok);
    EXPECT_EQ(replyTo(id)->payload, kLanError);
    // The waiting socket was removed from the session and not merely answered.
    EXPECT_TRUE(session->sockets.empty());
    EXPECT_TRUE(socketEvents().empty());
}

}  // namespace
}  // namespace quillstar::test::printer
