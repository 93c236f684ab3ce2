#pragma once
// Alerts as application-modal GtkMessageDialogs. Buttons keep their order and answer 1000,
// 1001, ...; the first is the default (Return). Escape or closing the dialog answers
// kAlertDismissed. The dialog belongs to the application, so its shortcuts (Control+Q) still
// reach the application while it is open.

#include "Platform/Alerts.h"

typedef struct _GtkApplication GtkApplication;

namespace quillstar::gtk {

class GtkAlerts final : public Alerts {
public:
    explicit GtkAlerts(GtkApplication* app);
    ~GtkAlerts() override;
    GtkAlerts(const GtkAlerts&) = delete;
    GtkAlerts& operator=(const GtkAlerts&) = delete;

    void runModal(const AlertSpec& alert, std::function<void(int response)> done) override;

private:
    GtkApplication* app_;
};

}  // namespace quillstar::gtk
