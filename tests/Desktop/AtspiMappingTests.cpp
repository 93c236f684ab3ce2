// How AT-SPI roles, states, action names and D-Bus errors read in the accessibility vocabulary,
// row by row: the fixture shows only some roles and can produce only some errors.

#include <gtest/gtest.h>

#include <atspi/atspi-constants.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Gtk/AtspiBus.h"
#include "Platform/Gtk/AtspiRoles.h"

using namespace quillstar;
using namespace quillstar::gtk;

namespace {

// An AT-SPI state enumerator is a bit position, not a mask, so it has to be shifted into place
// before states can be combined with |. The one being shifted is 64 bits wide because a state set
// is, and an int would overflow for positions past 31. ATSPI_STATE_ACTIVE is 1, which gives the
// mask 2; ATSPI_STATE_MODAL is 16, which gives 0x10000.
std::uint64_t bit(AtspiStateType state) { return std::uint64_t{1} << static_cast<unsigned>(state); }

}  // namespace

// States matter where one AT-SPI role covers two kinds of element: ATSPI_ROLE_TEXT reads as
// AXTextField, but as AXTextArea once the multi-line bit is set. The modal bit does not promote a
// role: a plain ATSPI_ROLE_WINDOW stays AXUnknown with it, and an alert is an AXDialog without it.
TEST(AtspiMapping, RolesAndSubroles) {
    struct Case {
        AtspiRole atspi;
        std::uint64_t states;
        std::string role, subrole;
        // The expected answer of isWindowRole, which sees the role alone. In this table it is true
        // exactly for the rows that read as AXWindow.
        bool window;
    };
    const std::vector<Case> cases{
        {ATSPI_ROLE_APPLICATION, 0, "AXApplication", "", false},
        {ATSPI_ROLE_FRAME, 0, "AXWindow", "AXStandardWindow", true},
        {ATSPI_ROLE_DIALOG, bit(ATSPI_STATE_MODAL), "AXWindow", "AXDialog", true},
        {ATSPI_ROLE_ALERT, 0, "AXWindow", "AXDialog", true},
        {ATSPI_ROLE_FILE_CHOOSER, 0, "AXWindow", "AXDialog", true},
        {ATSPI_ROLE_PASSWORD_TEXT, 0, "AXTextField", "AXSecureTextField", false},
        {ATSPI_ROLE_TERMINAL, 0, "AXTextArea", "AXTerminal", false},
        {ATSPI_ROLE_PUSH_BUTTON, 0, "AXButton", "", false},
        {ATSPI_ROLE_CHECK_BOX, 0, "AXCheckBox", "", false},
        {ATSPI_ROLE_TOGGLE_BUTTON, 0, "AXCheckBox", "", false},
        {ATSPI_ROLE_RADIO_BUTTON, 0, "AXRadioButton", "", false},
        {ATSPI_ROLE_PAGE_TAB, 0, "AXRadioButton", "", false},
        {ATSPI_ROLE_ENTRY, 0, "AXTextField", "", false},
        {ATSPI_ROLE_TEXT, 0, "AXTextField", "", false},
        {ATSPI_ROLE_TEXT, bit(ATSPI_STATE_MULTI_LINE), "AXTextArea", "", false},
        {ATSPI_ROLE_COMBO_BOX, 0, "AXComboBox", "", false},
        {ATSPI_ROLE_LABEL, 0, "AXStaticText", "", false},
        {ATSPI_ROLE_PANEL, 0, "AXGroup", "", false},
        {ATSPI_ROLE_FILLER, 0, "AXGroup", "", false},
        {ATSPI_ROLE_SCROLL_PANE, 0, "AXScrollArea", "", false},
        {ATSPI_ROLE_LIST, 0, "AXList", "", false},
        {ATSPI_ROLE_LIST_ITEM, 0, "AXRow", "", false},
        {ATSPI_ROLE_TABLE_CELL, 0, "AXCell", "", false},
        {ATSPI_ROLE_MENU_ITEM, 0, "AXMenuItem", "", false},
        {ATSPI_ROLE_CHECK_MENU_ITEM, 0, "AXMenuItem", "", false},
        {ATSPI_ROLE_RADIO_MENU_ITEM, 0, "AXMenuItem", "", false},
        {ATSPI_ROLE_TEAROFF_MENU_ITEM, 0, "AXMenuItem", "", false},
        {ATSPI_ROLE_LINK, 0, "AXLink", "", false},
        // Everything else, popovers and plain windows included: no sheets, no system dialogs.
        {ATSPI_ROLE_WINDOW, bit(ATSPI_STATE_MODAL), "AXUnknown", "", false},
        {ATSPI_ROLE_TABLE, 0, "AXUnknown", "", false},
        {ATSPI_ROLE_IMAGE, 0, "AXUnknown", "", false},
        {ATSPI_ROLE_INVALID, 0, "AXUnknown", "", false},
    };
    for (const auto& c : cases) {
        // The expectations below are shared by all rows, so the numeric role in the trace is what
        // tells which row failed.
        SCOPED_TRACE(static_cast<int>(c.atspi));
        const AXRoles roles = axRolesFor(c.atspi, c.states);
        EXPECT_EQ(roles.role, c.role);
        EXPECT_EQ(roles.subrole, c.subrole);
        EXPECT_EQ(isWindowRole(c.atspi), c.window);
        // Derived from the role instead of being a table column: dialogs, alerts and file choosers
        // count as windows but must not count as frames.
        EXPECT_EQ(isFrameRole(c.atspi), c.atspi == ATSPI_ROLE_FRAME);
    }
    // Modal has to be found beside another state, so comparing the whole set for equality would
    // fail here. The next line is the counterpart: a set that is merely non-empty must not pass as
    // modal.
    EXPECT_TRUE(hasState(bit(ATSPI_STATE_MODAL) | bit(ATSPI_STATE_ACTIVE), AtspiState::modal));
    EXPECT_FALSE(hasState(bit(ATSPI_STATE_ACTIVE), AtspiState::modal));
}

// Three names fold into AXPress whatever their letter case. Other names come back unchanged, so an
// application's own actions keep the name they were given.
TEST(AtspiMapping, ActionNames) {
    for (const char* press : {"click", "press", "activate", "Click", "ACTIVATE"}) EXPECT_EQ(axActionName(press), "AXPress");
    EXPECT_EQ(axActionName("toggle"), "toggle");
    // Begins with "click" but is a different name; matching by prefix would wrongly turn it into
    // AXPress.
    EXPECT_EQ(axActionName("clicked"), "clicked");
}

// D-Bus errors as libdbus, the bus daemon and GDBus name and word them.
TEST(AtspiMapping, BusErrors) {
    struct Case {
        const char* name;
        std::string errorName;
        std::string message;
        // Says whether the failed call was addressed to an accessible object. It settles the case
        // where UnknownMethod arrives without a message: true reads as a vanished element, false
        // as a method that is not implemented. Where the message names the cause, as in the
        // ScrollTo row, the wording wins over the flag.
        bool onAccessible;
        AXError error;
    };
    const std::string dbus = "org.freedesktop.DBus.Error.";
    // The error name alone is not enough. NoReply is a time-out or a vanished application
    // depending on its message, and UnknownMethod can mean a missing object, interface or method.
    // InvalidArgs means an unsupported attribute when the message names a missing interface or
    // property, and a plain failure otherwise. Rows sharing a name therefore belong together:
    // changing how one is recognised can shift the others.
    const std::vector<Case> cases{
        {"our own time-out", dbus + "NoReply",
         "Did not receive a reply. Possible causes include: the remote application did not send a reply, the message "
         "bus security policy blocked the reply, the reply timeout expired, or the network connection was broken.",
         true, AXError::cannotComplete},
        {"a time-out of the peer", dbus + "Timeout", "", false, AXError::cannotComplete},
        {"timed out", dbus + "TimedOut", "", false, AXError::cannotComplete},
        {"the application quit while asked", dbus + "NoReply",
         "Message recipient disconnected from message bus without replying", true, AXError::invalidUIElement},
        {"the application is gone", dbus + "ServiceUnknown", "The name :1.42 was not provided by any .service files",
         true, AXError::invalidUIElement},
        {"no owner", dbus + "NameHasNoOwner", "", false, AXError::invalidUIElement},
        {"an object gone", dbus + "UnknownObject", "", false, AXError::invalidUIElement},
        {"an object gone, as GDBus says it", dbus + "UnknownMethod",
         "Object does not exist at path “/org/a11y/atspi/accessible/17”", false, AXError::invalidUIElement},
        {"our connection to the bus is closed", dbus + "Disconnected", "Connection is closed", true,
         AXError::apiDisabled},
        {"no such interface", dbus + "UnknownMethod",
         "No such interface “org.a11y.atspi.Document” on object at path /org/a11y/atspi/accessible/17", false,
         AXError::attributeUnsupported},
        {"unknown interface", dbus + "UnknownInterface", "", false, AXError::attributeUnsupported},
        {"unknown property", dbus + "UnknownProperty", "", false, AXError::attributeUnsupported},
        {"a property of a missing interface", dbus + "InvalidArgs", "No such interface “org.a11y.atspi.Value”", false,
         AXError::attributeUnsupported},
        {"a missing property", dbus + "InvalidArgs", "No such property “DocURL”", false, AXError::attributeUnsupported},
        {"no such method", dbus + "UnknownMethod", "No such method “ScrollTo”", true, AXError::notImplemented},
        {"not supported", dbus + "NotSupported", "", false, AXError::notImplemented},
        {"unknown method, unworded, on an accessible", dbus + "UnknownMethod", "", true, AXError::invalidUIElement},
        {"unknown method, unworded, elsewhere", dbus + "UnknownMethod", "", false, AXError::notImplemented},
        {"bad arguments", dbus + "InvalidArgs", "Type of message, “(s)”, does not match", false, AXError::failure},
        {"access denied", dbus + "AccessDenied", "", false, AXError::failure},
        {"an application's own error", "org.gtk.GDBus.UnmappedGError.Quark._g_2dio_2derror_2dquark.Code1", "", true,
         AXError::failure},
    };
    for (const auto& c : cases) {
        // The row's label, since several rows share the same error name and could not be told
        // apart by it.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(axErrorFor(c.errorName, c.message, c.onAccessible), c.error);
    }
}
