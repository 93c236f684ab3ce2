#pragma once
// A main-thread notification list, for observable state (published fields) and the system's
// named notifications. A Connection disconnects when destroyed.

#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace quillstar {

class Connection {
public:
    Connection() = default;
    explicit Connection(std::function<void()> disconnect) : disconnect_(std::move(disconnect)) {}
    Connection(Connection&& o) noexcept : disconnect_(std::move(o.disconnect_)) { o.disconnect_ = nullptr; }
    Connection& operator=(Connection&& o) noexcept {
        if (this != &o) {
            disconnect();
            disconnect_ = std::move(o.disconnect_);
            o.disconnect_ = nullptr;
        }
        return *this;
    }
    ~Connection() { disconnect(); }
    void disconnect() {
        if (disconnect_) std::exchange(disconnect_, nullptr)();
    }

private:
    std::function<void()> disconnect_;
};

template <typename... Args>
class Signal {
public:
    using Slot = std::function<void(Args...)>;
    [[nodiscard]] Connection connect(Slot slot) {
        auto id = next_++;
        (*slots_)[id] = std::move(slot);
        std::weak_ptr<std::map<int, Slot>> weak = slots_;
        return Connection([weak, id] {
            if (auto s = weak.lock()) s->erase(id);
        });
    }
    void emit(Args... args) const {
        // Slots may disconnect themselves or others while running.
        auto snapshot = *slots_;
        for (auto& [id, slot] : snapshot)
            if (slots_->count(id)) slot(args...);
    }

private:
    std::shared_ptr<std::map<int, Slot>> slots_ = std::make_shared<std::map<int, Slot>>();
    int next_ = 0;
};

}  // namespace quillstar
