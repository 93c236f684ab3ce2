#pragma once
// D-Bus buses of a test's own: a dbus-daemon of the session or system type with no service
// folders (nothing is activated behind the test's back) that lets every peer own any name and
// talk to any other, and the accessibility bus launcher on such a session bus. Neither needs a
// main loop; failures come back as text for the assertion.
//
//   if (auto why = AccessibilityBus::unavailableReason()) QUILLSTAR_MISSING(*why);
//   PrivateBus session;
//   ASSERT_EQ(session.start("session", environment), std::nullopt);
//   AccessibilityBus a11y;
//   ASSERT_EQ(a11y.start(session.address(), environment), std::nullopt);
//   ASSERT_EQ(a11y.setEnabled(true), std::nullopt);

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

#include "TestSupport/LineProcess.h"
#include "TestSupport/TempDir.h"

namespace quillstar::test {

// Whether `name` has an owner on the bus at `address`.
bool nameHasOwner(const std::string& address, const std::string& name);

class PrivateBus {
public:
    // Why no bus can be started here, or nothing.
    static std::optional<std::string> unavailableReason();

    // Starts a dbus-daemon of `type` ("session" or "system") with `environment` given whole and
    // waits until it prints its address. Nothing on success, else what failed.
    std::optional<std::string> start(const std::string& type, const std::map<std::string, std::string>& environment);
    // "" before the bus has started.
    const std::string& address() const { return address_; }
    pid_t pid() const { return daemon_.pid(); }
    void stop() { daemon_.stop(); }

private:
    TempDir dir_;
    LineProcess daemon_;
    std::string address_;
};

class AccessibilityBus {
public:
    static constexpr const char* kLauncher = "/usr/libexec/at-spi-bus-launcher";

    // Why the launcher cannot run here (at-spi2-core or gdbus missing), or nothing.
    static std::optional<std::string> unavailableReason();

    // Starts the launcher (--launch-immediately) on the session bus at `sessionBus` and waits
    // until it owns org.a11y.Bus. Its "IsEnabled" switch is kept in memory, never in dconf.
    // Nothing on success, else what failed.
    std::optional<std::string> start(const std::string& sessionBus, std::map<std::string, std::string> environment);
    // Sets "IsEnabled" as a desktop's settings do. Nothing on success, else gdbus's output.
    std::optional<std::string> setEnabled(bool on);
    // "IsEnabled" as the launcher answers it; nothing when it does not answer.
    std::optional<bool> enabled();
    // The accessibility bus's own address as the launcher answers it; nothing when it does not.
    // Handed to a client as AT_SPI_BUS_ADDRESS, it wins over any root-window property that an
    // earlier launcher on the same display left.
    std::optional<std::string> busAddress();
    pid_t pid() const { return launcher_.pid(); }
    // Stops the launcher and the accessibility bus it started.
    void stop() { launcher_.stop(); }

private:
    TempDir dir_;
    LineProcess launcher_;
    std::string sessionBus_;
};

}  // namespace quillstar::test
