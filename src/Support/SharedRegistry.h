#pragma once
// The instance a type's `shared()` answers with, for a type the application (or a test) owns
// and registers rather than a process-wide singleton:
//
//   SharedRegistry<Presenter> registry("no presenter registered");
//   Connection registration = registry.add(presenter);  // registry.current() is presenter
//
// Registrations stack: the latest one answers, and ending a connection removes exactly its
// own entry, in whatever order connections end. Main thread only.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Support/CallbackList.h"
#include "Support/ThreadCheck.h"

namespace quillstar {

template <typename T>
class SharedRegistry {
public:
    // `none` is the message of the error `current()` throws while nothing is registered.
    explicit SharedRegistry(std::string none) : none_(std::move(none)) {}
    SharedRegistry(const SharedRegistry&) = delete;
    SharedRegistry& operator=(const SharedRegistry&) = delete;

    // `instance` answers until the connection ends; it must outlive the connection. A
    // connection that outlives the registry does nothing.
    [[nodiscard]] Connection add(T& instance) {
        QUILLSTAR_ASSERT_MAIN_THREAD();
        const std::uint64_t id = entries_->next++;
        entries_->list.push_back({id, &instance});
        return Connection([weak = std::weak_ptr<Entries>(entries_), id] {
            QUILLSTAR_ASSERT_MAIN_THREAD();
            auto entries = weak.lock();
            if (!entries) return;
            std::erase_if(entries->list, [id](const Entry& entry) { return entry.id == id; });
        });
    }

    // The latest registration still connected; throws std::logic_error when there is none.
    T& current() const {
        QUILLSTAR_ASSERT_MAIN_THREAD();
        if (entries_->list.empty()) throw std::logic_error(none_);
        return *entries_->list.back().instance;
    }

private:
    struct Entry {
        std::uint64_t id;
        T* instance;
    };
    struct Entries {
        std::vector<Entry> list;  // in registration order
        std::uint64_t next = 0;
    };
    std::shared_ptr<Entries> entries_ = std::make_shared<Entries>();
    std::string none_;
};

}  // namespace quillstar
