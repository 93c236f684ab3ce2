/*
 * Translates AT-SPI role numbers, state masks and action names with fixed switches and string
 * comparisons, keeping nothing between calls. A role is decided by its number alone, except for
 * the text role, where axRolesFor also asks hasState. Role and subrole views point at string
 * literals and stay valid; axActionName may hand back a view of the caller's own text.
 */
#include "Platform/Gtk/AtspiRoles.h"

#include <algorithm>
#include <cctype>
#include <string>

#include <atspi/atspi-constants.h>

namespace quillstar::gtk {

// The state with AT-SPI number n is bit n of the mask: active is number 1, so a mask of 2 has just
// that state set. The enum is translated first because its own order differs from AT-SPI's
// numbering.
bool hasState(std::uint64_t states, AtspiState state) {
    AtspiStateType bit = ATSPI_STATE_INVALID;
    switch (state) {
    case AtspiState::active: bit = ATSPI_STATE_ACTIVE; break;
    case AtspiState::editable: bit = ATSPI_STATE_EDITABLE; break;
    case AtspiState::focusable: bit = ATSPI_STATE_FOCUSABLE; break;
    case AtspiState::focused: bit = ATSPI_STATE_FOCUSED; break;
    case AtspiState::modal: bit = ATSPI_STATE_MODAL; break;
    case AtspiState::multiLine: bit = ATSPI_STATE_MULTI_LINE; break;
    case AtspiState::selectable: bit = ATSPI_STATE_SELECTABLE; break;
    case AtspiState::selected: bit = ATSPI_STATE_SELECTED; break;
    }
    return (states >> static_cast<unsigned>(bit)) & 1u;
}

AXRoles axRolesFor(std::uint32_t atspiRole, std::uint64_t states) {
    switch (static_cast<AtspiRole>(atspiRole)) {
    case ATSPI_ROLE_APPLICATION: return {"AXApplication", {}};
    case ATSPI_ROLE_FRAME: return {"AXWindow", "AXStandardWindow"};
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER: return {"AXWindow", "AXDialog"};
    // Shares its role with a plain entry; only the subrole tells them apart.
    case ATSPI_ROLE_PASSWORD_TEXT: return {"AXTextField", "AXSecureTextField"};
    case ATSPI_ROLE_TERMINAL: return {"AXTextArea", "AXTerminal"};
    case ATSPI_ROLE_PUSH_BUTTON: return {"AXButton", {}};
    case ATSPI_ROLE_CHECK_BOX:
    case ATSPI_ROLE_TOGGLE_BUTTON: return {"AXCheckBox", {}};
    // Page tabs and radio buttons give the same result, so a caller that must distinguish them
    // needs the AT-SPI number.
    case ATSPI_ROLE_RADIO_BUTTON:
    case ATSPI_ROLE_PAGE_TAB: return {"AXRadioButton", {}};
    case ATSPI_ROLE_ENTRY: return {"AXTextField", {}};
    // GTK 4 gives entries and text views the one role "text"; the state tells them apart.
    case ATSPI_ROLE_TEXT:
        return {hasState(states, AtspiState::multiLine) ? "AXTextArea" : "AXTextField", {}};
    case ATSPI_ROLE_COMBO_BOX: return {"AXComboBox", {}};
    case ATSPI_ROLE_LABEL: return {"AXStaticText", {}};
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER: return {"AXGroup", {}};
    case ATSPI_ROLE_SCROLL_PANE: return {"AXScrollArea", {}};
    case ATSPI_ROLE_LIST: return {"AXList", {}};
    case ATSPI_ROLE_LIST_ITEM: return {"AXRow", {}};
    case ATSPI_ROLE_TABLE_CELL: return {"AXCell", {}};
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM: return {"AXMenuItem", {}};
    case ATSPI_ROLE_LINK: return {"AXLink", {}};
    default: return {"AXUnknown", {}};
    }
}

// Accepts the same four roles that axRolesFor turns into "AXWindow"; a role added to one belongs
// in the other as well.
bool isWindowRole(std::uint32_t atspiRole) {
    switch (static_cast<AtspiRole>(atspiRole)) {
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER: return true;
    default: return false;
    }
}

bool isFrameRole(std::uint32_t atspiRole) { return atspiRole == ATSPI_ROLE_FRAME; }

std::string_view axActionName(std::string_view atspiActionName) {
    // The lowered copy serves only the comparison. Returning a view of it would dangle, so "Show
    // Menu" comes back as the caller's view, valid as long as the caller's text is.
    std::string lower(atspiActionName);
    // Taking unsigned char keeps std::tolower defined for bytes above 127, as in UTF-8 names.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "click" || lower == "press" || lower == "activate") return "AXPress";
    return atspiActionName;
}

}  // namespace quillstar::gtk
