#pragma once
#include <memory>
#include <string>
#include <vector>

#include "Platform/SleepService.h"

namespace quillstar {

// Sleep and wake when the test says so, with the delay lock kept as the real service keeps it:
// held while a hold lives and the system is awake, let go once the will-sleep listeners
// returned, taken again on wake. `setAvailable(false)` plays a system without sleep notices.
class SimSleepService final : public SleepService {
public:
    SimSleepService();
    ~SimSleepService() override;

    Connection onWillSleep(std::function<void()> listener) override;
    Connection onDidWake(std::function<void()> listener) override;
    std::shared_ptr<void> holdSleepDelay(std::string why) override;

    // Runs the will-sleep listeners, then lets go of the lock. Nothing when unavailable.
    void simulateWillSleep();
    // Runs the wake listeners and retakes the lock if a hold lives. Nothing when unavailable.
    void simulateDidWake();
    void setAvailable(bool available);

    std::size_t activeHolds() const;
    // The reasons of the live holds, oldest first.
    std::vector<std::string> holdReasons() const;
    bool delayLockHeld() const;
    int delayLockTakes() const;     // times the lock was taken
    int delayLockReleases() const;  // times it was let go
    bool asleep() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quillstar
