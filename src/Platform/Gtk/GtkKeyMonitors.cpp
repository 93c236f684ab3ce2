#include "Platform/Gtk/GtkKeyMonitors.h"

#include <gtk/gtk.h>

#include "Support/Guarded.h"

namespace quillstar::gtk {

GtkKeyMonitors::GtkKeyMonitors(GtkWindow* window) : controller_(gtk_event_controller_key_new()) {
    g_object_ref(controller_);
    gtk_event_controller_set_propagation_phase(controller_, GTK_PHASE_CAPTURE);
    g_signal_connect(controller_, "key-pressed", G_CALLBACK(onKeyPressed), this);
    gtk_widget_add_controller(GTK_WIDGET(window), controller_);
}

GtkKeyMonitors::~GtkKeyMonitors() {
    // The window may already be gone (and has then let go of the controller); the controller is
    // still ours to release.
    g_signal_handlers_disconnect_by_data(controller_, this);
    if (GtkWidget* window = gtk_event_controller_get_widget(controller_)) gtk_widget_remove_controller(window, controller_);
    g_object_unref(controller_);
}

KeyEvent GtkKeyMonitors::keyEvent(unsigned keyval, unsigned state) {
    KeyEvent event;
    guint lower = gdk_keyval_to_lower(keyval);
    gunichar character = gdk_keyval_to_unicode(lower);
    if (character != 0 && g_unichar_isprint(character)) {
        char utf8[8] = {};
        g_unichar_to_utf8(g_unichar_tolower(character), utf8);
        event.key = utf8;
    } else if (const char* name = gdk_keyval_name(lower)) {
        gchar* folded = g_ascii_strdown(name, -1);
        event.key = folded;
        g_free(folded);
    }
    event.modifiers.shift = (state & GDK_SHIFT_MASK) != 0;
    event.modifiers.control = (state & GDK_CONTROL_MASK) != 0;
    event.modifiers.alt = (state & GDK_ALT_MASK) != 0;
    event.modifiers.super = (state & (GDK_SUPER_MASK | GDK_META_MASK | GDK_HYPER_MASK)) != 0;
    return event;
}

int GtkKeyMonitors::onKeyPressed(GtkEventController*, unsigned keyval, unsigned, unsigned state, void* data) {
    auto* self = static_cast<GtkKeyMonitors*>(data);
    // A monitor may close the window, and these monitors with it: only the answer is used after.
    bool consumed = runGuarded("Window.key-pressed", false,
                               [&] { return self->monitors_.dispatch(keyEvent(keyval, state)); });
    return consumed ? GDK_EVENT_STOP : GDK_EVENT_PROPAGATE;
}

}  // namespace quillstar::gtk
