// Which failed reads a scan may pass over, and which failed observations are worth another try.

#include <gtest/gtest.h>

#include "Quillstar/Observation/ComputerAutomation.h"

using namespace quillstar;

TEST(ReadFailureRules, ToleranceTable) {
    struct Case {
        std::string appId, role, stage;
        std::optional<std::int32_t> status;
        bool tolerated;
    };
    // The first eight rows spell out accepted triples; the others change one part of such an input
    // and expect a refusal. A stage accepted for one role does not carry over: Notes may lose the
    // subrole of an AXGroup and the description of an AXTextArea, but not the subrole of an
    // AXTextArea.
    const std::vector<Case> cases{
        {"com.apple.iCal", "AXButton", "subrole", -25200, true},
        {"com.apple.Maps", "AXCheckBox", "subrole", -25200, true},
        {"com.apple.Notes", "AXGroup", "subrole", -25200, true},
        {"COM.APPLE.WEATHER", "AXGroup", "subrole", -25200, true},
        {"com.apple.maps", "AXGroup", "subrole", -25200, true},
        {"com.apple.ical", "AXGroup", "subrole", -25200, true},
        {"com.apple.Maps", "AXGroup", "description", -25200, true},
        {"com.apple.Notes", "AXTextArea", "description", -25200, true},
        // Only kAXErrorFailure, and only with a status.
        {"COM.APPLE.WEATHER", "AXGroup", "subrole", -25204, false},
        {"COM.APPLE.WEATHER", "AXGroup", "subrole", std::nullopt, false},
        {"com.apple.notes", "AXGroup", "subrole", 0, false},
        // Rows are exact triples.
        {"com.apple.ical", "AXGroup", "description", -25200, false},
        {"com.apple.ical", "AXCheckBox", "subrole", -25200, false},
        {"com.apple.notes", "AXTextArea", "subrole", -25200, false},
        {"com.apple.weather", "AXGroup", "description", -25200, false},
        // Role and stage keep their case; other stages never count.
        {"com.apple.notes", "axgroup", "subrole", -25200, false},
        {"com.apple.notes", "AXGroup", "Subrole", -25200, false},
        {"com.apple.maps", "AXGroup", "title", -25200, false},
        {"com.apple.maps", "AXGroup", "children", -25200, false},
        {"com.apple.mapsx", "AXGroup", "subrole", -25200, false},
        {"", "AXGroup", "subrole", -25200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.appId + " " + c.role + " " + c.stage);
        EXPECT_EQ(ComputerAutomation::isToleratedReadFailure(c.appId, c.role, c.stage, c.status), c.tolerated);
    }
}

// The code outweighs the diagnostic: OBSERVATION_CHANGED is transient with or without one, and
// WINDOW_CHANGED is not, even with status -25204. For ACCESSIBILITY_READ_FAILED the diagnostic
// decides. Statuses -25204 and -25202 count at the stages tried here, while -25200 counts at
// children, children_count and children_page but not at children_relations or role.
TEST(ReadFailureRules, TransienceTable) {
    using D = ComputerControlError::Diagnostic;
    struct Case {
        const char* name;
        std::string code;
        // A missing diagnostic and a diagnostic without a status are separate inputs, since both
        // levels are optional; for a read failure both give false.
        std::optional<D> diagnostic;
        bool transient;
    };
    const std::vector<Case> cases{
        {"a changed observation, no diagnostic", "OBSERVATION_CHANGED", std::nullopt, true},
        {"a changed observation, any diagnostic", "OBSERVATION_CHANGED", D{"role", -25211}, true},
        {"a read failure without a diagnostic", "ACCESSIBILITY_READ_FAILED", std::nullopt, false},
        {"cannot complete, any stage", "ACCESSIBILITY_READ_FAILED", D{"role", -25204}, true},
        {"cannot complete at the budget stage", "ACCESSIBILITY_READ_FAILED", D{"budget", -25204}, true},
        {"an element gone", "ACCESSIBILITY_READ_FAILED", D{"title", -25202}, true},
        {"failure on children", "ACCESSIBILITY_READ_FAILED", D{"children", -25200}, true},
        {"failure on the count", "ACCESSIBILITY_READ_FAILED", D{"children_count", -25200}, true},
        {"failure on a page", "ACCESSIBILITY_READ_FAILED", D{"children_page", -25200}, true},
        {"failure on alternate relations", "ACCESSIBILITY_READ_FAILED", D{"children_relations", -25200}, false},
        {"failure on the role", "ACCESSIBILITY_READ_FAILED", D{"role", -25200}, false},
        {"children without a status", "ACCESSIBILITY_READ_FAILED", D{"children", std::nullopt}, false},
        {"the budget", "ACCESSIBILITY_READ_FAILED", D{"budget", std::nullopt}, false},
        {"children, no value", "ACCESSIBILITY_READ_FAILED", D{"children", -25212}, false},
        {"another code", "WINDOW_CHANGED", D{"children", -25204}, false},
        {"not bound", "COMPUTER_NOT_BOUND", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows hold no message, so the verdict has to come from the code and the diagnostic.
        ComputerControlError error("…", c.code, c.diagnostic);
        EXPECT_EQ(ComputerAutomation::isTransientReadFailure(error), c.transient);
    }
}
