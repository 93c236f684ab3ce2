/*
 * Makes main windows for one GtkApplication and finds the open one that shows a given web view.
 */
#include "Platform/Gtk/GtkWindowSystem.h"

#include <gtk/gtk.h>

#include "Platform/Gtk/GtkMainWindow.h"

namespace quillstar::gtk {

GtkWindowSystem::GtkWindowSystem(GtkApplication* app) : app_(GTK_APPLICATION(g_object_ref(app))) {}

GtkWindowSystem::~GtkWindowSystem() { g_object_unref(app_); }

std::shared_ptr<Window> GtkWindowSystem::createWindow(const WindowSpec& spec) {
    // Dropping expired entries here keeps the list from growing with every window ever made.
    std::erase_if(windows_, [](const auto& weak) { return weak.expired(); });
    auto window = std::make_shared<GtkMainWindow>(app_, spec);
    windows_.push_back(window);
    return window;
}

std::shared_ptr<Window> GtkWindowSystem::windowShowing(const PlatformWebView& webView) const {
    // lock() keeps the window alive during the checks; the view is matched by address.
    for (const auto& weak : windows_)
        if (auto window = weak.lock(); window && !window->isClosed() && window->webView().get() == &webView)
            return window;
    return nullptr;
}

}  // namespace quillstar::gtk
