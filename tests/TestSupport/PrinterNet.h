#pragma once
// The printer test network (tests/Printer/printer-net.sh): the test program runs in a network
// namespace of its own (loopback and 192.168.77.1/24), joined by a veth pair to a namespace
// standing for the printers (192.168.77.2/24 and 192.168.77.3/24). Peers (MQTT brokers, TLS
// echoes, HTTP servers, the scripts of tests/Printer/peers) run in the printer namespace and
// stop with their object; the script kills whatever a crashed test left there.
//
//   TEST(PrinterLanHttpNetTest, ...) {
//       QUILLSTAR_REQUIRE_PRINTER_NET();
//       printernet::NginxPrinterPeer nginx;
//       nginx.addFile("/x", "body");
//       ASSERT_EQ(nginx.start(printernet::kPrinter, 80), "");
//       ... PrinterLanHTTP::make(printernet::kPrinter, 80, "GET", "/x", ...)
//   }
//
// A peer's start() returns why it could not start (empty when it did): a missing program is a
// failure to report, never a reason to skip.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport/Requirements.h"
#include "TestSupport/TempDir.h"

namespace quillstar::test::printernet {

inline constexpr const char* kApp = "192.168.77.1";
inline constexpr const char* kPrinter = "192.168.77.2";
inline constexpr const char* kPrinterSecond = "192.168.77.3";
// In the printers' subnet, held by nobody: nothing answers there, not even a refusal.
inline constexpr const char* kUnused = "192.168.77.9";
// Python peers run with the system's interpreter, never a shim found in PATH.
inline constexpr const char* kPython = "/usr/bin/python3";

// Why the network could not be made on this machine (not root, no namespace privilege): the
// tests skip with it.
std::optional<std::string> skipReason();
// A tool the script needs is not installed: the tests fail in strict runs, else skip.
std::optional<std::string> missingReason();
// The printer namespace's file (for `nsenter --net=`); empty outside the test network.
std::string printerNamespace();
// A process of the script that stays in the machine's own namespace for the whole run.
std::optional<pid_t> launcherPid();
// The processes in the printer namespace besides the one that holds it.
std::vector<pid_t> printerNamespaceProcesses();
// A TCP connection from here to `address`:`port`, closed at once: 0 when it was accepted, else
// the error (ECONNREFUSED, EHOSTUNREACH, ETIMEDOUT after `seconds` ...).
int tcpConnect(const std::string& address, std::uint16_t port, double seconds = 15);

// `size` bytes that differ from their neighbours and from a shifted copy, so a lost, doubled or
// moved piece of an upload shows.
std::string patterned(std::size_t size);

// Where the peer scripts of tests/Printer/peers are (in the source tree).
std::filesystem::path peerScript(const std::string& name);

// One program in the printer namespace (`nsenter --net=<namespace> argv...`), in a process
// group of its own, its standard output and error in one log file. It gets SIGTERM when the
// thread that started it ends.
class PrinterPeer {
public:
    PrinterPeer() = default;
    ~PrinterPeer() { stop(); }
    PrinterPeer(const PrinterPeer&) = delete;
    PrinterPeer& operator=(const PrinterPeer&) = delete;

    // argv[0] is looked up in /usr/sbin:/usr/bin:/sbin:/bin. `environment` adds to a small one
    // of its own (PATH, LANG, HOME, unbuffered Python). Empty on success, else why not.
    std::string start(std::vector<std::string> argv, const std::map<std::string, std::string>& environment = {});
    // Until a connection from here to `address`:`port` is accepted (it is closed at once: a peer
    // that serves a single connection should announce itself with a line instead). False when
    // `seconds` passed or the peer ended first.
    bool waitForTcp(const std::string& address, std::uint16_t port, double seconds = 15);
    // Until a line of its log contains `text`; false when `seconds` passed or it ended without.
    bool waitForLine(const std::string& text, double seconds = 15);
    // Whether it still runs (reaps it when it ended).
    bool running();
    // Terminates its process group (killed after 5 s) and waits until nothing of it is left.
    void stop();
    pid_t pid() const { return pid_; }
    std::string log() const;
    const std::filesystem::path& logFile() const { return logFile_; }

private:
    TempDir dir_;
    std::filesystem::path logFile_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// A self-signed certificate: PEM files and the SHA-256 of its DER form (64 lower-case hex).
struct Certificate {
    std::filesystem::path cert;
    std::filesystem::path key;
    std::string derSha256;
};
// Made by `openssl req -x509 -newkey rsa:2048 -nodes` for /CN=`commonName`, as `dir`/<cn>.pem and
// <cn>.key (one certificate per common name and folder). Throws std::runtime_error when openssl
// fails.
Certificate makeCertificate(const std::filesystem::path& dir, const std::string& commonName);

// mosquitto on kPrinter: plain MQTT on 1883 and MQTT over TLS on 9883 with the given certificate,
// anonymous clients allowed, nothing persisted, everything logged.
class MosquittoPeer {
public:
    static constexpr std::uint16_t kPlainPort = 1883;
    static constexpr std::uint16_t kTlsPort = 9883;

    std::string start(const Certificate& tls, double seconds = 15);
    void stop() { process_.stop(); }
    std::string log() const { return process_.log(); }
    PrinterPeer& process() { return process_; }

private:
    TempDir dir_;
    PrinterPeer process_;
};

// `openssl s_server -rev` on `address`:`port`: a TLS server that answers each line with the line
// reversed ("hello\n" -> "olleh\n"), one connection after another.
class TlsEchoPeer {
public:
    std::string start(const Certificate& certificate, const std::string& address = kPrinter,
                      std::uint16_t port = MosquittoPeer::kTlsPort, double seconds = 15);
    void stop() { process_.stop(); }
    std::string log() const { return process_.log(); }
    PrinterPeer& process() { return process_; }

private:
    PrinterPeer process_;
};

// nginx (one process, no daemon) serving root() on one address and port, configuration, logs and
// temporary files in a folder of its own.
class NginxPrinterPeer {
public:
    static constexpr const char* kNginx = "/usr/sbin/nginx";

    NginxPrinterPeer();
    // Before start(). The file goes under root() with that path; served with Content-Length.
    void addFile(const std::string& urlPath, const std::string& content);
    // A page through `ssi on` (text/html): nginx drops its length and sends it chunked.
    void addSsiPage(const std::string& urlPath, const std::string& content);
    // Any server-level text, e.g. a whole "location ... { ... }" block.
    void addLocation(const std::string& configText);
    // PUT stores the body under root() (`dav_methods PUT`, folders made, no size limit).
    void acceptPut() { acceptPut_ = true; }

    std::string start(const std::string& address, std::uint16_t port, double seconds = 15);
    void stop() { process_.stop(); }
    std::filesystem::path root() const { return dir_.path() / "www"; }
    // One line per request answered so far: `$remote_addr "$request" $status $request_length`.
    std::string accessLog() const;
    std::string log() const;
    PrinterPeer& process() { return process_; }

private:
    TempDir dir_;
    std::vector<std::string> serverText_;
    bool acceptPut_ = false;
    PrinterPeer process_;
};

// lighttpd serving root() on one address and port.
class LighttpdPeer {
public:
    static constexpr const char* kLighttpd = "/usr/sbin/lighttpd";

    LighttpdPeer();
    void addFile(const std::string& urlPath, const std::string& content);
    std::string start(const std::string& address, std::uint16_t port, double seconds = 15);
    void stop() { process_.stop(); }
    std::filesystem::path root() const { return dir_.path() / "www"; }
    std::string log() const;
    PrinterPeer& process() { return process_; }

private:
    TempDir dir_;
    PrinterPeer process_;
};

// `python3 -m http.server` (HTTP/1.0 answers, ended by closing) serving root().
class PythonHttpServer {
public:
    PythonHttpServer();
    void addFile(const std::string& urlPath, const std::string& content);
    std::string start(const std::string& address, std::uint16_t port, double seconds = 15);
    void stop() { process_.stop(); }
    std::filesystem::path root() const { return dir_.path() / "www"; }
    std::string log() const { return process_.log(); }
    PrinterPeer& process() { return process_; }

private:
    TempDir dir_;
    PrinterPeer process_;
};

}  // namespace quillstar::test::printernet

// In a test body or SetUp: skips with the reason when the machine cannot make the network, and
// fails when the program was not started through tests/Printer/printer-net.sh at all.
#define QUILLSTAR_REQUIRE_PRINTER_NET()                                                            \
    do {                                                                                           \
        if (auto printerNetSkip = ::quillstar::test::printernet::skipReason())                     \
            GTEST_SKIP() << *printerNetSkip;                                                       \
        if (auto printerNetMissing = ::quillstar::test::printernet::missingReason())               \
            QUILLSTAR_MISSING(*printerNetMissing);                                                 \
        if (::quillstar::test::printernet::printerNamespace().empty())                             \
            GTEST_FAIL() << "not in the printer test network: run this program through "          \
                            "tests/Printer/printer-net.sh (ctest -L printer-net does)";            \
    } while (false)
