// The relay link: the socket's events, the hello and its acknowledgement, the receive loop and
// sending. Every end of a link goes through `disconnect()`; work of an ended link finds the
// generation changed (hello wait, receive loop) or its socket replaced (socket events, send
// failures) and does nothing.
#include "Quillstar/Computer/NativeComputerBridge.h"

#include <cmath>

#include "Support/Text.h"

namespace quillstar {

namespace {

constexpr const char* kHelloUnacknowledged = "盒子未确认电脑控制连接，请重新连接";
constexpr const char* kHelloMismatch = "盒子确认的账号或设备与本次连接不一致，请重新连接";
constexpr const char* kLinkedLabel = "电脑控制已开启 · 已连接盒子，等待任务";

Json sortedAllowed(const std::set<std::string>& apps) {
    // A std::set already iterates in plain byte order.
    return Json(std::vector<std::string>(apps.begin(), apps.end()));
}

bool isVersionOne(const Json& message) {
    auto v = json::readNumber(message, "v");
    return v && *v == 1;
}

bool isTextEqual(const Json& message, std::string_view key, const std::string& expected) {
    auto it = message.find(key);
    return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// JSON has no NaN or infinity. The serialiser would quietly write null in their place; the box
// is meant to get no message it could take for a valid one instead.
bool hasNonFiniteNumber(const Json& value) {
    if (value.is_number_float()) return !std::isfinite(value.get<double>());
    if (value.is_structured())
        for (const auto& item : value)
            if (hasNonFiniteNumber(item)) return true;
    return false;
}

}  // namespace

// ---- Sending ----

void NativeComputerBridge::send(const Json& message) {
    if (!socket_) return;
    // A message that is not valid JSON text (invalid UTF-8, a number JSON cannot carry) goes out
    // as null.
    std::string text = "null";
    if (!hasNonFiniteNumber(message)) {
        try {
            text = message.dump();
        } catch (const Json::exception&) {
            text = "null";
        }
    }
    std::weak_ptr<ComputerRelaySocket> sentOn = socket_;
    socket_->send(std::move(text), [weak = weakFactory_.weak(), sentOn](std::string) {
        // Its own turn: a socket that reports a failure from inside `send` must not end the
        // link in the middle of whatever was sending.
        MainLoop::main().post([weak, sentOn] {
            auto* self = weak.get();
            auto socket = sentOn.lock();
            if (!self || !socket || self->socket_ != socket) return;
            self->endLink(kLinkLostText);
        });
    });
}

void NativeComputerBridge::endLink(const std::string& text) {
    errorMessage_ = text;
    disconnect();
    dispatchStateEvent();
}

// ---- Opening and the hello ----

void NativeComputerBridge::openRelaySocket(const std::string& url) {
    if (!relaySocketFactory_) relaySocketFactory_ = makeWebSocketRelaySocketFactory();
    auto weak = weakFactory_.weak();
    socket_ = relaySocketFactory_(url, {
                                           .opened =
                                               [weak](ComputerRelaySocket* socket) {
                                                   if (auto* self = weak.get()) self->socketOpened(socket);
                                               },
                                           .closed =
                                               [weak](ComputerRelaySocket* socket) {
                                                   if (auto* self = weak.get()) self->socketEnded(socket);
                                               },
                                           .failedBeforeOpen =
                                               [weak](ComputerRelaySocket* socket, std::string) {
                                                   if (auto* self = weak.get()) self->socketEnded(socket);
                                               },
                                       });
}

void NativeComputerBridge::socketOpened(ComputerRelaySocket* socket) {
    if (!socket_ || socket_.get() != socket) return;
    sendHello();
}

void NativeComputerBridge::socketEnded(ComputerRelaySocket* socket) {
    // A socket that never opened ends the link as a lost one would: otherwise the page would show
    // "linking" until the user gave up.
    if (!socket_ || socket_.get() != socket) return;
    endLink(kLinkLostText);
}

void NativeComputerBridge::sendHello() {
    if (!enabled_ || !connectToken_) return;
    // The token goes once: a link sends exactly one hello.
    std::string token = std::move(*connectToken_);
    connectToken_.reset();
    std::weak_ptr<ComputerRelaySocket> socket = socket_;
    send({{"v", 1},
          {"kind", "hello"},
          {"computerId", computerId_},
          {"platform", "macos"},
          {"enabled", true},
          {"allowedApps", sortedAllowed(allowedApps_)},
          {"connectToken", token}});
    const auto generation = generation_;
    auto weak = weakFactory_.weak();

    // Not kept: it fires once and then finds the generation changed or the link acknowledged.
    MainLoop::main().schedule(kHelloWaitSeconds, [weak, generation] {
        auto* self = weak.get();
        if (!self || self->generation_ != generation || self->connected_) return;
        self->endLink(kHelloUnacknowledged);
    });

    auto cancel = std::make_shared<CancelState>();
    receiveTask_ = TaskHandle(cancel);
    spawn(receiveLoop(weak, socket, generation), {}, cancel);
}

// ---- Acknowledgement ----

bool NativeComputerBridge::isHelloAck(const Json& message, const std::string& computerId,
                                      const std::string& accountId, const std::string& deviceId) {
    if (computerId.empty() || accountId.empty() || deviceId.empty()) return false;
    if (!message.is_object() || !isVersionOne(message) || !isTextEqual(message, "kind", "hello_ack")) return false;
    return isTextEqual(message, "computerId", computerId) && isTextEqual(message, "accountId", accountId) &&
           isTextEqual(message, "deviceId", deviceId);
}

void NativeComputerBridge::handleHelloAck(const Json& message) {
    if (!enabled_ || connected_) return;
    if (connectionAccountId_ && connectionDeviceId_ &&
        isHelloAck(message, computerId_, *connectionAccountId_, *connectionDeviceId_)) {
        connected_ = true;
        errorMessage_.reset();
        if (panel_) panel_->resetPreview(kLinkedLabel);
        dispatchStateEvent();
        flushLogs();
        return;
    }
    endLink(kHelloMismatch);
}

// ---- Receiving ----

Task<void> NativeComputerBridge::receiveLoop(WeakPtr<NativeComputerBridge> weak,
                                             std::weak_ptr<ComputerRelaySocket> weakSocket,
                                             std::int64_t generation) {
    // Begins on a turn of its own, after whatever opened the link.
    co_await sleepFor(0);
    auto cancel = co_await currentCancelState();
    for (;;) {
        // The socket lives while the receive waits; `disconnect` cancels the wait.
        auto socket = weakSocket.lock();
        {
            auto* self = weak.get();
            if (!self || !socket || cancel->isCancelled() || self->generation_ != generation) co_return;
        }
        std::optional<ComputerRelayMessage> message;
        try {
            message = co_await socket->receive();
        } catch (...) {
            message.reset();
        }
        socket.reset();

        auto* self = weak.get();
        if (!self || cancel->isCancelled() || self->generation_ != generation) co_return;
        if (!message) {
            self->endLink(kLinkLostText);
            co_return;
        }

        // Text or binary alike: the bytes of one JSON text, whose top level is an object or an array.
        auto parsed = json::parse(message->bytes);
        if (!parsed || !(parsed->is_object() || parsed->is_array())) {
            self->endLink(kLinkLostText);
            co_return;
        }
        if (parsed->is_object()) self->handleRelayMessage(*parsed);

        self = weak.get();
        if (!self || cancel->isCancelled() || self->generation_ != generation) co_return;
    }
}

}  // namespace quillstar
