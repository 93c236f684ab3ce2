#pragma once
// One request of the box on its way through the bridge's pipeline: what was read from it, the
// panel preview it owns, its trace items and, once a grant was accepted, the grant's deadline.
//
// The pipeline makes one run per request and keeps it until the request was answered or
// dropped. The trace items are one object of that run: the dispatch and receipt callbacks that
// execution calls get it by reference and move it on while the action runs, and the failure
// path reads it afterwards, so the error reply says how far the action got.
//
//   auto run = std::make_shared<ComputerRequestRun>();
//   auto dispatchStarted = [weak, run] { weak->recordDispatchStarted(run->request, run->trace); };
//   ...
//   if (run->trace.actionDispatched) { /* answered OUTCOME_UNKNOWN from here on */ }

#include <cstdint>
#include <optional>
#include <string>

#include "Quillstar/Computer/ComputerPreview.h"
#include "Support/Json.h"

namespace quillstar {

// The per-request trace items, one object per request run, shared by reference with the dispatch
// and receipt callbacks, which update them while the action runs.
struct ComputerRequestTrace {
    std::string phase = "observe";  // "preflight", "observe", "dispatch", "post_observe"
    double startedAt = 0;           // MainLoop uptime, seconds
    std::int64_t budgetMs = 75000;
    bool actionDispatched = false;
};

struct ComputerRequestRun {
    Json request;           // the relay request as the intake queued it
    std::string id;         // "id"
    std::string operation;  // "operation"
    std::int64_t generation = 0;  // the link generation the worker took the request under
    Json args = Json::object();   // "args" when it is a map, else empty
    std::string taskId;     // the empty text when missing or not text
    std::string sessionId;
    std::string appId;      // the target application
    // The panel preview this request owns; absent until the preflight has begun it.
    std::optional<ComputerPreviewContext> context;
    ComputerRequestTrace trace;
    // The end of the accepted grant's window (uptime seconds); none before a grant is accepted.
    std::optional<double> grantDeadline;
};

}  // namespace quillstar
