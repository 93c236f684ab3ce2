#pragma once
// Calls on the accessibility bus as plain values. A read that needs several answers sends all
// its calls at once and then waits for them together, so it costs one round trip; every message
// carries the time left before the read's deadline (in milliseconds, at least 1), so no call
// outlives it. D-Bus error names map to the accessibility error codes here, and only here.
// libdbus (the connection libatspi opened) stays inside the source. Main thread only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/DesktopAccessibility.h"

struct DBusConnection;

namespace quillstar::gtk {

// An object on the accessibility bus: its owner's unique name and its path.
struct AtspiRef {
    std::string bus;
    std::string path;
    bool operator==(const AtspiRef&) const = default;
    auto operator<=>(const AtspiRef&) const = default;
};

// One value of a reply, as far as AT-SPI answers go: integers (signed and unsigned), doubles,
// Booleans, texts (object paths too) and containers (structs and arrays alike; variants come
// unwrapped).
struct WireValue {
    std::variant<std::monostate, std::int64_t, std::uint64_t, double, bool, std::string, std::vector<WireValue>> v;

    std::optional<std::int64_t> integer() const;  // either signedness, when it fits
    const std::string* text() const { return std::get_if<std::string>(&v); }
    const std::vector<WireValue>* items() const { return std::get_if<std::vector<WireValue>>(&v); }
    const double* real() const { return std::get_if<double>(&v); }
    // A "(so)" pair.
    std::optional<AtspiRef> ref() const;
};

struct BusRequest {
    std::string destination;
    std::string path;
    std::string interface;
    std::string method;
    std::vector<std::variant<std::int32_t, std::uint32_t, std::string>> arguments;
    // Every accessible object has this interface: a call on it that finds no such method finds no
    // such object.
    bool onAccessible = false;
};

struct BusReply {
    AXError error = AXError::success;
    std::string errorName;
    std::vector<WireValue> values;
};

// Sends every request, then waits for all answers until `deadline`. A request made after the
// deadline is not sent and answers cannotComplete.
std::vector<BusReply> sendTogether(DBusConnection* bus, const std::vector<BusRequest>& requests,
                                   std::chrono::steady_clock::time_point deadline);

// The accessibility error of a D-Bus error. `message` tells apart the causes GDBus reports
// under one name ("Object does not exist", "No such interface", "No such method").
AXError axErrorFor(std::string_view errorName, std::string_view message, bool onAccessible);

}  // namespace quillstar::gtk
