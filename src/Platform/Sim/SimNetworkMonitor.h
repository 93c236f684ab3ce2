#pragma once
#include "Platform/NetworkMonitor.h"

namespace quillstar {

// Online until the test says otherwise; listeners hear only real changes.
class SimNetworkMonitor final : public NetworkMonitor {
public:
    bool isNetworkAvailable() const override { return available_; }
    Connection onChange(std::function<void(bool)> listener) override { return changed_.subscribe(std::move(listener)); }

    void setNetworkAvailable(bool available) {
        if (available == available_) return;
        available_ = available;
        changed_.notify(available);
    }

private:
    bool available_ = true;
    CallbackList<bool> changed_;
};

}  // namespace quillstar
