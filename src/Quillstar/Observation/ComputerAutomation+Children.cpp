// Children reads: one "AXChildren" read as a rule. A few applications answer that read with
// kAXErrorFailure while still answering smaller questions, so for them the children are read
// again in indexed pages, and when even a page fails, from an alternate relation that each
// child confirms through its own "AXParent". Every fallback counts the children before and
// after; a tree that moved in between is not taken.

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "Quillstar/Observation/ComputerAutomation.h"

namespace quillstar {

namespace {

// Reads an element's children in three stages, each entered only when the one before fails in one
// exact way. readChildren asks for the whole list; if an eligible application answers with
// AXError::failure, readChildrenPaged collects it by index, and if a page fails alike,
// readAlternateChildren tests other relations. The stage name and status inside
// ComputerControlError steer this path, so renaming a stage on one side only would cut a fallback
// off. Any other error goes straight to the caller. The deadline and the isBound check travel
// through every stage, so the fallbacks share one time budget.
constexpr const char* kChildrenInvalid = "目标窗口子控件结构无效，请重试";
constexpr const char* kPageInvalid = "子控件分片结构无效";
constexpr const char* kTooManyChildren = "子控件数量超出完整检查范围";
constexpr const char* kCountChanged = "读取期间子控件数量变化";
constexpr const char* kAlternateCountChanged = "替代读取期间子控件数量变化";
constexpr const char* kNoRelation = "索引及替代关系均无法提供可确认完整的子控件树";

// This application gets the fallbacks whatever its switches say; others need both the visual-first
// and the desktop-v2 test.
constexpr std::string_view kQQMusic = "com.tencent.QQMusicMac";
// Tried in this order, and the first relation that passes every check wins.
constexpr std::array<const char*, 4> kRelations{"AXContents", "AXRows", "AXVisibleChildren",
                                                "AXChildrenInNavigationOrder"};
// Floor for the per-relation timeout, in seconds, so that a nearly spent deadline still yields a
// positive value.
constexpr double kShortestRelationTimeout = 0.001;

// Status 0 keeps a malformed answer apart from AXError::failure: failedWith does not match it, so
// bad shapes are reported and start no fallback.
ComputerControlError shapeError(const char* message, const char* stage) {
    return ComputerControlError(message, "ACCESSIBILITY_READ_FAILED", ComputerControlError::Diagnostic{stage, 0});
}

// Code, stage and status must all agree. An error without a diagnostic is no match.
bool failedWith(const ComputerControlError& error, std::string_view stage, AXError code) {
    const auto& diagnostic = error.diagnostic();
    return error.code() == "ACCESSIBILITY_READ_FAILED" && diagnostic && diagnostic->stage == stage &&
           diagnostic->status == axCode(code);
}

// The step checkpoint, thrown.
double checked(const ComputerAutomation& engine, const ComputerAutomation::Binding& binding, double deadline) {
    // Turns the checkpoint's error result into an exception, so a lost binding or a passed
    // deadline unwinds the coroutine. The returned time is on the same clock as the deadline,
    // which lets callers subtract the two.
    auto now = engine.checkpoint(binding, deadline);
    if (!now) throw std::move(now.error());
    return *now;
}

// Confirmed elements, found by hash and then by equality: a list of thousands stays linear.
class ElementSet {
public:
    // The hash only picks the bucket and equality decides, so two different elements with one hash
    // are not taken for duplicates.
    bool contains(const AXElement& element) const {
        auto bucket = buckets_.find(element.hash());
        return bucket != buckets_.end() &&
               std::find(bucket->second.begin(), bucket->second.end(), element) != bucket->second.end();
    }
    void insert(const AXElement& element) { buckets_[element.hash()].push_back(element); }

private:
    // A bucket is a list because distinct elements may share a hash.
    std::unordered_map<std::size_t, std::vector<AXElement>> buckets_;
};

}  // namespace

Task<std::vector<AXElement>> ComputerAutomation::readChildren(AXElement element, std::string appId,
                                                              std::optional<AXOutcome> prefetched, double deadline,
                                                              std::function<bool()> isBound) {
    // The errors are copied out of the handlers because C++ forbids co_await inside a catch block;
    // the next stage has to start after it.
    std::optional<ComputerControlError> failure;
    try {
        AXValue value = co_await readAttribute(element, "AXChildren", "children", false, std::move(prefetched),
                                               isBound, deadline);
        // No value means no children, which is an ordinary answer here and not a failure.
        if (value.isNone()) co_return std::vector<AXElement>{};
        auto children = value.elements();
        // Thrown inside the try, yet the handler below passes it on, since its status is 0.
        if (!children) throw shapeError(kChildrenInvalid, "children");
        co_return std::move(*children);
    } catch (const ComputerControlError& e) {
        const bool fallbackApp =
            appId == kQQMusic ||
            (isVisualFirstApplication(appId) &&
             desktopV2Enabled(appId));
        // Rethrows the original error unless both the application and the exact failure qualify.
        // Timeouts, cancellation and malformed lists therefore never reach the slower reads.
        if (!fallbackApp || !failedWith(e, "children", AXError::failure)) throw;
        failure = e;
    }

    std::optional<ComputerControlError> pageFailure;
    try {
        auto children = co_await readChildrenPaged(element, deadline, isBound);
        // Counted only once the paged read has passed its recount.
        ++indexedChildReads_;
        co_return children;
    } catch (const ComputerControlError& p) {
        // Only a failed page leads on. A failed count carries the stage "children_count", and a
        // changed or excessive count has another code, so these end the read here.
        if (!failedWith(p, "children_page", AXError::failure)) throw;
        pageFailure = p;
    }
    // The status can be dereferenced because failedWith has already matched it. It goes along so
    // that the last error reports what the first read returned.
    co_return co_await readAlternateChildren(element, std::move(*pageFailure), *failure->diagnostic()->status,
                                             deadline, std::move(isBound));
}

Task<AXValue> ComputerAutomation::readRequiredWith(std::function<AXOutcome()> call, AXElement element,
                                                   std::string stage, double deadline,
                                                   std::function<bool()> isBound) {
    // Runs one accessibility call at most twice. The caller's stage goes into each error, which is
    // how readChildren later tells a page failure from a count failure.
    auto cancelState = co_await currentCancelState();
    const Binding binding{std::move(isBound), std::move(cancelState)};
    for (int attempt = 1;; ++attempt) {
        // The time left is worked out afresh for each attempt, so a retry gets only what the first
        // call and the pause left over.
        const double left = secondsLeft(binding, deadline);
        element.setMessagingTimeout(static_cast<float>(std::min(left, kReadTimeout)));
        AXOutcome outcome = call();
        secondsLeft(binding, deadline);
        if (outcome.error == AXError::success) {
            // Success without a value is still an error, with status 0, so it does not pass for
            // AXError::failure and opens no fallback.
            if (outcome.value.isNone()) throw readError(stage, 0);
            co_return std::move(outcome.value);
        }
        // Required and without a probe: only the two retried codes differ from a plain failure.
        const bool retried = outcome.error == AXError::cannotComplete || outcome.error == AXError::failure;
        // On the first attempt a retried code falls through to the pause; on the second it is
        // thrown like any other.
        if (!retried || attempt > 1) throw readError(stage, axCode(outcome.error));
        co_await pauseBeforeRetry(binding, deadline);
        secondsLeft(binding, deadline);
    }
}

Task<std::int64_t> ComputerAutomation::readChildCount(AXElement element, double deadline,
                                                      std::function<bool()> isBound) {
    // Wraps the count as a number in an AXValue so that it can pass through the shared retry loop.
    // A double holds integers exactly up to 2^53, far above any usable child count.
    auto call = [this, element]() -> AXOutcome {
        auto count = accessibility().valueCount(element, "AXChildren");
        if (count.error != AXError::success) return {count.error, {}};
        return {AXError::success, static_cast<double>(count.value)};
    };
    AXValue count = co_await readRequiredWith(call, element, "children_count", deadline, std::move(isBound));
    co_return static_cast<std::int64_t>(*count.get<double>());
}

Task<std::vector<AXElement>> ComputerAutomation::readChildrenPage(AXElement element, std::int64_t start,
                                                                  std::int64_t count, double deadline,
                                                                  std::function<bool()> isBound) {
    // Start and count are captured by value, so a retry asks for the same range.
    auto call = [this, element, start, count] { return accessibility().copyValues(element, "AXChildren", start, count); };
    AXValue page = co_await readRequiredWith(call, element, "children_page", deadline, std::move(isBound));
    auto children = page.elements();
    if (!children) throw shapeError(kPageInvalid, "children_page");
    co_return std::move(*children);
}

Task<std::vector<AXElement>> ComputerAutomation::readChildrenPaged(AXElement element, double deadline,
                                                                   std::function<bool()> isBound) {
    auto cancelState = co_await currentCancelState();
    const Binding binding{isBound, std::move(cancelState)};
    checked(*this, binding, deadline);
    const std::int64_t total = co_await readChildCount(element, deadline, isBound);
    // Checked before any page is read, so an oversized list costs one count and no partial result.
    if (total > kMaxChildren) throw ComputerControlError(kTooManyChildren, "HUMAN_REQUIRED");

    std::vector<AXElement> children;
    // A negative count would become a huge size_t here, hence the clamp to zero.
    children.reserve(static_cast<std::size_t>(std::max<std::int64_t>(total, 0)));
    std::int64_t pageSize = kFirstChildPage;
    for (;;) {
        checked(*this, binding, deadline);
        const auto have = static_cast<std::int64_t>(children.size());
        if (have >= total) break;
        // The last page asks only for the rest: with 25 children, 20 already read and a page size
        // of 10, wanted is 5.
        const std::int64_t wanted = std::min(total - have, pageSize);
        std::vector<AXElement> page;
        bool halve = false;
        try {
            page = co_await readChildrenPage(element, have, wanted, deadline, isBound);
        } catch (const ComputerControlError& e) {
            // A single child that cannot be read ends the halving, and the error leads
            // readChildren to the alternate relations.
            if (wanted <= 1 || !failedWith(e, "children_page", AXError::failure)) throw;
            halve = true;
        }
        if (halve) {
            // The smaller page stays for the rest of this read.
            co_await yieldNow();
            // Halves what was asked for, not the old page size: a failed request for 5 gives 2,
            // then 1. Nothing was appended, so the next turn starts at the same index.
            pageSize = wanted / 2;
            continue;
        }
        checked(*this, binding, deadline);
        // A short page is fine, since the next request starts after what has arrived. An empty one
        // would never advance, and a longer one could pass the total.
        if (page.empty() || static_cast<std::int64_t>(page.size()) > wanted)
            throw shapeError(kPageInvalid, "children_page");
        children.insert(children.end(), page.begin(), page.end());
        co_await yieldNow();
    }

    // Pages are separate calls, so the list may change between them; an equal count is required
    // before they are joined into one answer.
    const std::int64_t recount = co_await readChildCount(element, deadline, isBound);
    if (recount != total) throw ComputerControlError(kCountChanged, "OBSERVATION_CHANGED");
    checked(*this, binding, deadline);
    co_return children;
}

Task<std::vector<AXElement>> ComputerAutomation::readAlternateChildren(AXElement element,
                                                                       ComputerControlError pageFailure,
                                                                       std::int32_t childrenStatus, double deadline,
                                                                       std::function<bool()> isBound) {
    auto cancelState = co_await currentCancelState();
    const Binding binding{isBound, std::move(cancelState)};
    const std::int64_t total = co_await readChildCount(element, deadline, isBound);
    // Paging has already failed, so a count of zero now cannot confirm an empty list; the page's
    // own error is reported instead.
    if (total == 0 || total > kMaxChildren) throw pageFailure;

    for (const char* relation : kRelations) {
        const double now = checked(*this, binding, deadline);
        // One short call per relation: each is only a guess at the children.
        element.setMessagingTimeout(
            static_cast<float>(std::max(std::min(deadline - now, kRelationTimeout), kShortestRelationTimeout)));
        AXOutcome answer = accessibility().copyValue(element, relation);
        // No retry here: a relation that does not answer gives way to the next one.
        if (answer.error != AXError::success) continue;
        // Anything but elements, or another number of them, is passed over before any of them
        // is asked for its parent.
        auto candidates = answer.value.elements();
        if (!candidates || static_cast<std::int64_t>(candidates->size()) != total) continue;

        ElementSet confirmed;
        std::vector<AXElement> children;
        children.reserve(candidates->size());
        bool accepted = true;
        for (const AXElement& candidate : *candidates) {
            checked(*this, binding, deadline);
            // The size check alone is not enough: with three children, an answer of a, b, b has
            // the right length but lacks one. Refusing repeats and the element itself closes that
            // gap.
            if (candidate == element || confirmed.contains(candidate)) {
                accepted = false;
                break;
            }
            // An error from this read leaves the whole function, while a readable but different
            // parent only rejects the relation.
            AttributeRead parentRead;
            parentRead.attribute = "AXParent";
            parentRead.element = candidate;
            parentRead.stage = "children_page";
            parentRead.required = true;
            parentRead.deadline = deadline;
            parentRead.isBound = isBound;
            AXValue parent = co_await readAttributeValue(std::move(parentRead));
            const auto* parentElement = parent.get<AXElement>();
            if (!parentElement || !(*parentElement == element)) {
                accepted = false;
                break;
            }
            confirmed.insert(candidate);
            children.push_back(candidate);
        }
        if (!accepted) continue;

        // A changed count stops the read instead of trying the next relation, because the total
        // that all candidates are measured against no longer holds.
        const std::int64_t recount = co_await readChildCount(element, deadline, isBound);
        if (recount != total) throw ComputerControlError(kAlternateCountChanged, "OBSERVATION_CHANGED");
        ++alternateChildReads_;
        co_return children;
    }
    throw ComputerControlError(kNoRelation, "ACCESSIBILITY_READ_FAILED",
                               ComputerControlError::Diagnostic{"children_relations", childrenStatus});
}

}  // namespace quillstar
