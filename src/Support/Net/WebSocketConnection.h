#pragma once
// A client WebSocket over TLS (wss only), for a peer that the application reaches outward.
//
// The link lives on a shared I/O thread; everything it reports reaches the main thread through
// `MainLoop::post`, and nothing is reported once the owner has let go of the object. Opening
// resolves, connects, checks the peer (the system store plus QUILLSTAR_EXTRA_CA_FILE, the host
// name or address, see TlsTrust.h) and upgrades, all under one time limit; a refused upgrade,
// a redirect included, fails the opening (redirects are never followed). Once open there is no
// idle limit. No cookies are sent or kept.
//
//   auto socket = net::WebSocketConnection::open({.url = "wss://relay.example:16667/p/x"}, {
//       .opened = [] { ... },
//       .closed = [](int code, std::string reason) { ... },
//       .failedBeforeOpen = [](std::string error) { ... },
//   });
//   socket->send("{\"v\":1}", [](std::string error) { ... });   // only failures are told
//   net::WebSocketMessage message = co_await socket->receive();
//   socket->close(1001);
//
// Reading. The link reads one message ahead of `receive` and no further: a message waits in
// the object until a `receive` takes it, and only then is the next one read. So a peer's close
// or a lost link shows (as `closed`, and as the error of the waiting or next `receive`) while
// nothing is waiting to be taken, and a slow owner holds the peer back instead of filling
// memory. A message over `readMessageMax` bytes ends the link: we close with
// `oversizeCloseCode` (1009 unless the owner's protocol says otherwise), holding no more than
// one byte past the limit, and the waiting or next `receive` fails once the close is over.
//
// Virtual time. Opening and our own closing are work in flight (`ExternalWork`): a ManualLoop
// waits for them. An open link waiting for the peer is not, so an idle socket never keeps
// `runUntilIdle` from returning.
//
// Ending. Dropping the object closes an open link with 1001 (the close still completes, for a
// short while, after the owner is gone) and abandons an opening one; a waiting `receive` then
// fails. Main thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Support/Error.h"
#include "Support/MainLoop.h"
#include "Support/Task.h"

namespace quillstar::net {

struct WebSocketOptions {
    std::string url;                  // wss://host[:port][/path][?query]; ws:// and user info refused
    double openTimeoutSeconds = 20;   // one limit over resolve, connect, TLS handshake and upgrade
    std::size_t readMessageMax = 131072;
    int oversizeCloseCode = 1009;     // our close code for a message over readMessageMax
};

// One received message: the text's UTF-8 bytes, or a binary message's bytes.
struct WebSocketMessage {
    std::string data;
    bool isBinary = false;
};

// Why a receive failed (the link ended, or the object was let go).
class WebSocketError final : public Error {
public:
    explicit WebSocketError(std::string text) : text_(std::move(text)) {}
    std::string description() const override { return text_; }

private:
    std::string text_;
};

class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection> {
public:
    struct Events {
        std::function<void()> opened;
        // After `opened`, once: the peer's close code and reason; else the code we closed with
        // (`oversizeCloseCode` for a message over the limit) when the peer sent none; else 1006,
        // the link lost.
        std::function<void(int code, std::string reason)> closed;
        // Instead of `opened`, once: a bad URL, no address, refused connection, TLS failure,
        // refused upgrade (a 3xx included), the time limit, or `close` before the link opened.
        std::function<void(std::string error)> failedBeforeOpen;
    };

    // Starts opening at once; events come through MainLoop::post. Main thread.
    static std::shared_ptr<WebSocketConnection> open(WebSocketOptions options, Events events);
    ~WebSocketConnection();
    WebSocketConnection(const WebSocketConnection&) = delete;
    WebSocketConnection& operator=(const WebSocketConnection&) = delete;

    // The next message; fails with WebSocketError once the link has ended (after the message
    // already read, if any), and at once while another receive is waiting. May be called before
    // the link opens. Cancelling it loses nothing: the message goes to the next receive. The
    // task holds the object weakly.
    Task<WebSocketMessage> receive();
    // Sends `text` as one text message after every earlier send (those made before the link
    // opened go out once it does). `onFailure` is called, on the main thread, only if this
    // message cannot be sent; after a failure every later send fails too.
    void send(std::string text, std::function<void(std::string error)> onFailure = {});
    // Closes the link after the sends already made, with `code` (one that may not be sent,
    // such as 1005 or 1006, becomes 1000) and no reason; after 5 s (sends, close handshake,
    // TLS shutdown) the connection is simply dropped. Before the link opened it abandons the opening (failedBeforeOpen).
    // Later calls do nothing.
    void close(int code = 1001);

    struct Impl;

private:
    explicit WebSocketConnection(Events events);
    void deliverOpened();
    void deliverFailedBeforeOpen(std::string error);
    void deliverMessage(WebSocketMessage message);
    void deliverEnd(int code, std::string reason, std::string error);
    void deliverSendResult(std::uint64_t id, std::optional<std::string> error);
    void beginReceive(Resolver<WebSocketMessage> resolver);
    void allowNextRead();

    Events events_;
    std::shared_ptr<Impl> impl_;
    bool closeRequested_ = false;
    // What the link read ahead, waiting for a receive; or, once it ended, why.
    std::optional<WebSocketMessage> readAhead_;
    std::optional<std::string> endError_;
    std::optional<Resolver<WebSocketMessage>> waiting_;
    std::uint64_t nextSendId_ = 0;
    std::map<std::uint64_t, std::function<void(std::string)>> sendFailureHandlers_;
};

}  // namespace quillstar::net
