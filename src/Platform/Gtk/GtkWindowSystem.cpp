#include "Platform/Gtk/GtkWindowSystem.h"

#include <gtk/gtk.h>

#include "Platform/Gtk/GtkMainWindow.h"

namespace quillstar::gtk {

GtkWindowSystem::GtkWindowSystem(GtkApplication* app) : app_(GTK_APPLICATION(g_object_ref(app))) {}

GtkWindowSystem::~GtkWindowSystem() { g_object_unref(app_); }

std::shared_ptr<Window> GtkWindowSystem::createWindow(const WindowSpec& spec) {
    return std::make_shared<GtkMainWindow>(app_, spec);
}

}  // namespace quillstar::gtk
