// Budgeted reads of one attribute: the budget check, the per-call time-out, one retry after a
// short pause, and the sorting of every accessibility code into a value, an absence or a
// coded failure.

#include <algorithm>
#include <array>
#include <cstdint>

#include "Quillstar/Observation/ComputerAutomation.h"
#include "Support/MainLoop.h"

namespace quillstar {

namespace {

// The only stages whose refused reads the attribute names can explain.
constexpr std::array<std::string_view, 4> kProbedStages{"subrole", "title", "description", "children"};

}  // namespace

Expected<double, ComputerControlError> ComputerAutomation::remainingBudget(const Binding& binding, double deadline) {
    const double now = MainLoop::main().uptime();
    if (!binding.holds()) return makeUnexpected(notBoundError());
    if (deadline > now) return deadline - now;
    return makeUnexpected(budgetError());
}

double ComputerAutomation::secondsLeft(const Binding& binding, double deadline) {
    auto left = remainingBudget(binding, deadline);
    if (!left) throw std::move(left.error());
    return *left;
}

Task<void> ComputerAutomation::pauseBeforeRetry(Binding binding, double deadline) {
    const double left = secondsLeft(binding, deadline);
    // Slept in whole nanoseconds.
    const auto nanoseconds = static_cast<std::int64_t>(std::min(left, kRetryPause) * 1e9);
    try {
        co_await sleepFor(static_cast<double>(nanoseconds) / 1e9);
    } catch (const CancelledError&) {
        throw notBoundError();
    }
}

namespace {

enum class Verdict { value, noValue, retry, probe, fail };

// What one attempt's code means (the table of the budgeted read).
Verdict classify(AXError code, bool hasValue, bool required, int attempt) {
    switch (code) {
    case AXError::success:
        return hasValue ? Verdict::value : Verdict::fail;
    case AXError::noValue:
    case AXError::attributeUnsupported:
        return required ? Verdict::fail : Verdict::noValue;
    case AXError::cannotComplete:
        return attempt == 1 ? Verdict::retry : Verdict::fail;
    case AXError::failure:
        return attempt == 1 ? Verdict::retry : Verdict::probe;
    case AXError::notImplemented:
        return Verdict::probe;
    default:
        return Verdict::fail;
    }
}

}  // namespace

Task<AXValue> ComputerAutomation::readAttributeValue(AttributeRead request) {
    auto cancelState = co_await currentCancelState();
    const Binding binding{request.isBound, std::move(cancelState)};
    const double deadline = request.deadline;
    for (int attempt = 1;; ++attempt) {
        const double left = secondsLeft(binding, deadline);
        AXOutcome outcome;
        const bool prefetchUsable = request.prefetchUsable && *request.prefetchUsable;
        if (prefetchUsable) *request.prefetchUsable = false;
        if (prefetchUsable && request.prefetched) {
            outcome = *request.prefetched;
        } else {
            request.element.setMessagingTimeout(static_cast<float>(std::min(left, kReadTimeout)));
            outcome = accessibility().copyValue(request.element, request.attribute);
        }
        // Whatever the call gave counts for nothing once the step is over.
        secondsLeft(binding, deadline);

        const std::int32_t status = axCode(outcome.error);
        const Verdict verdict = classify(outcome.error, !outcome.value.isNone(), request.required, attempt);
        if (verdict == Verdict::value) co_return std::move(outcome.value);
        if (verdict == Verdict::noValue) co_return AXValue();
        if (verdict == Verdict::fail) throw readError(request.stage, status);
        if (verdict == Verdict::retry) {
            co_await pauseBeforeRetry(binding, deadline);
            secondsLeft(binding, deadline);
            continue;
        }
        // Only an optional read with a probe can turn a refusal into an absence.
        if (request.required || !request.absenceProbe) throw readError(request.stage, status);
        const double probeLeft = secondsLeft(binding, deadline);
        const bool absent = request.absenceProbe(std::min(probeLeft, kAbsenceProbeTimeout), deadline);
        secondsLeft(binding, deadline);
        if (absent) co_return AXValue();
        throw readError(request.stage, status);
    }
}

bool ComputerAutomation::attributeIsAbsent(std::string_view attribute, const AXElement& element,
                                           std::string_view stage, double timeout) {
    if (std::find(kProbedStages.begin(), kProbedStages.end(), stage) == kProbedStages.end()) return false;
    element.setMessagingTimeout(static_cast<float>(timeout));
    AXOutcome names = accessibility().copyAttributeNames(element);
    if (names.error != AXError::success) return false;
    const auto* list = names.value.get<AXValue::List>();
    if (!list) return false;
    bool listsRole = false, listsAttribute = false;
    for (const AXValue& entry : *list) {
        const auto* name = entry.get<std::string>();
        if (!name) return false;
        listsRole = listsRole || *name == "AXRole";
        listsAttribute = listsAttribute || *name == attribute;
    }
    // An element that does not even list its role proves nothing.
    return listsRole && !listsAttribute;
}

}  // namespace quillstar
