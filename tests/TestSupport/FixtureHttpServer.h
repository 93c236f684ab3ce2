#pragma once
// A small HTTP/1.1 peer on 127.0.0.1 for web-view tests: fixed answers per path, one thread,
// one request per connection. It records every request path (with its query), so a fixture
// page can report back by fetching "/report?...", and every request whole (method, headers,
// the body read by its Content-Length) for clients whose requests are under test.
//
//   FixtureHttpServer server;
//   server.route("/index.html", FixtureHttpServer::html("<p>hi</p>"));
//   view.load(server.url("/index.html"), 30);
//   waitUntil([&] { return server.requested("/report?ok"); }, 10);

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillstar::test {

class FixtureHttpServer {
public:
    struct Response {
        int status = 200;
        std::string reason = "OK";
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        bool closeWithoutAnswer = false;  // drops the connection: a network failure
    };
    struct Request {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
        std::string body;
        // The first header of that name, compared without regard to case.
        std::optional<std::string> header(std::string_view name) const;
    };
    static Response html(std::string body);
    // 401 asking for HTTP Basic credentials of `realm`.
    static Response basicChallenge(const std::string& realm);

    FixtureHttpServer();
    ~FixtureHttpServer();
    FixtureHttpServer(const FixtureHttpServer&) = delete;
    FixtureHttpServer& operator=(const FixtureHttpServer&) = delete;

    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& path) const { return origin() + path; }

    // Answers for a path (without its query); unknown paths get 404. Replaceable at any time.
    void route(const std::string& path, Response response);
    // Computes the answer per request (called on the server's thread).
    void route(const std::string& path, std::function<Response(const std::string& target)> answer);

    // Request targets (path and query) in arrival order.
    std::vector<std::string> requests() const;
    bool requested(const std::string& target) const;
    // Targets that begin with `prefix`.
    std::vector<std::string> requestsStartingWith(const std::string& prefix) const;
    // Whole requests in arrival order.
    std::vector<Request> recordedRequests() const;

private:
    void serve();
    void answer(int connection);

    int fd_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, std::function<Response(const std::string&)>> routes_;
    std::vector<std::string> requests_;
    std::vector<Request> recorded_;
    std::thread thread_;
};

}  // namespace quillstar::test
