#pragma once
// Weak references for completions that may outlive their owner. Declare the factory as the
// owner's last member, so it is invalidated before any other member is destroyed:
//
//   class Bridge {
//       ...
//       WeakPtrFactory<Bridge> weakFactory_{this};
//   };
//   loop.post([weak = weakFactory_.weak()] { if (auto* self = weak.get()) self->done(); });
//
// Main thread only: a WeakPtr is checked and used on the thread that owns the object (get()
// asserts it in debug and test builds). Another thread may carry one to post it back.

#include <memory>

#include "Support/ThreadCheck.h"

namespace quillstar {

template <typename T>
class WeakPtr {
public:
    WeakPtr() = default;
    WeakPtr(std::weak_ptr<bool> alive, T* ptr) : alive_(std::move(alive)), ptr_(ptr) {}
    T* get() const {
        QUILLSTAR_ASSERT_MAIN_THREAD();
        return alive_.expired() ? nullptr : ptr_;
    }
    explicit operator bool() const { return get() != nullptr; }
    T* operator->() const { return get(); }

private:
    std::weak_ptr<bool> alive_;
    T* ptr_ = nullptr;
};

template <typename T>
class WeakPtrFactory {
public:
    explicit WeakPtrFactory(T* owner) : owner_(owner) {}
    WeakPtrFactory(const WeakPtrFactory&) = delete;
    WeakPtrFactory& operator=(const WeakPtrFactory&) = delete;
    WeakPtr<T> weak() const { return WeakPtr<T>(alive_, owner_); }
    // Every WeakPtr handed out so far stops resolving.
    void invalidate() { alive_ = std::make_shared<bool>(true); }

private:
    T* owner_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quillstar
