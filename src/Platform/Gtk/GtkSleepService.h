#pragma once
// Sleep and wake from systemd-logind: its PrepareForSleep(b) signal on the system bus (true
// before sleeping, false after waking), with a "sleep" delay inhibitor taken while at least
// one hold lives. logind waits for the inhibitor's descriptor to be closed (or for its own
// limit) before the machine sleeps, so it is closed once every will-sleep listener returned and
// taken again on wake.
//
// The service talks over a connection of its own (DBUS_SYSTEM_BUS_ADDRESS, else the standard
// socket), so losing the system bus ends nothing but the notices. Signals count only from the
// current owner of org.freedesktop.login1: a message bus delivers unicast signals from any
// peer. No system bus or no logind is no failure: it is logged once, listeners are never
// called and holds do nothing. Main thread only; completions run on the GLib main context.

#include <memory>
#include <string>

#include "Platform/SleepService.h"

namespace quillstar::gtk {

class GtkSleepService final : public SleepService {
public:
    // Starts connecting at once. `who` names the application in logind's list of inhibitors.
    explicit GtkSleepService(std::string who = "Quillstar");
    ~GtkSleepService() override;
    GtkSleepService(const GtkSleepService&) = delete;
    GtkSleepService& operator=(const GtkSleepService&) = delete;

    Connection onWillSleep(std::function<void()> listener) override;
    Connection onDidWake(std::function<void()> listener) override;
    std::shared_ptr<void> holdSleepDelay(std::string why) override;

    // The inhibitor's descriptor is open now.
    bool delayLockHeld() const;
    // logind is on the bus (its owner is known).
    bool logindPresent() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace quillstar::gtk
