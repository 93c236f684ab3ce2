#pragma once
// What the WebSocket client tests talk to: certificates made with the `openssl` tool, and a
// TLS WebSocket server (Beast) on a free loopback port, run on its own thread.
//
//   TestCertificates certs;                     // a CA and leaves, in a folder of its own
//   WebSocketTestServer server(certs.localhostLeaf(), {Step::sendText("hi")});
//   ... "wss://localhost:" + std::to_string(server.port()) + "/path"
//   server.waitFor([&] { return server.snapshot().messages.size() == 2; });

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport/TempDir.h"

namespace quillstar::test {

// A certificate and its key (PEM files).
struct CertificateFiles {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

class TestCertificates {
public:
    // Makes every file at once; `error()` tells what failed (empty when all went well).
    TestCertificates();
    const std::string& error() const { return error_; }

    // The authority the tests trust (its certificate is the PEM file to name).
    std::filesystem::path authority() const { return dir_ / "ca.pem"; }
    // Signed by the authority for the name "localhost" and the address 127.0.0.1.
    CertificateFiles localhostLeaf() const { return {dir_ / "localhost.pem", dir_ / "localhost.key"}; }
    // Signed by the authority for "wrong.example" and for the *name* "127.0.0.1".
    CertificateFiles wrongHostLeaf() const { return {dir_ / "wrong.pem", dir_ / "wrong.key"}; }
    // For "localhost" and 127.0.0.1, signed by itself.
    CertificateFiles selfSignedLeaf() const { return {dir_ / "self.pem", dir_ / "self.key"}; }
    // For "localhost" and 127.0.0.1, signed by another authority nobody trusts.
    CertificateFiles untrustedLeaf() const { return {dir_ / "untrusted.pem", dir_ / "untrusted.key"}; }

private:
    bool run(const std::vector<std::string>& arguments);
    bool makeCertificate(const std::string& name, const std::string& commonName, const std::string& signer,
                         const std::string& altNames);

    TempDir dir_;
    std::string error_;
};

class WebSocketTestServer {
public:
    // What the server does with the connection it accepts, after the WebSocket upgrade.
    struct Step {
        enum class Kind { SendText, SendBinary, Close, ReadOne };
        Kind kind;
        std::string data;  // the message, or the close reason
        int code = 0;      // close code
        static Step sendText(std::string text) { return {Kind::SendText, std::move(text)}; }
        static Step sendBinary(std::string bytes) { return {Kind::SendBinary, std::move(bytes)}; }
        static Step close(int code, std::string reason = {}) { return {Kind::Close, std::move(reason), code}; }
        // Waits for one message from the client (recorded like the rest).
        static Step readOne() { return {Kind::ReadOne, {}}; }
    };
    enum class Mode {
        WebSocket,      // upgrades, runs the steps, then records messages until the client closes
        Redirect,       // answers the upgrade request with 302
        NeverAnswer,    // reads the upgrade request and says nothing
    };

    struct Message {
        std::string data;
        bool binary = false;
    };
    // What the server has seen so far.
    struct Record {
        int tlsHandshakes = 0;          // completed ones
        std::vector<std::string> serverNames;  // SNI of each (empty when none was sent)
        std::vector<std::string> upgradeTargets;
        std::vector<Message> messages;
        std::vector<int> closeCodes;    // close codes the client sent
        int connectionsEnded = 0;
    };

    WebSocketTestServer(CertificateFiles certificate, std::vector<Step> steps = {}, Mode mode = Mode::WebSocket);
    ~WebSocketTestServer();
    WebSocketTestServer(const WebSocketTestServer&) = delete;
    WebSocketTestServer& operator=(const WebSocketTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    Record snapshot() const;
    // Waits (real time, at most `limit`) until `done(record)` holds; false on time-out.
    bool waitFor(const std::function<bool(const Record&)>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    void serve();
    void serveOne(int fd, void* tlsContext);  // an asio::ssl::context

    CertificateFiles certificate_;
    std::vector<Step> steps_;
    Mode mode_;
    std::uint16_t port_ = 0;
    int listenFd_ = -1;
    std::atomic<int> activeFd_{-1};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Record record_;
    std::thread thread_;
};

}  // namespace quillstar::test
