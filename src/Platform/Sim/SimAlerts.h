#pragma once
#include <deque>
#include <vector>

#include "Platform/Alerts.h"

namespace quillstar {

// Alerts stay open until the test answers them.
class SimAlerts final : public Alerts {
public:
    void runModal(const AlertSpec& alert, std::function<void(int)> done) override {
        shown_.push_back(alert);
        open_.push_back(std::move(done));
    }
    const std::vector<AlertSpec>& shown() const { return shown_; }
    std::size_t openCount() const { return open_.size(); }
    // Answers the oldest open alert with a response code (1000 = first button).
    void answer(int response) {
        auto done = std::move(open_.front());
        open_.pop_front();
        done(response);
    }

private:
    std::vector<AlertSpec> shown_;
    std::deque<std::function<void(int)>> open_;
};

}  // namespace quillstar
