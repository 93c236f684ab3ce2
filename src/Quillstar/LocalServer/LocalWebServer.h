#pragma once
// The loopback web server that serves the page to the embedded web view.
//
// It listens on 127.0.0.1 only, on the page's origin port: the port remembered from the last
// successful start (default 49372), never another one. A busy port is waited for (20 bind
// attempts with 0.5 s pauses) and then reported, so the page's origin, and with it everything
// the page keeps per origin, stays the same from run to run.
//
//   LocalWebServer server(20, 500'000'000, defaults, bundleInfo, wwwFolder, logger);
//   std::string url = co_await server.start();   // "http://127.0.0.1:49372/index.html"
//
// Every accepted connection carries one HTTP/1.1 request (GET or HEAD) and is answered from
// the root folder or from the paste store, then closed. Connections are handled on the
// server's own serial I/O queue. A small file goes out with its head in one write; a larger
// one is sent by the kernel straight from the open file (sendfile), so memory stays small
// whatever the file's size.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/TypeRegistry.h"
#include "Platform/UserDefaults.h"
#include "Support/Error.h"
#include "Support/Logger.h"
#include "Support/Net/IoQueue.h"
#include "Support/PropertyValue.h"
#include "Support/Task.h"

namespace quillstar {

namespace net {
class TcpConnection;
class TcpListener;
struct NetError;
}  // namespace net

// The MIME type of a file-name extension (any case): the server's own table first, then
// `registry` (when given), then "application/octet-stream". Thread-safe.
std::string mimeTypeForPathExtension(std::string_view extension, const TypeRegistry* registry);

class LocalWebServer {
public:
    class ServerError : public Error {
    public:
        enum class Kind { ListenerFailed, RootNotFound, StartTimeout, PortBusy };
        explicit ServerError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
        static ServerError listenerFailed(std::string text) { return ServerError(Kind::ListenerFailed, std::move(text)); }
        Kind kind() const { return kind_; }
        // The listener's own error text (ListenerFailed only).
        const std::string& text() const { return text_; }
        std::string description() const override;

    private:
        Kind kind_;
        std::string text_;
    };

    struct ParsedRequest {
        std::string method;  // as sent (case-sensitive)
        std::string path;    // without query and fragment, percent-decoded; "/" is "/index.html"
        std::map<std::string, std::string> headers;  // lower-case names; a later line wins
    };

    // A byte range of a file (both ends inclusive), or why there is none.
    struct RangeResult {
        enum class Kind { Range, Unsatisfiable, Ignored };
        Kind kind = Kind::Unsatisfiable;
        std::int64_t first = 0;
        std::int64_t last = 0;
        bool operator==(const RangeResult&) const = default;
    };

    // What goes on the wire: `head` (status line, header lines, blank line), then `body`,
    // then `file`'s bytes read from disk while sending.
    struct Response {
        struct FileRange {
            std::shared_ptr<const int> descriptor;  // an open file; closed with the last copy
            std::uint64_t offset = 0;
            std::uint64_t length = 0;
        };
        std::string head;
        std::string body;
        std::optional<FileRange> file;
    };

    // Given a request path, the staged file it names, or nothing. Called on the server's
    // queue, so it must be thread-safe.
    using PasteLookup = std::function<std::optional<std::filesystem::path>(const std::string& path)>;

    static constexpr std::uint16_t kDefaultPort = 49372;
    static constexpr const char* kOriginPortKey = "localWebServer.originPort";
    // Test seam: in a test bundle ("FernhillLocalTest" true) with no test port and nothing
    // remembered, this Boolean key makes the server bind any free port instead of the default
    // one and remember it, so tests that run side by side never race for a port.
    static constexpr const char* kAnyPortForTestingKey = "QuillstarLocalTestAnyPort";
    // Where staged paste and drop files are served; the paste store builds its URLs from it.
    static constexpr std::string_view kPastePrefix = "/__fernhill_native_paste__/";
    static constexpr std::size_t kHeaderLimit = 65536;

    LocalWebServer(int bindAttempts, std::uint64_t bindRetryDelayNanoseconds, std::shared_ptr<UserDefaults> defaults,
                   PropertyValue::Dictionary bundleInfo, std::filesystem::path rootURL, Logger logger);
    // Cancels the listener and closes every connection.
    ~LocalWebServer();
    LocalWebServer(const LocalWebServer&) = delete;
    LocalWebServer& operator=(const LocalWebServer&) = delete;

    // Binds 127.0.0.1 on the origin port and yields the entry URL. Fails with ServerError,
    // or CancelledError when the task is cancelled (a bound listener is then dropped).
    Task<std::string> start();
    void setPasteLookup(PasteLookup lookup);

    // The port for this start, given the integer stored under the origin-port key; 0 only
    // through the test seam above.
    std::uint16_t preferredOriginPort(std::int64_t stored) const;
    static ServerError mapListenerError(const net::NetError& error);

    // Request handling, exposed for tests; none of these touches a socket.
    static std::optional<ParsedRequest> parseRequest(std::string_view received);
    Response response(std::string_view received) const;
    std::optional<std::filesystem::path> resolveBundlePath(const std::string& path) const;
    static std::string cacheControl(const std::string& path, bool isPasteFile);
    static RangeResult parseRange(std::string_view value, std::int64_t fileSize);
    static std::string plainResponse(int status, std::string_view reason, bool includeBody = true);
    static std::string notModifiedResponse(const std::string& etag, const std::string& cacheControl);
    static std::string entityTag(std::string_view bundleVersion, std::int64_t size, std::int64_t modifiedSeconds);
    const std::string& bundleVersion() const;

    struct State;

private:
    static Task<std::string> run(std::shared_ptr<State> state);
    static Task<std::string> startListener(std::shared_ptr<State> state, std::uint16_t port);
    static std::uint16_t preferredPort(const State& state, std::int64_t stored);
    static void accept(std::weak_ptr<State> state, std::shared_ptr<net::TcpConnection> connection);
    static Response makeResponse(const State& state, std::string_view received);
    static std::string rootTextOf(const std::filesystem::path& rootURL);
    static void receiveRequest(std::weak_ptr<State> state, std::shared_ptr<net::TcpConnection> connection,
                               std::string buffer);
    static void handleReceivedData(const std::weak_ptr<State>& state,
                                   const std::shared_ptr<net::TcpConnection>& connection, std::string buffer,
                                   std::string bytes, bool complete, const std::optional<net::NetError>& error);

    std::shared_ptr<State> state_;
};

// Shared by the server object, its start task and its connections, so none outlives what
// it uses. Fields above the queue are fixed at construction.
struct LocalWebServer::State {
    int bindAttempts = 20;
    std::uint64_t bindRetryDelayNanoseconds = 500'000'000;
    std::shared_ptr<UserDefaults> defaults;
    PropertyValue::Dictionary bundleInfo;
    std::filesystem::path rootURL;
    std::string rootText;  // rootURL standardised as text, without a trailing "/"
    std::string bundleVersion;
    std::shared_ptr<TypeRegistry> typeRegistry;
    Logger logger;
    std::unique_ptr<net::IoQueue> queue;

    std::shared_ptr<net::TcpListener> listener;  // main thread only
    std::atomic<bool> closed{false};              // set once the server object is gone

    mutable std::mutex pasteMutex;
    PasteLookup pasteLookup;

    explicit State(Logger l) : logger(std::move(l)) {}
    ~State();
    void dropListener();
};

}  // namespace quillstar
