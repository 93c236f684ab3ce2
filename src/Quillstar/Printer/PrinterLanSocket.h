#pragma once
// One stream socket of a printer session: plain TCP or TLS to the printer's host and the family's
// port, on the printer queue. TLS checks no chain (printers present self-signed certificates);
// instead the leaf certificate must match the host's pin when there is one, and the digest of
// the leaf seen is kept so the caller can pin it after a first handshake.
//
//   auto socket = PrinterLanSocket::make(host, 9883, true, pins.pin(host));
//   co_await socket->connect();                    // ready, or PrinterLanError(network)
//   pins.record(host, *socket->observedLeafSha256());
//   socket->receiveNext([](PrinterLanSocket::Piece piece) { ... });   // on the printer queue
//   co_await socket->write(bytes);
//   socket->cancel();
//
// `connect` and `write` belong to the main thread and resume there.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Support/MainLoop.h"
#include "Support/Task.h"

namespace quillstar {

namespace net {
class TcpClientConnection;
}

class PrinterLanSocket : public std::enable_shared_from_this<PrinterLanSocket> {
public:
    static constexpr double kConnectSeconds = 15.0;
    static constexpr std::size_t kMaxPiece = 65536;

    // What one receive delivered: bytes (possibly none), whether the printer ended the stream,
    // whether the stream broke (an error, the cancel included).
    struct Piece {
        std::string bytes;
        bool complete = false;
        bool failed = false;
    };

    // Nothing goes on the wire before `connect`. `pin`: the 64 lower-case hex digits the TLS
    // leaf must hash to, or none to accept any leaf.
    static std::shared_ptr<PrinterLanSocket> make(std::string host, std::uint16_t port, bool tls,
                                                  std::optional<std::string> pin);
    PrinterLanSocket(const PrinterLanSocket&) = delete;
    PrinterLanSocket& operator=(const PrinterLanSocket&) = delete;
    ~PrinterLanSocket();

    // Once. Returns when the connection is ready; throws PrinterLanError(network) when it fails,
    // is cancelled, or is not ready within kConnectSeconds on the main loop's clock (a host
    // that refuses or does not answer leaves it trying until then).
    Task<void> connect();
    // Sends `bytes` after every earlier write; returns once the system took them all, or throws
    // PrinterLanError(network). A write before ready waits for it.
    Task<void> write(std::string bytes);
    // The SHA-256 (lower-case hex) of the leaf certificate of the last handshake, TLS only.
    std::optional<std::string> observedLeafSha256() const;
    // Asks for the next 1 to kMaxPiece bytes; `onQueue` gets them on the printer queue. One at
    // a time.
    void receiveNext(std::function<void(Piece)> onQueue);
    // Any thread, idempotent: closes at once and silently; what waits ends with an error.
    void cancel();

    struct Leaf;

private:
    PrinterLanSocket(std::shared_ptr<net::TcpClientConnection> connection, std::shared_ptr<Leaf> leaf);

    std::shared_ptr<net::TcpClientConnection> connection_;
    std::shared_ptr<Leaf> leaf_;
    TimerHandle connectTimer_;  // main thread
};

}  // namespace quillstar
