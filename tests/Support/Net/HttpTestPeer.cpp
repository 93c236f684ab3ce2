/*
 * Runs an accept thread that hands each accepted socket to a new thread, where the script drives a
 * Connection. What those threads see goes into one shared record, and changes to it wake the tests
 * blocked on it. A single mutex guards the record, the open gates, the active sockets and the stop
 * flag, and one condition variable signals them all. The destructor sets the flag, shuts the
 * sockets down to unblock the threads, and joins them before it frees anything.
 */
#include "Support/Net/HttpTestPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "TestSupport/LoopbackSockets.h"

namespace quillstar::test {

namespace {

// The sizes are compared first because std::equal reads as many characters from `b` as `a` has.
// The casts matter: tolower is undefined for negative char values.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (sameName(n, name)) return v;
    return std::nullopt;
}

std::string ReceivedRequest::target() const {
    const auto first = requestLine.find(' ');
    // With no space at all, `first + 1` wraps to 0 and this search fails too, so both can be
    // checked together below. For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives "/a".
    const auto second = requestLine.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) return {};
    return requestLine.substr(first + 1, second - first - 1);
}

// ---- one connection ----

long HttpTestPeer::Connection::readSome(char* buffer, std::size_t size) {
    if (closed_) return 0;
    // Polled, so that a script never blocks past the peer's end.
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        // Bytes that OpenSSL has already decrypted no longer show on the socket, so poll alone
        // could wait for data that is already here.
        if (ssl_ && SSL_pending(ssl_) > 0) break;
        int ready = ::poll(&p, 1, 100);
        if (ready > 0) break;
        // A time-out or an interrupted poll falls through to the stop check, so stopping is
        // noticed about every 100 ms.
        if (ready < 0 && errno != EINTR) return -1;
        std::lock_guard lock(peer_.mutex_);
        if (peer_.stopping_) return -1;
    }
    long got = ssl_ ? SSL_read(ssl_, buffer, static_cast<int>(size)) : ::recv(fd_, buffer, size, 0);
    if (got <= 0) closed_ = true;
    return got;
}

std::optional<ReceivedRequest> HttpTestPeer::Connection::readRequest() {
    char buffer[16384];
    std::size_t end;
    // The whole buffer is searched after each read because the blank line may arrive split over
    // two reads. Bytes left from an earlier request are used before the socket is read.
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
        long got = readSome(buffer, sizeof buffer);
        if (got <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
    ReceivedRequest request;
    const std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    std::size_t start = 0;
    // The last line has no line break, so its end is the head's size and `start` lands two past
    // it, ending the loop. With "GET / HTTP/1.1", a break and "A: b", the size is 20 and `start`
    // goes 0, 16, 22.
    for (bool first = true; start <= head.size(); first = false) {
        auto lineEnd = head.find("\r\n", start);
        if (lineEnd == std::string::npos) lineEnd = head.size();
        const std::string line = head.substr(start, lineEnd - start);
        start = lineEnd + 2;
        if (first) {
            request.requestLine = line;
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // A value that is empty or all spaces gives npos, which min cuts down to the size, leaving
        // an empty value.
        value.erase(0, std::min(value.find_first_not_of(' '), value.size()));
        request.headers.emplace_back(line.substr(0, colon), value);
    }
    std::size_t length = 0;
    if (auto announced = request.header("Content-Length")) length = std::stoul(*announced);
    while (pending_.size() < length) {
        long got = readSome(buffer, sizeof buffer);
        if (got <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
    // Bytes beyond the announced length stay in `pending_` for the next call. Without a
    // Content-Length the body is empty.
    request.body = pending_.substr(0, length);
    pending_.erase(0, length);
    peer_.update([&](Record& r) { r.requests.push_back(request); });
    return request;
}

bool HttpTestPeer::Connection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // One call may take only part of the bytes, so the loop goes on with the rest.
        // MSG_NOSIGNAL turns a broken pipe into an error return instead of a signal.
        long sent = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                         : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            if (!ssl_ && sent < 0 && errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool HttpTestPeer::Connection::waitForClose(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        int ready = (ssl_ && SSL_pending(ssl_) > 0) ? 1 : ::poll(&p, 1, 100);
        {
            // Checked before reading, because the destructor's shutdown also looks like an end of
            // stream and would otherwise be counted as the client's close.
            std::lock_guard lock(peer_.mutex_);
            if (peer_.stopping_) return false;
        }
        if (ready <= 0) continue;
        long got = ssl_ ? SSL_read(ssl_, buffer, sizeof buffer) : ::recv(fd_, buffer, sizeof buffer, 0);
        // A read error, such as a reset, counts as a close just like an orderly end.
        if (got <= 0) {
            closed_ = true;
            peer_.update([](Record& r) { ++r.closedByClient; });
            return true;
        }
    }
    return false;
}

void HttpTestPeer::Connection::waitForGate(const std::string& gate) {
    std::unique_lock lock(peer_.mutex_);
    // Gates are never closed again, so one opened before the script gets here lets it straight
    // through.
    peer_.changed_.wait(lock, [&] { return peer_.stopping_ || peer_.openGates_.contains(gate); });
}

// ---- the peer ----

HttpTestPeer::HttpTestPeer(Script script, std::optional<CertificateFiles> tls) : script_(std::move(script)) {
    if (tls) {
        tls_ = true;
        context_ = SSL_CTX_new(TLS_server_method());
        // On failure no socket is opened and no thread starts, so `port_` stays 0. The destructor
        // still frees the context.
        if (!context_ || SSL_CTX_use_certificate_chain_file(context_, tls->certificate.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context_, tls->key.c_str(), SSL_FILETYPE_PEM) != 1)
            return;
    }
    listenFd_ = listenOnLoopback(port_);
    if (listenFd_ < 0) return;
    thread_ = std::thread([this] { serve(); });
}

HttpTestPeer::~HttpTestPeer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
        for (int fd : activeFds_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    // The accept thread is joined first since it alone adds to `connections_`, which then can't
    // change during the loop. The mutex is not held here, because the ending threads need it.
    if (thread_.joinable()) thread_.join();
    for (auto& t : connections_) t.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    if (context_) SSL_CTX_free(context_);
}

std::string HttpTestPeer::url(const std::string& path, const std::string& host) const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
}

HttpTestPeer::Record HttpTestPeer::snapshot() const {
    std::lock_guard lock(mutex_);
    return record_;
}

bool HttpTestPeer::waitFor(const std::function<bool(const Record&)>& done, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // `done` runs with the mutex held, so it must not call back into the peer's locking methods
    // such as snapshot().
    return changed_.wait_for(lock, limit, [&] { return done(record_); });
}

void HttpTestPeer::openGate(const std::string& gate) {
    {
        std::lock_guard lock(mutex_);
        openGates_.insert(gate);
    }
    changed_.notify_all();
}

void HttpTestPeer::update(const std::function<void(Record&)>& change) {
    {
        std::lock_guard lock(mutex_);
        change(record_);
    }
    changed_.notify_all();
}

void HttpTestPeer::serve() {
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // Held from the stop check through the insert, so a new socket is either seen by the
        // destructor or closed here.
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        activeFds_.insert(fd);
        // Changed directly, since update() would lock the same non-recursive mutex again.
        ++record_.connections;
        changed_.notify_all();
        connections_.emplace_back([this, fd] { serveOne(fd); });
    }
}

void HttpTestPeer::serveOne(int fd) {
    // OpenSSL writes with write(2): a client that hung up would raise SIGPIPE. Blocked, it
    // stays pending on this thread, which ends soon.
    sigset_t brokenPipe;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
    SSL* ssl = nullptr;
    bool ready = true;
    if (tls_) {
        ssl = SSL_new(context_);
        ready = ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1;
        if (!ready) update([](Record& r) { ++r.tlsHandshakesFailed; });
    }
    if (ready) {
        // The connection only borrows the socket and the TLS session; both are released below,
        // after the script returns.
        Connection connection(*this, fd, ssl);
        script_(connection);
        if (ssl) SSL_shutdown(ssl);
    }
    if (ssl) SSL_free(ssl);
    {
        // Forgotten before it is closed, so the destructor never shuts down a reused number.
        std::lock_guard lock(mutex_);
        activeFds_.erase(fd);
    }
    ::close(fd);
}

}  // namespace quillstar::test
