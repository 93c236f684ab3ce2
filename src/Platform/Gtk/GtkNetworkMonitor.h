#pragma once
// GIO's network monitor (NetworkManager's portal or netlink): whether any network route exists.
// Main thread only; changes are heard on the GLib main context.

#include "Platform/NetworkMonitor.h"

typedef struct _GNetworkMonitor GNetworkMonitor;

namespace quillstar::gtk {

class GtkNetworkMonitor final : public NetworkMonitor {
public:
    GtkNetworkMonitor();
    ~GtkNetworkMonitor() override;
    GtkNetworkMonitor(const GtkNetworkMonitor&) = delete;
    GtkNetworkMonitor& operator=(const GtkNetworkMonitor&) = delete;

    bool isNetworkAvailable() const override;
    Connection onChange(std::function<void(bool)> listener) override;

private:
    static void networkChanged(GNetworkMonitor* monitor, int available, void* data);

    GNetworkMonitor* monitor_;  // GIO's own, shared by the process
    unsigned long handler_ = 0;
    bool available_;
    CallbackList<bool> changed_;
};

}  // namespace quillstar::gtk
