/*
 * Turns a list of JSON elements into two order-independent byte strings and a ranked, capped
 * element list. Each element loses its id and is encoded twice, once with rounded and once with
 * exact bounds; the sorted encodings are then joined with length prefixes. The modal and
 * stable-element functions reuse that normalisation, on the dialogs alone or on one element at a
 * time. Nothing is kept between calls. The step check passed in runs between stages, and an
 * exception from it or from a malformed element ends the whole call without a partial result.
 */
#include "Quillstar/Observation/ComputerObservationState.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>

#include "Support/Crypto.h"

namespace quillstar {

namespace {

// All four must be present as finite numbers. The observation form is rebuilt from these keys
// alone, so anything else inside "bounds" counts only in the execution form.
constexpr std::array<std::string_view, 4> kBoundsKeys{"x", "y", "width", "height"};

// Taken out of the elements handed back for the reply; they still count in both encodings.
constexpr std::array<std::string_view, 5> kPrivateKeys{"_semanticDigest", "_unavailableMetadata", "_modalBarrier",
                                                       "_nativeActionable", "_nativeIdentifier"};

constexpr std::array<std::string_view, 12> kActionableRoles{
    "AXButton",    "AXTextField",   "AXTextArea",    "AXComboBox",   "AXSearchField", "AXCheckBox",
    "AXRadioButton", "AXPopUpButton", "AXMenuButton", "AXMenuItem", "AXLink",        "AXSlider"};

template <std::size_t N>
bool isOneOf(std::string_view value, const std::array<std::string_view, N>& values) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

ComputerControlError geometryError() {
    return ComputerControlError("目标控件状态无效，请重新读取", "ACCESSIBILITY_READ_FAILED",
                                ComputerControlError::Diagnostic{"geometry", std::nullopt});
}

std::string roleOf(const Json& element) {
    if (!element.is_object()) return {};
    auto it = element.find("role");
    return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool isTrue(const Json& element, const char* key) {
    auto it = element.find(key);
    return it != element.end() && it->is_boolean() && it->get<bool>();
}

// A copy that serialises by value: a whole float within the 64-bit range becomes that integer,
// so 10.0 and 10 (equal as JSON values) and -0.0 and 0 give the same bytes. Nothing when some
// value has no JSON text (NaN, an infinity, binary data).
std::optional<Json> canonical(const Json& value) {
    switch (value.type()) {
    case Json::value_t::object: {
        Json out = Json::object();
        for (const auto& [key, member] : value.items()) {
            auto copy = canonical(member);
            if (!copy) return std::nullopt;
            out[key] = std::move(*copy);
        }
        return out;
    }
    case Json::value_t::array: {
        Json out = Json::array();
        for (const auto& member : value) {
            auto copy = canonical(member);
            if (!copy) return std::nullopt;
            out.push_back(std::move(*copy));
        }
        return out;
    }
    case Json::value_t::number_float: {
        const double number = value.get<double>();
        if (!std::isfinite(number)) return std::nullopt;
        // The upper bound is exclusive because 2^63 is a double but not a signed 64-bit integer,
        // and casting it would be undefined; -2^63 still fits. So 10.0 becomes 10, while 0.5 and
        // 1e20 stay floats.
        if (number == std::trunc(number) && number >= -9223372036854775808.0 && number < 9223372036854775808.0)
            return Json(static_cast<std::int64_t>(number));
        return value;
    }
    case Json::value_t::null:
    case Json::value_t::string:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return value;
    case Json::value_t::binary:
    case Json::value_t::discarded:
        break;
    }
    return std::nullopt;
}

// Observation comes first, so those encodings leave the sort already in order. Execution breaks
// ties between elements that round alike, such as widths 100.2 and 99.8, which both read 100.
bool byEncodings(const ComputerObservationState::Item& a, const ComputerObservationState::Item& b) {
    // std::string compares bytes as unsigned, as the encodings' order requires.
    if (a.observation != b.observation) return a.observation < b.observation;
    return a.execution < b.execution;
}

}  // namespace

ComputerObservationState::StepCheck ComputerObservationState::stepCheck(const ComputerAutomation& engine,
                                                                        ComputerAutomation::Binding binding,
                                                                        double deadline) {
    // The binding is moved into the closure, so the check can run repeatedly after the caller's
    // copy is gone; the engine is held by reference.
    return [&engine, binding = std::move(binding), deadline] {
        auto now = engine.checkpoint(binding, deadline);
        if (!now) throw now.error();
    };
}

std::string ComputerObservationState::encodeElement(const Json& element) {
    if (!element.is_object()) throw geometryError();
    auto copy = canonical(element);
    if (!copy) throw geometryError();
    // nlohmann's objects keep their keys in byte order; the strict dump refuses text that is not
    // UTF-8 rather than changing it, so different elements never share bytes.
    return copy->dump();
}

std::string ComputerObservationState::joinEncodings(const std::vector<std::string>& encodings) {
    std::string joined;
    // The length prefix keeps boundaries unambiguous: "ab","c" gives 2:ab1:c and "a","bc" gives
    // 1:a2:bc, where plain joining would make both abc. An empty list gives an empty string.
    for (const auto& encoding : encodings) {
        joined += std::to_string(encoding.size());
        joined += ':';
        joined += encoding;
    }
    return joined;
}

bool ComputerObservationState::isActionableElement(const Json& element) {
    if (!element.is_object()) return false;
    const std::string role = roleOf(element);
    if (!isOneOf(role, kActionableRoles) && !(role == "AXUnknown" && isTrue(element, "_nativeActionable")))
        return false;
    auto enabled = element.find("enabled");
    // Only an explicit false disables an element; a missing or non-boolean "enabled" leaves it
    // actionable.
    return enabled == element.end() || !enabled->is_boolean() || enabled->get<bool>();
}

// Text inputs, buttons and links are ranked by role even when disabled. For other roles the
// interactive flag decides and must already be set: an enabled AXSlider ranks 1, a disabled one 3.
int ComputerObservationState::roleRank(const Item& item) {
    const std::string role = roleOf(item.element);
    if (role == "AXTextField" || role == "AXTextArea" || role == "AXComboBox" || role == "AXSearchField") return 0;
    if (role == "AXButton" || role == "AXCheckBox" || role == "AXRadioButton" || role == "AXPopUpButton" ||
        role == "AXMenuButton")
        return 1;
    if (role == "AXLink") return 2;
    return item.interactive ? 1 : 3;
}

ComputerObservationState::Normalized ComputerObservationState::normalizeObservationElements(
    const std::vector<Json>& elements, const StepCheck& budget) {
    budget();
    std::vector<Item> items;
    items.reserve(elements.size());
    for (const Json& element : elements) {
        budget();
        if (!element.is_object()) throw geometryError();
        Json execution = element;
        // Ids belong to one scan, so leaving them in would make equal windows compare unequal;
        // item.element below keeps the id for the reply.
        execution.erase("id");
        if (execution.empty()) throw geometryError();
        auto bounds = execution.find("bounds");
        if (bounds == execution.end() || !bounds->is_object()) throw geometryError();
        Json rounded = Json::object();
        for (std::string_view key : kBoundsKeys) {
            auto value = bounds->find(key);
            if (value == bounds->end() || !value->is_number()) throw geometryError();
            const double number = value->get<double>();
            if (!std::isfinite(number)) throw geometryError();
            // Halves away from zero; stored as a real, as the execution form's numbers are.
            rounded[std::string(key)] = std::round(number);
        }
        // Only the bounds differ between the two forms: an x of 10.4 is 10 here and 10.4 in the
        // execution form; 10.5 becomes 11 and -10.5 becomes -11.
        Json observation = execution;
        observation["bounds"] = std::move(rounded);

        Item item;
        item.observation = encodeElement(observation);
        item.execution = encodeElement(execution);
        item.element = element;
        for (std::string_view key : kPrivateKeys) item.element.erase(std::string(key));
        // Judged on the input element, since "_nativeActionable" has just been erased from
        // item.element and an AXUnknown would no longer qualify.
        item.interactive = isActionableElement(element);
        items.push_back(std::move(item));
    }
    budget();
    std::stable_sort(items.begin(), items.end(), byEncodings);
    budget();

    Normalized result;
    std::vector<std::string> pieces;
    pieces.reserve(items.size());
    for (const Item& item : items) pieces.push_back(item.observation);
    result.observation = joinEncodings(pieces);
    pieces.clear();
    // Example: heights 10.4 and 10.2 with labels a and b both round to 10, so the label puts a
    // first in the observation order, while the exact heights put b first in the execution order.
    for (const Item& item : items) pieces.push_back(item.execution);
    // An order of their own: rounding can put two elements' observations in one order and
    // their executions in the other.
    std::sort(pieces.begin(), pieces.end());
    result.execution = joinEncodings(pieces);
    budget();

    // The sort is stable, so within a rank the encoding order survives.
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return roleRank(a) < roleRank(b); });
    // The cap comes after the ranking, so the highest rank numbers are cut first. Both joined
    // strings already cover all elements, including those past the 350th.
    const std::size_t kept = std::min(items.size(), kElementCap);
    result.elements.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) result.elements.push_back(std::move(items[i].element));
    return result;
}

std::string ComputerObservationState::normalizeRespectingModalBarrier(const std::vector<Json>& elements,
                                                                      const StepCheck& budget) {
    std::vector<Json> dialogs;
    for (const Json& element : elements) {
        // Entries that are not objects are skipped here, where full normalisation would throw; a
        // dialog with bad bounds still throws.
        if (!element.is_object()) continue;
        if (isTrue(element, "_modalBarrier") || roleOf(element) == "AXSheet") dialogs.push_back(element);
    }
    return normalizeObservationElements(dialogs, budget).execution;
}

std::vector<Json> ComputerObservationState::stableElements(const std::vector<Json>& first,
                                                           const std::vector<Json>& second,
                                                           const std::map<std::string, std::string>& idMap,
                                                           const StepCheck& budget) {
    std::map<std::string, std::string> recorded;  // first-scan id → its observation encoding
    for (const Json& element : first) {
        if (!isActionableElement(element)) continue;
        budget();
        auto id = element.find("id");
        if (id == element.end() || !id->is_string()) continue;
        // A repeated id keeps its last element's encoding. Bad bounds on an actionable element
        // throw and end the whole comparison instead of dropping that element.
        recorded[id->get<std::string>()] = normalizeObservationElements({element}, budget).observation;
    }
    std::vector<Json> kept;
    for (const Json& element : second) {
        budget();
        if (!isActionableElement(element)) continue;
        auto id = element.find("id");
        if (id == element.end() || !id->is_string()) continue;
        // Ids are matched across scans only through the map: b7 in the second scan may stand for
        // a3 in the first. An unmapped id, or one without a recorded actionable element, is left
        // out.
        auto firstId = idMap.find(id->get<std::string>());
        if (firstId == idMap.end()) continue;
        auto record = recorded.find(firstId->second);
        if (record == recorded.end()) continue;
        // The private keys are part of the encoding, so a changed "_semanticDigest" drops an
        // element even when its bounds stood still.
        if (normalizeObservationElements({element}, budget).observation == record->second) kept.push_back(element);
    }
    return kept;
}

std::string ComputerObservationState::semanticDigest(const std::string& role, const std::string& subrole,
                                                     const std::string& label,
                                                     const std::optional<std::string>& value) {
    // A JSON object keeps the field borders that plain joining would lose: role "a" with label "b"
    // cannot read as role "ab" with an empty label.
    Json object = Json::object();
    object["role"] = role;
    object["subrole"] = subrole;
    object["label"] = label;
    object["value"] = value ? Json(*value) : Json(nullptr);
    // Keys in byte order: "label", "role", "subrole", "value". Text that is not UTF-8 fails here.
    const Sha256Digest digest = sha256(object.dump());
    return base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace quillstar
