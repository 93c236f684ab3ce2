#pragma once
// The key monitors of one GTK window: a key controller in the capture phase on the window, so
// the monitors see each key press before the focused widget (the web view) does. The monitors
// follow KeyMonitorList's rule (a monitor may remove monitors or close the window).

#include "Platform/Window.h"

typedef struct _GtkEventController GtkEventController;
typedef struct _GtkWindow GtkWindow;

namespace quillstar::gtk {

class GtkKeyMonitors {
public:
    explicit GtkKeyMonitors(GtkWindow* window);
    ~GtkKeyMonitors();
    GtkKeyMonitors(const GtkKeyMonitors&) = delete;
    GtkKeyMonitors& operator=(const GtkKeyMonitors&) = delete;

    KeyMonitorId add(KeyMonitor monitor) { return monitors_.add(std::move(monitor)); }
    void remove(KeyMonitorId id) { monitors_.remove(id); }

    // The event a key press with `keyval` and modifier `state` gives.
    static KeyEvent keyEvent(unsigned keyval, unsigned state);

private:
    static int onKeyPressed(GtkEventController* controller, unsigned keyval, unsigned keycode, unsigned state,
                            void* self);

    GtkEventController* controller_;  // one reference of our own; the window holds another
    KeyMonitorList monitors_;
};

}  // namespace quillstar::gtk
