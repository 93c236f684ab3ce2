// An outgoing connection against real peers on 127.0.0.1: a refusing port, a plain echo and a
// TLS one (OpenSSL on a thread of its own), how each kind of peer end shows, the leaf
// certificate check, and a cancel that puts nothing more on the wire.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Support/Logger.h"
#include "Support/Net/BrokenPipe.h"
#include "Support/Net/IoQueue.h"
#include "Support/Net/OpenDescriptors.h"
#include "Support/Net/TcpClientConnection.h"
#include "Support/Net/WebSocketTestPeer.h"
#include "TestSupport/LoopbackSockets.h"

using namespace quillstar;
using State = net::TcpClientConnection::State;
using namespace std::chrono_literals;
using test::RefusingPort;

namespace {

// Made on the first call and shared by every test in the process. Making them can fail, so a test
// that needs TLS asserts that error() is empty before it uses a certificate.
const test::TestCertificates& certificates() {
    static const test::TestCertificates made;
    return made;
}

// The DER of the first certificate in a PEM file.
std::string certificateDer(const std::filesystem::path& pem) {
    // The "e" in the mode opens the file close-on-exec, as the descriptor checks in these tests
    // expect of whatever a test opens. An unreadable or unparsable file gives an empty string,
    // which the caller has to check for.
    std::FILE* file = std::fopen(pem.c_str(), "re");
    if (!file) return {};
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!certificate) return {};
    // With a null output i2d_X509 only returns the encoded length. It is negative on failure, and
    // the clamp to 0 keeps that from turning into a huge string size.
    std::string der(static_cast<std::size_t>(std::max(i2d_X509(certificate, nullptr), 0)), '\0');
    // i2d_X509 moves the pointer it is given past the bytes it wrote, so it gets a copy of the
    // address and not the string's own.
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(certificate, &out);
    X509_free(certificate);
    return der;
}

// How a peer's read of the connection ended.
enum class PeerEnd { Clean, Truncated, Error };

// The peer's side of one accepted connection, blocking (each read gives up after 10 s).
struct PeerLink {
    // Owned by whoever serves the link; -1 once closed. With `ssl` set all traffic goes through
    // OpenSSL, otherwise straight through the socket.
    int fd = -1;
    SSL* ssl = nullptr;

    // Some bytes; empty at the end, which `end` then tells.
    std::string readSome(PeerEnd* end = nullptr) {
        char buffer[16384];
        if (ssl) {
            // SSL_get_error also looks at the thread's error queue. An entry left by an earlier
            // call would make this read's result look like a protocol error.
            ERR_clear_error();
            int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n > 0) return {buffer, static_cast<std::size_t>(n)};
            const int error = SSL_get_error(ssl, n);
            if (end) {
                // ZERO_RETURN means the other side sent close_notify. A connection that merely
                // stops is a protocol error with its own reason code, and anything else, such as a
                // read that timed out, counts as Error. Peeking leaves the entry queued; the next
                // read clears it.
                if (error == SSL_ERROR_ZERO_RETURN) *end = PeerEnd::Clean;
                else if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) *end = PeerEnd::Truncated;
                else *end = PeerEnd::Error;
            }
            return {};
        }
        for (;;) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) return {buffer, static_cast<std::size_t>(n)};
            if (n < 0 && errno == EINTR) continue;
            // A plain socket has no counterpart to Truncated: recv returns 0 for an orderly end,
            // while a reset or an expired receive timeout comes back as -1.
            if (end) *end = n == 0 ? PeerEnd::Clean : PeerEnd::Error;
            return {};
        }
    }

    // Exactly `count` bytes, or what came before the end.
    std::string read(std::size_t count) {
        // Pieces are appended whole and not cut to `count`, so bytes sent beyond it are in the
        // result too, and a comparison with the expected text then fails. A short result means the
        // connection ended or failed first.
        std::string got;
        while (got.size() < count) {
            std::string piece = readSome();
            if (piece.empty()) break;
            got += piece;
        }
        return got;
    }

    // Everything until the end, and how it ended.
    PeerEnd readToEnd(std::string& got) {
        // The starting value never gets out: readSome sets `end` each time it returns an empty
        // piece, in both the TLS and the plain branch.
        PeerEnd end = PeerEnd::Error;
        for (;;) {
            std::string piece = readSome(&end);
            if (piece.empty()) return end;
            got += piece;
        }
    }

    bool write(const std::string& bytes) {
        // On a blocking socket, in OpenSSL's default mode, SSL_write returns success only after
        // taking the whole buffer, so one call is enough. The plain branch below has to loop,
        // because send may take just part.
        if (ssl) return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // Without MSG_NOSIGNAL, sending to a client that has closed would raise SIGPIPE and
            // end the test process; with it the call fails with EPIPE and write returns false.
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // TLS: our close_notify, sent without waiting for the other's.
    void closeNotify() {
        if (ssl) SSL_shutdown(ssl);
    }

    void reset() {
        // Lingering switched on with a time of 0 makes close drop unsent data and send a reset
        // instead of a normal end. The client's read then fails with ECONNRESET, where closeSocket
        // alone would show it an end.
        linger option{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
        closeSocket();
    }

    // May be called repeatedly. Peer::run closes the link after the serve function even if that
    // has already reset it, and the -1 keeps the second close away from a number that may belong
    // to another descriptor by then.
    void closeSocket() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// A peer that accepts one connection on a free loopback port and serves it on a thread of its
// own, plain or (given a certificate) TLS, and notes what it saw for the test to wait on.
class Peer {
public:
    using Serve = std::function<void(PeerLink&, Peer&)>;

    // Listening starts here and not on the thread, so a client can connect as soon as the
    // constructor returns; the backlog holds it until accept4 is reached. If the socket or the TLS
    // context cannot be set up, no thread starts, nothing is noted and finished() runs into its
    // limit.
    explicit Peer(Serve serve, std::optional<test::CertificateFiles> tls = std::nullopt) : serve_(std::move(serve)) {
        listenFd_ = test::listenOnLoopback(port_, 4);
        if (listenFd_ < 0) return;
        if (tls) {
            context_ = SSL_CTX_new(TLS_server_method());
            if (!context_ || SSL_CTX_use_certificate_chain_file(context_, tls->certificate.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(context_, tls->key.c_str(), SSL_FILETYPE_PEM) != 1)
                return;
        }
        // Started as the last step, because run() reads listenFd_ and context_ without the lock
        // and both must have their final values by then.
        thread_ = std::thread([this] { run(); });
    }

    // Shutting the sockets down wakes a thread blocked in accept or in a read, yet leaves the
    // descriptor numbers taken. They are closed after the join, since the thread may still be
    // using them until then.
    ~Peer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
            if (activeFd_ >= 0) ::shutdown(activeFd_, SHUT_RDWR);
        }
        if (thread_.joinable()) thread_.join();
        if (listenFd_ >= 0) ::close(listenFd_);
        if (context_) SSL_CTX_free(context_);
    }

    std::uint16_t port() const { return port_; }

    void note(const std::string& line) {
        {
            std::lock_guard lock(mutex_);
            notes_.push_back(line);
        }
        changed_.notify_all();
    }

    // Notes are never removed and the condition is tested before the first wait, so a line noted
    // before the call counts as well. The test and the serving thread can therefore reach this
    // point in either order.
    bool waitForNote(const std::string& line, std::chrono::seconds limit = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return std::find(notes_.begin(), notes_.end(), line) != notes_.end(); });
    }

    // Waits until the connection has been served to its end.
    bool finished(std::chrono::seconds limit = 10s) { return waitForNote("finished", limit); }

    std::vector<std::string> notes() {
        std::lock_guard lock(mutex_);
        return notes_;
    }

private:
    // Serves one connection: accept, handshake if there is a context, the test's serve function,
    // then the close. "finished" is the last note on every path, so a test that has seen it knows
    // that the peer's end of the connection is closed.
    void run() {
        // OpenSSL's alert to a client that has gone would raise it.
        net::blockBrokenPipe();
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            note("no connection");
            note("finished");
            return;
        }
        // Bounds each blocking read and write of the serve function, and the handshake's too. A
        // client that falls silent gives an error after 10 s and does not hold up the join in the
        // destructor for good.
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        {
            std::lock_guard lock(mutex_);
            activeFd_ = fd;
        }
        PeerLink link{fd, nullptr};
        bool served = true;
        if (context_) {
            link.ssl = SSL_new(context_);
            SSL_set_fd(link.ssl, fd);
            // A client that turns the certificate down ends up here. The serve function is
            // skipped, so "handshake failed" is then the first note.
            if (SSL_accept(link.ssl) != 1) {
                note("handshake failed");
                served = false;
            }
        }
        if (served) serve_(link, *this);
        {
            // Forgotten before the close, so that the destructor never shuts down a number
            // that has been reused.
            std::lock_guard lock(mutex_);
            activeFd_ = -1;
        }
        // Frees the session without sending close_notify and without closing the descriptor, which
        // SSL_set_fd leaves to the caller. A TLS serve function that returns without closeNotify()
        // therefore shows the client a cut connection.
        if (link.ssl) SSL_free(link.ssl);
        link.closeSocket();
        note("finished");
    }

    Serve serve_;
    std::uint16_t port_ = 0;
    int listenFd_ = -1;
    SSL_CTX* context_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> notes_;
    // The connection being served, or -1 before and after. Guarded by mutex_, as the destructor
    // reads it from the test's thread.
    int activeFd_ = -1;
    bool stopping_ = false;
    std::thread thread_;
};

// Echoes `count` bytes as they come, then ends with the peer's orderly close.
Peer::Serve echo(std::size_t count) {
    return [count](PeerLink& link, Peer&) {
        std::size_t echoed = 0;
        while (echoed < count) {
            std::string piece = link.readSome();
            if (piece.empty() || !link.write(piece)) return;
            echoed += piece.size();
        }
        link.closeNotify();
    };
}

// What the connection's handlers saw, from the queue.
struct Record {
    // Handlers hold the record through a shared_ptr, so one that runs late still has something to
    // write to. The queue writes under the mutex while the test waits on `changed`.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<State> states;
    // Filled by recordStates together with `states`, so entry i is the error reported with
    // states[i], empty where there was none.
    std::vector<std::optional<net::NetError>> stateErrors;
    std::string received;
    std::vector<std::size_t> pieces;
    int reads = 0;
    // This flag and readError are those of the latest read, overwritten each time, whereas
    // `received` and `pieces` grow with every read.
    bool complete = false;
    std::optional<net::NetError> readError;
    std::vector<std::string> events;  // sends and other handlers, in the order they ran
    bool offQueue = false;

    template <typename F>
    void change(F f) {
        {
            std::lock_guard lock(mutex);
            f();
        }
        // Notified after the lock is released, so the woken test does not run straight into a
        // mutex that is still held.
        changed.notify_all();
    }
    template <typename P>
    bool waitFor(P done, std::chrono::seconds limit = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, done);
    }
    // Takes no lock itself; the caller must hold the mutex. It is used inside waitFor conditions,
    // which run with the mutex held, and locking it again there would deadlock.
    bool saw(State state) { return std::find(states.begin(), states.end(), state) != states.end(); }
    bool waitForState(State state, std::chrono::seconds limit = 10s) {
        return waitFor([&] { return saw(state); }, limit);
    }
    std::vector<State> statesNow() {
        std::lock_guard lock(mutex);
        return states;
    }
};

// Must be called before start() if the record is to have the first state. The queue is captured by
// reference and has to outlive the connection's handlers.
void recordStates(net::TcpClientConnection& connection, const std::shared_ptr<Record>& record, net::IoQueue& queue) {
    connection.setStateHandler([record, &queue](State state, const std::optional<net::NetError>& error) {
        record->change([&] {
            record->offQueue |= !queue.isCurrent();
            record->states.push_back(state);
            record->stateErrors.push_back(error);
        });
    });
}

// Reads until the end or an error, each piece at most `maximum` bytes.
void readAll(const std::weak_ptr<net::TcpClientConnection>& weak, const std::shared_ptr<Record>& record, std::size_t maximum) {
    auto connection = weak.lock();
    if (!connection) return;
    connection->receive(1, maximum, [weak, record, maximum](std::string bytes, bool complete, std::optional<net::NetError> error) {
        record->change([&] {
            ++record->reads;
            if (!bytes.empty()) record->pieces.push_back(bytes.size());
            record->received += bytes;
            record->complete = complete;
            record->readError = error;
        });
        if (!complete && !error) readAll(weak, record, maximum);
    });
}

// Notes the bare name for a send that succeeded and "name: description" for one that failed, with
// " (cancelled)" added when the error is of the Cancelled kind. Tests compare these strings
// exactly, so a missing suffix also tells that a failure was not a cancel.
net::TcpClientConnection::SendHandler noteSend(const std::shared_ptr<Record>& record, std::string name) {
    return [record, name](std::optional<net::NetError> error) {
        record->change([&] {
            record->events.push_back(name + (error ? ": " + error->description : ""));
            if (error && error->kind == net::NetError::Kind::Cancelled) record->events.back() += " (cancelled)";
        });
    };
}

class TcpClientConnectionTest : public ::testing::Test {
protected:
    std::shared_ptr<net::TcpClientConnection> connect(std::uint16_t port, bool tls = false,
                                                      net::TcpClientConnection::LeafCheck check = {}) {
        auto connection = net::TcpClientConnection::create(queue, {"127.0.0.1", port, tls, std::move(check)});
        recordStates(*connection, record, queue);
        return connection;
    }

    // Lets the queue run what it has, and what that posts in turn.
    void drainQueue() {
        // Each round waits for a block of its own, so what a block of one round posted gets its
        // turn by the next. There is no time limit, and a queue that has been shut down would
        // never run the block, so this must not be called after shutDown().
        for (int round = 0; round < 3; ++round) {
            std::promise<void> ran;
            queue.dispatch([&ran] { ran.set_value(); });
            ran.get_future().wait();
        }
    }

    // No socket of the test is left open (the queue's own event descriptors aside).
    void expectNoSocketLeft() {
        // Sockets are told by the "socket:" prefix of their /proc link. The comparison covers the
        // whole process, so a test has to close its own peers and listeners first; several tests
        // put the Peer in an inner block for that reason.
        for (const auto& [fd, link] : test::newDescriptorsAllCloseOnExec(before))
            EXPECT_EQ(link.rfind("socket:", 0), std::string::npos) << "descriptor " << fd << " still open: " << link;
    }

    net::IoQueue queue{"test.tcpclient"};
    std::shared_ptr<Record> record = std::make_shared<Record>();
    // Declared after the queue, so the snapshot is taken once the queue has been constructed, and
    // what a test opens later counts as new.
    const std::map<int, std::string> before = test::openDescriptors();
};

TEST_F(TcpClientConnectionTest, RefusedConnectWaitsRetryingEverySecondUntilCancelled) {
    RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    auto connection = connect(refusing.port());
    connection->start();
    connection->receive(1, 10, [record = record](std::string, bool, std::optional<net::NetError> error) {
        record->change([&] { record->readError = error; ++record->reads; });
    });
    // Neither this send nor the receive above can make progress without a connection. Both stay
    // pending through the retries, and the cancel has to end them.
    connection->send("never", noteSend(record, "send"));

    // A second Waiting shows that the connection tried again and did not settle after the first
    // refusal.
    ASSERT_TRUE(record->waitFor([&] { return std::count(record->states.begin(), record->states.end(), State::Waiting) >= 2; }));
    connection->cancel();
    // Waits for all three reports, as the test does not depend on the order in which the state,
    // the read and the send are told.
    ASSERT_TRUE(record->waitFor([&] { return record->saw(State::Cancelled) && record->reads == 1 && record->events.size() == 1; }));

    std::lock_guard lock(record->mutex);
    ASSERT_GE(record->states.size(), 4u);
    EXPECT_EQ(record->states.front(), State::Preparing);
    EXPECT_EQ(record->states.back(), State::Cancelled);
    // Everything between the first and the last state must be Waiting with the refusal as its
    // error. With the minimum of four states, Preparing, Waiting, Waiting, Cancelled, these are
    // indices 1 and 2.
    for (std::size_t i = 1; i + 1 < record->states.size(); ++i) {
        EXPECT_EQ(record->states[i], State::Waiting);
        ASSERT_TRUE(record->stateErrors[i].has_value());
        EXPECT_EQ(record->stateErrors[i]->code, ECONNREFUSED);
    }
    EXPECT_FALSE(record->offQueue);
    ASSERT_TRUE(record->readError.has_value());
    EXPECT_EQ(record->readError->kind, net::NetError::Kind::Cancelled);
    EXPECT_NE(record->events.back().find(" (cancelled)"), std::string::npos) << record->events.back();
    refusing.close();
    expectNoSocketLeft();
}

TEST_F(TcpClientConnectionTest, SendsIssuedWhileWaitingGoOutInOrderOnceThePeerListens) {
    RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    auto connection = connect(refusing.port());
    connection->start();
    for (const char* piece : {"one,", "two,", "three,"}) connection->send(piece, noteSend(record, piece));
    // The port may start listening only after this. Otherwise the first attempt might succeed, and
    // the sends would not have been held back at all.
    ASSERT_TRUE(record->waitForState(State::Waiting));
    {
        std::lock_guard lock(record->mutex);
        EXPECT_TRUE(record->events.empty()) << "a send finished before the connection was ready";
    }

    ASSERT_TRUE(refusing.listen());
    int accepted = refusing.accept();
    ASSERT_GE(accepted, 0);
    PeerLink peer{accepted, nullptr};
    // The three pieces are 4, 4 and 6 bytes long, 14 together. One comparison covers both their
    // order and that none was lost or sent twice during the retries.
    EXPECT_EQ(peer.read(14), "one,two,three,");
    ASSERT_TRUE(record->waitFor([&] { return record->events.size() == 3; }));
    connection->send("four", noteSend(record, "four"));
    EXPECT_EQ(peer.read(4), "four");
    peer.closeSocket();

    ASSERT_TRUE(record->waitFor([&] { return record->events.size() == 4; }));
    connection->cancel();
    ASSERT_TRUE(record->waitForState(State::Cancelled));
    std::lock_guard lock(record->mutex);
    EXPECT_EQ(record->events, (std::vector<std::string>{"one,", "two,", "three,", "four"}));
    // However many attempts were refused before, Ready is reported a single time.
    EXPECT_EQ(std::count(record->states.begin(), record->states.end(), State::Ready), 1);
    refusing.close();
    expectNoSocketLeft();
}

TEST_F(TcpClientConnectionTest, ASendHandlerThatThrowsStrandsNeitherTheSendsBehindItNorLaterOnes) {
    LogCapture log;
    RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    auto connection = connect(refusing.port());
    connection->start();
    // Issued while it waits, so "b" is sure to wait behind "a" once the connection is ready.
    auto noteA = noteSend(record, "a");
    // Notes its event before it throws, so "a" is in the record even though its handler never
    // returns normally.
    connection->send("a", [noteA](std::optional<net::NetError> error) {
        noteA(error);
        throw std::runtime_error("handler broke");
    });
    connection->send("b", noteSend(record, "b"));
    ASSERT_TRUE(record->waitForState(State::Waiting));

    ASSERT_TRUE(refusing.listen());
    int accepted = refusing.accept();
    ASSERT_GE(accepted, 0);
    PeerLink peer{accepted, nullptr};
    // "b" arriving shows that the exception did not stop the sends already queued; "c" below does
    // the same for one issued afterwards.
    EXPECT_EQ(peer.read(2), "ab");
    connection->send("c", noteSend(record, "c"));
    EXPECT_EQ(peer.read(1), "c");
    ASSERT_TRUE(record->waitFor([&] { return record->events.size() == 3; }));
    {
        std::lock_guard lock(record->mutex);
        EXPECT_EQ(record->events, (std::vector<std::string>{"a", "b", "c"}));
    }
    // Read once all three events are there: the handler of "a" throws after noting its event, well
    // before "c" can finish.
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const LogLine& line) {
        return line.message.find("handler broke") != std::string::npos;
    }));

    peer.closeSocket();
    connection->cancel();
    ASSERT_TRUE(record->waitForState(State::Cancelled));
    refusing.close();
    expectNoSocketLeft();
}

class TcpClientConnectionEchoTest : public TcpClientConnectionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TcpClientConnectionEchoTest, AHundredKilobytesComeBackInPiecesNoLargerThanTheMaximumThenTheEnd) {
    const bool tls = GetParam();
    if (tls) {
        ASSERT_EQ(certificates().error(), "");
    }
    constexpr std::size_t kSize = 100'000;
    constexpr std::size_t kMaximum = 16'384;
    std::string payload(kSize, '\0');
    // The i / 251 term keeps the bytes from repeating every 256 positions: payload[0] is 0, while
    // payload[256] is (1792 + 1) & 0xff = 1. A lost, doubled or swapped block then shows in the
    // comparison.
    for (std::size_t i = 0; i < kSize; ++i) payload[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    {
        Peer peer(echo(kSize), tls ? std::optional(certificates().selfSignedLeaf()) : std::nullopt);
        auto connection = connect(peer.port(), tls);
        connection->start();
        connection->send(payload, noteSend(record, "payload"));
        readAll(connection, record, kMaximum);

        ASSERT_TRUE(record->waitFor([&] { return record->complete || record->readError; }, 20s));
        {
            std::lock_guard lock(record->mutex);
            EXPECT_FALSE(record->readError.has_value()) << record->readError->description;
            EXPECT_TRUE(record->complete);
            EXPECT_TRUE(record->received == payload) << record->received.size() << " bytes came back";
            // With no piece above 16384 bytes, 100000 bytes need at least seven, since six hold
            // 98304. Asking for two is enough to tell that the data was not handed over in one go.
            EXPECT_GE(record->pieces.size(), 2u);
            for (std::size_t piece : record->pieces) EXPECT_LE(piece, kMaximum);
            EXPECT_EQ(record->events, std::vector<std::string>{"payload"});
            // The peer's end reaches the reader only. The connection stays Ready until the cancel
            // below, as its sending side is still its own.
            EXPECT_EQ(record->states, (std::vector<State>{State::Preparing, State::Ready}));
            EXPECT_FALSE(record->offQueue);
        }
        connection->cancel();
        ASSERT_TRUE(record->waitForState(State::Cancelled));
    }
    expectNoSocketLeft();
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, TcpClientConnectionEchoTest, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "Tls" : "Plain"; });

// How the peer ends after "abcdef": each way shows to the reader as an end or as an error.
struct PeerEndCase {
    const char* name;
    bool tls;
    enum class How { Close, CloseNotify, Reset } how;
    bool endsCleanly;  // else: an error, then Failed
    // 0 leaves the code unchecked; the test then only requires that there is an error.
    int errorCode;     // of that error, when it has one
};

class TcpClientConnectionEndTest : public TcpClientConnectionTest, public ::testing::WithParamInterface<PeerEndCase> {};

TEST_P(TcpClientConnectionEndTest, ThePeersEndReachesTheReader) {
    const PeerEndCase c = GetParam();
    if (c.tls) {
        ASSERT_EQ(certificates().error(), "");
    }
    Peer peer(
        [c](PeerLink& link, Peer& self) {
            // The two sides take turns: "ab", then "go" from the client, then "cdef", then "ok".
            // Waiting for "ok" puts the end after the client has read all six bytes, so a reset
            // cannot discard any of them.
            link.write("ab");
            self.note("ab");
            if (link.read(2) != "go") return;
            link.write("cdef");
            if (link.read(2) != "ok") return;
            // How::Close needs no branch: run() closes the socket as soon as this function
            // returns.
            if (c.how == PeerEndCase::How::Reset) link.reset();
            else if (c.how == PeerEndCase::How::CloseNotify) link.closeNotify();
        },
        c.tls ? std::optional(certificates().selfSignedLeaf()) : std::nullopt);
    auto connection = connect(peer.port(), c.tls);
    connection->start();
    ASSERT_TRUE(peer.waitForNote("ab"));

    // At least five bytes: "ab" alone, there before "go" leaves, is not enough.
    std::promise<std::pair<std::string, bool>> first;
    // The 2 bytes of "ab" are below the minimum of 5, so the read must stay pending; "cdef" brings
    // it to 6 and all of them are delivered together. `complete` is false because the peer has not
    // ended yet.
    connection->receive(5, 64, [&first](std::string bytes, bool complete, std::optional<net::NetError> error) {
        first.set_value({error ? "error: " + error->description : bytes, complete});
    });
    connection->send("go", {});
    auto firstRead = first.get_future();
    ASSERT_EQ(firstRead.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(firstRead.get(), std::make_pair(std::string("abcdef"), false));

    // Issued before "ok" lets the peer end, so that the end or the reset meets a read that is
    // already waiting.
    readAll(connection, record, 64);
    connection->send("ok", {});
    ASSERT_TRUE(record->waitFor([&] { return record->complete || record->readError; }));
    if (c.endsCleanly) {
        std::lock_guard lock(record->mutex);
        EXPECT_TRUE(record->complete);
        EXPECT_FALSE(record->readError.has_value());
        EXPECT_EQ(record->received, "");
    } else {
        // Waited for separately, since the read's error and the Failed state are two reports and
        // the first may be recorded before the second.
        ASSERT_TRUE(record->waitForState(State::Failed));
        std::lock_guard lock(record->mutex);
        EXPECT_FALSE(record->complete);
        ASSERT_TRUE(record->readError.has_value());
        if (c.errorCode != 0) {
            EXPECT_EQ(record->readError->code, c.errorCode) << record->readError->description;
        }
        ASSERT_TRUE(record->stateErrors.back().has_value());
        EXPECT_EQ(record->stateErrors.back()->description, record->readError->description);
    }

    // Later operations: the end again, or the failure's error; cancelling a failed connection
    // reports nothing more.
    std::promise<std::string> later;
    connection->receive(1, 64, [&later](std::string, bool complete, std::optional<net::NetError> error) {
        later.set_value(error ? "error" : complete ? "end" : "bytes");
    });
    auto laterRead = later.get_future();
    ASSERT_EQ(laterRead.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(laterRead.get(), c.endsCleanly ? "end" : "error");
    connection->cancel();
    drainQueue();
    // Cancelled follows a clean end, because the connection was still usable. After a failure the
    // list stops at Failed, and the drain above gives a wrongly reported Cancelled time to show
    // up.
    const std::vector<State> expected{State::Preparing, State::Ready, c.endsCleanly ? State::Cancelled : State::Failed};
    EXPECT_EQ(record->statesNow(), expected);
    ASSERT_TRUE(peer.finished());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, TcpClientConnectionEndTest,
    ::testing::Values(PeerEndCase{"PlainClose", false, PeerEndCase::How::Close, true, 0},
                      PeerEndCase{"PlainReset", false, PeerEndCase::How::Reset, false, ECONNRESET},
                      PeerEndCase{"TlsCloseNotify", true, PeerEndCase::How::CloseNotify, true, 0},
                      // Nothing tells a peer that stopped without close_notify from a cut line.
                      PeerEndCase{"TlsCutWithoutCloseNotify", true, PeerEndCase::How::Close, false, 0}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(TcpClientConnectionTest, TheLeafCheckIsGivenTheCertificatesDerOnceOnTheQueueWithoutAnyChainCheck) {
    ASSERT_EQ(certificates().error(), "");
    // Signed by an authority nobody trusts, and for a name other than the address.
    const auto leaf = certificates().untrustedLeaf();
    const std::string expected = certificateDer(leaf.certificate);
    ASSERT_FALSE(expected.empty());
    std::vector<std::string> seen;
    bool checkOffQueue = false;
    {
        Peer peer(echo(5), leaf);
        auto connection = connect(peer.port(), true, [&](std::string_view der) {
            // Runs on the queue before Ready, which the wait below orders before these reads.
            checkOffQueue |= !queue.isCurrent();
            seen.emplace_back(der);
            return true;
        });
        connection->start();
        connection->send("hello", {});
        readAll(connection, record, 64);
        ASSERT_TRUE(record->waitFor([&] { return record->complete || record->readError; }));
        EXPECT_EQ(record->received, "hello");
        connection->cancel();
        ASSERT_TRUE(record->waitForState(State::Cancelled));
    }
    EXPECT_FALSE(checkOffQueue);
    ASSERT_EQ(seen.size(), 1u);
    // Compared inside EXPECT_TRUE, so a mismatch does not print the raw certificate bytes.
    EXPECT_TRUE(seen.front() == expected);
    expectNoSocketLeft();
}

class TcpClientConnectionRefusedLeafTest : public TcpClientConnectionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TcpClientConnectionRefusedLeafTest, ARefusedCertificateFailsTheHandshakeAndWhatWaited) {
    const bool throws = GetParam();
    ASSERT_EQ(certificates().error(), "");
    // Atomic because the check runs on the queue while the test's own thread reads the count.
    std::atomic<int> checks{0};
    {
        // "served" would be noted only after a completed handshake, so it stands for the client
        // having accepted the certificate after all.
        Peer peer([](PeerLink&, Peer& self) { self.note("served"); }, certificates().selfSignedLeaf());
        auto connection = connect(peer.port(), true, [&checks, throws](std::string_view) -> bool {
            ++checks;
            if (throws) throw std::runtime_error("no");
            return false;
        });
        // The read and the send are issued before start(), so both are waiting when the handshake
        // fails and have to be told of it.
        connection->receive(1, 64, [record = record](std::string, bool, std::optional<net::NetError> error) {
            record->change([&] { record->readError = error; ++record->reads; });
        });
        connection->send("secret", noteSend(record, "send"));
        connection->start();
        ASSERT_TRUE(record->waitFor([&] { return record->saw(State::Failed) && record->reads == 1 && record->events.size() == 1; }));
        ASSERT_TRUE(peer.finished());
        EXPECT_EQ(peer.notes().front(), "handshake failed");
        connection->cancel();
        drainQueue();
    }
    EXPECT_EQ(checks.load(), 1);
    std::lock_guard lock(record->mutex);
    EXPECT_EQ(record->states, (std::vector<State>{State::Preparing, State::Failed}));
    ASSERT_TRUE(record->stateErrors.back().has_value());
    const std::string failure = record->stateErrors.back()->description;
    EXPECT_FALSE(failure.empty());
    ASSERT_TRUE(record->readError.has_value());
    EXPECT_EQ(record->readError->description, failure);
    // The send carries the very error of the Failed state. There is no " (cancelled)" at the end,
    // so it was the failure that ended it and not the later cancel.
    EXPECT_EQ(record->events, std::vector<std::string>{"send: " + failure});
    expectNoSocketLeft();
}

INSTANTIATE_TEST_SUITE_P(RefusedOrThrown, TcpClientConnectionRefusedLeafTest, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "Throws" : "ReturnsFalse"; });

class TcpClientConnectionCancelTest : public TcpClientConnectionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TcpClientConnectionCancelTest, CancelClosesAtOnceAndSaysNothingToThePeer) {
    const bool tls = GetParam();
    if (tls) {
        ASSERT_EQ(certificates().error(), "");
    }
    {
        Peer peer(
            [](PeerLink& link, Peer& self) {
                // Becomes notes[0], followed by the byte count as notes[1] and the kind of end as
                // notes[2]; the checks below rely on these positions.
                self.note("ready");
                std::string got;
                PeerEnd end = link.readToEnd(got);
                self.note("got " + std::to_string(got.size()) + " bytes");
                self.note(end == PeerEnd::Clean ? "clean end" : end == PeerEnd::Truncated ? "cut" : "error");
            },
            tls ? std::optional(certificates().selfSignedLeaf()) : std::nullopt);
        auto connection = connect(peer.port(), tls);
        connection->start();
        ASSERT_TRUE(record->waitForState(State::Ready));
        // The client's Ready alone is not enough: in TLS 1.3 the client finishes its handshake
        // before the server does. A cancel in between could make the peer's SSL_accept fail, and
        // the serve function would never run.
        ASSERT_TRUE(peer.waitForNote("ready"));
        // Leaves a read pending, so that the cancel has one to end; it must come back exactly
        // once, with the Cancelled error.
        readAll(connection, record, 64);
        connection->cancel();
        ASSERT_TRUE(record->waitFor([&] { return record->saw(State::Cancelled) && record->reads == 1; }));
        ASSERT_TRUE(peer.finished());
        auto notes = peer.notes();
        EXPECT_EQ(notes.at(1), "got 0 bytes");
        // A TLS peer sees the line end without a close_notify.
        EXPECT_EQ(notes.at(2), tls ? "cut" : "clean end");
    }
    std::lock_guard lock(record->mutex);
    EXPECT_EQ(record->states, (std::vector<State>{State::Preparing, State::Ready, State::Cancelled}));
    EXPECT_EQ(record->received, "");
    ASSERT_TRUE(record->readError.has_value());
    EXPECT_EQ(record->readError->kind, net::NetError::Kind::Cancelled);
    expectNoSocketLeft();
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, TcpClientConnectionCancelTest, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "Tls" : "Plain"; });

TEST_F(TcpClientConnectionTest, HandlersNeverRunInsideTheCallThatIssuedThem) {
    RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    auto connection = net::TcpClientConnection::create(queue, {"127.0.0.1", refusing.port(), false, {}});
    std::weak_ptr<net::TcpClientConnection> weak = connection;
    // Everything below runs on the queue, one handler at a time.
    auto inside = std::make_shared<bool>(false);
    // `inside` is true just while the first Waiting handler makes its calls. A handler run from
    // within one of them would see it set and add " inside" to its event. The connection is held
    // weakly, as a strong handle in its own state handler would keep it alive.
    connection->setStateHandler([record = record, weak, inside](State state, const std::optional<net::NetError>&) {
        record->change([&] { record->states.push_back(state); });
        auto self = weak.lock();
        if (state != State::Waiting || !self) return;
        *inside = true;
        // Replaces the handler that is running at this moment. The new one gets the states from
        // here on, so the one "state" event expected below is the report of Cancelled.
        self->setStateHandler([record, inside](State later, const std::optional<net::NetError>&) {
            record->change([&] { record->events.push_back(std::string("state") + (*inside ? " inside" : "")); });
            if (later == State::Cancelled) record->change([&] { record->states.push_back(later); });
        });
        self->receive(1, 8, [record, inside](std::string, bool, std::optional<net::NetError> error) {
            record->change([&] {
                record->events.push_back(std::string("receive") + (*inside ? " inside" : ""));
                record->readError = error;
            });
        });
        self->send("x", [record, inside](std::optional<net::NetError>) {
            record->change([&] { record->events.push_back(std::string("send") + (*inside ? " inside" : "")); });
        });
        self->cancel();
        *inside = false;
    });
    connection->start();
    ASSERT_TRUE(record->waitFor([&] { return record->saw(State::Cancelled) && record->events.size() == 3; }));
    drainQueue();
    std::lock_guard lock(record->mutex);
    EXPECT_EQ(record->states, (std::vector<State>{State::Preparing, State::Waiting, State::Cancelled}));
    std::vector<std::string> events = record->events;
    // Sorted because the order of the three reports is left open. What counts is that each came
    // once and without the " inside" ending.
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"receive", "send", "state"}));
    ASSERT_TRUE(record->readError.has_value());
    EXPECT_EQ(record->readError->kind, net::NetError::Kind::Cancelled);
}

TEST_F(TcpClientConnectionTest, DroppingTheLastHandleClosesWithoutCallingAnyHandler) {
    {
        Peer peer([](PeerLink& link, Peer& self) {
            std::string got;
            self.note(link.readToEnd(got) == PeerEnd::Clean && got.empty() ? "clean end" : "other end");
        });
        auto connection = connect(peer.port());
        connection->start();
        ASSERT_TRUE(record->waitForState(State::Ready));
        readAll(connection, record, 64);
        // Puts nothing on the wire, which the peer confirms by finding `got` empty, but its
        // handler still runs. Waiting for that event settles the send before the handle is
        // dropped, leaving only the read pending.
        connection->send("", noteSend(record, "empty send"));
        ASSERT_TRUE(record->waitFor([&] { return record->events.size() == 1; }));
        // The pending read holds the connection weakly, so this is the last strong handle and its
        // release closes the socket.
        connection.reset();
        ASSERT_TRUE(peer.finished());
        EXPECT_EQ(peer.notes().front(), "clean end");
    }
    drainQueue();
    std::lock_guard lock(record->mutex);
    // Unlike after cancel(), no Cancelled state is reported here, and the pending read's handler
    // is not called at all, not even with an error.
    EXPECT_EQ(record->states, (std::vector<State>{State::Preparing, State::Ready}));
    EXPECT_EQ(record->reads, 0);
    expectNoSocketLeft();
}

TEST_F(TcpClientConnectionTest, ShuttingTheQueueDownCancelsTheConnection) {
    // Nothing is ever sent to this peer, so its read lasts until the client's side closes.
    Peer peer([](PeerLink& link, Peer&) { link.read(1); });
    auto connection = connect(peer.port());
    connection->start();
    ASSERT_TRUE(record->waitForState(State::Ready));
    readAll(connection, record, 64);
    // The checks that follow do not wait for anything: the Cancelled state and the read's error
    // must already be recorded when shutDown returns.
    queue.shutDown();  // runs what the close set off before it returns
    {
        std::lock_guard lock(record->mutex);
        EXPECT_EQ(record->states, (std::vector<State>{State::Preparing, State::Ready, State::Cancelled}));
        ASSERT_TRUE(record->readError.has_value());
        EXPECT_EQ(record->readError->kind, net::NetError::Kind::Cancelled);
    }
    // A dead queue runs nothing, and calls nothing.
    connection->send("late", noteSend(record, "late"));
    connection->cancel();
    connection.reset();
    ASSERT_TRUE(peer.finished());
    std::lock_guard lock(record->mutex);
    EXPECT_TRUE(record->events.empty());
}

TEST_F(TcpClientConnectionTest, AnythingButADottedAddressFailsAtStart) {
    for (const char* address : {"printer.local", "127.1", "::1", ""}) {
        auto connection = net::TcpClientConnection::create(queue, {address, 80, false, {}});
        // Each address gets fresh shared state in place of the fixture's record, so the states of
        // one round do not mix with those of the next, and a late handler still has valid objects
        // to write to.
        auto failed = std::make_shared<std::promise<std::vector<State>>>();
        auto states = std::make_shared<std::vector<State>>();
        auto errors = std::make_shared<std::vector<int>>();
        connection->setStateHandler([failed, states, errors](State state, const std::optional<net::NetError>& error) {
            states->push_back(state);
            errors->push_back(error ? error->code : 0);
            if (state == State::Failed) failed->set_value(*states);
        });
        connection->start();
        auto result = failed->get_future();
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << address;
        // Failed is the only state, without a Preparing before it: the address is turned down
        // before any attempt to connect.
        EXPECT_EQ(result.get(), std::vector<State>{State::Failed}) << address;
        drainQueue();
        // Checked after the drain, so a second report would show as an extra entry. The single one
        // carries EINVAL.
        EXPECT_EQ(*errors, std::vector<int>{EINVAL}) << address;
    }
}

}  // namespace
