/*
 * Turns JSON fields of a command into checked integers, bytes and ports, throwing the same invalid
 * error for a missing field, a wrong type or a value out of bounds. Ports build on the general
 * integer check and are then compared with a fixed table per protocol family, which also answers
 * whether a family uses TLS.
 */
#include "Quillstar/Printer/PrinterLanInput.h"

#include <cmath>
#include <optional>
#include <utility>

#include "Support/Crypto.h"

namespace quillstar {

namespace {

PrinterLanError invalid() { return PrinterLanError(PrinterLanError::Kind::invalid); }


std::optional<std::int64_t> integralValue(const Json& value) {
    if (value.is_number_unsigned()) {
        // Unsigned numbers are handled first, since one above INT64_MAX must be refused before the
        // conversion to a signed value.
        const std::uint64_t u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (!value.is_number_float()) return std::nullopt;  // Booleans are not numbers here
    const double d = value.get<double>();
    // 2^63 itself does not fit; the cast below must never see it.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return std::nullopt;
    return static_cast<std::int64_t>(d);
}

struct SocketParameters {
    std::uint16_t port;
    bool tls;
};

SocketParameters socketParameters(PrinterLanProtocol family) {
    switch (family) {
        case PrinterLanProtocol::elegooCC2: return {1883, false};
        case PrinterLanProtocol::anycubic: return {9883, true};
    }
    // Reached for a family without an entry above, so it also makes printerLanSocketUsesTls throw.
    throw invalid();
}

}  // namespace

std::int64_t validatedInteger(const Json* value, std::int64_t min, std::int64_t max) {
    if (!value) throw invalid();
    auto integral = integralValue(*value);
    if (!integral || *integral < min || *integral > max) throw invalid();
    return *integral;
}

std::string decodedBase64(const Json* value, std::size_t limit) {
    if (!value || !value->is_string()) throw invalid();
    const auto& text = value->get_ref<const std::string&>();
    // Checked before decoding, so an oversized text costs nothing.
    if (text.size() > base64TextLimit(limit)) throw invalid();
    auto bytes = base64Decode(text);
    // The length check on the text is not enough: a limit of 4 allows 8 characters, which can
    // decode to 6 bytes.
    if (!bytes || bytes->size() > limit) throw invalid();
    return std::move(*bytes);
}

std::uint16_t validatedTCPPort(const Json& body, PrinterLanProtocol family) {
    const std::int64_t port = validatedInteger(json::readMember(body, "port"), 1, 65535);
    const Json* tls = json::readMember(body, "tls");
    if (!tls || !tls->is_boolean()) throw invalid();
    const SocketParameters expected = socketParameters(family);
    // The body cannot choose its own port; it must name exactly the family's pair, so 9883 with
    // tls false is refused for anycubic.
    if (port != expected.port || tls->get<bool>() != expected.tls) throw invalid();
    return expected.port;
}

bool printerLanSocketUsesTls(PrinterLanProtocol family) { return socketParameters(family).tls; }

}  // namespace quillstar
