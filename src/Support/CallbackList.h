#pragma once
// The one list of callbacks that everything observable uses: signals of published state,
// cancellation callbacks, key monitors and waiting lists.
//
// Re-entrancy, the one rule: while `notify` runs, a callback may add or remove callbacks and
// may destroy the list itself (and its owner). A callback removed before its turn is not
// called; a callback added during a notification waits for the next one; once the list is
// destroyed, nothing more is called and `notify` touches nothing of it. A callback that
// throws ends the pass there; the exception reaches whoever called `notify`.
//
//   CallbackList<int> changed;
//   auto id = changed.add([](int v) { ... });
//   changed.notify(3);
//   changed.remove(id);
//
// Main thread only, like everything it notifies (checked in debug and test builds).

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "Support/ThreadCheck.h"

namespace quillstar {

// Undoes a subscription when destroyed; harmless after the list is gone.
class Connection {
public:
    Connection() = default;
    explicit Connection(std::function<void()> disconnect) : disconnect_(std::move(disconnect)) {}
    Connection(Connection&& o) noexcept : disconnect_(std::exchange(o.disconnect_, nullptr)) {}
    Connection& operator=(Connection&& o) noexcept {
        if (this != &o) {
            disconnect();
            disconnect_ = std::exchange(o.disconnect_, nullptr);
        }
        return *this;
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { disconnect(); }
    void disconnect() {
        if (disconnect_) std::exchange(disconnect_, nullptr)();
    }

private:
    std::function<void()> disconnect_;
};

template <typename... Args>
class CallbackList {
public:
    using Callback = std::function<void(Args...)>;
    using Id = std::uint64_t;  // never 0

    CallbackList() = default;
    CallbackList(const CallbackList&) = delete;
    CallbackList& operator=(const CallbackList&) = delete;
    ~CallbackList() {
        QUILLSTAR_ASSERT_MAIN_THREAD();
        core_->alive = false;
        for (auto& entry : core_->entries) entry->live = false;
    }

    Id add(Callback callback) {
        QUILLSTAR_ASSERT_MAIN_THREAD();
        Id id = core_->next++;
        core_->entries.push_back(std::make_shared<Entry>(Entry{id, std::move(callback), true}));
        return id;
    }

    // A removed callback is not called again, even by a notification under way.
    void remove(Id id) {
        QUILLSTAR_ASSERT_MAIN_THREAD();
        removeFrom(*core_, id);
    }

    // `add` with a Connection that removes the callback when it goes away.
    [[nodiscard]] Connection subscribe(Callback callback) {
        Id id = add(std::move(callback));
        std::weak_ptr<Core> weak = core_;
        return Connection([weak, id] {
            QUILLSTAR_ASSERT_MAIN_THREAD();
            if (auto core = weak.lock(); core && core->alive) removeFrom(*core, id);
        });
    }

    // Calls every callback present when it starts, in the order they were added.
    void notify(Args... args) { run(/*clear=*/false, args...); }
    // As `notify`, and each callback is taken off the list at its turn, so it is called at most
    // once (those added during the pass stay for the next one).
    void notifyOnce(Args... args) { run(/*clear=*/true, args...); }

    bool empty() const { return core_->entries.empty(); }
    std::size_t size() const { return core_->entries.size(); }
    void clear() {
        QUILLSTAR_ASSERT_MAIN_THREAD();
        for (auto& entry : core_->entries) entry->live = false;
        core_->entries.clear();
    }

private:
    struct Entry {
        Id id;
        Callback callback;
        bool live;
    };
    struct Core {
        std::vector<std::shared_ptr<Entry>> entries;
        Id next = 1;
        bool alive = true;
    };

    static void removeFrom(Core& core, Id id) {
        for (auto it = core.entries.begin(); it != core.entries.end(); ++it) {
            if ((*it)->id == id) {
                (*it)->live = false;
                core.entries.erase(it);
                return;
            }
        }
    }

    void run(bool clear, Args&... args) {
        QUILLSTAR_ASSERT_MAIN_THREAD();
        // The core and the entries stay alive for the whole pass even if a callback destroys
        // the list; `live` and `alive` say what may still be called.
        std::shared_ptr<Core> core = core_;
        std::vector<std::shared_ptr<Entry>> pass = core->entries;
        for (auto& entry : pass) {
            if (!core->alive) return;
            if (!entry->live) continue;
            // Taken off the list only at its turn, so a later one can still be removed.
            if (clear) removeFrom(*core, entry->id);
            entry->callback(args...);
        }
    }

    std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

}  // namespace quillstar
