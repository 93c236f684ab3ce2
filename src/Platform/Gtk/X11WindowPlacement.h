#pragma once
// Window placement and manager hints on X11, which GTK 4 no longer offers. The X11 headers stay inside the
// source: their macros (None, Status, Bool...) would clash with the rest of the platform code.
//
//   if (spec.centered) centerOnMonitorAfterFirstMap(GTK_WINDOW(window));
//   if (!spec.miniaturizable) disallowMinimizing(GTK_WINDOW(window));

typedef struct _GtkWindow GtkWindow;

namespace quillstar::gtk {

// Once, after the window is first mapped and the window manager has framed it, moves the
// window so that its frame sits in the middle of its monitor. Later maps (a window shown again
// after hiding) keep wherever the user left it. A window first shown as another's sheet
// (transient for it) is left where the manager puts it, over its parent. Does nothing on other
// backends.
void centerOnMonitorAfterFirstMap(GtkWindow* window);

// Asks the window manager, through the Motif hints, to offer no minimising for the window (no
// minimise button); moving, resizing, maximising and closing stay. Set when the window is
// realized, before the manager first sees it. Managers that honour the hint drop the button
// (openbox keeps it, by its own choice). Does nothing on other backends.
void disallowMinimizing(GtkWindow* window);

}  // namespace quillstar::gtk
