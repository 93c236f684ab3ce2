#pragma once
// Reading the fields of a printer session command. Every breach throws
// PrinterLanError(invalid); a field that is absent arrives here as a null pointer.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Quillstar/Printer/PrinterLanTypes.h"
#include "Support/Json.h"

namespace quillstar {

// A JSON number (never a Boolean), finite, without a fractional part (1883.0 counts as 1883),
// within [min, max].
std::int64_t validatedInteger(const Json* value, std::int64_t min, std::int64_t max);

// The bytes of a JSON string in standard Base64 (padded, nothing outside the alphabet, no line
// breaks) of at most 4 * ceil(limit / 3) bytes that decodes to at most `limit` bytes; "" is no
// bytes. An optional field the caller treats as "" when absent.
std::string decodedBase64(const Json* value, std::size_t limit);
// The longest text `decodedBase64` reads for `limit` decoded bytes.
constexpr std::size_t base64TextLimit(std::size_t limit) { return (limit + 2) / 3 * 4; }

// The port of a socket command body: "port" an integer in 1...65535 and "tls" a Boolean, both
// exactly the family's (1883 without TLS for elegoo-cc2, 9883 with TLS for anycubic).
std::uint16_t validatedTCPPort(const Json& body, PrinterLanProtocol family);
// Whether the family's sockets speak TLS.
bool printerLanSocketUsesTls(PrinterLanProtocol family);

}  // namespace quillstar
