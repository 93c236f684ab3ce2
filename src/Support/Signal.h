#pragma once
// Published state: a Signal is a CallbackList whose subscriptions are Connections, so an
// observer stops hearing when its Connection goes away. Main thread only, with the list's
// re-entrancy rule: a slot may disconnect anyone and may destroy the signal's owner.
//
//   Signal<bool> canCheckChanged;
//   Connection c = canCheckChanged.connect([](bool can) { ... });
//   canCheckChanged.emit(true);

#include <functional>
#include <utility>

#include "Support/CallbackList.h"

namespace quillstar {

template <typename... Args>
class Signal {
public:
    using Slot = std::function<void(Args...)>;
    [[nodiscard]] Connection connect(Slot slot) { return slots_.subscribe(std::move(slot)); }
    // Const so that an owner may emit from its const accessors; the slots are not its state.
    void emit(Args... args) const { slots_.notify(std::move(args)...); }

private:
    mutable CallbackList<Args...> slots_;
};

}  // namespace quillstar
