#pragma once
// The running record of one request: how far it got, why it stopped, whether an action may
// already have reached its target, and the clock and budget of its current phase.
//
// The request pipeline keeps one per request and shares it with the dispatch callbacks; it
// travels to the box inside error responses ("execution") and into outbox records.

#include <cstdint>
#include <optional>
#include <string>

#include "Quillstar/Computer/ComputerDecodingError.h"
#include "Quillstar/Computer/ComputerReadDiagnostic.h"
#include "Support/Error.h"
#include "Support/Json.h"

namespace quillstar {

struct ComputerExecutionTrace {
    // "preflight", "dispatch", "post_observe" or "observe".
    std::string phase;
    // "NONE" while nothing has failed, else the normalized code of the real cause.
    std::string causeCode = "NONE";
    bool actionDispatched = false;
    std::int64_t elapsedMs = 0;
    std::int64_t budgetMs = 0;
    std::optional<ComputerReadDiagnostic> readDiagnostic;

    bool operator==(const ComputerExecutionTrace&) const = default;

    // The same keys serve error responses and stored records; "readDiagnostic" only when present.
    Json dictionary() const;
    static Expected<ComputerExecutionTrace, ComputerDecodingError> decode(const Json& coded);
};

// The wall-clock time of a grant's "expiresAt" (seconds since 1970): a number of seconds, or
// of milliseconds when above 1e10, or an internet date-time text with or without fractional
// seconds. Anything else, or nothing, gives no time.
std::optional<double> parseGrantExpiry(const Json* value);

}  // namespace quillstar
