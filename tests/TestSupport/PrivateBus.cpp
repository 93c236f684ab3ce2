/*
 * Runs dbus-daemon and the accessibility bus launcher as child processes and queries them by
 * running gdbus, so the test itself holds no bus connection. Data flows one way: the daemon prints
 * its address, which becomes address_, and the caller hands that to AccessibilityBus::start, which
 * keeps it in sessionBus_ for the later status calls. Those calls therefore need a successful
 * start first. Both start methods poll until the child is ready, has ended or the wait runs out.
 */
#include "TestSupport/PrivateBus.h"

#include <unistd.h>

#include <filesystem>
#include <vector>

#include "TestSupport/AppUnderTest.h"
#include "TestSupport/Requirements.h"

namespace quillstar::test {

namespace {

constexpr const char* kDaemon = "/usr/bin/dbus-daemon";

// Appends what the child wrote to its error log. With an empty or missing log the result is `what`
// alone, without the colon. The optional is always filled, so that start can return it directly as
// its failure.
std::optional<std::string> failure(const std::string& what, const std::filesystem::path& errorLog) {
    auto errors = readFile(errorLog);
    return errors.empty() ? what : what + ": " + errors;
}

// A call to the launcher's status object on `bus`: `method` and its arguments, as gdbus takes them.
CommandResult callStatus(const std::string& bus, const std::vector<std::string>& method) {
    // The list ends in --method, so the first entry of `method` must be the method's full name and
    // the rest its arguments.
    std::vector<std::string> argv = {"gdbus",         "call",          "--address", bus, "--dest",
                                     "org.a11y.Bus",  "--object-path", "/org/a11y/bus", "--method"};
    argv.insert(argv.end(), method.begin(), method.end());
    return runCommand(argv);
}

}  // namespace

bool nameHasOwner(const std::string& address, const std::string& name) {
    auto r = runCommand({"gdbus", "call", "--address", address, "--dest", "org.freedesktop.DBus", "--object-path",
                         "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name});
    // gdbus prints the reply as (true,) or (false,). A call that fails counts as no owner, which
    // lets a caller poll while the name is not there yet.
    return r.status == 0 && r.output.find("true") != std::string::npos;
}

std::optional<std::string> PrivateBus::unavailableReason() {
    if (::access(kDaemon, X_OK) != 0) return "dbus-daemon is not installed";
    return std::nullopt;
}

std::optional<std::string> PrivateBus::start(const std::string& type,
                                             const std::map<std::string, std::string>& environment) {
    auto folder = dir_ / "socket";
    // The daemon makes its socket inside this folder, under a name it picks itself, so the folder
    // must exist first and the address is known only once printed.
    std::filesystem::create_directories(folder);
    auto config = dir_.write("bus.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>)" + type + R"(</type>
  <listen>unix:dir=)" + folder.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    const auto errorLog = dir_ / "stderr.txt";
    // --nofork keeps the daemon as the direct child, so pid() and stop() act on the bus itself.
    // --print-address=1 sends the address to standard output, where lines() finds it.
    if (!daemon_.start({kDaemon, "--config-file=" + config.string(), "--nofork", "--print-address=1"}, environment,
                       errorLog))
        return "dbus-daemon could not be started";
    // The wait also ends when the daemon dies, so lines() is checked again: without a printed
    // address, both an early exit and a timeout are failures.
    if (!waitUntil([&] { return !daemon_.lines().empty() || daemon_.ended(); }, 15) || daemon_.lines().empty())
        return failure("dbus-daemon did not start", errorLog);
    address_ = daemon_.lines().front();
    return std::nullopt;
}

std::optional<std::string> AccessibilityBus::unavailableReason() {
    if (::access(kLauncher, X_OK) != 0) return "at-spi2-core is not installed";
    if (!haveTool("gdbus")) return "gdbus is not installed";
    return std::nullopt;
}

std::optional<std::string> AccessibilityBus::start(const std::string& sessionBus,
                                                   std::map<std::string, std::string> environment) {
    sessionBus_ = sessionBus;
    // `environment` is a copy, so these two entries replace the caller's values for the launcher
    // only.
    environment["DBUS_SESSION_BUS_ADDRESS"] = sessionBus;
    environment["GSETTINGS_BACKEND"] = "memory";
    const auto errorLog = dir_ / "stderr.txt";
    if (!launcher_.start({kLauncher, "--launch-immediately"}, environment, errorLog))
        return "the accessibility bus launcher could not be started";
    // A launcher that has ended is a failure even if the name has an owner.
    if (!waitUntil([&] { return nameHasOwner(sessionBus_, "org.a11y.Bus") || launcher_.ended(); }, 15) ||
        launcher_.ended())
        return failure("the accessibility bus launcher did not take org.a11y.Bus", errorLog);
    return std::nullopt;
}

std::optional<std::string> AccessibilityBus::setEnabled(bool on) {
    // Set takes a variant, which gdbus reads in GVariant text form: <true> rather than true.
    auto r = callStatus(sessionBus_,
                        {"org.freedesktop.DBus.Properties.Set", "org.a11y.Status", "IsEnabled", on ? "<true>" : "<false>"});
    if (r.status == 0) return std::nullopt;
    return "setting IsEnabled failed: " + r.output;
}

std::optional<bool> AccessibilityBus::enabled() {
    auto r = callStatus(sessionBus_, {"org.freedesktop.DBus.Properties.Get", "org.a11y.Status", "IsEnabled"});
    if (r.status != 0) return std::nullopt;
    // The reply is a variant too, printed as (<true>,). Output with neither value gives nothing
    // rather than false.
    if (r.output.find("<true>") != std::string::npos) return true;
    if (r.output.find("<false>") != std::string::npos) return false;
    return std::nullopt;
}

std::optional<std::string> AccessibilityBus::busAddress() {
    // gdbus prints the one string as ('ADDRESS',).
    auto r = callStatus(sessionBus_, {"org.a11y.Bus.GetAddress"});
    auto open = r.output.find("('");
    auto close = r.output.rfind("',)");
    // For ('unix:path=/tmp/x',) open is 0 and close is 18, so the 16 characters from index 2 are
    // the address. An empty string, ('',), has close at 2 and gives nothing.
    if (r.status != 0 || open == std::string::npos || close == std::string::npos || close <= open + 2)
        return std::nullopt;
    return r.output.substr(open + 2, close - open - 2);
}

}  // namespace quillstar::test
