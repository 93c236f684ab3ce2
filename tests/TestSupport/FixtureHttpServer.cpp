/*
 * Serves canned or computed HTTP answers from one background thread and keeps a record of what was
 * asked. The constructor binds a loopback port and starts the thread, which takes connections one
 * after another: read the request, record it, look up its path, reply, close. The routes and both
 * records are shared with the test's thread and guarded by mutex_. A slow route function or a
 * silent client therefore holds up the connections behind it.
 */
#include "TestSupport/FixtureHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace quillstar::test {

FixtureHttpServer::Response FixtureHttpServer::html(std::string body) {
    Response r;
    r.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
    r.body = std::move(body);
    return r;
}

FixtureHttpServer::Response FixtureHttpServer::basicChallenge(const std::string& realm) {
    // The values go by position, so a field put between the existing ones of Response would shift
    // them.
    return Response{401,
                    "Unauthorized",
                    {{"WWW-Authenticate", "Basic realm=\"" + realm + "\""}, {"Content-Type", "text/plain"}},
                    "denied",
                    false};
}

namespace {

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Expects the head with the line break of its last header. "GET / HTTP/1.1\r\nHost: x\r\n" first
// drops the request line, then yields Host with "x"; the empty rest ends the loop. Lines without a
// colon are skipped, and repeated names are kept as separate entries.
std::vector<std::pair<std::string, std::string>> parseHeaders(std::string_view head) {
    std::vector<std::pair<std::string, std::string>> headers;
    auto lineEnd = head.find("\r\n");  // past the request line
    while (lineEnd != std::string_view::npos) {
        head.remove_prefix(lineEnd + 2);
        lineEnd = head.find("\r\n");
        std::string_view line = head.substr(0, lineEnd);
        auto colon = line.find(':');
        if (line.empty() || colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return headers;
}

}  // namespace

std::optional<std::string> FixtureHttpServer::Request::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (sameName(n, name)) return v;
    return std::nullopt;
}

// Port 0 in the zeroed address lets the kernel choose, and getsockname reads the choice back. The
// thread starts last, when the socket is already listening, so a client may connect as soon as the
// constructor returns.
FixtureHttpServer::FixtureHttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("fixture server: no loopback port");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

// The shutdown makes a blocked accept4 fail, which ends serve(). The descriptor is closed only
// after the join, so its number cannot be reused while the thread still needs it. A request in
// progress is finished first.
FixtureHttpServer::~FixtureHttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
}

void FixtureHttpServer::route(const std::string& path, Response response) {
    // A fixed answer becomes a function that returns its own copy, so answer() handles one kind of
    // route.
    route(path, [response](const std::string&) { return response; });
}

void FixtureHttpServer::route(const std::string& path, std::function<Response(const std::string&)> answer) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(answer);
}

std::vector<std::string> FixtureHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool FixtureHttpServer::requested(const std::string& target) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : requests_)
        if (r == target) return true;
    return false;
}

std::vector<FixtureHttpServer::Request> FixtureHttpServer::recordedRequests() const {
    std::lock_guard lock(mutex_);
    return recorded_;
}

std::vector<std::string> FixtureHttpServer::requestsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    // rfind from position 0 can match only at the start, so it tests for a prefix without
    // searching the whole target.
    for (const auto& r : requests_)
        if (r.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
}

void FixtureHttpServer::serve() {
    for (;;) {
        int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            // A signal or a client that gave up early is no reason to stop; other errors, such as
            // the one after the shutdown, end the thread.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        answer(connection);
        ::close(connection);
    }
}

void FixtureHttpServer::answer(int connection) {
    std::string request;
    char buffer[4096];
    // Reads up to the blank line that ends the head, or to about 64 KiB. Each wait is bounded to 5
    // seconds, so a client that goes silent cannot hold the thread for good.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd p{connection, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return;
        ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    auto firstSpace = request.find(' ');
    auto secondSpace = request.find(' ', firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos) return;
    std::string target = request.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    // For "GET /report?ok HTTP/1.1" the target is "/report?ok" and the path "/report"; routes go
    // by path, records by target.
    std::string path = target.substr(0, target.find('?'));

    auto headEnd = request.find("\r\n\r\n");
    Request recorded{request.substr(0, firstSpace), target,
                     parseHeaders(headEnd == std::string::npos ? std::string_view(request)
                                                               : std::string_view(request).substr(0, headEnd + 2)),
                     {}};
    if (headEnd != std::string::npos) {
        // The last recv may have brought part of the body along. With a length of 10 and 4 bytes
        // here, the loop below waits for the other 6.
        recorded.body = request.substr(headEnd + 4);
        std::size_t length = 0;
        if (auto announced = recorded.header("Content-Length"))
            length = static_cast<std::size_t>(std::strtoull(announced->c_str(), nullptr, 10));
        // A client that sent Expect may hold its body back until it gets this interim reply; none
        // is sent when the body has already arrived.
        if (length > recorded.body.size() && recorded.header("Expect")) {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            (void)::send(connection, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
        }
        // A body that stops early, or reaches the 16 MiB bound, is recorded as far as it came and
        // still answered.
        while (recorded.body.size() < length && recorded.body.size() < (16u << 20)) {
            pollfd p{connection, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            recorded.body.append(buffer, static_cast<std::size_t>(got));
        }
    }

    std::function<Response(const std::string&)> route;
    {
        // The request is recorded before the reply goes out, so a client that has its answer can
        // rely on finding it. The route is copied and called after the lock is released, so it may
        // itself call route() or requested() without a deadlock.
        std::lock_guard lock(mutex_);
        requests_.push_back(target);
        recorded_.push_back(std::move(recorded));
        if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
    }
    Response response;
    if (route) {
        response = route(target);
    } else {
        response.status = 404;
        response.reason = "Not Found";
        response.headers = {{"Content-Type", "text/plain"}};
        response.body = "not found";
    }
    if (response.closeWithoutAnswer) return;
    std::string reply = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    for (const auto& [name, value] : response.headers) reply += name + ": " + value + "\r\n";
    // The length is taken from the body here, so a route's own headers should not carry
    // Content-Length.
    reply += "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
    reply += response.body;
    (void)::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
}

}  // namespace quillstar::test
