/*
 * Keeps GIO's availability answer in a flag read at construction and updated from the
 * "network-changed" signal. Queries return that flag, and subscribers are told only when it flips.
 */
#include "Platform/Gtk/GtkNetworkMonitor.h"

#include <gio/gio.h>

#include "Support/Guarded.h"
#include "Support/ThreadCheck.h"

namespace quillstar::gtk {

GtkNetworkMonitor::GtkNetworkMonitor()
    : monitor_(G_NETWORK_MONITOR(g_object_ref(g_network_monitor_get_default()))),
      available_(g_network_monitor_get_network_available(monitor_)) {
    handler_ = g_signal_connect(monitor_, "network-changed", G_CALLBACK(&GtkNetworkMonitor::networkChanged), this);
}

GtkNetworkMonitor::~GtkNetworkMonitor() {
    // The handler carries a raw pointer to this object, and GIO's shared monitor outlives it, so a
    // handler left connected would run on freed memory.
    g_signal_handler_disconnect(monitor_, handler_);
    g_object_unref(monitor_);
}

bool GtkNetworkMonitor::isNetworkAvailable() const {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    return available_;
}

Connection GtkNetworkMonitor::onChange(std::function<void(bool)> listener) {
    return changed_.subscribe(std::move(listener));
}

void GtkNetworkMonitor::networkChanged(GNetworkMonitor*, int available, void* data) {
    runGuarded("NetworkMonitor.network-changed", [&] {
        auto* self = static_cast<GtkNetworkMonitor*>(data);
        // GIO signals route changes too; listeners hear only the answer changing.
        bool now = available != FALSE;
        if (now == self->available_) return;
        // Stored before notifying, so a listener that calls isNetworkAvailable() gets the new
        // answer.
        self->available_ = now;
        self->changed_.notify(now);
    });
}

}  // namespace quillstar::gtk
