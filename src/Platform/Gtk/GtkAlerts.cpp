/*
 * Shows an alert and passes the answer to a callback; runModal itself returns once the dialog is
 * presented. The callback travels in a Pending owned by the dialog's response connection.
 * onResponse delivers an answer, Pending's destructor delivers a dismissal if none came, and the
 * answered flag keeps the two from both calling it.
 */
#include "Platform/Gtk/GtkAlerts.h"

#include <gtk/gtk.h>

#include "Support/Guarded.h"
#include "Support/ThreadCheck.h"

namespace quillstar::gtk {

namespace {

GtkMessageType messageType(AlertSpec::Style style) {
    switch (style) {
    case AlertSpec::Style::Informational: return GTK_MESSAGE_INFO;
    case AlertSpec::Style::Warning: return GTK_MESSAGE_WARNING;
    case AlertSpec::Style::Critical: return GTK_MESSAGE_ERROR;
    }
    return GTK_MESSAGE_WARNING;
}

struct Pending {
    std::function<void(int)> done;
    bool answered = false;

    // A dialog destroyed without an answer (its parent went away) still ends the alert.
    ~Pending() {
        if (!answered && done) runGuarded("Alert.destroyed", [&] { done(kAlertDismissed); });
    }
};

void onResponse(GtkDialog* dialog, int response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    if (pending->answered) return;
    // Set, and the callback moved out, before the window is destroyed: destruction can drop the
    // signal connection and delete `pending`, which must not be touched after that.
    pending->answered = true;
    // GTK's own responses, such as closing the window, are negative and become a dismissal; the
    // second button's 1001 passes unchanged.
    int code = response >= kAlertFirstButtonReturn ? response : kAlertDismissed;
    auto done = std::move(pending->done);
    gtk_window_destroy(GTK_WINDOW(dialog));
    if (done) runGuarded("Alert.response", [&] { done(code); });
}

}  // namespace

GtkAlerts::GtkAlerts(GtkApplication* app) : app_(GTK_APPLICATION(g_object_ref(app))) {}

GtkAlerts::~GtkAlerts() { g_object_unref(app_); }

void GtkAlerts::runModal(const AlertSpec& alert, std::function<void(int)> done) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    // Null when the application has no window; the dialog then has no parent.
    GtkWindow* parent = gtk_application_get_active_window(app_);
    // The text goes in through "%s" so that a percent sign in it is shown, not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               messageType(alert.style), GTK_BUTTONS_NONE, "%s",
                                               alert.messageText.c_str());
    if (!alert.informativeText.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.informativeText.c_str());
    // The title names the alert for window lists and assistive technology.
    gtk_window_set_title(GTK_WINDOW(dialog), alert.messageText.c_str());
    gtk_window_set_application(GTK_WINDOW(dialog), app_);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);

    std::vector<std::string> buttons = alert.buttons;
    // Without buttons the alert could only be dismissed, so one is added; it answers 1000.
    if (buttons.empty()) buttons.push_back("好");
    for (std::size_t i = 0; i < buttons.size(); ++i)
        gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), kAlertFirstButtonReturn + static_cast<int>(i));
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), kAlertFirstButtonReturn);
    if (GtkWidget* first = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), kAlertFirstButtonReturn))
        gtk_widget_grab_focus(first);

    // The connection owns the Pending and deletes it when the dialog goes, answered or not.
    g_signal_connect_data(dialog, "response", G_CALLBACK(onResponse), new Pending{std::move(done)},
                          [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace quillstar::gtk
