#pragma once
// How AT-SPI roles, states and action names read in the accessibility vocabulary that computer
// control speaks (docs/ARCHITECTURE.md has the table). Pure functions over AT-SPI's numbers;
// libatspi's constants stay inside the source.

#include <cstdint>
#include <string_view>

namespace quillstar::gtk {

// The states the mapping reads. Their bits in GetState's answer are AT-SPI's own.
enum class AtspiState { active, editable, focusable, focused, modal, multiLine, selectable, selected };
bool hasState(std::uint64_t states, AtspiState state);

struct AXRoles {
    std::string_view role;     // "AXButton"
    std::string_view subrole;  // empty when the role has none
};
AXRoles axRolesFor(std::uint32_t atspiRole, std::uint64_t states);

// Frames, dialogs, alerts and file choosers: the windows of an application.
bool isWindowRole(std::uint32_t atspiRole);
bool isFrameRole(std::uint32_t atspiRole);

// "click", "press" and "activate" in any case are "AXPress"; other names stay as they are.
std::string_view axActionName(std::string_view atspiActionName);

}  // namespace quillstar::gtk
