#pragma once
// Window placement on X11, which GTK 4 no longer offers. The X11 headers stay inside the
// source: their macros (None, Status, Bool...) would clash with the rest of the platform code.
//
//   if (spec.centered) centerOnMonitorAfterFirstMap(GTK_WINDOW(window));

typedef struct _GtkWindow GtkWindow;

namespace quillstar::gtk {

// Once, after the window is first mapped and the window manager has framed it, moves the
// window so that its frame sits in the middle of its monitor. Later maps (a window shown again
// after hiding) keep wherever the user left it. Does nothing on other backends.
void centerOnMonitorAfterFirstMap(GtkWindow* window);

}  // namespace quillstar::gtk
