// The observe entry: prepares the allowed application's window, reads it within one budget that
// starts after the first preparation, retries the reads that are worth it, and when the tree stays
// unreadable either shows the window as a bare screenshot or reports what could not be read.

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>
#include <utility>

#include "Quillstar/Computer/ComputerAppSwitches.h"
#include "Quillstar/Observation/ComputerAutomation.h"
#include "Support/MainLoop.h"

namespace quillstar {

namespace {

constexpr const char* kAppDenied = "该应用不在可操作范围";
constexpr int kMaxRetries = 2;
constexpr std::int32_t kFailureStatus = -25200;  // kAXErrorFailure

bool isChildrenFailure(const ComputerControlError& error) {
    if (error.code() != "ACCESSIBILITY_READ_FAILED" || !error.diagnostic()) return false;
    const std::string_view stage = error.diagnostic()->stage;
    return stage == "children" || stage == "children_page" || stage == "children_relations";
}

}  // namespace

Task<Json> ComputerAutomation::observe(std::string appId, bool isRequest, bool windowContext,
                                       std::function<bool()> isBound, StageReporter reportStage,
                                       DiagnosticReporter reportDiagnostic) {
    auto cancelState = co_await currentCancelState();
    const Binding binding{isBound, std::move(cancelState)};
    auto uptime = [] { return MainLoop::main().uptime(); };

    captureEvidence_ = Json::object();
    // Only the observation after an action goes on with the process that action verified.
    const std::optional<std::int32_t> keptProcess = isRequest ? std::nullopt : verificationProcess_;
    indexedChildReads_ = 0;
    alternateChildReads_ = 0;
    resetObservation();

    auto prepare = [this, &appId, isRequest, &isBound, &reportStage, keptProcess]() -> Task<PreparedWindow> {
        if (!isEligibleControlApp(appId, ownBundleId())) throw ComputerControlError(kAppDenied, "APP_DENIED");
        auto opened = std::make_shared<OpenResult>();
        Probe probe = makeProbe({opened, appId, isRequest, keptProcess});
        return ensureApplicationWindow(appId, isRequest, isBound, std::move(probe), reportStage, opened);
    };

    PreparedWindow prepared = co_await prepare();
    // The reading budget starts once the window is there, however long that took, and never moves.
    const double deadline = uptime() + kObservationBudget;
    int attempts = 0;

    for (;;) {
        std::optional<ComputerControlError> failed;
        try {
            co_return co_await readObservation(appId, prepared, deadline, isBound, reportStage, windowContext);
        } catch (const ComputerControlError& error) {
            failed = error;
        }
        // Anything but a computer-control error has left through the read above, unchanged.
        const ComputerControlError& failure = *failed;

        const bool childrenFailure = isChildrenFailure(failure);
        if (attempts < kMaxRetries) {
            const bool reprepare = childrenFailure && failure.diagnostic()->status == kFailureStatus;
            if (reprepare || isTransientReadFailure(failure)) {
                if (auto passed = checkpoint(binding, deadline); !passed) throw passed.error();
                try {
                    co_await sleepFor(kReadRetryPause);
                } catch (const CancelledError&) {
                    throw notBoundError();
                }
                // A new preparation only when it would leave the read enough time.
                if (reprepare && deadline - uptime() > kRepreparationMargin) prepared = co_await prepare();
                ++attempts;
                continue;
            }
        }

        if (failure.code() != "ACCESSIBILITY_READ_FAILED") throw failure;

        const bool clear = co_await verifySubtreeFreeOfSecureFields(prepared.window, appId, deadline, isBound);
        if (clear) co_return co_await readScreenshotOnly(appId, prepared, deadline, isBound, windowContext,
                                                         failure.diagnostic());
        if (reportDiagnostic) {
            const std::vector<ComputerReadDiagnostic> diagnostics = co_await scanRolesForDiagnostic(
                prepared.window, std::min(uptime() + kDiagnosticScanTime, deadline), isBound);
            for (const ComputerReadDiagnostic& diagnostic : diagnostics) {
                if (auto passed = checkpoint(binding, deadline); !passed) throw passed.error();
                reportDiagnostic(diagnostic);
            }
        }
        throw failure;
    }
}

}  // namespace quillstar
