#pragma once
// Comparable state of a scanned window: an element list becomes two byte strings that stay
// equal while the window shows the same elements, whatever their order and their per-scan ids,
// together with the bounded, ordered element list an observation reply carries.
//
//   auto step = ComputerObservationState::stepCheck(engine, binding, deadline);
//   auto before = ComputerObservationState::normalizeObservationElements(firstScan, step);
//   auto after = ComputerObservationState::normalizeObservationElements(secondScan, step);
//   if (before.observation == after.observation) { /* the window stood still */ }
//
// The observation encoding compares bounds rounded to whole numbers, the execution encoding
// compares them exactly; both count an element as often as it occurs and ignore "id". Elements
// are JSON objects as the tree scan makes them. Everything here is synchronous, reads values
// only and throws: the geometry error and the step check's errors as `ComputerControlError`s,
// a failure of the JSON serialiser (text that is not UTF-8) as its own error, unchanged.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Quillstar/Observation/ComputerAutomation.h"
#include "Support/Json.h"

namespace quillstar {

struct ComputerObservationState {
    ComputerObservationState() = delete;

    // Returns, or throws to end the operation at once (a stopped task, a spent budget).
    using StepCheck = std::function<void()>;

    // One element during normalisation.
    struct Item {
        std::string observation;  // the element's observation encoding
        std::string execution;    // its execution encoding
        Json element;             // the input element without the private keys
        bool interactive = false; // isActionableElement of the input element
    };

    struct Normalized {
        std::string observation;     // joined observation encodings of all elements, sorted
        std::string execution;       // joined execution encodings of all elements, sorted
        std::vector<Json> elements;  // at most kElementCap, ordered by role rank
    };

    static constexpr std::size_t kElementCap = 350;

    // The engine's checkpoint under this binding and deadline, throwing its error. The engine
    // must outlive the returned check.
    static StepCheck stepCheck(const ComputerAutomation& engine, ComputerAutomation::Binding binding, double deadline);

    static Normalized normalizeObservationElements(const std::vector<Json>& elements, const StepCheck& budget);
    // The execution encoding of the dialog elements: a true "_modalBarrier" or role "AXSheet".
    // Empty without any.
    static std::string normalizeRespectingModalBarrier(const std::vector<Json>& elements, const StepCheck& budget);
    // The actionable elements of `second` whose first-scan counterpart (by `idMap`, second-scan
    // id → first-scan id) has the same observation encoding, in `second`'s order.
    static std::vector<Json> stableElements(const std::vector<Json>& first, const std::vector<Json>& second,
                                            const std::map<std::string, std::string>& idMap,
                                            const StepCheck& budget);
    // One of the twelve actionable roles, or "AXUnknown" with a true "_nativeActionable"; and
    // "enabled" not false.
    static bool isActionableElement(const Json& element);
    // Standard Base64 of the SHA-256 of {"label", "role", "subrole", "value"} as sorted-key JSON,
    // null for no value: 44 characters. An absent and an empty value differ.
    static std::string semanticDigest(const std::string& role, const std::string& subrole, const std::string& label,
                                      const std::optional<std::string>& value);
    // 0 text inputs, 1 buttons and toggles (and any other interactive element), 2 links,
    // 3 the rest.
    static int roleRank(const Item& item);
    // Compact JSON with keys in ascending byte order at every level. Numbers are written by
    // value, so 10 and 10.0 (and -0.0 and 0) give the same bytes. Throws the geometry error
    // unless `element` is an object of strings, finite numbers, Booleans, nulls, arrays and
    // objects.
    static std::string encodeElement(const Json& element);
    // Each encoding as its byte count in decimal, ":", then its bytes; no separators.
    static std::string joinEncodings(const std::vector<std::string>& encodings);
};

}  // namespace quillstar
