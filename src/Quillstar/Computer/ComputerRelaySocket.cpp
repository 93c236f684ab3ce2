#include "Quillstar/Computer/ComputerRelaySocket.h"

#include "Support/Net/WebSocketConnection.h"

namespace quillstar {

namespace {

constexpr double kOpenTimeoutSeconds = 20;
constexpr std::size_t kMessageMaxBytes = 131072;

// The relay socket over the TLS WebSocket of Support/Net. The connection reports only while this
// object holds it, and this object reports only while someone holds it; letting it go closes an
// open link with 1001.
class WebSocketRelaySocket final : public ComputerRelaySocket {
public:
    static std::shared_ptr<WebSocketRelaySocket> open(const std::string& url, Events events) {
        auto socket = std::shared_ptr<WebSocketRelaySocket>(new WebSocketRelaySocket(std::move(events)));
        std::weak_ptr<WebSocketRelaySocket> weak = socket;
        socket->connection_ = net::WebSocketConnection::open(
            // Every end of a link that is ours, a message over the limit included, is a close
            // with 1001.
            {.url = url,
             .openTimeoutSeconds = kOpenTimeoutSeconds,
             .readMessageMax = kMessageMaxBytes,
             .oversizeCloseCode = 1001},
            {
                .opened =
                    [weak] {
                        if (auto self = weak.lock(); self && self->events_.opened) self->events_.opened(self.get());
                    },
                .closed =
                    [weak](int, std::string) {
                        if (auto self = weak.lock(); self && self->events_.closed) self->events_.closed(self.get());
                    },
                .failedBeforeOpen =
                    [weak](std::string error) {
                        if (auto self = weak.lock(); self && self->events_.failedBeforeOpen)
                            self->events_.failedBeforeOpen(self.get(), std::move(error));
                    },
            });
        return socket;
    }

    Task<ComputerRelayMessage> receive() override {
        // Nothing of this object is touched after the wait: it may be gone by then.
        auto connection = connection_;
        auto message = co_await connection->receive();
        co_return ComputerRelayMessage{std::move(message.data), message.isBinary};
    }

    void send(std::string text, std::function<void(std::string)> onFailure) override {
        connection_->send(std::move(text), std::move(onFailure));
    }

    void close(int code) override { connection_->close(code); }

private:
    explicit WebSocketRelaySocket(Events events) : events_(std::move(events)) {}

    Events events_;
    std::shared_ptr<net::WebSocketConnection> connection_;
};

}  // namespace

ComputerRelaySocketFactory makeWebSocketRelaySocketFactory() {
    return [](const std::string& url, ComputerRelaySocket::Events events) -> std::shared_ptr<ComputerRelaySocket> {
        return WebSocketRelaySocket::open(url, std::move(events));
    };
}

}  // namespace quillstar
