/*
 * Plays sleep and wake around a delay lock that is just a flag with two counters. Everything lives
 * in a shared State, which holds refer to weakly and running notifications keep alive. Each change
 * to the holds, availability or sleep is followed by update(), which works out the lock from all
 * three.
 */
#include "Platform/Sim/SimSleepService.h"

#include <algorithm>

namespace quillstar {

struct SimSleepService::State {
    CallbackList<> willSleep;
    CallbackList<> didWake;
    std::vector<std::pair<std::uint64_t, std::string>> holds;
    std::uint64_t nextHold = 1;
    bool available = true;
    bool asleep = false;
    bool lockHeld = false;
    int takes = 0;
    int releases = 0;

    void update() {
        bool want = available && !asleep && !holds.empty();
        // Only real changes are counted: two holds taken and then dropped make one take and one
        // release.
        if (want == lockHeld) return;
        lockHeld = want;
        ++(want ? takes : releases);
    }
};

SimSleepService::SimSleepService() : state_(std::make_shared<State>()) {}
SimSleepService::~SimSleepService() = default;

Connection SimSleepService::onWillSleep(std::function<void()> listener) {
    return state_->willSleep.subscribe(std::move(listener));
}

Connection SimSleepService::onDidWake(std::function<void()> listener) {
    return state_->didWake.subscribe(std::move(listener));
}

std::shared_ptr<void> SimSleepService::holdSleepDelay(std::string why) {
    std::uint64_t id = state_->nextHold++;
    state_->holds.emplace_back(id, std::move(why));
    state_->update();
    // A hold may outlive the service.
    struct Hold {
        Hold(std::weak_ptr<State> s, std::uint64_t i) : state(std::move(s)), id(i) {}
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() {
            auto s = state.lock();
            if (!s) return;
            // Matched by id because two holds may give the same reason.
            std::erase_if(s->holds, [this](auto& h) { return h.first == id; });
            s->update();
        }
        std::weak_ptr<State> state;
        std::uint64_t id;
    };
    return std::make_shared<Hold>(state_, id);
}

void SimSleepService::simulateWillSleep() {
    if (!state_->available) return;
    auto state = state_;  // a listener may destroy the service
    state->asleep = true;
    state->willSleep.notify();
    // Comes after notify(), since updating earlier would release the lock before the listeners
    // ran.
    state->update();
}

void SimSleepService::simulateDidWake() {
    if (!state_->available) return;
    auto state = state_;
    state->asleep = false;
    // Here the lock is retaken first, so wake listeners already find it held if a hold lives.
    state->update();
    state->didWake.notify();
}

// Turning availability off releases the lock but keeps the holds, so turning it on again while
// awake retakes it.
void SimSleepService::setAvailable(bool available) {
    state_->available = available;
    state_->update();
}

std::size_t SimSleepService::activeHolds() const { return state_->holds.size(); }

std::vector<std::string> SimSleepService::holdReasons() const {
    std::vector<std::string> out;
    for (auto& h : state_->holds) out.push_back(h.second);
    return out;
}

bool SimSleepService::delayLockHeld() const { return state_->lockHeld; }
int SimSleepService::delayLockTakes() const { return state_->takes; }
int SimSleepService::delayLockReleases() const { return state_->releases; }
bool SimSleepService::asleep() const { return state_->asleep; }

}  // namespace quillstar
