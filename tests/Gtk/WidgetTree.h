#pragma once
// Finding widgets in a GTK widget tree, as a test looks into what a panel shows.

#include <gtk/gtk.h>

#include <functional>
#include <vector>

namespace quillstar::test {

// Every widget under `root` (itself included) of `type`, in tree order.
inline std::vector<GtkWidget*> widgetsOf(GtkWidget* root, GType type) {
    std::vector<GtkWidget*> found;
    std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
        if (G_TYPE_CHECK_INSTANCE_TYPE(w, type)) found.push_back(w);
        for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) walk(c);
    };
    if (root) walk(root);
    return found;
}

}  // namespace quillstar::test
