// The reads the tree scan makes for every element (eight attributes in one call, tolerant reads
// of single text attributes), the plain read action execution uses, and small element helpers.

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include "Quillstar/Computer/ComputerAppSwitches.h"
#include "Quillstar/Observation/ComputerAutomation.h"
#include "Support/Crypto.h"

namespace quillstar {

namespace {

constexpr const char* kBadStructure = "目标窗口辅助属性结构无效";
constexpr const char* kNotText = "目标窗口安全属性无效，请重试";
constexpr const char* kElementReadFailed = "目标控件辅助属性读取失败";

// A bulk failure that sends the caller to read the attributes one by one.
bool fallsBackToSingleReads(std::int32_t status) {
    // Status 0 is not in the set, so a call that succeeds without delivering a value still ends in
    // the caller's error instead of a fallback.
    return status == axCode(AXError::cannotComplete) || status == axCode(AXError::attributeUnsupported) ||
           status == axCode(AXError::notImplemented) || status == axCode(AXError::failure);
}

// U+000A–U+000D, U+0085, U+2028 and U+2029, as UTF-8. None of their bytes can occur inside
// another character's encoding, so a byte search is exact.
std::string_view firstLine(std::string_view text) {
    // The result excludes the break: "ab\r\ncd" gives "ab", text without a break comes back whole,
    // and text that starts with one gives an empty view. The view points into the caller's text
    // and must not outlive it.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x0A && c <= 0x0D) return text.substr(0, i);
        // 0xC2 also leads other characters, so the second byte decides. The bound check keeps a
        // sequence cut off at the end of the text from being read past.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
            return text.substr(0, i);
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
            const auto last = static_cast<unsigned char>(text[i + 2]);
            if (last == 0xA8 || last == 0xA9) return text.substr(0, i);
        }
    }
    return text;
}

}  // namespace

// The order matters: answers come back without names and are matched to this list by index.
const std::vector<std::string>& ComputerAutomation::bulkAttributes() {
    static const std::vector<std::string> names{"AXRole",     "AXSubrole",  "AXTitle", "AXDescription",
                                                "AXChildren", "AXPosition", "AXSize",  "AXIdentifier"};
    return names;
}

// Fetches the whole list in one call and returns the outcomes by name. An empty table tells the
// caller to read the attributes singly; other failures throw. A filled table does not mean that
// each attribute was read, since an entry can carry its own error.
Task<ComputerAutomation::AttributeTable> ComputerAutomation::readMultipleAttributes(AXElement element,
                                                                                   double deadline,
                                                                                   std::function<bool()> isBound) {
    auto cancelState = co_await currentCancelState();
    const Binding binding{std::move(isBound), std::move(cancelState)};
    std::int32_t status = 0;
    AXValue answer;
    // At most two calls are made. If both answer cannotComplete, the second one's code becomes the
    // status and the result is an empty table; attributeUnsupported gets there after one call.
    for (int attempt = 1;; ++attempt) {
        // Worked out anew on each pass, because the first call and the pause have used up part of
        // the time. The call may wait for the smaller of the remaining time and kReadTimeout.
        const double left = secondsLeft(binding, deadline);
        element.setMessagingTimeout(static_cast<float>(std::min(left, kReadTimeout)));
        AXOutcome outcome = accessibility().copyMultipleValues(element, bulkAttributes());
        // A late answer is dropped with the step.
        secondsLeft(binding, deadline);
        const AXError code = outcome.error;
        if (code == AXError::success) {
            status = 0;
            answer = std::move(outcome.value);
            break;
        }
        if (attempt == 1 && (code == AXError::cannotComplete || code == AXError::failure)) {
            co_await pauseBeforeRetry(binding, deadline);
            continue;
        }
        status = axCode(code);
        break;
    }

    // A success without a value lands here too, with status 0, and throws. The error names the
    // role stage although it concerns the whole call.
    if (answer.isNone() || status != 0) {
        if (fallsBackToSingleReads(status)) co_return AttributeTable{};
        throw readError("role", status);
    }
    const auto* values = answer.get<AXValue::List>();
    // The count must match exactly: with one value missing, the index pairing below could put a
    // value under the wrong name.
    if (!values || values->size() != bulkAttributes().size())
        throw ComputerControlError(kBadStructure, "ACCESSIBILITY_READ_FAILED",
                                   ComputerControlError::Diagnostic{"role", 0});
    AttributeTable table;
    for (auto& entry : decodeAttributeValues(*values, bulkAttributes()))
        table[entry.name] = AXOutcome{entry.code, std::move(entry.value)};
    co_return table;
}

// Turns one raw answer into an outcome per name: null becomes noValue, an error object becomes its
// code, and anything else counts as a successful read whatever its type. Type checks are left to
// the readers, as in positionAndSize.
std::vector<ComputerAutomation::DecodedEntry> ComputerAutomation::decodeAttributeValues(
    const AXValue::List& values, const std::vector<std::string>& names) {
    std::vector<DecodedEntry> decoded;
    const std::size_t count = std::min(values.size(), names.size());
    for (std::size_t i = 0; i < count; ++i) {
        const AXValue& value = values[i];
        if (value.get<AXNull>()) {
            decoded.push_back({names[i], AXValue(), AXError::noValue});
        } else if (const auto* error = value.get<AXError>()) {
            // An error entry that claims success still says the attribute could not be read.
            decoded.push_back({names[i], AXValue(), *error == AXError::success ? AXError::failure : *error});
        } else {
            decoded.push_back({names[i], value, AXError::success});
        }
    }
    return decoded;
}

// Gives a rectangle only if both halves were read and have the expected types, never a partial
// one. The empty table of a failed bulk call therefore yields nothing.
std::optional<DesktopRect> ComputerAutomation::positionAndSize(const AttributeTable& table) {
    auto position = table.find("AXPosition");
    auto size = table.find("AXSize");
    if (position == table.end() || size == table.end()) return std::nullopt;
    if (position->second.error != AXError::success || size->second.error != AXError::success) return std::nullopt;
    const auto* origin = position->second.value.get<AXPoint>();
    const auto* extent = size->second.value.get<AXSize>();
    if (!origin || !extent) return std::nullopt;
    return DesktopRect{origin->x, origin->y, extent->width, extent->height};
}

// Reads one text attribute and decides whether a failure may be tolerated. An empty result has two
// meanings: the attribute had no value, or its failure was tolerated, and only then is the stage
// added to `unavailable`.
Task<std::optional<std::string>> ComputerAutomation::readAttributeBudgeted(
    std::string attribute, std::string stage, AXElement element, const AttributeTable& table,
    std::function<bool()> isBound, double deadline, std::string appId, std::string role,
    std::vector<std::string>& unavailable) {
    std::optional<ComputerControlError> failure;
    try {
        bool prefetchUsable = true;
        AttributeRead request;
        request.attribute = attribute;
        request.element = element;
        request.stage = stage;
        request.required = false;
        request.deadline = deadline;
        request.isBound = std::move(isBound);
        request.absenceProbe = [this, attribute, element, stage](double timeout, double) {
            return attributeIsAbsent(attribute, element, stage, timeout);
        };
        // An entry is handed over even when it holds an error. With an empty table nothing is
        // prefetched.
        if (auto entry = table.find(attribute); entry != table.end()) request.prefetched = entry->second;
        // A pointer to a local is enough here, because the read is awaited before the local goes
        // out of scope.
        request.prefetchUsable = &prefetchUsable;
        AXValue value = co_await readAttributeValue(std::move(request));
        if (value.isNone()) co_return std::nullopt;
        if (const auto* text = value.get<std::string>()) co_return *text;
        // Thrown inside the try on purpose of the flow below: the handler catches it, so a value
        // of the wrong type passes through the same tolerance test, with status 0.
        throw ComputerControlError(kNotText, "ACCESSIBILITY_READ_FAILED", ComputerControlError::Diagnostic{stage, 0});
    } catch (const ComputerControlError& error) {
        // Losing the binding, a stopped task included, is never tolerated.
        if (error.code() != "ACCESSIBILITY_READ_FAILED") throw;
        failure = error;
    }

    const auto& diagnostic = failure->diagnostic();
    // Without a diagnostic the status stays empty. An empty optional equals none of the codes
    // below, so the visual-first exception cannot apply then.
    const std::optional<std::int32_t> status = diagnostic ? diagnostic->status : std::nullopt;
    const bool knownFailure = isToleratedReadFailure(appId, role, stage, status);
    // A second, narrower tolerance beside the known failures. For such an application,
    // cannotComplete on the title of an AXButton is passed over, while the same failure on an
    // AXWindow or AXSheet still throws unless it is a known one.
    const bool visualFirstGap =
        isVisualFirstApplication(appId) &&
        (stage == "title" || stage == "description") && desktopV2Enabled(appId) &&
        role != "AXSheet" && role != "AXWindow" &&
        (status == axCode(AXError::failure) || status == axCode(AXError::cannotComplete) ||
         status == axCode(AXError::attributeUnsupported));
    if (knownFailure || visualFirstGap) {
        unavailable.push_back(stage);
        co_return std::nullopt;
    }
    // The general message replaces the inner one, while the diagnostic is kept and the element's
    // role is added.
    throw ComputerControlError(kElementReadFailed, "ACCESSIBILITY_READ_FAILED", diagnostic, role);
}

// The plain counterpart of readAttributeBudgeted: the caller chooses `required` and may pass a
// prefetched outcome, and each failure reaches it unchanged, with no tolerance test and no type
// check on the value.
Task<AXValue> ComputerAutomation::readAttribute(AXElement element, std::string attribute, std::string stage,
                                                bool required, std::optional<AXOutcome> prefetched,
                                                std::function<bool()> isBound, double deadline) {
    bool prefetchUsable = true;
    AttributeRead request;
    request.attribute = attribute;
    request.element = element;
    request.stage = stage;
    request.required = required;
    request.deadline = deadline;
    request.isBound = std::move(isBound);
    request.absenceProbe = [this, attribute, element, stage](double timeout, double) {
        return attributeIsAbsent(attribute, element, stage, timeout);
    };
    request.prefetched = std::move(prefetched);
    request.prefetchUsable = &prefetchUsable;
    co_return co_await readAttributeValue(std::move(request));
}

// Maps ids of the second table to ids of the first where both name an equal element. With first
// {a: X} and second {7: X, 8: Y} the result is {7: a}; elements found in just one table are left
// out.
std::map<std::string, std::string> ComputerAutomation::carryElementIds(const ElementTable& first,
                                                                      const ElementTable& second) {
    // Equal elements hash alike; distinct ones may collide, so each bucket is searched by equality.
    std::unordered_map<std::size_t, std::vector<std::pair<const std::string*, const AXElement*>>> buckets;
    // The buckets hold pointers into `first`, which stays valid because the table is not changed
    // during the call.
    for (const auto& [id, element] : first) buckets[element.hash()].emplace_back(&id, &element);
    std::map<std::string, std::string> carried;
    for (const auto& [id, element] : second) {
        auto bucket = buckets.find(element.hash());
        if (bucket == buckets.end()) continue;
        // If the first table holds equal elements under several ids, the earliest in its order
        // wins. Two ids of the second table can be mapped to the same first id.
        for (const auto& [firstId, firstElement] : bucket->second) {
            if (*firstElement == element) {
                carried.emplace(id, *firstId);
                break;
            }
        }
    }
    return carried;
}

// Both attributes must be settable. A failed query counts as no, and the second query is skipped
// once the first says no.
bool ComputerAutomation::selectedTextRangeIsSettable(const AXElement& element) {
    AXResult<bool> text = accessibility().isSettable(element, "AXSelectedText");
    if (text.error != AXError::success || !text.value) return false;
    AXResult<bool> range = accessibility().isSettable(element, "AXSelectedTextRange");
    return range.error == AXError::success && range.value;
}

// Empty only for an empty element. If AXValue is not settable or the query fails, the answer rests
// on the selected text, so a failed query alone never gives an empty result.
std::optional<bool> ComputerAutomation::valueIsSettable(const AXElement& element) {
    if (!element) return std::nullopt;
    AXResult<bool> value = accessibility().isSettable(element, "AXValue");
    if (value.error == AXError::success && value.value) return true;
    return selectedTextRangeIsSettable(element);
}

bool ComputerAutomation::supportsPress(const AXElement& element) {
    AXOutcome actions = accessibility().copyActionNames(element);
    if (actions.error != AXError::success) return false;
    const auto* list = actions.value.get<AXValue::List>();
    if (!list) return false;
    bool press = false;
    // The loop runs on after AXPress is found, because a later entry that is not text makes the
    // whole list count as having no actions.
    for (const AXValue& action : *list) {
        const auto* name = action.get<std::string>();
        if (!name) return false;  // not a list of texts: no actions at all
        press = press || *name == "AXPress";
    }
    return press;
}

// Asks the element itself, unlike positionAndSize, which uses values already fetched. A failed
// position read returns at once and saves the second call, which could wait another kReadTimeout.
std::optional<DesktopRect> ComputerAutomation::elementFrame(const AXElement& element) {
    element.setMessagingTimeout(static_cast<float>(kReadTimeout));
    AXOutcome position = accessibility().copyValue(element, "AXPosition");
    if (position.error != AXError::success || !position.value.isValueObject()) return std::nullopt;
    element.setMessagingTimeout(static_cast<float>(kReadTimeout));
    AXOutcome size = accessibility().copyValue(element, "AXSize");
    if (size.error != AXError::success) return std::nullopt;
    const auto* origin = position.value.get<AXPoint>();
    const auto* extent = size.value.get<AXSize>();
    if (!origin || !extent) return std::nullopt;
    return DesktopRect{origin->x, origin->y, extent->width, extent->height};
}

// The defaults service is optional; without it the overload that takes no defaults decides.
bool ComputerAutomation::desktopV2Enabled(std::string_view appId) const {
    return services_.defaults ? isDesktopV2Enabled(appId, *services_.defaults) : isDesktopV2Enabled(appId);
}

// A SHA-256 digest has 32 bytes, so joining their digit pairs gives 64 characters.
std::string ComputerAutomation::sha256Hex(std::string_view text) {
    std::string hex;
    for (const std::string& pair : hexDigits(sha256(text))) hex += pair;
    return hex;
}

// Hashes application id, process id, AXDocument and the first line of the text. An edit below the
// first line keeps the identity; a changed first line or a restart under another process id gives
// a new one.
std::string ComputerAutomation::documentIdentity(std::string_view appId, std::int32_t pid, const AXElement& element,
                                                 std::string_view text) {
    element.setMessagingTimeout(static_cast<float>(kReadTimeout));
    AXOutcome document = accessibility().copyValue(element, "AXDocument");
    // The view points into `document`, so that outcome must live until the text is appended. If
    // the attribute cannot be read or is not text, this part stays empty and the other parts alone
    // tell documents apart.
    std::string_view documentText;
    if (document.error == AXError::success)
        if (const auto* value = document.value.get<std::string>()) documentText = *value;
    std::string joined;
    joined.append(appId).append(":").append(std::to_string(pid)).append(":");
    joined.append(documentText).append(":").append(firstLine(text));
    return sha256Hex(joined);
}

}  // namespace quillstar
