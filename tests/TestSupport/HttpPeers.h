#pragma once
// Real HTTP peers on loopback for tests and benchmarks: python3-httpbin, and nginx (nginx-light)
// serving TLS with certificates made by the openssl CLI for the run. Both are stopped when their
// object goes, and get SIGTERM when the thread that started them ends (a crashed test). Starting
// returns why it failed (empty when it did not): a missing binary is a failure to report, never a
// reason to skip.
//
//   HttpbinPeer httpbin;
//   ASSERT_EQ(httpbin.start(), "");
//   NginxPeer nginx;
//   nginx.addFile("/big.json", json);                          // with Content-Length
//   nginx.addFile("/big-chunked.json", json, NginxPeer::Framing::Chunked);
//   nginx.addProxy("/prod-api/", httpbin.url("/anything/prod-api/"));
//   nginx.addLocation("location = /busy { add_header Retry-After 120 always; return 429 '{}'; }");
//   ASSERT_EQ(nginx.start(), "");
//   net::HttpClient client(net::TlsTrust(nginx.caFile().string()));
//   request.url = nginx.url("/big.json");                      // https://127.0.0.1:PORT/big.json
//
// nginx listens on three loopback ports, one per certificate: `Trusted` (IP 127.0.0.1 and the
// name "localhost", signed by the CA in caFile()), `OtherHost` (a DNS name only, same CA) and
// `UnknownAuthority` (IP 127.0.0.1, signed by a CA nobody is given), and on a fourth without
// TLS (plainURL()). All four serve the same locations. `useTrustedPort` puts `Trusted` on a
// fixed port (a test that does so takes that port's CTest resource lock).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport/LineProcess.h"
#include "TestSupport/TempDir.h"

namespace quillstar::test {

class HttpbinPeer {
public:
    static constexpr const char* kPython = "/usr/bin/python3";

    HttpbinPeer() = default;
    ~HttpbinPeer() { stop(); }
    HttpbinPeer(const HttpbinPeer&) = delete;
    HttpbinPeer& operator=(const HttpbinPeer&) = delete;

    // Starts `python3 -m httpbin.core --port 0` and waits (up to `seconds`) for the port it
    // prints. Empty on success, else why not.
    std::string start(double seconds = 30);
    void stop();

    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& pathAndQuery) const { return origin() + pathAndQuery; }

    // Whether its log shows a request line starting "METHOD target" (the line is written
    // once the reply's head has gone out).
    bool requested(const std::string& methodAndTargetPrefix) const;
    bool waitForRequest(const std::string& methodAndTargetPrefix, double seconds = 15) const;
    // What it printed so far (both streams), for failure messages.
    std::string log() const;

private:
    LineProcess process_;
    int port_ = 0;
};

class NginxPeer {
public:
    static constexpr const char* kNginx = "/usr/sbin/nginx";
    static constexpr const char* kOtherHostName = "other.quillstar.test";

    enum class Certificate { Trusted, OtherHost, UnknownAuthority };
    // How a file's length reaches the client: announced, or not at all (chunked; nginx's
    // sub_filter drops the length).
    enum class Framing { Length, Chunked };

    NginxPeer();
    ~NginxPeer();
    NginxPeer(const NginxPeer&) = delete;
    NginxPeer& operator=(const NginxPeer&) = delete;

    // Before start(). `urlPath` is an exact location ("/a/b.json"); the file goes under root().
    void addFile(const std::string& urlPath, const std::string& content, Framing framing = Framing::Length,
                 const std::string& contentType = "application/octet-stream");
    // `location PREFIX { proxy_pass UPSTREAM; }`, unbuffered, Host as the upstream's.
    void addProxy(const std::string& locationPrefix, const std::string& upstreamURL);
    // Any server-level text, e.g. a whole "location ... { ... }" block.
    void addLocation(const std::string& configText);
    // Before start(): `Trusted` listens on 127.0.0.1:`port` instead of a free port.
    void useTrustedPort(std::uint16_t port) { trustedPort_ = port; }
    // Before start(): the access log also names these request headers, as name="value"
    // ("-" when absent).
    void logRequestHeaders(std::vector<std::string> names) { loggedHeaders_ = std::move(names); }

    // Makes the certificates, writes the configuration and starts `nginx` with `daemon off` on
    // listening sockets it inherits (no race for the ports). Empty on success, else why not.
    std::string start(double seconds = 30);
    void stop();

    int port(Certificate certificate = Certificate::Trusted) const;
    std::string origin(Certificate certificate = Certificate::Trusted) const;
    std::string url(const std::string& pathAndQuery, Certificate certificate = Certificate::Trusted) const;
    // The listener without TLS: "http://127.0.0.1:PORT".
    int plainPort() const { return ports_[3]; }
    std::string plainURL(const std::string& pathAndQuery) const;
    // The PEM file of the authority behind `Trusted` and `OtherHost`.
    std::filesystem::path caFile() const { return dir_ / "ca.pem"; }
    std::filesystem::path root() const { return dir_ / "www"; }
    // The certificate and key behind `Trusted` (for another TLS server of the same names).
    std::filesystem::path trustedCertificateFile() const { return dir_ / "loopback.pem"; }
    std::filesystem::path trustedKeyFile() const { return dir_ / "loopback.key"; }
    // One line per request answered so far.
    std::string accessLog() const;
    // Its error log, for failure messages.
    std::string log() const;

private:
    std::string makeCertificates();
    std::string configuration() const;

    TempDir dir_;
    std::vector<std::string> serverText_;
    std::vector<std::string> loggedHeaders_;
    std::uint16_t trustedPort_ = 0;
    pid_t pid_ = -1;
    int ports_[4] = {0, 0, 0, 0};
};

}  // namespace quillstar::test
