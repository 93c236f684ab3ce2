#pragma once
// Which read stage failed while a window was being observed, the system status code it
// returned and the Accessibility role involved.
//
// A diagnostic exists only for one of the known read stages; the validating factory drops
// a status the stage does not admit and a role outside the known set, so every diagnostic
// in the system has passed the same rules:
//
//   auto d = ComputerReadDiagnostic::make("children", -25204, "AXGroup");  // all kept
//   ComputerReadDiagnostic::make("Children", 0, std::nullopt);            // nothing

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Quillstar/Computer/ComputerDecodingError.h"
#include "Support/Error.h"
#include "Support/Json.h"

namespace quillstar {

class ComputerReadDiagnostic {
public:
    static std::optional<ComputerReadDiagnostic> make(std::string_view stage, std::optional<std::int32_t> status,
                                                      std::optional<std::string> role);

    const std::string& stage() const { return stage_; }
    const std::optional<std::int32_t>& status() const { return status_; }
    const std::optional<std::string>& role() const { return role_; }

    bool operator==(const ComputerReadDiagnostic&) const = default;

    // The read stages in table order, each with the label shown in a failed-stage suffix.
    static const std::vector<std::pair<std::string, std::string>>& stageLabels();
    static std::optional<std::string_view> stageLabel(std::string_view stage);
    static const std::unordered_set<std::string>& knownRoles();

    // {"stage", "status"?, "role"?}: the form of error responses and of stored records alike.
    Json dictionary() const;
    static Expected<ComputerReadDiagnostic, ComputerDecodingError> decode(const Json& coded);

private:
    ComputerReadDiagnostic(std::string stage, std::optional<std::int32_t> status, std::optional<std::string> role)
        : stage_(std::move(stage)), status_(status), role_(std::move(role)) {}

    std::string stage_;
    std::optional<std::int32_t> status_;
    std::optional<std::string> role_;
};

}  // namespace quillstar
