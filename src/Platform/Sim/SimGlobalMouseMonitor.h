#pragma once
#include "Platform/GlobalMouseMonitor.h"

namespace quillstar {

// Presses the test delivers go to every installed callback, in the order they were installed.
class SimGlobalMouseMonitor final : public GlobalMouseMonitor {
public:
    Connection install(std::function<void(const GlobalMouseEvent&)> onMouseDown) override {
        ++installs_;
        return callbacks_.subscribe(std::move(onMouseDown));
    }

    void deliver(const GlobalMouseEvent& event) { callbacks_.notify(event); }
    // Callbacks installed now (their connections still live).
    std::size_t installed() const { return callbacks_.size(); }
    int installs() const { return installs_; }

private:
    CallbackList<const GlobalMouseEvent&> callbacks_;
    int installs_ = 0;
};

}  // namespace quillstar
