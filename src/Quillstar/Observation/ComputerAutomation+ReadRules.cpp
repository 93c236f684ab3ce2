// How far a failed accessibility read may matter: which single-attribute failures a scan may
// pass over, and which failed observations are worth another attempt.

#include <algorithm>
#include <array>
#include <string>

#include "Quillstar/Observation/ComputerAutomation.h"

namespace quillstar {

namespace {

struct ToleratedRead {
    std::string_view stage;
    std::string_view appId;  // lower case
    std::string_view role;
};

// Reads that these applications answer with kAXErrorFailure as a matter of course.
constexpr std::array<ToleratedRead, 8> kToleratedReads{{
    {"subrole", "com.apple.ical", "AXButton"},
    {"subrole", "com.apple.maps", "AXCheckBox"},
    {"subrole", "com.apple.notes", "AXGroup"},
    {"subrole", "com.apple.weather", "AXGroup"},
    {"subrole", "com.apple.maps", "AXGroup"},
    {"subrole", "com.apple.ical", "AXGroup"},
    {"description", "com.apple.maps", "AXGroup"},
    {"description", "com.apple.notes", "AXTextArea"},
}};

constexpr std::array<std::string_view, 3> kChildrenStages{"children", "children_count", "children_page"};

std::string asciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

}  // namespace

bool ComputerAutomation::isToleratedReadFailure(std::string_view appId, std::string_view role, std::string_view stage,
                                                std::optional<std::int32_t> status) {
    if (status != axCode(AXError::failure)) return false;
    const std::string app = asciiLower(appId);
    return std::any_of(kToleratedReads.begin(), kToleratedReads.end(), [&](const ToleratedRead& row) {
        return row.stage == stage && row.appId == app && row.role == role;
    });
}

bool ComputerAutomation::isTransientReadFailure(const ComputerControlError& error) {
    if (error.code() == "OBSERVATION_CHANGED") return true;
    if (error.code() != "ACCESSIBILITY_READ_FAILED") return false;
    const auto& diagnostic = error.diagnostic();
    const std::int32_t status = diagnostic && diagnostic->status ? *diagnostic->status : 0;
    if (status == axCode(AXError::cannotComplete) || status == axCode(AXError::invalidUIElement)) return true;
    return diagnostic && diagnostic->status == axCode(AXError::failure) &&
           std::find(kChildrenStages.begin(), kChildrenStages.end(), diagnostic->stage) != kChildrenStages.end();
}

}  // namespace quillstar
