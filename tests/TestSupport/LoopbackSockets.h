#pragma once
// Plain POSIX sockets on 127.0.0.1 for tests of local servers.

#include <cstdint>
#include <string>
#include <vector>

namespace quillstar::test {

// A socket listening on `address`:`port` until released; holds the port busy. Port 0 takes
// any free port, which port() then tells: the way to get a busy port without a race.
class ListeningSocket {
public:
    explicit ListeningSocket(std::uint16_t port = 0, const std::string& address = "127.0.0.1");
    ~ListeningSocket();
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;
    bool isListening() const { return fd_ >= 0; }
    // The port it holds (0 once released, or when it never listened).
    std::uint16_t port() const { return fd_ >= 0 ? port_ : 0; }
    void release();

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A free port of 127.0.0.1 held bound but not listening, so connections to it are refused
// until `listen` is called; port() is 0 when it could not be had.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort() { close(); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::uint16_t port() const { return port_; }
    void close();
    bool listen();
    // The first connection made once listening (blocking); -1 when it fails. Reads on it give
    // up after 10 s.
    int accept();

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A socket listening on a free port of 127.0.0.1, for a test server to accept on: its
// descriptor (the caller's to close), with the port in `port`; -1 when any step failed.
int listenOnLoopback(std::uint16_t& port, int backlog = 16);

// Whether a TCP connection to `address`:`port` is accepted.
bool canConnect(std::uint16_t port, const std::string& address = "127.0.0.1");

// Connects, sends each piece as its own write (`pauseMilliseconds` apart), finishes sending
// (unless `halfClose` is false), then reads until the peer closes or `timeoutSeconds` pass.
// An empty result means no answer.
std::string rawExchange(std::uint16_t port, const std::vector<std::string>& pieces, int pauseMilliseconds = 0,
                        bool halfClose = true, int timeoutSeconds = 10);

// A TCP socket of this machine as /proc/net/tcp and /proc/net/tcp6 list it.
struct TcpSocketEntry {
    std::string local;  // hex "address:port" as the table writes it, e.g. "0100007F:C0DC"
    std::string state;  // hex TCP state; "0A" is listening
    std::string inode;  // "0" once no process holds the socket (TIME_WAIT and the like)
    bool ipv6 = false;
    bool listening() const { return state == "0A"; }
    // What /proc/<pid>/fd shows for a descriptor of this socket.
    std::string link() const { return "socket:[" + inode + "]"; }
};

// Every TCP socket, IPv4 and IPv6, whose local port is `port`, in any state.
std::vector<TcpSocketEntry> tcpSocketsOnPort(std::uint16_t port);
// The table's hex form of 127.0.0.1:`port`.
std::string loopbackLocal(std::uint16_t port);

}  // namespace quillstar::test
