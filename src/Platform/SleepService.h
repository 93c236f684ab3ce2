#pragma once
// The system going to sleep and waking, one service for the whole application.
//
// Work that must finish before the machine sleeps (stopping computer control, telling a peer)
// takes a hold: while at least one hold lives the service keeps a delay lock with the system,
// which lets go of it once every will-sleep listener returned and takes it again on wake.
//
//   auto hold = Platform::current().sleep->holdSleepDelay("电脑控制");
//   auto willSleep = Platform::current().sleep->onWillSleep([this] { stop(); });
//
// A system without sleep notices is no failure: listeners are never called and holds do
// nothing. Main thread only.

#include <functional>
#include <memory>
#include <string>

#include "Support/CallbackList.h"

namespace quillstar {

class SleepService {
public:
    virtual ~SleepService() = default;
    // On the main thread when the system is about to sleep; the delay lock (if held) is
    // released after every listener returned.
    virtual Connection onWillSleep(std::function<void()> listener) = 0;
    virtual Connection onDidWake(std::function<void()> listener) = 0;
    // While at least one hold lives, a sleep delay lock is kept (retaken on wake). `why` is shown
    // to the user by tools that list the locks.
    virtual std::shared_ptr<void> holdSleepDelay(std::string why) = 0;
};

}  // namespace quillstar
