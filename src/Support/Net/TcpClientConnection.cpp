#include "Support/Net/TcpClientConnection.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "Support/Net/IoQueueImpl.h"
#include "Support/Net/IoQueuePost.h"

namespace quillstar::net {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using State = TcpClientConnection::State;

namespace {

constexpr auto kRetryInterval = std::chrono::seconds(1);
// Most that one read asks the socket for; a larger `maximum` is filled in several reads.
constexpr std::size_t kReadPiece = 64 * 1024;

boost::system::error_code systemError(int number) { return {number, boost::system::system_category()}; }

// What a connect meets while the peer is not (yet) there: worth trying again.
bool isWaitingError(const boost::system::error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
           ec == asio::error::network_unreachable || ec == asio::error::timed_out;
}

// Errors of the TLS layer carry no system error number.
NetError connectionError(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return makeNetError(ec);
    NetError error;
    error.description = ec.message();
    return error;
}

}  // namespace

// Everything below runs on the queue, except the state handler's slot (under its mutex).
struct TcpClientConnection::Impl final : QueueMember, std::enable_shared_from_this<TcpClientConnection::Impl> {
    struct PendingRead {
        std::string got;
        std::size_t least = 1;
        std::size_t most = 1;
        ReceiveHandler handler;
    };
    struct PendingSend {
        std::string bytes;
        SendHandler handler;
    };

    Impl(std::shared_ptr<IoQueue::Impl> q, Options o)
        : queue(std::move(q)), options(std::move(o)), socket(queue->io), retryTimer(queue->io) {}

    bool onQueue() const { return std::this_thread::get_id() == queue->threadId; }
    bool ended() const { return state == State::Failed || state == State::Cancelled; }
    NetError endError() const { return state == State::Failed && failure ? *failure : cancelledNetError(); }

    void closeNow() override { cancelNow(); }

    void start() {
        if (started || ended()) return;
        started = true;
        boost::system::error_code ec;
        address = asio::ip::make_address_v4(options.ipv4, ec);
        if (ec) {
            fail(makeNetError(systemError(EINVAL)));
            return;
        }
        state = State::Preparing;
        report(State::Preparing, std::nullopt);
        if (state == State::Preparing) connect();
    }

    void connect() {
        closeSocket();
        // Opened here rather than by Asio, which would leave it inheritable by child processes.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
        if (fd < 0) {
            fail(makeNetError(systemError(errno)));
            return;
        }
        boost::system::error_code ec;
        socket.assign(tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            fail(connectionError(ec));
            return;
        }
        socket.async_connect(tcp::endpoint(address, options.port),
                             [self = shared_from_this()](const boost::system::error_code& error) { self->connected(error); });
    }

    void connected(const boost::system::error_code& ec) {
        if (ended()) return;  // our own close ended the attempt
        if (ec && isWaitingError(ec)) {
            closeSocket();
            state = State::Waiting;
            report(State::Waiting, connectionError(ec));
            if (state != State::Waiting) return;
            retryTimer.expires_after(kRetryInterval);
            retryTimer.async_wait([self = shared_from_this()](const boost::system::error_code& timerError) {
                if (!timerError && self->state == State::Waiting) self->connect();
            });
            return;
        }
        if (ec) {
            fail(connectionError(ec));
            return;
        }
        if (options.tls) secure();
        else becomeReady();
    }

    void secure() {
        try {
            tlsContext.emplace(ssl::context::tls_client);
        } catch (const boost::system::system_error& e) {
            fail(connectionError(e.code()));
            return;
        }
        SSL_CTX* ctx = tlsContext->native_handle();
        // Peer verification has to be on for a refusal to fail the handshake; the callback
        // takes the place of the whole chain check, so nothing else is verified.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_cert_verify_callback(ctx, &Impl::checkLeaf, this);
        tls.emplace(std::move(socket), *tlsContext);
        tls->async_handshake(ssl::stream_base::client, [self = shared_from_this()](const boost::system::error_code& ec) {
            self->secured(ec);
        });
    }

    // OpenSSL's certificate check, during the handshake (on the queue). `arg` is the
    // connection, which the handshake under way keeps alive.
    static int checkLeaf(X509_STORE_CTX* store, void* arg) {
        auto* self = static_cast<Impl*>(arg);
        if (self->ended()) return 0;  // bytes still buffered after a cancel: decided already
        X509* leaf = X509_STORE_CTX_get0_cert(store);
        const int length = leaf ? i2d_X509(leaf, nullptr) : -1;
        if (length <= 0) {
            X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
            return 0;
        }
        std::string der(static_cast<std::size_t>(length), '\0');
        auto* out = reinterpret_cast<unsigned char*>(der.data());
        i2d_X509(leaf, &out);
        bool accepted = true;
        if (self->options.checkLeaf) {
            // An exception must not unwind through OpenSSL: it counts as a refusal.
            try {
                accepted = self->options.checkLeaf(der);
            } catch (...) {
                accepted = false;
            }
        }
        if (!accepted) {
            X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
            return 0;
        }
        return 1;
    }

    void secured(const boost::system::error_code& ec) {
        if (ended()) return;
        if (ec) {
            NetError error = connectionError(ec);
            const long verify = SSL_get_verify_result(tls->native_handle());
            if (verify != X509_V_OK) error.description += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
            fail(std::move(error));
            return;
        }
        becomeReady();
    }

    void becomeReady() {
        state = State::Ready;
        report(State::Ready, std::nullopt);
        if (state != State::Ready) return;
        readMore();
        pumpSends();
    }

    // ---- reading ----

    void receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler) {
        if (read) {
            handler({}, false, makeNetError(systemError(EALREADY)));
            return;
        }
        const std::size_t most = std::max<std::size_t>(maximum, 1);
        read = PendingRead{{}, std::clamp<std::size_t>(minimum, 1, most), most, std::move(handler)};
        readMore();
    }

    void readMore() {
        if (!read || readInFlight) return;
        if (ended()) {
            finishRead(false, endError());
            return;
        }
        if (state != State::Ready) return;  // starts once connected
        if (peerFinished) {
            finishRead(true, std::nullopt);
            return;
        }
        // Read into a buffer of the connection's own: growing `got` by a whole piece would
        // zero-fill 64 KiB per read and hand a short read out with all that capacity.
        if (!scratch) scratch = std::make_unique_for_overwrite<char[]>(kReadPiece);
        const std::size_t piece = std::min(kReadPiece, read->most - read->got.size());
        readInFlight = true;
        auto buffer = asio::buffer(scratch.get(), piece);
        auto done = [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
            self->onRead(ec, n);
        };
        if (tls) tls->async_read_some(buffer, std::move(done));
        else socket.async_read_some(buffer, std::move(done));
    }

    void onRead(const boost::system::error_code& ec, std::size_t n) {
        readInFlight = false;
        read->got.append(scratch.get(), n);
        if (ended()) {
            // Nothing read after a cancel is handed out.
            if (state == State::Cancelled) read->got.clear();
            finishRead(false, endError());
            return;
        }
        if (ec == asio::error::eof) {
            peerFinished = true;
            finishRead(true, std::nullopt);
            return;
        }
        if (ec) {
            // The read learns first, then the state.
            NetError error = connectionError(ec);
            finishRead(false, error);
            fail(std::move(error));
            return;
        }
        if (read->got.size() >= read->least) finishRead(false, std::nullopt);
        else readMore();
    }

    void finishRead(bool complete, std::optional<NetError> error) {
        PendingRead done = std::move(*read);
        read.reset();
        if (done.handler) done.handler(std::move(done.got), complete, std::move(error));
    }

    // ---- sending ----

    void send(std::string bytes, SendHandler handler) {
        sends.push_back({std::move(bytes), std::move(handler)});
        pumpSends();
    }

    void pumpSends() {
        while (!writeInFlight && !sends.empty()) {
            if (ended()) {
                PendingSend done = std::move(sends.front());
                sends.pop_front();
                reportSend(done, endError(), false);
                continue;
            }
            if (state != State::Ready) return;  // they go once connected
            writeInFlight = true;
            auto buffer = asio::buffer(sends.front().bytes);
            auto done = [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) { self->onWritten(ec); };
            if (tls) asio::async_write(*tls, buffer, std::move(done));
            else asio::async_write(socket, buffer, std::move(done));
        }
    }

    void onWritten(const boost::system::error_code& ec) {
        writeInFlight = false;
        PendingSend done = std::move(sends.front());
        sends.pop_front();
        std::optional<NetError> error;
        bool failsNow = false;
        if (ec) {
            failsNow = !ended();
            error = failsNow ? connectionError(ec) : endError();
        }
        reportSend(done, error, failsNow);
        if (failsNow) fail(*error);
        pumpSends();
    }

    // A handler that throws leaves the exception to the queue's loop, but must not strand the
    // sends behind it, nor the failure it was told of: the loop's next turn takes them up.
    void reportSend(PendingSend& done, const std::optional<NetError>& error, bool failsNow) {
        if (!done.handler) return;
        struct EndReport {
            Impl& impl;
            std::optional<NetError> failure;
            int exceptions = std::uncaught_exceptions();
            ~EndReport() {
                if (std::uncaught_exceptions() <= exceptions) return;
                asio::post(impl.queue->io, [self = impl.shared_from_this(), failure = std::move(failure)] {
                    if (failure) self->fail(*failure);
                    self->pumpSends();
                });
            }
        } endReport{*this, failsNow ? error : std::nullopt};
        done.handler(error);
    }

    // ---- ending ----

    void fail(NetError error) {
        if (ended()) return;
        state = State::Failed;
        failure = error;
        closeSocket();
        report(State::Failed, error);
        dropStateHandler();
        // What waits and is not under way ends now; what is under way ends through the close.
        readMore();
        pumpSends();
    }

    void cancelNow() {
        const bool tell = !ended();
        if (tell) state = State::Cancelled;
        closeSocket();
        if (!tell) return;
        // Told from the loop, never inside the call that cancelled.
        asio::post(queue->io, [self = shared_from_this()] {
            self->report(State::Cancelled, std::nullopt);
            self->dropStateHandler();
            self->readMore();
            self->pumpSends();
        });
    }

    // The last handle went: closed like a cancel, but nobody is told anything.
    void abandon() {
        dropStateHandler();
        if (read) read->handler = nullptr;
        for (auto& pending : sends) pending.handler = nullptr;
        if (!ended()) state = State::Cancelled;
        closeSocket();
    }

    // Closes the descriptor at once: no shutdown, no TLS close_notify, no lingering. Asio ends
    // the operations under way on it as aborted.
    void closeSocket() {
        boost::system::error_code ignored;
        retryTimer.cancel();
        if (tls) tls->next_layer().close(ignored);
        socket.close(ignored);
    }

    // ---- the state handler ----

    void report(State reported, const std::optional<NetError>& error) {
        StateHandler handler;
        {
            std::lock_guard lock(handlerMutex);
            handler = stateHandler;
        }
        // A copy: the handler may replace itself, or drop the connection, while it runs.
        if (handler) handler(reported, error);
    }

    void dropStateHandler() {
        StateHandler old;
        std::lock_guard lock(handlerMutex);
        handlersClosed = true;
        old = std::move(stateHandler);
        stateHandler = nullptr;
    }

    const std::shared_ptr<IoQueue::Impl> queue;  // keeps the event loop alive as long as the socket
    const Options options;
    asio::ip::address_v4 address;
    tcp::socket socket;  // until TLS takes it over
    std::optional<ssl::context> tlsContext;
    std::optional<ssl::stream<tcp::socket>> tls;  // declared after its context, so it goes first
    asio::steady_timer retryTimer;
    State state = State::Setup;
    bool started = false;
    std::optional<NetError> failure;

    std::optional<PendingRead> read;
    std::unique_ptr<char[]> scratch;  // where the read under way lands, kReadPiece bytes
    bool readInFlight = false;
    bool peerFinished = false;

    std::deque<PendingSend> sends;  // the front one is under way while writeInFlight
    bool writeInFlight = false;

    std::mutex handlerMutex;
    StateHandler stateHandler;
    bool handlersClosed = false;  // after the last state: a handler set now is dropped
};

std::shared_ptr<TcpClientConnection> TcpClientConnection::create(IoQueue& queue, Options options) {
    auto impl = std::make_shared<Impl>(queue.impl(), std::move(options));
    // On a queue that has shut down nothing runs: the connection stays unstarted.
    queue.impl()->adopt(impl);
    return std::make_shared<TcpClientConnection>(std::move(impl));
}

TcpClientConnection::TcpClientConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpClientConnection::~TcpClientConnection() {
    if (impl_->onQueue()) {
        impl_->abandon();
        return;
    }
    postToLiveQueue(*impl_->queue, [impl = impl_] { impl->abandon(); });
}

void TcpClientConnection::setStateHandler(StateHandler handler) {
    StateHandler old;
    std::lock_guard lock(impl_->handlerMutex);
    if (impl_->handlersClosed) {
        old = std::move(handler);  // nothing would ever call it
        return;
    }
    old = std::exchange(impl_->stateHandler, std::move(handler));
}

void TcpClientConnection::start() {
    postToLiveQueue(*impl_->queue, [impl = impl_] { impl->start(); });
}

void TcpClientConnection::receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler) {
    postToLiveQueue(*impl_->queue, [impl = impl_, minimum, maximum, handler = std::move(handler)]() mutable {
        impl->receive(minimum, maximum, std::move(handler));
    });
}

void TcpClientConnection::send(std::string bytes, SendHandler handler) {
    postToLiveQueue(*impl_->queue, [impl = impl_, bytes = std::move(bytes), handler = std::move(handler)]() mutable {
        impl->send(std::move(bytes), std::move(handler));
    });
}

void TcpClientConnection::cancel() {
    if (impl_->onQueue()) {
        impl_->cancelNow();
        return;
    }
    postToLiveQueue(*impl_->queue, [impl = impl_] { impl->cancelNow(); });
}

}  // namespace quillstar::net
