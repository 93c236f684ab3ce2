#pragma once
// One step of computer control as the text outbox keeps it and the box receives it.
//
// A record is made once, from what the writer hands over (`ComputerLogEntry`), by `make`, which
// applies every rule of the record: texts cut to their character limits, an action type
// outside the known list emptied, a code outside the error table dropped, a read diagnostic
// kept only with the three codes that carry one. Its coded form is one compact JSON object
// whose keys are the field names; absent optional fields are left out, never null:
//
//   auto record = ComputerLogRecord::make(entry, makeUuid(), nowMs, accountId, deviceId);
//   std::string bytes = record.encoded();
//   auto back = ComputerLogRecord::decode(bytes);   // strict: wrong types fail, extra keys pass

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Quillstar/Computer/ComputerDecodingError.h"
#include "Quillstar/Computer/ComputerExecutionTrace.h"
#include "Quillstar/Computer/ComputerReadDiagnostic.h"
#include "Support/Error.h"
#include "Support/Json.h"

namespace quillstar {

// The eight values of a record's "status".
namespace computer_log_status {
inline constexpr std::string_view started = "started";
inline constexpr std::string_view completed = "completed";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view unknown = "unknown";
inline constexpr std::string_view stopped = "stopped";
inline constexpr std::string_view paused = "paused";
inline constexpr std::string_view disabled = "disabled";
inline constexpr std::string_view disconnected = "disconnected";
}  // namespace computer_log_status

// What the writer knows of a step, before the record's rules are applied. The request texts
// are already read from the request (empty when missing) and `appId` is already checked
// against the allowed applications.
struct ComputerLogEntry {
    std::string sessionId;
    std::string taskId;
    std::string requestId;
    std::string status;
    std::string actionType;
    std::string appId;
    std::string message;
    std::optional<std::string> code;
    std::optional<ComputerReadDiagnostic> diagnostic;
    std::optional<ComputerExecutionTrace> execution;
    std::optional<std::string> executionPath;
    std::optional<std::string> editMode;
    std::optional<std::uint32_t> targetWindowId;
    std::optional<std::uint32_t> clickedWindowId;
};

struct ComputerLogRecord {
    // Limits in user-perceived characters.
    static constexpr std::size_t kRequestTextLimit = 100;  // sessionId, taskId, requestId
    static constexpr std::size_t kActionTypeLimit = 30;
    static constexpr std::size_t kAppIdLimit = 250;
    static constexpr std::size_t kMessageLimit = 500;

    std::int64_t v = 1;
    std::string kind = "log";
    std::string id;         // upper-case UUID; also the file's name
    std::int64_t at = 0;    // milliseconds since 1970
    std::string accountId;
    std::string deviceId;
    std::string sessionId;
    std::string taskId;
    std::string requestId;
    std::string status;
    std::string actionType;
    std::string appId;
    std::string message;
    std::optional<std::string> code;
    std::optional<ComputerReadDiagnostic> diagnostic;
    std::optional<ComputerExecutionTrace> execution;
    std::optional<std::string> executionPath;
    std::optional<std::string> editMode;
    std::optional<std::uint32_t> targetWindowId;
    std::optional<std::uint32_t> clickedWindowId;

    bool operator==(const ComputerLogRecord&) const = default;

    static ComputerLogRecord make(const ComputerLogEntry& entry, std::string id, std::int64_t at,
                                  std::string accountId, std::string deviceId);

    // The 20 action types a record keeps, in their table order.
    static const std::vector<std::string>& actionTypes();
    static bool isActionType(std::string_view type);
    // The codes whose read diagnostic a record keeps.
    static bool keepsDiagnostic(std::string_view code);

    Json dictionary() const;
    // Compact UTF-8 JSON, no trailing line feed.
    std::string encoded() const;
    // Integers must be integers that fit ("at" and "v" 64 signed bits, window numbers 32
    // unsigned bits); null counts as absent; keys this form does not know are ignored.
    // The coded object: a Json itself only, so that a file's text is never taken for a JSON
    // string; text goes to the overload below.
    template <std::same_as<Json> J>
    static Expected<ComputerLogRecord, ComputerDecodingError> decode(const J& coded) {
        return decodeObject(coded);
    }
    // A file's bytes.
    static Expected<ComputerLogRecord, ComputerDecodingError> decode(std::string_view bytes);

private:
    static Expected<ComputerLogRecord, ComputerDecodingError> decodeObject(const Json& coded);
};

}  // namespace quillstar
