#pragma once
// A relay socket the test drives: it records what the bridge sends and how it closes, and the
// test plays the box and the network (open, messages, receive failures, a peer close, failed
// sends, a failure before opening). Everything happens on the main loop, as with the real one.
//
//   test::ScriptedRelaySockets sockets;
//   options.relaySocketFactory = sockets.factory();
//   ... "connect" ...
//   auto& box = sockets.last();
//   box.open();                        // the bridge sends the hello
//   box.deliver(R"({"v":1,"kind":"hello_ack",...})");
//   loop.runUntilIdle();

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Quillstar/Computer/ComputerRelaySocket.h"
#include "Support/Json.h"
#include "Support/Task.h"

namespace quillstar::test {

class ScriptedRelaySocket final : public ComputerRelaySocket {
public:
    ScriptedRelaySocket(std::string url, Events events) : url_(std::move(url)), events_(std::move(events)) {}

    // ---- The bridge's side ----
    Task<ComputerRelayMessage> receive() override {
        ++receiveCalls_;
        if (!inbox_.empty()) {
            auto item = std::move(inbox_.front());
            inbox_.pop_front();
            if (item.error) throw TextError(*item.error);
            co_return item.message;
        }
        if (ended_) throw TextError(*ended_);
        co_return co_await suspendUntil<ComputerRelayMessage>([this](Resolver<ComputerRelayMessage> r) {
            waiting_ = r;
            r.setOnCancel([this] { waiting_.reset(); });
        });
    }
    void send(std::string text, std::function<void(std::string)> onFailure) override {
        sent_.push_back(std::move(text));
        failureHandlers_.push_back(std::move(onFailure));
        if (closeCode_ || failSends_) failSend(sent_.size() - 1);
    }
    void close(int code) override {
        if (closeCode_) return;
        closeCode_ = code;
        end("closed by us");
    }

    // ---- The test's side ----
    void open() {
        if (events_.opened) events_.opened(this);
    }
    void peerClose() {
        end("closed by the peer");
        if (events_.closed) events_.closed(this);
    }
    void failBeforeOpen(std::string why = "refused") {
        if (events_.failedBeforeOpen) events_.failedBeforeOpen(this, std::move(why));
    }
    void deliver(std::string text) { push({ComputerRelayMessage{std::move(text), false}, std::nullopt}); }
    void deliver(const Json& message) { deliver(json::compact(message)); }
    void deliverBinary(std::string bytes) { push({ComputerRelayMessage{std::move(bytes), true}, std::nullopt}); }
    // The next receive fails (say, a message over the maximum size).
    void failReceive(std::string why = "message too big") { push({{}, std::move(why)}); }
    // Reports the failure of the `index`th send (on the main loop, as the real one does).
    void failSend(std::size_t index) {
        auto handler = failureHandlers_.at(index);
        if (handler) MainLoop::main().post([handler] { handler("send failed"); });
    }
    // Every later send fails.
    void failAllSends() { failSends_ = true; }

    const std::string& url() const { return url_; }
    const std::vector<std::string>& sent() const { return sent_; }
    // The sent messages parsed, in order.
    std::vector<Json> sentJson() const {
        std::vector<Json> out;
        for (const auto& s : sent_) out.push_back(json::parse(s).value_or(Json()));
        return out;
    }
    // The "kind" of each sent message, in order.
    std::vector<std::string> sentKinds() const {
        std::vector<std::string> out;
        for (const auto& m : sentJson()) out.push_back(m.is_object() ? m.value("kind", "") : "");
        return out;
    }
    const std::optional<int>& closeCode() const { return closeCode_; }
    bool isWaitingToReceive() const { return waiting_.has_value(); }
    int receiveCalls() const { return receiveCalls_; }

private:
    struct Item {
        ComputerRelayMessage message;
        std::optional<std::string> error;
    };
    void push(Item item) {
        if (waiting_) {
            auto r = *std::exchange(waiting_, std::nullopt);
            if (item.error) r.fail(TextError(*item.error));
            else r.resolve(std::move(item.message));
            return;
        }
        inbox_.push_back(std::move(item));
    }
    void end(std::string why) {
        if (!ended_) ended_ = why;
        if (waiting_) std::exchange(waiting_, std::nullopt)->fail(TextError(why));
    }

    std::string url_;
    Events events_;
    std::deque<Item> inbox_;
    std::optional<Resolver<ComputerRelayMessage>> waiting_;
    std::optional<std::string> ended_;
    std::vector<std::string> sent_;
    std::vector<std::function<void(std::string)>> failureHandlers_;
    std::optional<int> closeCode_;
    bool failSends_ = false;
    int receiveCalls_ = 0;
};

// The factory given to the bridge; keeps every socket it made, in order.
class ScriptedRelaySockets {
public:
    ComputerRelaySocketFactory factory() {
        return [this](const std::string& url, ComputerRelaySocket::Events events) {
            auto socket = std::make_shared<ScriptedRelaySocket>(url, std::move(events));
            made_.push_back(socket);
            return socket;
        };
    }
    std::size_t count() const { return made_.size(); }
    ScriptedRelaySocket& at(std::size_t i) { return *made_.at(i); }
    ScriptedRelaySocket& last() { return *made_.back(); }
    std::shared_ptr<ScriptedRelaySocket> share(std::size_t i) { return made_.at(i); }
    // Lets go of the test's references, so only the bridge keeps its socket alive.
    void forget() { made_.clear(); }

private:
    std::vector<std::shared_ptr<ScriptedRelaySocket>> made_;
};

}  // namespace quillstar::test
