#pragma once
// A loopback HTTP peer for the HTTP client's tests that plays each connection by a script:
// it sees the request byte for byte (the head as the client wrote it), answers with whatever
// bytes the script writes, when it writes them, and tells when the client closed. Plain or
// TLS; every connection has a thread of its own.
//
//   HttpTestPeer peer([](HttpTestPeer::Connection& c) {
//       c.readRequest();
//       c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
//   });
//   ... "http://127.0.0.1:" + std::to_string(peer.port()) + "/path"
//   peer.waitFor([](const HttpTestPeer::Record& r) { return r.closedByClient == 1; });

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Support/Net/WebSocketTestPeer.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace quillstar::test {

// One request as the peer read it.
struct ReceivedRequest {
    std::string requestLine;
    std::vector<std::pair<std::string, std::string>> headers;  // names as written, in order
    std::string body;
    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    std::string target() const;  // the request line's second word
};

class HttpTestPeer {
public:
    class Connection {
    public:
        // Reads one request (its head, then a body of the announced length); empty when the
        // client went away first. Recorded with the peer.
        std::optional<ReceivedRequest> readRequest();
        // Best effort: false once the client is gone.
        bool write(std::string_view bytes);
        // Reads and drops until the client closes the connection (true), the peer stops or
        // `limit` passes.
        bool waitForClose(std::chrono::milliseconds limit = std::chrono::seconds(10));
        // Waits until the test opens `gate` (or the peer stops).
        void waitForGate(const std::string& gate);

    private:
        friend class HttpTestPeer;
        Connection(HttpTestPeer& peer, int fd, SSL* ssl) : peer_(peer), fd_(fd), ssl_(ssl) {}
        long readSome(char* buffer, std::size_t size);

        HttpTestPeer& peer_;
        int fd_;
        SSL* ssl_;
        std::string pending_;
        bool closed_ = false;
    };
    using Script = std::function<void(Connection&)>;

    // What the peer has seen so far.
    struct Record {
        int connections = 0;
        int tlsHandshakesFailed = 0;
        std::vector<ReceivedRequest> requests;
        int closedByClient = 0;  // connections the client closed while a script waited
    };

    // With `tls`, connections are TLS with that certificate.
    explicit HttpTestPeer(Script script, std::optional<CertificateFiles> tls = std::nullopt);
    ~HttpTestPeer();
    HttpTestPeer(const HttpTestPeer&) = delete;
    HttpTestPeer& operator=(const HttpTestPeer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;

    Record snapshot() const;
    // Waits (real time, at most `limit`) until `done(record)` holds; false on time-out.
    bool waitFor(const std::function<bool(const Record&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    void openGate(const std::string& gate);

private:
    void serve();
    void serveOne(int fd);
    void update(const std::function<void(Record&)>& change);

    Script script_;
    bool tls_ = false;
    SSL_CTX* context_ = nullptr;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::set<int> activeFds_;
    std::set<std::string> openGates_;
    Record record_;
    std::vector<std::thread> connections_;
    std::thread thread_;
};

}  // namespace quillstar::test
