#pragma once
// The one error value of computer control, and the fixed table of its codes.
//
// Wherever a failure happens (bridge, pipeline, runtime client, observation, execution,
// outbox) it is raised as a `ComputerControlError` carrying a code of the table. Before a
// failure leaves the application it goes through `normalized`, which guarantees a known code,
// takes the message from the table (never the raiser's own sentence) and, for the four codes
// that keep a read diagnostic, appends the failed stage and the system status:
//
//   auto n = ComputerControlError::normalized(std::current_exception(), trace.actionDispatched);
//   response["code"] = n.code; response["message"] = n.message;

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Quillstar/Computer/ComputerReadDiagnostic.h"
#include "Support/Error.h"

namespace quillstar {

class ComputerControlError final : public Error {
public:
    // The read stage that failed and the status it returned, as the raiser saw them.
    struct Diagnostic {
        std::string stage;
        std::optional<std::int32_t> status;
    };

    struct Normalized {
        std::string code;     // always a key of the table
        std::string message;  // the table's message, with the failed-stage suffix when diagnosed
        std::optional<ComputerReadDiagnostic> diagnostic;
    };

    ComputerControlError(std::optional<std::string> errorDescription, std::string code,
                         std::optional<Diagnostic> diagnostic = std::nullopt,
                         std::optional<std::string> role = std::nullopt)
        : errorDescription_(std::move(errorDescription)),
          code_(std::move(code)),
          diagnostic_(std::move(diagnostic)),
          role_(std::move(role)) {}

    // The raiser's own sentence; shown locally, never sent to the box.
    const std::optional<std::string>& errorDescription() const { return errorDescription_; }
    const std::string& code() const { return code_; }
    const std::optional<Diagnostic>& diagnostic() const { return diagnostic_; }
    const std::optional<std::string>& role() const { return role_; }

    // The raiser's sentence, else the table's message of the code.
    std::string description() const override;

    // The 48 codes in table order with their default messages.
    static const std::vector<std::pair<std::string, std::string>>& codeTable();
    static const std::unordered_map<std::string, std::string>& defaultMessages();
    static std::optional<std::string> defaultMessage(std::string_view code);

    // Never fails. `outcomeUnknown`: an action may already have reached its target.
    static Normalized normalized(const std::exception_ptr& error, bool outcomeUnknown);
    static Normalized normalized(const std::exception& error, bool outcomeUnknown);
    // "（失败阶段：<label>；系统状态码：<status or 未记录>）"
    static std::string failedStageSuffix(const ComputerReadDiagnostic& diagnostic);

private:
    static Normalized normalize(const ComputerControlError* error, bool outcomeUnknown);

    std::optional<std::string> errorDescription_;
    std::string code_;
    std::optional<Diagnostic> diagnostic_;
    std::optional<std::string> role_;
};

}  // namespace quillstar
