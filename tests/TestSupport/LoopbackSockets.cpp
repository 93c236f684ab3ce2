/*
 * Opens, holds and probes IPv4 TCP sockets for tests, and reads the kernel's socket tables.
 * Listeners go through listenAt, which binds and then asks the kernel which port it got;
 * RefusingPort does the same but puts off listening. canConnect and rawExchange are the client
 * side and share connectTo. Failures come back as -1, port 0, false or an empty result, not as
 * exceptions.
 */
#include "TestSupport/LoopbackSockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace quillstar::test {

namespace {

// `address` must be a dotted IPv4 literal, since inet_pton resolves no names.
sockaddr_in endpoint(const std::string& address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    return sa;
}

int connectTo(const std::string& address, std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    auto sa = endpoint(address, port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A listening socket on `address`:`port`, `port` then the one it took (0 taking any); -1 and
// port 0 when a step failed.
int listenAt(const std::string& address, std::uint16_t& port, int backlog) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto sa = endpoint(address, port);
    socklen_t length = sizeof sa;
    // Cleared only after `sa` has taken the requested port, so that a failure in any step below
    // leaves 0 with the caller.
    port = 0;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(sa.sin_port);
    return fd;
}

}  // namespace

// fd_ is declared first: listenAt has set `port` by the time port_ takes it.
ListeningSocket::ListeningSocket(std::uint16_t port, const std::string& address)
    : fd_(listenAt(address, port, 16)), port_(port) {}

ListeningSocket::~ListeningSocket() { release(); }

void ListeningSocket::release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

// Staying bound keeps the port reserved, and without a listener the kernel refuses connections to
// it. port_ is set only when both bind and getsockname succeed.
RefusingPort::RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = endpoint("127.0.0.1", 0);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port_ = ntohs(address.sin_port);
}

void RefusingPort::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Works on the socket already bound, so the port that refused connections starts taking them
// without changing its number.
bool RefusingPort::listen() { return ::listen(fd_, 4) == 0; }

int RefusingPort::accept() {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A test that waits for bytes that never come fails instead of hanging.
    timeval limit{10, 0};
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// The incoming value of `port` is ignored: 0 lets the kernel choose.
int listenOnLoopback(std::uint16_t& port, int backlog) {
    port = 0;
    return listenAt("127.0.0.1", port, backlog);
}

// The kernel completes the handshake from the listen backlog, so true does not show that the
// server has called accept.
bool canConnect(std::uint16_t port, const std::string& address) {
    int fd = connectTo(address, port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

std::string rawExchange(std::uint16_t port, const std::vector<std::string>& pieces, int pauseMilliseconds,
                        bool halfClose, int timeoutSeconds) {
    int fd = connectTo("127.0.0.1", port);
    if (fd < 0) return {};
    int one = 1;
    // Without this, Nagle's algorithm could hold back a small piece until the one before is
    // acknowledged, and merge pieces meant to go out apart.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (const auto& piece : pieces) {
        // Comparing addresses skips the pause before the first piece, even when a later one has
        // the same text.
        if (pauseMilliseconds > 0 && &piece != &pieces.front())
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMilliseconds));
        std::size_t sent = 0;
        while (sent < piece.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
            // that would kill the test. A failed send does not return early, so a reply already
            // sent can still be read.
            ssize_t n = send(fd, piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    }
    if (halfClose) shutdown(fd, SHUT_WR);
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    char buffer[65536];
    for (;;) {
        // Worked out anew each round, so slow data cannot stretch the limit: with 10 s allowed and
        // bytes arriving after 4 s, the next poll waits at most 6 s. The time spent sending does
        // not count.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return out;
}

std::vector<TcpSocketEntry> tcpSocketsOnPort(std::uint16_t port) {
    std::vector<TcpSocketEntry> found;
    for (bool ipv6 : {false, true}) {
        std::ifstream table(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
        std::string line;
        std::getline(table, line);  // the column names
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, remote, queues, timer, retransmits, uid, timeout;
            TcpSocketEntry entry;
            entry.ipv6 = ipv6;
            // The queue pair and the timer pair are each one token, having colons but no spaces,
            // which makes the inode the tenth field.
            fields >> slot >> entry.local >> remote >> entry.state >> queues >> timer >> retransmits >> uid >> timeout >>
                entry.inode;
            auto colon = entry.local.rfind(':');
            if (!fields || colon == std::string::npos) continue;
            // The port is in hex: "0100007F:C0DC" gives C0DC, which is 49372.
            if (std::stoul(entry.local.substr(colon + 1), nullptr, 16) == port) found.push_back(std::move(entry));
        }
    }
    return found;
}

std::string loopbackLocal(std::uint16_t port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    return local;
}

}  // namespace quillstar::test
