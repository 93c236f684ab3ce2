#include "Support/Net/WebSocketConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

// g++ 12 with the sanitizers takes the HTTP parser's optional content length for uninitialised
// once inlined; the warning is about Boost's code, and only there is it silenced.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#pragma GCC diagnostic pop
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "Support/Logger.h"
#include "Support/Net/TlsTrust.h"
#include "Support/ThreadCheck.h"

namespace quillstar::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// How long our own close may take (sends still queued, the close handshake, the TLS
// shutdown) before the connection is simply dropped.
constexpr std::chrono::seconds kCloseLimit(5);
constexpr std::uint16_t kDefaultPort = 443;

// The TLS layer under the WebSocket. Its teardown takes any end of the TLS shutdown as done:
// the close frames have settled the link already, and a peer's close frame that crosses our
// close_notify would otherwise make OpenSSL fail the shutdown and hide why the link ended
// (a message over the limit would look like a lost connection).
class TlsLayer : public beast::ssl_stream<tcp::socket> {
public:
    using beast::ssl_stream<tcp::socket>::ssl_stream;
};

template <class Handler>
void async_teardown(beast::role_type, TlsLayer& layer, Handler&& handler) {
    layer.async_shutdown([handler = std::forward<Handler>(handler)](const boost::system::error_code&) mutable {
        handler(boost::system::error_code());
    });
}

using Stream = websocket::stream<TlsLayer>;

// Where a wss URL leads.
struct Endpoint {
    std::string host;        // a name (lower case) or an address literal, without brackets
    std::uint16_t port = kDefaultPort;
    std::string hostHeader;  // host as the upgrade request's Host names it
    std::string target;      // path and query
};

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// A wss URL, or why it cannot be used. Only what a client sends is accepted as it stands:
// printable ASCII (anything else must come percent-encoded), no user info; a fragment is
// never sent, so it is dropped.
std::variant<Endpoint, std::string> parseUrl(const std::string& url) {
    const std::string invalid = "无效的 WebSocket 地址";
    constexpr std::string_view scheme = "wss://";
    if (url.size() < scheme.size()) return invalid;
    std::string lowerScheme = url.substr(0, scheme.size());
    for (char& c : lowerScheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowerScheme != scheme) {
        if (lowerScheme.rfind("ws://", 0) == 0) return std::string("只支持加密的 WebSocket 地址（wss）");
        return invalid;
    }
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7f) return invalid;
    std::string rest = url.substr(scheme.size());
    if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
    const auto authorityEnd = rest.find_first_of("/?");
    std::string authority = rest.substr(0, authorityEnd);
    std::string target = authorityEnd == std::string::npos ? "/" : rest.substr(authorityEnd);
    if (target.front() == '?') target.insert(0, "/");
    if (authority.find('@') != std::string::npos) return invalid;

    Endpoint endpoint;
    std::string portText;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) return invalid;
        endpoint.host = authority.substr(1, close - 1);
        unsigned char address[16];
        if (inet_pton(AF_INET6, endpoint.host.c_str(), address) != 1) return invalid;
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return invalid;
            portText = after.substr(1);
            if (portText.empty()) return invalid;
        }
    } else {
        auto colon = authority.find(':');
        endpoint.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            portText = authority.substr(colon + 1);
            if (portText.empty()) return invalid;
        }
        for (char& c : endpoint.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (endpoint.host.empty()) return invalid;
        for (char c : endpoint.host)
            if (!isNameCharacter(c)) return invalid;
        // Digits and dots only: it must be a whole dotted address, never a short form that the
        // resolver would read as an address while the certificate check read it as a name.
        if (endpoint.host.find_first_not_of("0123456789.") == std::string::npos && !TlsTrust::isAddressLiteral(endpoint.host))
            return invalid;
    }
    if (!portText.empty()) {
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) return invalid;
        unsigned long port = std::stoul(portText);
        if (port == 0 || port > 65535) return invalid;
        endpoint.port = static_cast<std::uint16_t>(port);
    }
    const bool v6 = endpoint.host.find(':') != std::string::npos;
    endpoint.hostHeader = v6 ? "[" + endpoint.host + "]" : endpoint.host;
    if (endpoint.port != kDefaultPort) endpoint.hostHeader += ":" + std::to_string(endpoint.port);
    endpoint.target = std::move(target);
    return endpoint;
}

// A close code that a close frame may carry.
int sendableCloseCode(int code) {
    const bool valid = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
    return valid ? code : 1000;
}

}  // namespace

// The I/O side of one link. Everything below runs on the shared I/O thread, except what the
// constructor sets, which stays fixed.
struct WebSocketConnection::Impl : std::enable_shared_from_this<Impl> {
    enum class Phase { Opening, Open, Closing, Ended };
    struct Outgoing {
        std::uint64_t id;
        std::string text;
    };

    Impl(asio::io_context& context, Endpoint where, WebSocketOptions opts, TlsTrust how, LoopRef ref,
         std::weak_ptr<WebSocketConnection> whose, ExternalWork work)
        : endpoint(std::move(where)),
          options(std::move(opts)),
          trust(std::move(how)),
          loop(std::move(ref)),
          owner(std::move(whose)),
          io(context),
          resolver(context),
          openTimer(context),
          closeTimer(context),
          openingWork(std::move(work)) {}

    const Endpoint endpoint;
    const WebSocketOptions options;
    const TlsTrust trust;
    const LoopRef loop;
    const std::weak_ptr<WebSocketConnection> owner;

    asio::io_context& io;
    tcp::resolver resolver;
    asio::steady_timer openTimer;
    asio::steady_timer closeTimer;
    std::optional<ssl::context> tls;
    std::optional<Stream> ws;
    Phase phase = Phase::Opening;
    ExternalWork openingWork;
    ExternalWork closingWork;
    tcp::resolver::results_type addresses;
    std::string lastConnectError;
    websocket::response_type upgradeResponse;

    bool readAllowed = true;
    bool reading = false;
    beast::flat_buffer readBuffer;
    std::deque<Outgoing> sends;
    bool writing = false;
    std::optional<std::string> sendFailure;
    std::optional<int> closeCode;  // once the owner asked for a close, or a message was over the limit
    bool closeInFlight = false;
    bool closeSent = false;
    bool tooBig = false;

    // ---- posting to the owner ----

    // Runs `fn(owner)` on the main thread while the owner still exists; through `work` when
    // given, so that ending the work and the post are one step.
    template <typename F>
    void tellOwner(F fn, ExternalWork* work = nullptr) {
        auto call = [weak = owner, fn = std::move(fn)]() mutable {
            if (auto self = weak.lock()) fn(*self);
        };
        if (work && work->pending()) work->finish(std::move(call));
        else loop.post(std::move(call));
    }

    // ---- opening ----

    void start() {
        try {
            tls.emplace(ssl::context::tls_client);
        } catch (const boost::system::system_error& e) {
            failOpening(std::string("无法准备 TLS：") + e.what());
            return;
        }
        if (auto applied = trust.applyTo(tls->native_handle()); !applied) {
            failOpening(applied.error().description());
            return;
        }
        ws.emplace(io, *tls);
        // Bounded so that the conversion to the clock's ticks cannot overflow (NaN counts as 0).
        const double limit = options.openTimeoutSeconds > 0 ? std::min(options.openTimeoutSeconds, 1e6) : 0.0;
        auto seconds = std::chrono::duration<double>(limit);
        openTimer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(seconds));
        openTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || self->phase != Phase::Opening) return;
            self->failOpening("连接超时");
        });
        // No "address configured" flag: on a machine whose only interface is loopback it
        // would hide the loopback addresses themselves.
        resolver.async_resolve(endpoint.host, std::to_string(endpoint.port), tcp::resolver::numeric_service,
                               [self = shared_from_this()](const boost::system::error_code& ec, tcp::resolver::results_type results) {
                                   self->resolved(ec, std::move(results));
                               });
    }

    void resolved(const boost::system::error_code& ec, tcp::resolver::results_type results) {
        if (phase != Phase::Opening) return;
        if (ec || results.empty()) {
            failOpening("无法解析主机 " + endpoint.host + "：" + (ec ? ec.message() : std::string("没有地址")));
            return;
        }
        addresses = std::move(results);
        connectTo(addresses.begin());
    }

    void connectTo(tcp::resolver::results_type::const_iterator next) {
        if (next == addresses.end()) {
            failOpening("无法连接 " + endpoint.hostHeader + "：" + lastConnectError);
            return;
        }
        tcp::socket& socket = beast::get_lowest_layer(*ws);
        boost::system::error_code ignored;
        socket.close(ignored);
        const tcp::endpoint address = next->endpoint();
        // Opened here rather than by Asio, which would leave it inheritable by child processes.
        int fd = ::socket(address.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
        if (fd < 0) {
            lastConnectError = std::strerror(errno);
            connectTo(std::next(next));
            return;
        }
        boost::system::error_code ec;
        socket.assign(address.protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            lastConnectError = ec.message();
            connectTo(std::next(next));
            return;
        }
        socket.async_connect(address, [self = shared_from_this(), next](const boost::system::error_code& error) {
            if (self->phase != Phase::Opening) return;
            if (error) {
                self->lastConnectError = error.message();
                self->connectTo(std::next(next));
                return;
            }
            self->connected();
        });
    }

    void connected() {
        if (auto expected = TlsTrust::expectHost(ws->next_layer().native_handle(), endpoint.host); !expected) {
            failOpening(expected.error().description());
            return;
        }
        ws->next_layer().async_handshake(ssl::stream_base::client, [self = shared_from_this()](const boost::system::error_code& ec) {
            self->secured(ec);
        });
    }

    void secured(const boost::system::error_code& ec) {
        if (phase != Phase::Opening) return;
        if (ec) {
            std::string text = "TLS 握手失败：" + ec.message();
            long verify = SSL_get_verify_result(ws->next_layer().native_handle());
            if (verify != X509_V_OK) text += "（" + std::string(X509_verify_cert_error_string(verify)) + "）";
            failOpening(text);
            return;
        }
        // The opening limit is ours; Beast's own limit is set for closing once the link is open.
        ws->set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
        // The message limit is ours (see `readMore`): Beast's own would close with 1009 whatever
        // the owner chose.
        ws->read_message_max(0);
        ws->async_handshake(upgradeResponse, endpoint.hostHeader, endpoint.target,
                            [self = shared_from_this()](const boost::system::error_code& error) { self->upgraded(error); });
    }

    void upgraded(const boost::system::error_code& ec) {
        if (phase != Phase::Opening) return;
        if (ec) {
            const unsigned status = upgradeResponse.result_int();
            if (status != 0 && status != 101)
                failOpening("服务器拒绝了 WebSocket 升级（HTTP " + std::to_string(status) + "）");
            else
                failOpening("WebSocket 升级失败：" + ec.message());
            return;
        }
        phase = Phase::Open;
        openTimer.cancel();
        ws->set_option(websocket::stream_base::timeout{kCloseLimit, websocket::stream_base::none(), false});
        ws->text(true);
        tellOwner([](WebSocketConnection& self) { self.deliverOpened(); }, &openingWork);
        maybeRead();
        pumpSends();
    }

    void failOpening(std::string error) {
        if (phase != Phase::Opening) return;
        phase = Phase::Ended;
        openTimer.cancel();
        resolver.cancel();
        dropConnection();
        failQueuedSends("连接未能建立");
        closingWork.release();
        tellOwner([error](WebSocketConnection& self) { self.deliverFailedBeforeOpen(error); }, &openingWork);
    }

    // ---- reading ----

    void maybeRead() {
        if (phase != Phase::Open || reading || !readAllowed) return;
        readMore();
    }

    // The next piece of the current message, never more than one byte past the limit, so a
    // message over it is found without holding more of it.
    void readMore() {
        reading = true;
        std::size_t room = options.readMessageMax - readBuffer.size();
        if (room < std::numeric_limits<std::size_t>::max()) ++room;
        ws->async_read_some(readBuffer, room, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
            self->read(ec);
        });
    }

    void read(const boost::system::error_code& ec) {
        reading = false;
        if (ec) {
            // Our own close finishes the link when it completes.
            if (!closeInFlight) endLink(ec);
            return;
        }
        if (readBuffer.size() > options.readMessageMax) {
            readBuffer.clear();
            readAllowed = false;
            closeOversized();
            return;
        }
        if (!ws->is_message_done()) {
            // Once our close has begun it reads (and drops) the rest itself.
            if (phase == Phase::Open) readMore();
            return;
        }
        WebSocketMessage message{beast::buffers_to_string(readBuffer.data()), ws->got_binary()};
        readBuffer.consume(readBuffer.size());
        readAllowed = false;
        tellOwner([message = std::move(message)](WebSocketConnection& self) mutable { self.deliverMessage(std::move(message)); });
    }

    // ---- sending ----

    void enqueue(Outgoing outgoing) {
        if (closeCode || phase == Phase::Ended || phase == Phase::Closing) {
            report(outgoing.id, sendFailure ? *sendFailure : std::string("连接已关闭"));
            return;
        }
        sends.push_back(std::move(outgoing));
        pumpSends();
    }

    void pumpSends() {
        if (writing || phase == Phase::Opening) return;
        while (!sends.empty() && phase != Phase::Open) {
            report(sends.front().id, sendFailure ? *sendFailure : std::string("连接已关闭"));
            sends.pop_front();
        }
        if (!sends.empty()) {
            writing = true;
            ws->async_write(asio::buffer(sends.front().text),
                            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) { self->wrote(ec); });
            return;
        }
        if (closeCode && phase == Phase::Open) startClose();
    }

    void wrote(const boost::system::error_code& ec) {
        writing = false;
        Outgoing done = std::move(sends.front());
        sends.pop_front();
        if (ec) {
            sendFailure = "发送失败：" + ec.message();
            report(done.id, *sendFailure);
            // A link that cannot carry our messages is over; the read, if any, ends with it.
            if (phase == Phase::Open) {
                dropConnection();
                if (!reading) endLink(ec);
            }
            failQueuedSends(*sendFailure);
            return;
        }
        report(done.id, std::nullopt);
        pumpSends();
    }

    void report(std::uint64_t id, std::optional<std::string> error) {
        tellOwner([id, error = std::move(error)](WebSocketConnection& self) { self.deliverSendResult(id, error); });
    }

    void failQueuedSends(const std::string& error) {
        // The write under way, if any, reports for itself.
        std::size_t keep = writing ? 1 : 0;
        while (sends.size() > keep) {
            report(sends.back().id, error);
            sends.pop_back();
        }
    }

    // ---- closing ----

    void requestClose(int code, ExternalWork work) {
        if (closeCode || phase == Phase::Ended) {
            work.release();
            return;
        }
        closeCode = code;
        if (phase == Phase::Opening) {
            work.release();
            failOpening("连接已取消");
            return;
        }
        closingWork = std::move(work);
        armCloseLimit();
        pumpSends();
    }

    // A message over the limit: the link closes with the owner's code for that, after the sends
    // already made, and the owner hears of the end when the close is over.
    void closeOversized() {
        tooBig = true;
        if (closeCode) return;  // a close is under way already
        closeCode = sendableCloseCode(options.oversizeCloseCode);
        armCloseLimit();
        pumpSends();
    }

    void armCloseLimit() {
        closeTimer.expires_after(kCloseLimit);
        closeTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || self->phase == Phase::Ended) return;
            // The peer took too long: whatever is under way ends with the connection.
            self->dropConnection();
            if (!self->closeInFlight && !self->reading && !self->writing) self->endLink(asio::error::timed_out);
        });
    }

    void startClose() {
        phase = Phase::Closing;
        closeInFlight = true;
        closeSent = true;
        ws->async_close(websocket::close_reason(static_cast<std::uint16_t>(*closeCode)),
                        [self = shared_from_this()](const boost::system::error_code& ec) {
                            self->closeInFlight = false;
                            self->endLink(ec ? ec : websocket::error::closed);
                        });
    }

    void dropConnection() {
        boost::system::error_code ignored;
        if (ws) beast::get_lowest_layer(*ws).close(ignored);
    }

    // The link is over: the owner hears why, once.
    void endLink(const boost::system::error_code& ec) {
        if (phase == Phase::Ended) return;
        phase = Phase::Ended;
        closeTimer.cancel();
        dropConnection();
        failQueuedSends("连接已关闭");

        const websocket::close_reason& peer = ws->reason();
        int code = 1006;
        std::string reason;
        if (peer.code != websocket::close_code::none) {
            code = peer.code;
            reason = std::string(peer.reason.data(), peer.reason.size());
        } else if (closeCode && (closeSent || tooBig)) {
            code = *closeCode;
        }
        std::string error;
        if (tooBig) error = "消息超过 " + std::to_string(options.readMessageMax) + " 字节，连接已关闭";
        else if (peer.code != websocket::close_code::none || closeSent) error = "连接已关闭（" + std::to_string(code) + "）";
        else error = "连接已断开：" + ec.message();
        tellOwner([code, reason, error](WebSocketConnection& self) { self.deliverEnd(code, reason, error); }, &closingWork);
    }

    // The owner is gone: an open link closes as going away, an opening one is abandoned.
    void ownerGone(ExternalWork work) {
        readAllowed = false;
        requestClose(1001, std::move(work));
    }

    // The process is ending: no close handshake, no word to anyone.
    void shutDown() {
        if (phase == Phase::Ended) return;
        phase = Phase::Ended;
        openTimer.cancel();
        closeTimer.cancel();
        resolver.cancel();
        dropConnection();
        sends.erase(sends.begin() + (writing ? 1 : 0), sends.end());
        openingWork.release();
        closingWork.release();
    }
};

namespace {

// The one I/O thread of every WebSocket in the process. It lives until the process ends; then
// it drops whatever links are left and is joined.
class WebSocketThread {
public:
    static WebSocketThread& shared() {
        // OpenSSL's clean-up at exit must run after this thread has stopped using it: started
        // first, it is registered first and so runs last.
        static const bool sslReady = OPENSSL_init_ssl(0, nullptr) == 1;
        (void)sslReady;
        static WebSocketThread thread;
        return thread;
    }

    asio::io_context& io() { return io_; }

    void adopt(const std::shared_ptr<WebSocketConnection::Impl>& impl) {
        std::lock_guard lock(mutex_);
        std::erase_if(links_, [](const auto& weak) { return weak.expired(); });
        links_.push_back(impl);
    }

    ~WebSocketThread() {
        asio::post(io_, [this] {
            std::vector<std::weak_ptr<WebSocketConnection::Impl>> links;
            {
                std::lock_guard lock(mutex_);
                links.swap(links_);
            }
            for (auto& weak : links)
                if (auto impl = weak.lock()) impl->shutDown();
            work_.reset();
        });
        if (thread_.joinable()) thread_.join();
    }

private:
    WebSocketThread() : work_(std::in_place, io_.get_executor()) {
        thread_ = std::thread([this] {
            // A handler that throws must not end the process: it is logged and the loop goes on.
            for (;;) {
                try {
                    io_.run();
                    return;
                } catch (const std::exception& e) {
                    Logger("cn.ostrovan.app", "WebSocket").error("WebSocket 线程的回调抛出异常: %{public}s", {e.what()});
                } catch (...) {
                    Logger("cn.ostrovan.app", "WebSocket").error("WebSocket 线程的回调抛出异常");
                }
            }
        });
        pthread_setname_np(thread_.native_handle(), "websocket");
    }

    asio::io_context io_{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<WebSocketConnection::Impl>> links_;
    std::thread thread_;
};

template <typename F>
void onIoThread(const std::shared_ptr<WebSocketConnection::Impl>& impl, F fn) {
    asio::post(impl->io, [impl, fn = std::move(fn)]() mutable { fn(*impl); });
}

// Calls a copy, so an owner that lets go of the object from inside the event is safe.
template <typename... Args>
void fire(const std::function<void(Args...)>& event, Args... args) {
    if (!event) return;
    auto copy = event;
    copy(std::move(args)...);
}

}  // namespace

// ---- main thread ----

WebSocketConnection::WebSocketConnection(Events events) : events_(std::move(events)) {}

std::shared_ptr<WebSocketConnection> WebSocketConnection::open(WebSocketOptions options, Events events) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    std::shared_ptr<WebSocketConnection> connection(new WebSocketConnection(std::move(events)));
    MainLoop& loop = MainLoop::main();
    auto parsed = parseUrl(options.url);
    if (auto* why = std::get_if<std::string>(&parsed)) {
        loop.post([weak = connection->weak_from_this(), error = *why] {
            if (auto self = weak.lock()) self->deliverFailedBeforeOpen(error);
        });
        return connection;
    }
    auto& thread = WebSocketThread::shared();
    connection->impl_ = std::make_shared<Impl>(thread.io(), std::get<Endpoint>(std::move(parsed)), std::move(options),
                                               TlsTrust::fromEnvironment(), loop.ref(), connection->weak_from_this(),
                                               ExternalWork(loop));
    thread.adopt(connection->impl_);
    onIoThread(connection->impl_, [](Impl& impl) { impl.start(); });
    return connection;
}

WebSocketConnection::~WebSocketConnection() {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    if (waiting_) std::exchange(waiting_, std::nullopt)->fail(WebSocketError("连接已关闭"));
    if (impl_) {
        ExternalWork work(impl_->loop);
        onIoThread(impl_, [work = std::move(work)](Impl& impl) mutable { impl.ownerGone(std::move(work)); });
    }
}

Task<WebSocketMessage> WebSocketConnection::receive() {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    std::weak_ptr<WebSocketConnection> weak = weak_from_this();
    auto awaiter = suspendUntil<WebSocketMessage>([weak](Resolver<WebSocketMessage> resolver) {
        auto self = weak.lock();
        if (!self) {
            resolver.fail(WebSocketError("连接已关闭"));
            return;
        }
        self->beginReceive(std::move(resolver));
    });
    co_return co_await std::move(awaiter);
}

void WebSocketConnection::beginReceive(Resolver<WebSocketMessage> resolver) {
    if (readAhead_) {
        resolver.resolve(std::move(*readAhead_));
        readAhead_.reset();
        allowNextRead();
        return;
    }
    if (endError_) {
        resolver.fail(WebSocketError(*endError_));
        return;
    }
    if (waiting_) {
        resolver.fail(WebSocketError("已有一个接收在等待"));
        return;
    }
    waiting_ = resolver;
    resolver.setOnCancel([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->waiting_.reset();
    });
}

void WebSocketConnection::send(std::string text, std::function<void(std::string error)> onFailure) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    const std::uint64_t id = ++nextSendId_;
    if (!impl_) {
        // The URL was refused: nothing can be sent, and the caller hears so like any failure.
        MainLoop::main().post([weak = weak_from_this(), id, error = std::string("连接未能建立")] {
            if (auto self = weak.lock()) self->deliverSendResult(id, error);
        });
    } else {
        onIoThread(impl_, [id, text = std::move(text)](Impl& impl) mutable { impl.enqueue({id, std::move(text)}); });
    }
    if (onFailure) sendFailureHandlers_.emplace(id, std::move(onFailure));
}

void WebSocketConnection::close(int code) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    if (closeRequested_ || !impl_) return;
    closeRequested_ = true;
    ExternalWork work(impl_->loop);
    onIoThread(impl_, [code = sendableCloseCode(code), work = std::move(work)](Impl& impl) mutable {
        impl.requestClose(code, std::move(work));
    });
}

void WebSocketConnection::allowNextRead() {
    if (endError_ || !impl_) return;
    onIoThread(impl_, [](Impl& impl) {
        impl.readAllowed = true;
        impl.maybeRead();
    });
}

void WebSocketConnection::deliverOpened() { fire(events_.opened); }

void WebSocketConnection::deliverFailedBeforeOpen(std::string error) {
    endError_ = "连接未能建立：" + error;
    if (waiting_) std::exchange(waiting_, std::nullopt)->fail(WebSocketError(*endError_));
    fire(events_.failedBeforeOpen, std::move(error));
}

void WebSocketConnection::deliverMessage(WebSocketMessage message) {
    if (waiting_) {
        std::exchange(waiting_, std::nullopt)->resolve(std::move(message));
        allowNextRead();
        return;
    }
    readAhead_ = std::move(message);
}

void WebSocketConnection::deliverEnd(int code, std::string reason, std::string error) {
    endError_ = std::move(error);
    if (waiting_) std::exchange(waiting_, std::nullopt)->fail(WebSocketError(*endError_));
    fire(events_.closed, code, std::move(reason));
}

void WebSocketConnection::deliverSendResult(std::uint64_t id, std::optional<std::string> error) {
    auto it = sendFailureHandlers_.find(id);
    if (it == sendFailureHandlers_.end()) return;
    auto handler = std::move(it->second);
    sendFailureHandlers_.erase(it);
    if (error) handler(std::move(*error));
}

}  // namespace quillstar::net
