#pragma once
// The relay link's socket as the bridge sees it: one WebSocket to the box.
//
// One object stands for both the socket of a link and the connection that carries it, so the
// bridge keeps the same object as its socket and its network and tells sockets apart by
// identity. Events, receives and send failures reach the main thread only, and only while the
// object lives:
//
//   auto socket = factory(url, {
//       .opened = [](ComputerRelaySocket* s) { ... },             // compare s with the current socket
//       .closed = [](ComputerRelaySocket* s) { ... },
//       .failedBeforeOpen = [](ComputerRelaySocket* s, std::string why) { ... },
//   });
//   ComputerRelayMessage m = co_await socket->receive();           // throws once the link ends
//   socket->send(text, [](std::string error) { ... });             // only failures are told
//   socket->close(1001);
//
// The application's factory opens a TLS WebSocket (Support/Net) with one 20 s limit over
// resolve, connect, TLS and upgrade, a maximum message size of 131,072 bytes, no cookies and
// no redirects; tests hand the bridge a scripted one.

#include <functional>
#include <memory>
#include <string>

#include "Support/Task.h"

namespace quillstar {

// One received WebSocket message: its bytes, and whether it came as binary.
struct ComputerRelayMessage {
    std::string bytes;
    bool binary = false;
};

class ComputerRelaySocket {
public:
    // Each runs on the main thread with the socket it concerns; none runs after the socket is
    // destroyed. `closed` follows only an open socket; a socket that never opened reports
    // `failedBeforeOpen` instead (no route, refused, TLS failure, refused upgrade or redirect,
    // time-out).
    struct Events {
        std::function<void(ComputerRelaySocket*)> opened;
        std::function<void(ComputerRelaySocket*)> closed;
        std::function<void(ComputerRelaySocket*, std::string error)> failedBeforeOpen;
    };

    virtual ~ComputerRelaySocket() = default;

    // The next message, one per call, one call at a time; fails once the link ends (closed by
    // either side, a message over the maximum size, a broken frame). Cancelling the awaiting
    // task ends the wait.
    virtual Task<ComputerRelayMessage> receive() = 0;
    // Sends `text` as one text message and returns at once; `onFailure` runs on the main
    // thread if the message could not be sent.
    virtual void send(std::string text, std::function<void(std::string error)> onFailure) = 0;
    // Closes with `code` and no reason; later sends fail. Idempotent.
    virtual void close(int code) = 0;
};

// Makes and starts the socket of one link to `url`.
using ComputerRelaySocketFactory =
    std::function<std::shared_ptr<ComputerRelaySocket>(const std::string& url, ComputerRelaySocket::Events events)>;

// The application's factory: a TLS WebSocket verified against the system store and the file of
// QUILLSTAR_EXTRA_CA_FILE.
ComputerRelaySocketFactory makeWebSocketRelaySocketFactory();

}  // namespace quillstar
