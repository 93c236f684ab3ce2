/*
 * Builds a log record for one step of computer control, writes it as JSON and reads it back. make
 * copies an entry into a record and applies the limits; dictionary turns the record into a JSON
 * object, which encoded prints as text. Reading goes the other way: decode parses the text and
 * hands the value to decodeObject, which takes the required fields first and the optional ones
 * after, and returns at the first failure. Decoding does not apply the limits of make again.
 */
#include "Quillstar/Computer/ComputerLogRecord.h"

#include <algorithm>
#include <limits>

#include "Quillstar/Computer/ComputerControlError.h"
#include "Support/Text.h"

namespace quillstar {

namespace {

using Kind = ComputerDecodingError::Kind;

ComputerDecodingError missing(const std::string& key) {
    return ComputerDecodingError(Kind::KeyNotFound, key, "缺少字段：" + key);
}
ComputerDecodingError mismatch(const std::string& key) {
    return ComputerDecodingError(Kind::TypeMismatch, key, "字段类型不符：" + key);
}

// The JSON number as an integer within [min, max]; floats and Booleans never are.
template <typename T>
std::optional<T> integral(const Json& v) {
    // Held as unsigned 64 bits so that one comparison works in both branches. For a 32-bit
    // unsigned target, 4294967295 passes, 4294967296 is over the limit, and -1 falls below the
    // minimum of 0 in the signed branch.
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > max) return std::nullopt;
        return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
        auto s = v.get<std::int64_t>();
        if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return std::nullopt;
        // A positive number may also be stored as signed, so the upper limit is tested here too.
        // The s > 0 test comes first because a negative value cast to unsigned would turn huge and
        // be refused.
        if (s > 0 && static_cast<std::uint64_t>(s) > max) return std::nullopt;
        return static_cast<T>(s);
    }
    return std::nullopt;
}

// A required member; null counts as missing.
Expected<const Json*, ComputerDecodingError> required(const Json& coded, const std::string& key) {
    // The lookup expects an object, which decodeObject makes sure of beforehand. The pointer
    // returned leads into coded, so it is valid only while that value lives unchanged.
    auto it = coded.find(key);
    if (it == coded.end() || it->is_null()) return makeUnexpected(missing(key));
    return &*it;
}

// An optional member; null counts as absent.
const Json* optional(const Json& coded, const std::string& key) {
    auto it = coded.find(key);
    if (it == coded.end() || it->is_null()) return nullptr;
    return &*it;
}

}  // namespace

const std::vector<std::string>& ComputerLogRecord::actionTypes() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const std::vector<std::string> types{
        "observe",        "navigate",     "click",          "type",           "key",
        "scroll",         "drag",         "mouse_move",     "mouse_hold",     "hold_key",
        "wait",           "stop",         "launch_app",     "reopen_app",     "activate_app",
        "restore_window", "read_controls", "capture_window", "capture_fallback", "verify_controls",
    };
    return types;
}

bool ComputerLogRecord::isActionType(std::string_view type) {
    const auto& types = actionTypes();
    return std::find(types.begin(), types.end(), type) != types.end();
}

bool ComputerLogRecord::keepsDiagnostic(std::string_view code) {
    return code == "ACCESSIBILITY_READ_FAILED" || code == "SCREEN_CAPTURE_FAILED" || code == "OUTCOME_UNKNOWN";
}

ComputerLogRecord ComputerLogRecord::make(const ComputerLogEntry& entry, std::string id, std::int64_t at,
                                          std::string accountId, std::string deviceId) {
    ComputerLogRecord r;
    r.id = std::move(id);
    r.at = at;
    r.accountId = std::move(accountId);
    r.deviceId = std::move(deviceId);
    r.sessionId = prefixGraphemes(entry.sessionId, kRequestTextLimit);
    r.taskId = prefixGraphemes(entry.taskId, kRequestTextLimit);
    r.requestId = prefixGraphemes(entry.requestId, kRequestTextLimit);
    r.status = entry.status;
    // An unlisted type leaves the field as the empty string it starts with. The longest listed
    // type has 16 characters, so the cut to 30 changes none of them.
    if (isActionType(entry.actionType)) r.actionType = prefixGraphemes(entry.actionType, kActionTypeLimit);
    r.appId = prefixGraphemes(entry.appId, kAppIdLimit);
    r.message = prefixGraphemes(entry.message, kMessageLimit);
    // A code is known when the error table has a default message for it; otherwise the field stays
    // absent.
    if (entry.code && ComputerControlError::defaultMessage(*entry.code)) r.code = entry.code;
    if (entry.code && keepsDiagnostic(*entry.code)) r.diagnostic = entry.diagnostic;
    r.execution = entry.execution;
    r.executionPath = entry.executionPath;
    r.editMode = entry.editMode;
    r.targetWindowId = entry.targetWindowId;
    r.clickedWindowId = entry.clickedWindowId;
    return r;
}

// Required texts are written even when empty, because decodeObject refuses a record that lacks
// their keys: an emptied action type goes out as "" and comes back as "".
Json ComputerLogRecord::dictionary() const {
    Json out = Json::object();
    out["v"] = v;
    out["kind"] = kind;
    out["id"] = id;
    out["at"] = at;
    out["accountId"] = accountId;
    out["deviceId"] = deviceId;
    out["sessionId"] = sessionId;
    out["taskId"] = taskId;
    out["requestId"] = requestId;
    out["status"] = status;
    out["actionType"] = actionType;
    out["appId"] = appId;
    out["message"] = message;
    if (code) out["code"] = *code;
    if (diagnostic) out["diagnostic"] = diagnostic->dictionary();
    if (execution) out["execution"] = execution->dictionary();
    if (executionPath) out["executionPath"] = *executionPath;
    if (editMode) out["editMode"] = *editMode;
    if (targetWindowId) out["targetWindowId"] = *targetWindowId;
    if (clickedWindowId) out["clickedWindowId"] = *clickedWindowId;
    return out;
}

std::string ComputerLogRecord::encoded() const { return json::compact(dictionary()); }

Expected<ComputerLogRecord, ComputerDecodingError> ComputerLogRecord::decodeObject(const Json& coded) {
    // This test must precede the lookups by key. The empty key in the error stands for the record
    // as a whole.
    if (!coded.is_object()) return makeUnexpected(ComputerDecodingError(Kind::TypeMismatch, "", "文字记录格式无效"));
    ComputerLogRecord r;

    // Each pair joins a key to the address of its field in r, so the loop copies the pair but
    // still writes into the record. "v" is read before "at", so when both are bad the error names
    // "v".
    for (auto [key, field] : {std::pair{"v", &r.v}, std::pair{"at", &r.at}}) {
        auto value = required(coded, key);
        if (!value) return makeUnexpected(value.error());
        auto number = integral<std::int64_t>(**value);
        if (!number) return makeUnexpected(mismatch(key));
        *field = *number;
    }

    const std::pair<const char*, std::string*> texts[] = {
        {"kind", &r.kind},           {"id", &r.id},         {"accountId", &r.accountId}, {"deviceId", &r.deviceId},
        {"sessionId", &r.sessionId}, {"taskId", &r.taskId}, {"requestId", &r.requestId}, {"status", &r.status},
        {"actionType", &r.actionType}, {"appId", &r.appId}, {"message", &r.message},
    };
    for (auto [key, field] : texts) {
        auto value = required(coded, key);
        if (!value) return makeUnexpected(value.error());
        if (!(*value)->is_string()) return makeUnexpected(mismatch(key));
        *field = (*value)->get<std::string>();
    }

    const std::pair<const char*, std::optional<std::string>*> optionalTexts[] = {
        {"code", &r.code}, {"executionPath", &r.executionPath}, {"editMode", &r.editMode}};
    for (auto [key, field] : optionalTexts) {
        if (const Json* value = optional(coded, key)) {
            if (!value->is_string()) return makeUnexpected(mismatch(key));
            *field = value->get<std::string>();
        }
    }

    // A nested decoder's error is passed on as it is, and the whole record fails with it.
    if (const Json* value = optional(coded, "diagnostic")) {
        auto diagnostic = ComputerReadDiagnostic::decode(*value);
        if (!diagnostic) return makeUnexpected(diagnostic.error());
        r.diagnostic = *diagnostic;
    }
    if (const Json* value = optional(coded, "execution")) {
        auto execution = ComputerExecutionTrace::decode(*value);
        if (!execution) return makeUnexpected(execution.error());
        r.execution = *execution;
    }

    for (auto [key, field] : {std::pair{"targetWindowId", &r.targetWindowId},
                              std::pair{"clickedWindowId", &r.clickedWindowId}}) {
        if (const Json* value = optional(coded, key)) {
            // A window number of 7 is taken; 7.0, "7" and -1 are type mismatches.
            auto number = integral<std::uint32_t>(*value);
            if (!number) return makeUnexpected(mismatch(key));
            *field = *number;
        }
    }
    return r;
}

Expected<ComputerLogRecord, ComputerDecodingError> ComputerLogRecord::decode(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    // Only text that cannot be parsed ends here. Valid JSON of another shape, such as [1], goes on
    // to decodeObject and fails there as a type mismatch.
    if (!parsed) return makeUnexpected(ComputerDecodingError(Kind::DataCorrupted, "", "文字记录不是有效的 JSON"));
    return decodeObject(*parsed);
}

}  // namespace quillstar
