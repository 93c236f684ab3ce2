// The socket commands of the printer bridge against peers on 127.0.0.1, to which the sessions'
// sockets are routed: what "tcpOpen", "tcpWrite" and "tcpClose" refuse before anything goes on
// the wire, the limit of four sockets, a connect that is refused until the 15 s time-out (in
// virtual time) or the session's close ends it, the "socket" events of a plain peer and a TLS
// peer, and the pin of a printer's certificate.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Printer/PrinterLanTestSupport.h"
#include "Quillstar/Printer/PrinterLanCC2Upload.h"
#include "Quillstar/Printer/PrinterLanTlsPins.h"
#include "Quillstar/Printer/PrinterLanTypes.h"
#include "Support/Crypto.h"
#include "Support/Net/BrokenPipe.h"
#include "Support/Net/IoQueue.h"
#include "TestSupport/LoopbackSockets.h"
#include "TestSupport/RealTimeWait.h"

namespace quillstar::test::printer {
namespace {

using namespace std::chrono_literals;

// The two families under test. In the cases below, an open goes through for the first with port
// 1883 and no TLS, and for the second with port 9883 and TLS.
constexpr const char* kCC2 = "elegoo-cc2";
constexpr const char* kAnycubic = "anycubic";
// Nothing connects to this address: it is the key under which the fixture looks up a loopback
// port, and the name under which a certificate's pin is stored.
constexpr const char* kPrinterHost = "192.168.77.2";

// The fields of a "tcpOpen" that the family accepts, so a test that uses them and is refused was
// refused for some other reason.
Json cc2Open() { return Json{{"port", 1883}, {"tls", false}}; }
Json anycubicOpen() { return Json{{"port", 9883}, {"tls", true}}; }

// A self-signed certificate made in memory, with its DER.
class Certificate {
public:
    // Each early return leaves der_ empty, which is how valid() reports a failure. The destructor
    // copes with a half-built object, because both OpenSSL free functions accept null.
    explicit Certificate(const char* commonName) {
        key_ = EVP_EC_gen("P-256");
        certificate_ = X509_new();
        if (!key_ || !certificate_) return;
        // The version field counts from zero, so 2 means X.509 v3.
        X509_set_version(certificate_, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate_), 1);
        // Valid from an hour ago until a day from now, so a handshake right after the making falls
        // inside the period.
        X509_gmtime_adj(X509_getm_notBefore(certificate_), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate_), 86400);
        X509_set_pubkey(certificate_, key_);
        X509_NAME* name = X509_get_subject_name(certificate_);
        // The first -1 lets OpenSSL measure the string itself, the second appends the entry at the
        // end, and the 0 puts it in a set of its own.
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                                   -1, 0);
        // Subject and issuer are the same name, as self-signing needs. It must be set before the
        // signature, which covers it.
        X509_set_issuer_name(certificate_, name);
        if (X509_sign(certificate_, key_, EVP_sha256()) <= 0) return;
        // Encoding takes two calls: with a null target it returns just the length, then it writes
        // into the buffer sized from it. The second call moves the pointer it is given past the
        // end, hence the separate variable out.
        const int length = i2d_X509(certificate_, nullptr);
        if (length <= 0) return;
        der_.assign(static_cast<std::size_t>(length), '\0');
        auto* out = reinterpret_cast<unsigned char*>(der_.data());
        i2d_X509(certificate_, &out);
    }
    ~Certificate() {
        X509_free(certificate_);
        EVP_PKEY_free(key_);
    }
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    bool valid() const { return !der_.empty(); }
    // Taken over the whole DER encoding, not the public key alone. The tests compare it with the
    // value stored in the pins file.
    std::string sha256() const { return sha256Hex(der_); }
    // The caller owns the context and must free it; null means that it could not be made or did
    // not take the certificate or key. The context holds its own references to both.
    SSL_CTX* serverContext() const {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        if (context &&
            (SSL_CTX_use_certificate(context, certificate_) != 1 || SSL_CTX_use_PrivateKey(context, key_) != 1)) {
            SSL_CTX_free(context);
            return nullptr;
        }
        return context;
    }

private:
    EVP_PKEY* key_ = nullptr;
    X509* certificate_ = nullptr;
    std::string der_;
};

// The printer's side of one accepted connection, blocking (reads give up after 10 s).
struct PeerLink {
    // Set to -1 once reset() has closed the socket, which tells PrinterPeer::run() not to close it
    // again.
    int fd = -1;
    // Null for a plain connection. PrinterPeer::run() makes it and frees it; the link just uses
    // it.
    SSL* ssl = nullptr;

    // One piece, whatever has arrived, up to 16384 bytes. An empty string stands for the end of
    // the stream, an error and a read that gave up alike, so callers simply stop on it.
    std::string readSome() {
        char buffer[16384];
        if (ssl) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
        }
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
        }
    }
    // Returns at least count bytes unless the stream ends first. It can return more, since the
    // last piece is kept whole: asked for 2 with 5 waiting, it gives 5.
    std::string read(std::size_t count) {
        std::string got;
        while (got.size() < count) {
            std::string piece = readSome();
            if (piece.empty()) break;
            got += piece;
        }
        return got;
    }
    // On a blocking socket in OpenSSL's default mode, SSL_write returns success after the whole
    // buffer is written, so one call does. A plain send may take a part, so that branch loops from
    // where the last one stopped.
    bool write(const std::string& bytes) {
        if (ssl) return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // Without MSG_NOSIGNAL, writing after the app has closed would raise SIGPIPE and could
            // end the whole test process instead of returning an error here.
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // The end of the stream: TLS says so with close_notify, TCP with its FIN.
    void finish() {
        // One SSL_shutdown call sends close_notify without waiting for the app's own. After it
        // just the sending half of the socket is shut, so the link can still read until the app
        // closes.
        if (ssl) SSL_shutdown(ssl);
        ::shutdown(fd, SHUT_WR);
    }
    // Lingering switched on with a time of zero makes close() drop the connection with a TCP reset
    // instead of the usual FIN.
    void reset() {
        linger option{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
        ::close(fd);
        // The number may soon belong to another socket in this process, so it must not be closed a
        // second time.
        fd = -1;
    }
};

// A printer on a free loopback port, plain or TLS: serves each connection it accepts, one after
// the other, with `serve`, on a thread of its own, and notes what happened.
class PrinterPeer {
public:
    using Serve = std::function<void(PeerLink&, PrinterPeer&)>;

    // `beforeHandshake`: runs on the peer's thread for each connection before TLS starts.
    explicit PrinterPeer(Serve serve, const Certificate* certificate = nullptr,
                         std::function<void(PrinterPeer&)> beforeHandshake = {})
        : serve_(std::move(serve)), beforeHandshake_(std::move(beforeHandshake)) {
        // If the TLS context cannot be made, nothing listens and no thread starts, so port() stays
        // 0. Tests can check for that before they route to the peer.
        if (certificate && !(context_ = certificate->serverContext())) return;
        listenFd_ = test::listenOnLoopback(port_, 8);
        // Started last, when the context and the listening socket that run() uses are in place.
        if (listenFd_ >= 0) thread_ = std::thread([this] { run(); });
    }
    // Shutting both sockets down wakes the thread out of a blocked accept or read, so the join can
    // finish. The listening socket is closed after the join, because the thread uses its number
    // until then.
    ~PrinterPeer() {
        {
            std::lock_guard lock(mutex_);
            if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
            if (activeFd_ >= 0) ::shutdown(activeFd_, SHUT_RDWR);
        }
        if (thread_.joinable()) thread_.join();
        if (listenFd_ >= 0) ::close(listenFd_);
        if (context_) SSL_CTX_free(context_);
    }
    PrinterPeer(const PrinterPeer&) = delete;
    PrinterPeer& operator=(const PrinterPeer&) = delete;

    std::uint16_t port() const { return port_; }

    // Repeated lines are kept, since the waiting side counts them. The lock is released before the
    // wake-up so that the woken thread can take it at once.
    void note(const std::string& line) {
        {
            std::lock_guard lock(mutex_);
            notes_.push_back(line);
        }
        changed_.notify_all();
    }
    int count(const std::string& line) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(notes_.begin(), notes_.end(), line));
    }
    // Counts from the peer's beginning, not from the call: after one "app closed" has been seen,
    // waiting for the next one takes times = 2. Gives up after 10 s of real time and returns
    // false.
    bool waitForCount(const std::string& line, int times) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] {
            return std::count(notes_.begin(), notes_.end(), line) >= times;
        });
    }

private:
    // The thread's whole life: accept, handshake if there is a context, serve, clean up, and
    // again. A second connection waits in the listen queue until the first is finished, so a test
    // must close one socket before a new one is served.
    void run() {
        // Needed for the TLS side: OpenSSL writes to the socket without the MSG_NOSIGNAL that
        // PeerLink::write passes.
        net::blockBrokenPipe();
        for (;;) {
            // Fails once the destructor has shut the listening socket down, which is the way out
            // of the loop.
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // Bounds reads and writes alike, so an app that goes quiet cannot keep the thread
            // blocked for good.
            timeval limit{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            {
                // Makes the connection known to the destructor, which runs on another thread and
                // shuts it down to wake a blocked read.
                std::lock_guard lock(mutex_);
                activeFd_ = fd;
            }
            PeerLink link{fd, nullptr};
            bool served = true;
            // The TCP connection already stands here, while the app still waits for the server's
            // part of the handshake. A hook that blocks therefore holds the app in mid-handshake.
            if (beforeHandshake_) beforeHandshake_(*this);
            if (context_) {
                link.ssl = SSL_new(context_);
                SSL_set_fd(link.ssl, fd);
                // A failed handshake skips serve_ and the "accepted" note but not the clean-up,
                // and the peer goes on to the next connection.
                if (SSL_accept(link.ssl) != 1) {
                    note("handshake failed");
                    served = false;
                }
            }
            if (served) {
                note("accepted");
                serve_(link, *this);
            }
            {
                // Withdrawn before the close below, so that the destructor cannot shut down a
                // number that has meanwhile gone to another socket.
                std::lock_guard lock(mutex_);
                activeFd_ = -1;
            }
            // SSL_free leaves the socket open, because SSL_set_fd does not hand over ownership;
            // hence the separate close.
            if (link.ssl) SSL_free(link.ssl);
            if (link.fd >= 0) ::close(link.fd);
            note("served");
        }
    }

    Serve serve_;
    std::function<void(PrinterPeer&)> beforeHandshake_;
    SSL_CTX* context_ = nullptr;
    std::uint16_t port_ = 0;
    int listenFd_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_, as is activeFd_: the peer's thread writes both while the test's thread
    // reads them.
    std::vector<std::string> notes_;
    int activeFd_ = -1;
    std::thread thread_;
};

// Reads until the app closes, answering each piece reversed (a TLS echo of the printer's kind).
void reverseEcho(PeerLink& link, PrinterPeer&) {
    // Each piece is turned round on its own, so "hello\n" sent as one piece comes back as
    // "\nolleh". The reversal shows that the bytes went through the peer.
    for (;;) {
        std::string piece = link.readSome();
        if (piece.empty()) return;
        std::reverse(piece.begin(), piece.end());
        if (!link.write(piece)) return;
    }
}

// Reads until the app closes.
void readUntilClosed(PeerLink& link, PrinterPeer& peer) {
    while (!link.readSome().empty()) {
    }
    // Noted once per connection served this way, so two closed sockets give a count of two.
    peer.note("app closed");
}

// Keeps the order of the events and skips those of other kinds. Data that is not valid base64
// becomes "?", so a comparison fails instead of silently missing a piece.
std::vector<std::string> decodedData(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const auto& event : events)
        if (event.value("kind", "") == "data") out.push_back(base64Decode(event.value("dataBase64", "")).value_or("?"));
    return out;
}

// Adds to the LAN fixture a table from printer address to loopback port. An address with no entry
// leads to a port that refuses, which keeps a "tcpOpen" in its connect wait; an entry for a
// PrinterPeer makes it a real connection.
class PrinterLanSocketCommandTest : public PrinterLanFixture {
protected:
    PrinterLanSocketCommandTest() {
        useBuiltInCommands();
        // Every host's sockets go to the port routed for it, or to one that refuses.
        bridge->setSocketRoute([this](const std::string& host, std::uint16_t) {
            // Looked up at each call, so a test can send the same address to another peer between
            // two opens. The port the bridge asks for is ignored.
            auto found = routes.find(host);
            return Bridge::SocketEndpoint{"127.0.0.1", found == routes.end() ? refusing.port() : found->second};
        });
    }

    // A test's own peers are already gone here, since the locals of its body are destroyed before
    // TearDown runs.
    void TearDown() override {
        // Connect waits and writes still under way end with their sessions, before the folders go.
        bridge->closeAllSessions();
        EXPECT_TRUE(test::waitForReal(loop, [&] { return bridge->pendingRequests().empty(); }));
    }

    // Starts a connect wait to a refusing port; the id of the socket it registered.
    std::string pendingSocket(const std::string& sessionId, const Json& fields = cc2Open()) {
        // The reply that would name the socket has not come yet, so its id is found by comparing
        // the session's sockets before and after the command.
        const auto before = socketIds(sessionId);
        const auto id = sendCommand("tcpOpen", sessionId, fields);
        EXPECT_FALSE(replyTo(id)) << "tcpOpen to a refusing port answered at once";
        // Kept in the order of the calls and across sessions, so a test can find the command
        // behind its n-th pending socket, or the latest with back().
        pendingOpens.push_back(id);
        for (const auto& socketId : socketIds(sessionId))
            if (std::find(before.begin(), before.end(), socketId) == before.end()) return socketId;
        ADD_FAILURE() << "tcpOpen registered no socket";
        return {};
    }

    // Runs the loop against the real clock, because answers of real peers depend on other threads.
    // The virtual 15 s of the connect wait do not pass here.
    bool waitForReplyTo(const std::string& id) {
        return test::waitForReal(loop, [&] { return replyTo(id).has_value(); });
    }

    // A command to a real peer, answered: its reply.
    Reply exchange(const std::string& action, const std::string& sessionId, const Json& fields) {
        // If no reply comes, the caller gets a failed one with the payload "no reply", so its own
        // checks fail instead of reading an empty optional.
        const auto id = sendCommand(action, sessionId, fields);
        EXPECT_TRUE(waitForReplyTo(id)) << action;
        return replyTo(id).value_or(Reply{id, false, "no reply"});
    }

    // Opens a socket to a real peer: its id, or "" (with a failure).
    std::string openSocket(const std::string& sessionId, const Json& fields) {
        auto reply = exchange("tcpOpen", sessionId, fields);
        if (!reply.ok || !reply.payload.contains("socketId")) {
            ADD_FAILURE() << "tcpOpen failed: " << json::compact(reply.payload);
            return {};
        }
        return reply.payload["socketId"].get<std::string>();
    }

    // Does not wait: the reply must be there already, so a caller whose refusal comes later waits
    // for it first. The payload is the same kLanError whatever the cause. The ASSERT leaves just
    // this helper, not the test that called it.
    void expectRefused(const std::string& id, const std::string& what) {
        auto reply = replyTo(id);
        ASSERT_TRUE(reply) << what << ": no answer";
        EXPECT_FALSE(reply->ok) << what;
        EXPECT_EQ(reply->payload, kLanError) << what;
    }

    // Lets what the printer queue has (and what that posts back) run out.
    void drainPrinterQueue() {
        // The promise is kept on the queue, and waiting for it before the loop runs lets the queue
        // get that far. Work that the loop hands back to the queue is met by the next round.
        for (int round = 0; round < 3; ++round) {
            std::promise<void> ran;
            printerLanQueue().dispatch([&ran] { ran.set_value(); });
            ran.get_future().wait();
            loop.runUntilIdle();
        }
    }

    RefusingPort refusing;
    // Printer address to loopback port. An address without an entry goes to refusing.
    std::map<std::string, std::uint16_t> routes;
    std::vector<std::string> pendingOpens;
};

TEST_F(PrinterLanSocketCommandTest, TcpOpenTakesOnlyTheFamilysPortAndTls) {
    struct Case {
        const char* family;
        Json fields;
    };
    // Besides wrong and missing values, the list holds near misses that a lenient reader would
    // convert: 1 or "true" for true, "9883" for the number, 0 or null for false, and 9883.5, which
    // would round down to the right port. 65536 is one more than a port can be.
    const std::vector<Case> refused = {
        {kAnycubic, {{"port", 1883}, {"tls", true}}},
        {kAnycubic, {{"port", 9883}, {"tls", false}}},
        {kAnycubic, {{"port", 9883}, {"tls", 1}}},
        {kAnycubic, {{"port", 9883}}},
        {kAnycubic, {{"tls", true}}},
        {kAnycubic, {{"port", "9883"}, {"tls", true}}},
        {kAnycubic, {{"port", 9883.5}, {"tls", true}}},
        {kAnycubic, {{"port", true}, {"tls", true}}},
        {kAnycubic, {{"port", 9883}, {"tls", "true"}}},
        {kCC2, {{"port", 1883}, {"tls", true}}},
        {kCC2, {{"port", 1883}, {"tls", 0}}},
        {kCC2, {{"port", 1883}, {"tls", nullptr}}},
        {kCC2, {{"port", 1883}}},
        {kCC2, {{"port", 9883}, {"tls", false}}},
        {kCC2, {{"port", 1883.5}, {"tls", false}}},
        {kCC2, {{"port", 0}, {"tls", false}}},
        {kCC2, {{"port", 65536}, {"tls", false}}},
        {kCC2, {{"port", -1883}, {"tls", false}}},
        {kCC2, {{"port", 80}, {"tls", false}}},
    };
    const auto anycubic = openSession(kPrinterHost, kAnycubic);
    const auto cc2 = openSession(kPrinterHost, kCC2);
    for (const auto& c : refused) {
        // Compared as a string, since == on two const char pointers would compare addresses.
        const auto& sessionId = std::string(c.family) == kCC2 ? cc2 : anycubic;
        const auto id = sendCommand("tcpOpen", sessionId, c.fields);
        // The refusal is there as soon as sendCommand returns, with no wait, and the check after
        // it shows that a refused open registers no socket.
        expectRefused(id, std::string(c.family) + " " + json::compact(c.fields));
        EXPECT_TRUE(socketIds(sessionId).empty()) << json::compact(c.fields);
    }
    EXPECT_TRUE(socketEvents().empty());
}

TEST_F(PrinterLanSocketCommandTest, OnlyTheSocketCommandsAreBuiltIn) {
    const auto sessionId = openSession(kPrinterHost, kCC2);
    // The fields sent along are a valid open, so the name alone decides. "TcpOpen" and "tcpopen"
    // show that the case of the letters counts.
    for (const char* action : {"http", "uploadFile", "udpQuery", "md5", "downloadFile", "TcpOpen", "tcpopen", ""}) {
        const auto id = sendCommand(action, sessionId, cc2Open());
        expectRefused(id, action);
    }
    EXPECT_TRUE(socketIds(sessionId).empty());
}

// A printer that refuses leaves the connection trying again; the wait gives up after 15 s of
// the main loop's clock, and nothing of the socket stays.
class PrinterLanRefusingPrinterTest : public PrinterLanSocketCommandTest,
                                      public ::testing::WithParamInterface<std::pair<const char*, Json>> {};

TEST_P(PrinterLanRefusingPrinterTest, TcpOpenFailsAfterFifteenSecondsAndTheSocketCountIsRestored) {
    const auto& [family, fields] = GetParam();
    const auto sessionId = openSession(kPrinterHost, family);
    // Read before the command is sent, so the measured time covers the whole wait.
    const double start = loop.uptime();

    const auto socketId = pendingSocket(sessionId, fields);
    EXPECT_TRUE(isUpperUuid(socketId)) << socketId;

    // Runs on the loop's virtual clock, so the 15 s pass without a real wait. The half second
    // allowed above 15 leaves room for the last retry or timer step.
    ASSERT_TRUE(loop.runUntil([&] { return replyTo(pendingOpens.back()).has_value(); }));
    const double waited = loop.uptime() - start;
    EXPECT_GE(waited, 15.0);
    EXPECT_LT(waited, 15.5);
    expectRefused(pendingOpens.back(), "refusing printer");
    EXPECT_TRUE(socketIds(sessionId).empty());
    EXPECT_TRUE(hasSession(sessionId));
    EXPECT_TRUE(socketEvents().empty());
    // No handshake, nothing pinned.
    EXPECT_FALSE(pathExists(tlsPinsFile()));
}

// The second case gives the port as the floating-point number 1883.0, which is accepted because it
// is whole; 1883.5 is refused in the test of the fields above.
INSTANTIATE_TEST_SUITE_P(Families, PrinterLanRefusingPrinterTest,
                         ::testing::Values(std::pair<const char*, Json>{kCC2, Json{{"port", 1883}, {"tls", false}}},
                                           std::pair<const char*, Json>{kCC2, Json{{"port", 1883.0}, {"tls", false}}},
                                           std::pair<const char*, Json>{kAnycubic, anycubicOpen()}));

TEST_F(PrinterLanSocketCommandTest, ClosingTheSessionDuringTheConnectWaitAnswersTheErrorWithoutAnEvent) {
    const auto sessionId = openSession(kPrinterHost, kAnycubic);
    pendingSocket(sessionId, Json{{"port", 9883}, {"tls", true}});
    // Kept so that the session's sockets can still be looked at after the bridge has dropped the
    // session.
    const auto session = bridge->sessions().at(sessionId);

    const auto closeId = nextId();
    post(Json{{"id", closeId}, {"action", "close"}, {"sessionId", sessionId}});
    // Real time only: the cancel, not the time-out, must end the wait.
    ASSERT_TRUE(waitForReplyTo(pendingOpens.back()));
    expectRefused(pendingOpens.back(), "closed during the wait");
    EXPECT_TRUE(session->sockets.empty());
    EXPECT_TRUE(socketEvents().empty());
}

TEST_F(PrinterLanSocketCommandTest, AFifthSocketIsRefusedUntilOneIsClosed) {
    const auto sessionId = openSession(kPrinterHost, kCC2);
    std::vector<std::string> sockets;
    // Sockets that are still connecting count towards the limit, so no printer has to answer for
    // this test.
    for (int i = 0; i < 4; ++i) sockets.push_back(pendingSocket(sessionId));
    const auto fifth = sendCommand("tcpOpen", sessionId, cc2Open());
    expectRefused(fifth, "fifth socket");
    EXPECT_EQ(socketIds(sessionId).size(), 4u);

    // The limit is the session's own.
    const auto other = openSession(kPrinterHost, kCC2);
    pendingSocket(other);

    // The second of the four goes, and pendingOpens[1] is the command that opened it, because both
    // lists were filled in the same order. Three remain, and one more open brings the count back
    // to 4.
    const auto closeId = sendCommand("tcpClose", sessionId, Json{{"socketId", sockets[1]}});
    ASSERT_TRUE(replyTo(closeId));
    EXPECT_EQ(replyTo(closeId)->payload, Json::object());
    // The command that opened it ends with the error, and says nothing else.
    ASSERT_TRUE(waitForReplyTo(pendingOpens[1]));
    expectRefused(pendingOpens[1], "closed while connecting");
    EXPECT_EQ(socketIds(sessionId).size(), 3u);

    pendingSocket(sessionId);
    EXPECT_EQ(socketIds(sessionId).size(), 4u);
    EXPECT_TRUE(socketEvents().empty());
}

TEST_F(PrinterLanSocketCommandTest, TcpCloseAnswersEmptyForAnyStringIdAndClosesOnlyItsOwnSessionsSocket) {
    const auto sessionId = openSession(kPrinterHost, kCC2);
    const auto other = openSession(kPrinterHost, kCC2);
    const auto othersSocket = pendingSocket(other);

    // An unknown id, an empty one and another session's all get the same answer as a close that
    // worked; the check after the loop shows that the other session's socket is untouched.
    for (const Json& socketId : {Json("unknown"), Json(""), Json(othersSocket)}) {
        const auto id = sendCommand("tcpClose", sessionId, Json{{"socketId", socketId}});
        auto reply = replyTo(id);
        ASSERT_TRUE(reply) << socketId;
        EXPECT_TRUE(reply->ok) << socketId;
        EXPECT_EQ(reply->payload, Json::object());
    }
    EXPECT_EQ(socketIds(other), std::vector<std::string>{othersSocket});

    // An id that is missing or not a string is refused, and an array is not unwrapped even when it
    // holds an existing id.
    for (const Json& fields : {Json::object(), Json{{"socketId", 5}}, Json{{"socketId", nullptr}},
                               Json{{"socketId", Json::array({othersSocket})}}})
        expectRefused(sendCommand("tcpClose", sessionId, fields), json::compact(fields));
}

TEST_F(PrinterLanSocketCommandTest, TcpWriteRefusesBadIdsAndDataBeforeSendingAnything) {
    const auto sessionId = openSession(kPrinterHost, kCC2);
    const auto socketId = pendingSocket(sessionId);
    const auto other = openSession(kPrinterHost, kCC2);
    const auto othersSocket = pendingSocket(other);

    // One byte over the limit. 65536 and 65537 bytes both encode to 87384 characters, so the
    // length of the text cannot tell them apart and the decoded size has to decide. The last case,
    // with 87385 characters, is longer than any permitted encoding.
    const std::string tooMany = base64Encode(std::string(65537, 'x'));
    // The first four have a bad or foreign socketId with good data, the next three lack a data
    // string, and the others name the right socket with bad data: a length that is no multiple of
    // four, a line break, a space, the URL alphabet, padding in the middle, and too many bytes.
    const std::vector<Json> refused = {
        Json{{"dataBase64", "QUJD"}},
        Json{{"socketId", 7}, {"dataBase64", "QUJD"}},
        Json{{"socketId", "unknown"}, {"dataBase64", "QUJD"}},
        Json{{"socketId", othersSocket}, {"dataBase64", "QUJD"}},
        Json{{"socketId", socketId}},
        Json{{"socketId", socketId}, {"dataBase64", nullptr}},
        Json{{"socketId", socketId}, {"dataBase64", Json::array()}},
        Json{{"socketId", socketId}, {"dataBase64", "QUJ"}},
        Json{{"socketId", socketId}, {"dataBase64", "QUJD\nRA=="}},
        Json{{"socketId", socketId}, {"dataBase64", "QU JD"}},
        Json{{"socketId", socketId}, {"dataBase64", "-_8="}},
        Json{{"socketId", socketId}, {"dataBase64", "QUI=QUI="}},
        Json{{"socketId", socketId}, {"dataBase64", tooMany}},
        Json{{"socketId", socketId}, {"dataBase64", std::string(87385, 'A')}},
    };
    for (const auto& fields : refused) {
        const auto id = sendCommand("tcpWrite", sessionId, fields);
        std::string what = json::compact(fields);
        // Cut to 80 characters, because the oversized cases would fill the failure message with
        // their data.
        expectRefused(id, what.substr(0, 80));
    }

    // Accepted writes wait in the connection until it is ready; closing it fails them.
    const auto empty = sendCommand("tcpWrite", sessionId, Json{{"socketId", socketId}, {"dataBase64", ""}});
    // Exactly 65536 bytes, the most that one write may carry. Like the empty write before it, it
    // is taken and left unanswered, where the refused ones were answered at once.
    const auto largest = sendCommand(
        "tcpWrite", sessionId, Json{{"socketId", socketId}, {"dataBase64", base64Encode(std::string(65536, 'y'))}});
    EXPECT_FALSE(replyTo(empty));
    EXPECT_FALSE(replyTo(largest));
    sendCommand("tcpClose", sessionId, Json{{"socketId", socketId}});
    ASSERT_TRUE(waitForReplyTo(empty));
    ASSERT_TRUE(waitForReplyTo(largest));
    expectRefused(empty, "write to a closed socket");
    expectRefused(largest, "write to a closed socket");
    EXPECT_TRUE(socketEvents().empty());
}

TEST_F(PrinterLanSocketCommandTest, WhatThePrinterSendsArrivesInOrderInPiecesThenTheCloseAndTheSocketGoes) {
    // The length is passed because the bytes contain NULs, at which a plain C string would end.
    // These 14 bytes are the "got 14" that the peer notes.
    const std::string connect("\x10\x0c\x00\x04MQTT\x04\x02\x00\x3c\x00\x00", 14);
    std::string payload(100000, '\0');
    // The letters repeat every 23 bytes, which does not divide a power of two. A second piece
    // starting at byte 65536 would begin with 'j' (65536 % 23 is 9), so lost or swapped pieces
    // show in the comparison.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 23);
    // The peer's thread uses connect and payload by reference. They are declared before the peer
    // and so outlive it, as its destructor joins the thread.
    PrinterPeer peer([&](PeerLink& link, PrinterPeer& self) {
        self.note("got " + std::to_string(link.read(connect.size()).size()));
        link.write(payload);
        link.finish();
        readUntilClosed(link, self);
    });
    routes[kPrinterHost] = peer.port();
    const auto sessionId = openSession(kPrinterHost, kCC2);
    const auto socketId = openSocket(sessionId, cc2Open());
    ASSERT_TRUE(isUpperUuid(socketId)) << socketId;
    EXPECT_EQ(socketIds(sessionId), std::vector<std::string>{socketId});

    auto written = exchange("tcpWrite", sessionId, Json{{"socketId", socketId}, {"dataBase64", base64Encode(connect)}});
    EXPECT_TRUE(written.ok);
    EXPECT_EQ(written.payload, Json::object());
    // The last event being something other than data means that the stream has ended and the
    // pieces before it are complete.
    ASSERT_TRUE(test::waitForReal(loop, [&] {
        auto events = socketEvents();
        return !events.empty() && events.back().value("kind", "") != "data";
    }));
    EXPECT_TRUE(peer.waitForCount("got 14", 1));

    const auto events = socketEvents();
    const auto pieces = decodedData(events);
    // 100000 bytes cannot fit into one event of at most 65536, so there must be at least two.
    EXPECT_GE(pieces.size(), 2u);
    std::string received;
    for (const auto& piece : pieces) {
        EXPECT_GE(piece.size(), 1u);
        EXPECT_LE(piece.size(), 65536u);
        received += piece;
    }
    EXPECT_EQ(received, payload);
    EXPECT_EQ(events.back(), (Json{{"socketId", socketId}, {"kind", "close"}}));
    for (const auto& event : events) EXPECT_EQ(event.value("socketId", ""), socketId);
    EXPECT_TRUE(socketIds(sessionId).empty());
    // Gone for the page too: writing to it is refused, and the peer sees the app close.
    EXPECT_FALSE(exchange("tcpWrite", sessionId, Json{{"socketId", socketId}, {"dataBase64", ""}}).ok);
    EXPECT_TRUE(peer.waitForCount("app closed", 1));
}

TEST_F(PrinterLanSocketCommandTest, APrinterThatResetsTheConnectionEndsTheSocketWithAnError) {
    PrinterPeer peer([](PeerLink& link, PrinterPeer&) {
        // The two bytes that "aGk=" decodes to. Reading them first keeps the reset from arriving
        // before the write has gone out.
        link.read(2);
        link.reset();
    });
    routes[kPrinterHost] = peer.port();
    const auto sessionId = openSession(kPrinterHost, kCC2);
    const auto socketId = openSocket(sessionId, cc2Open());
    EXPECT_TRUE(exchange("tcpWrite", sessionId, Json{{"socketId", socketId}, {"dataBase64", "aGk="}}).ok);
    ASSERT_TRUE(test::waitForReal(loop, [&] { return !socketEvents().empty(); }));
    // Exactly one event: no "close" follows the "error".
    EXPECT_EQ(socketEvents(), (std::vector<Json>{{{"socketId", socketId}, {"kind", "error"}}}));
    EXPECT_TRUE(socketIds(sessionId).empty());
    // The socket's place is free again.
    routes.erase(kPrinterHost);
    // With the route gone, these opens meet the refusing port. Four fit just if the dead socket no
    // longer counts; otherwise the last would be a fifth and be refused.
    for (int i = 0; i < 4; ++i) pendingSocket(sessionId);
}

TEST_F(PrinterLanSocketCommandTest, ThePrintersFirstWordsMayReachThePageBeforeTheReplyThatNamesTheSocket) {
    PrinterPeer peer([](PeerLink& link, PrinterPeer& self) {
        link.write("hello");
        readUntilClosed(link, self);
    });
    routes[kPrinterHost] = peer.port();
    const auto sessionId = openSession(kPrinterHost, kCC2);
    // The reply waits for one more identity read, which the page holds.
    view->holdEvaluations(true);
    const auto id = sendCommand("tcpOpen", sessionId, cc2Open());
    // Answers the read that holds up the command itself, so the connection can be made. The later
    // read, for the reply, stays held until after the event has been checked.
    answerHeldRead();
    ASSERT_TRUE(test::waitForReal(loop, [&] { return !socketEvents().empty() && identityReadsHeld() == 1; }));
    EXPECT_FALSE(replyTo(id));
    const auto event = socketEvents().front();
    EXPECT_EQ(event.value("kind", ""), "data");
    EXPECT_EQ(event.value("dataBase64", ""), "aGVsbG8=");

    answerHeldRead();
    view->holdEvaluations(false);
    auto reply = replyTo(id);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);
    // The page can match the early data to its socket afterwards, since the reply names the id
    // that the event carried.
    EXPECT_EQ(reply->payload, (Json{{"socketId", event.value("socketId", "")}}));
}

TEST_F(PrinterLanSocketCommandTest, ASocketClosedByThePageOrWithItsSessionSendsNoEvent) {
    PrinterPeer peer([](PeerLink& link, PrinterPeer& self) {
        link.write("waiting");
        readUntilClosed(link, self);
    });
    routes[kPrinterHost] = peer.port();
    const auto sessionId = openSession(kPrinterHost, kCC2);
    // The peer serves one connection at a time.
    const auto byPage = openSocket(sessionId, cc2Open());
    // The peer's greeting has arrived, so the connection is known to be in use before it is
    // closed.
    ASSERT_TRUE(test::waitForReal(loop, [&] { return socketEvents().size() == 1; }));
    EXPECT_EQ(exchange("tcpClose", sessionId, Json{{"socketId", byPage}}).payload, Json::object());
    EXPECT_TRUE(peer.waitForCount("app closed", 1));

    openSocket(sessionId, cc2Open());
    ASSERT_TRUE(test::waitForReal(loop, [&] { return socketEvents().size() == 2; }));
    post(Json{{"id", nextId()}, {"action", "close"}, {"sessionId", sessionId}});
    // Two, because the close of the first socket is still in the peer's notes.
    EXPECT_TRUE(peer.waitForCount("app closed", 2));
    // Whatever the cancelled reads post back has run by now.
    drainPrinterQueue();
    // The two greetings are the whole list; neither way of closing added an event.
    EXPECT_EQ(socketEvents().size(), 2u);
    EXPECT_EQ(decodedData(socketEvents()), (std::vector<std::string>{"waiting", "waiting"}));
}

TEST_F(PrinterLanSocketCommandTest, DestroyingTheBridgeClosesItsSocketsWithoutAnEvent) {
    PrinterPeer peer([](PeerLink& link, PrinterPeer& self) {
        link.write("waiting");
        readUntilClosed(link, self);
    });
    routes[kPrinterHost] = peer.port();
    const auto sessionId = openSession(kPrinterHost, kCC2);
    openSocket(sessionId, cc2Open());
    ASSERT_TRUE(test::waitForReal(loop, [&] { return socketEvents().size() == 1; }));

    // No "close" command comes first, so the destructor alone has to end the connection.
    bridge.reset();
    EXPECT_TRUE(peer.waitForCount("app closed", 1));
    drainPrinterQueue();
    EXPECT_EQ(socketEvents().size(), 1u);
    // A fresh bridge for the fixture's own teardown.
    build();
}

TEST_F(PrinterLanSocketCommandTest, TwoWritesInFlightReachThePrinterInTheOrderTheyWereSent) {
    const std::string first(65536, 'a'), second(65536, 'b');
    PrinterPeer peer([&](PeerLink& link, PrinterPeer& self) {
        // Each write is as large as the limit allows and made of one letter, so bytes mixed
        // between the two or swapped writes show up. A stream that ends early is noted as out of
        // order too.
        self.note(link.read(first.size() + second.size()) == first + second ? "in order" : "out of order");
        readUntilClosed(link, self);
    });
    routes[kPrinterHost] = peer.port();
    const auto sessionId = openSession(kPrinterHost, kCC2);
    const auto socketId = openSocket(sessionId, cc2Open());

    // Both handed over before the loop runs either.
    std::vector<std::string> ids;
    // Built by hand and passed to send(), so that the second write is handed over without waiting
    // for anything that the first one does.
    for (const auto* bytes : {&first, &second}) {
        ids.push_back(nextId());
        Json body = command("tcpWrite", ids.back(), sessionId);
        body["socketId"] = socketId;
        body["dataBase64"] = base64Encode(*bytes);
        send(std::move(body));
    }
    for (const auto& id : ids) {
        ASSERT_TRUE(waitForReplyTo(id));
        EXPECT_TRUE(replyTo(id)->ok);
        EXPECT_EQ(replyTo(id)->payload, Json::object());
    }
    EXPECT_TRUE(peer.waitForCount("in order", 1));
    EXPECT_EQ(peer.count("out of order"), 0);
}

TEST_F(PrinterLanSocketCommandTest, TheFirstCertificateOfAPrinterIsPinnedAndAnotherOneFailsWithoutAnEvent) {
    // Both carry the same name but have keys of their own, so nothing but the certificate itself
    // tells them apart.
    Certificate first("printer"), second("printer");
    ASSERT_TRUE(first.valid() && second.valid());
    PrinterPeer printer(reverseEcho, &first);
    PrinterPeer impostor(reverseEcho, &second);
    ASSERT_NE(printer.port(), 0);
    ASSERT_NE(impostor.port(), 0);

    routes[kPrinterHost] = printer.port();
    const auto sessionId = openSession(kPrinterHost, kAnycubic);
    const auto socketId = openSocket(sessionId, anycubicOpen());
    EXPECT_TRUE(
        exchange("tcpWrite", sessionId, Json{{"socketId", socketId}, {"dataBase64", base64Encode("hello\n")}}).ok);
    ASSERT_TRUE(test::waitForReal(loop, [&] { return !socketEvents().empty(); }));
    EXPECT_EQ(decodedData(socketEvents()), std::vector<std::string>{"\nolleh"});

    const auto pinned = readFile(tlsPinsFile());
    // The file is a JSON object from the printer's address to the SHA-256 of its certificate.
    EXPECT_EQ(json::parse(pinned).value_or(Json()), (Json{{kPrinterHost, first.sha256()}}));
    struct stat file{}, folder{};
    ASSERT_EQ(::stat(tlsPinsFile().c_str(), &file), 0);
    ASSERT_EQ(::stat(tlsPinsFile().parent_path().c_str(), &folder), 0);
    // The mask removes the file type from st_mode and leaves the permission bits: owner alone for
    // both the file and its folder.
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    // The peer serves one connection at a time, so this one must end before the later open to the
    // same printer can be served.
    exchange("tcpClose", sessionId, Json{{"socketId", socketId}});

    // Another certificate at the same printer's address.
    routes[kPrinterHost] = impostor.port();
    const auto refused = exchange("tcpOpen", sessionId, anycubicOpen());
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.payload, kLanError);
    // The pin was known before this connection began, so the app breaks off inside the handshake
    // and the peer never counts the connection as accepted.
    EXPECT_TRUE(impostor.waitForCount("handshake failed", 1));
    EXPECT_EQ(impostor.count("accepted"), 0);
    EXPECT_TRUE(socketIds(sessionId).empty());
    EXPECT_EQ(readFile(tlsPinsFile()), pinned);

    // The printer's own certificate still works; another printer pins its own.
    routes[kPrinterHost] = printer.port();
    EXPECT_TRUE(isUpperUuid(openSocket(sessionId, anycubicOpen())));
    routes["192.168.77.3"] = impostor.port();
    const auto otherSession = openSession("192.168.77.3", kAnycubic);
    // The same certificate that was refused for the first address is accepted here, because pins
    // are kept per address and this one had none.
    EXPECT_TRUE(isUpperUuid(openSocket(otherSession, anycubicOpen())));
    EXPECT_EQ(json::parse(readFile(tlsPinsFile())).value_or(Json()),
              (Json{{kPrinterHost, first.sha256()}, {"192.168.77.3", second.sha256()}}));
    // Still the one echo from the beginning: neither the refused certificate nor the later opens
    // added an event.
    EXPECT_EQ(decodedData(socketEvents()).size(), 1u);
    EXPECT_EQ(socketEvents().size(), 1u);
}

TEST_F(PrinterLanSocketCommandTest, APinRecordedWhileTheHandshakeRanWinsOverTheLeafItMet) {
    Certificate first("printer"), second("printer");
    ASSERT_TRUE(first.valid() && second.valid());
    std::promise<void> go;
    // The hook is stored in a std::function, which must be copyable; a shared future can be copied
    // into it and a plain one cannot.
    auto handshake = go.get_future().share();
    PrinterPeer printer(reverseEcho, &second, [handshake](PrinterPeer& self) {
        self.note("connected");
        // Bounded, so that a test which leaves early, before go is set, does not hang in the
        // peer's destructor.
        handshake.wait_for(10s);
    });
    routes[kPrinterHost] = printer.port();
    const auto sessionId = openSession(kPrinterHost, kAnycubic);
    const auto id = sendCommand("tcpOpen", sessionId, anycubicOpen());
    // From here until go is set, the app has its TCP connection but cannot finish the handshake.
    // The pin recorded next therefore falls in between.
    ASSERT_TRUE(printer.waitForCount("connected", 1));

    // Another connection to the printer pinned its certificate meanwhile.
    PrinterLanTlsPins(tlsPinsFile()).record(kPrinterHost, first.sha256());
    const auto pinned = readFile(tlsPinsFile());
    go.set_value();
    ASSERT_TRUE(waitForReplyTo(id));
    expectRefused(id, "leaf other than the pin recorded meanwhile");
    // Unlike with a pin known beforehand, the handshake itself succeeds on the peer's side. The
    // refusal comes after it, when the certificate is held against the pin now on file, and that
    // pin is not overwritten.
    EXPECT_TRUE(printer.waitForCount("accepted", 1));
    EXPECT_TRUE(socketIds(sessionId).empty());
    EXPECT_EQ(readFile(tlsPinsFile()), pinned);
    EXPECT_TRUE(socketEvents().empty());
}

TEST_F(PrinterLanSocketCommandTest, APlainPrinterIsNeverPinned) {
    PrinterPeer peer(readUntilClosed);
    routes[kPrinterHost] = peer.port();
    const auto sessionId = openSession(kPrinterHost, kCC2);
    // The open has to succeed first; without a connection, a missing pins file would prove
    // nothing.
    EXPECT_TRUE(isUpperUuid(openSocket(sessionId, cc2Open())));
    EXPECT_FALSE(pathExists(tlsPinsFile()));
}

// A closed session's uploads stop with it; another session's go on. (Never started here: a
// stopped upload ends `stopped` without opening its file, a running one with `file` for the
// missing one.)
TEST_F(PrinterLanSocketCommandTest, ClosingASessionStopsItsUploadsAndNoOtherOnes) {
    const auto closing = openSession(kPrinterHost, kCC2);
    const auto staying = openSession(kPrinterHost, kCC2);
    const auto missing = std::filesystem::path("/nonexistent-quillstar-test") / "part.gcode";
    auto mine = PrinterLanCC2Upload::make(kPrinterHost, missing, 10, {}, [](std::int64_t) {});
    auto theirs = PrinterLanCC2Upload::make(kPrinterHost, missing, 10, {}, [](std::int64_t) {});
    // Put into the bridge's table directly, each with the session it belongs to, which is what
    // decides whether closing a session stops it.
    bridge->cc2Uploads["upload-1"] = {closing, mine};
    bridge->cc2Uploads["upload-2"] = {staying, theirs};

    post(Json{{"id", nextId()}, {"action", "close"}, {"sessionId", closing}});
    ASSERT_TRUE(loop.runUntil([&] { return !hasSession(closing); }));

    // Runs an upload to its end and returns the kind of its failure. Success or an error of
    // another type leaves the result empty, so the comparison with an expected kind fails.
    auto outcomeOf = [&](const std::shared_ptr<PrinterLanCC2Upload>& upload) {
        std::optional<PrinterLanError::Kind> kind;
        bool done = false;
        // The callback writes to kind and done by reference, so the wait below must see it run
        // before this function returns.
        spawn<PrinterLanCC2Upload::Reply>(upload->run(), [&](Outcome<PrinterLanCC2Upload::Reply> outcome) {
            done = true;
            try {
                if (outcome.error) std::rethrow_exception(outcome.error);
            } catch (const PrinterLanError& failure) {
                kind = failure.kind();
            } catch (...) {
            }
        });
        EXPECT_TRUE(test::waitForReal(loop, [&] { return done; }));
        return kind;
    };
    EXPECT_EQ(outcomeOf(mine), PrinterLanError::Kind::stopped);
    EXPECT_EQ(outcomeOf(theirs), PrinterLanError::Kind::file);
    // The entries are the commands' to remove.
    EXPECT_EQ(bridge->cc2Uploads.size(), 2u);
}

}  // namespace
}  // namespace quillstar::test::printer
