/*
 * Opens one TCP or TLS stream and turns its callbacks into awaitable steps. The connection reports
 * to a state handler and, for TLS, to a certificate check that stores the leaf's digest in the
 * shared Leaf, where observedLeafSha256 reads it. Connecting is a race between that state handler
 * and a timer, settled by one PrinterLanOnce. Await connect before reading the digest, since the
 * handshake is what fills it in. Reads bypass the awaitable layer and hand their pieces straight
 * to the callback.
 */
#include "Quillstar/Printer/PrinterLanSocket.h"

#include <mutex>
#include <string_view>
#include <utility>

#include "Quillstar/Printer/PrinterLanClock.h"
#include "Quillstar/Printer/PrinterLanTypes.h"
#include "Support/Crypto.h"
#include "Support/Net/TcpClientConnection.h"

namespace quillstar {

using net::TcpClientConnection;

namespace {

PrinterLanError network() { return PrinterLanError(PrinterLanError::Kind::network); }

}  // namespace

// The pin a handshake must meet and the leaf it met. Shared with the connection's check, which
// runs on the printer queue, so the socket itself is never held by its own connection.
struct PrinterLanSocket::Leaf {
    const std::optional<std::string> pin;
    // Guards observed only; pin is const and is read without the lock.
    mutable std::mutex mutex;
    std::optional<std::string> observed;

    explicit Leaf(std::optional<std::string> p) : pin(std::move(p)) {}

    bool check(std::string_view der) {
        std::string digest = sha256Hex(der);
        const bool accepted = !pin || *pin == digest;
        std::lock_guard lock(mutex);
        // Stored even when the leaf is refused: with a pin of "ab..." and a leaf hashing to
        // "cd...", check returns false and observed still becomes "cd...".
        observed = std::move(digest);
        return accepted;
    }
};

std::shared_ptr<PrinterLanSocket> PrinterLanSocket::make(std::string host, std::uint16_t port, bool tls,
                                                         std::optional<std::string> pin) {
    auto leaf = std::make_shared<Leaf>(std::move(pin));
    TcpClientConnection::Options options;
    options.ipv4 = std::move(host);
    options.port = port;
    options.tls = tls;
    // A plain TCP socket gets no check, so its observed digest stays empty.
    if (tls) options.checkLeaf = [leaf](std::string_view der) { return leaf->check(der); };
    auto connection = TcpClientConnection::create(printerLanQueue(), std::move(options));
    // The constructor is private, which rules out std::make_shared here.
    return std::shared_ptr<PrinterLanSocket>(new PrinterLanSocket(std::move(connection), std::move(leaf)));
}

PrinterLanSocket::PrinterLanSocket(std::shared_ptr<TcpClientConnection> connection, std::shared_ptr<Leaf> leaf)
    : connection_(std::move(connection)), leaf_(std::move(leaf)) {}

PrinterLanSocket::~PrinterLanSocket() = default;

Task<void> PrinterLanSocket::connect() {
    // The wait keeps the socket, and with it the connection, until it is decided.
    auto self = shared_from_this();
    auto wait = suspendUntil<bool>([self](Resolver<bool> resolver) {
        // Shared by the state handler and the timer. Whichever claims it first resumes the wait,
        // so the resolver is used once.
        auto once = std::make_shared<PrinterLanOnce>();
        // Stays installed after the wait: later changes find the guard used.
        self->connection_->setStateHandler(
            [once, resolver](TcpClientConnection::State state, const std::optional<net::NetError>&) {
                switch (state) {
                    case TcpClientConnection::State::Ready:
                        if (once->claim()) resolver.resolve(true);
                        break;
                    case TcpClientConnection::State::Failed:
                    case TcpClientConnection::State::Cancelled:
                        if (once->claim()) resolver.fail(network());
                        break;
                    default:  // still setting up, or waiting for a peer that refuses or is absent
                        break;
                }
            });
        // Started only after the handler is installed, so that no state change can go by unseen.
        self->connection_->start();
        std::weak_ptr<TcpClientConnection> connection = self->connection_;
        self->connectTimer_ =
            schedulePrinterLanTimeout(MainLoop::main(), kConnectSeconds, [once, resolver, connection] {
                if (!once->claim()) return;
                // The claim comes before this cancel, so the Cancelled state it may cause finds
                // the guard used and does not fail the resolver a second time.
                if (auto live = connection.lock()) live->cancel();
                resolver.fail(network());
            });
    });
    // Stops the timer whether the wait returns or throws. It refers to a member, which is still
    // there because self was declared earlier and is therefore destroyed later.
    struct CancelTimerOnExit {
        TimerHandle& timer;
        ~CancelTimerOnExit() { timer.cancel(); }
    } cancelTimer{connectTimer_};
    co_await std::move(wait);
}

Task<void> PrinterLanSocket::write(std::string bytes) {
    // This copy keeps the connection alive until the send is decided; nothing after it touches the
    // socket object.
    auto connection = connection_;
    auto wait = suspendUntil<bool>([connection, bytes = std::move(bytes)](Resolver<bool> resolver) mutable {
        connection->send(std::move(bytes), [resolver](std::optional<net::NetError> error) {
            if (error) resolver.fail(network());
            else resolver.resolve(true);
        });
    });
    co_await std::move(wait);
}

std::optional<std::string> PrinterLanSocket::observedLeafSha256() const {
    // The digest may be written on the printer queue while the main thread reads it here.
    std::lock_guard lock(leaf_->mutex);
    return leaf_->observed;
}

void PrinterLanSocket::receiveNext(std::function<void(Piece)> onQueue) {
    connection_->receive(
        1, kMaxPiece,
        [onQueue = std::move(onQueue)](std::string bytes, bool complete, std::optional<net::NetError> error) {
            // Only the presence of an error is passed on, next to whatever bytes came with it.
            onQueue(Piece{std::move(bytes), complete, error.has_value()});
        });
}

void PrinterLanSocket::cancel() { connection_->cancel(); }

}  // namespace quillstar
