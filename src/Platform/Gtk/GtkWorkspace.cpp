#include "Platform/Gtk/GtkWorkspace.h"

#include <gio/gio.h>

#include "Support/Logger.h"
#include "Support/ThreadCheck.h"

namespace quillstar::gtk {

void GtkWorkspace::openURL(const std::string& url) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        // The address may carry personal data (a mail address, a number).
        Logger("cn.ostrovan.app", "Workspace")
            .error("无法打开链接 %{private}s: %{public}s", {url, error && error->message ? error->message : ""});
        if (error) g_error_free(error);
    }
}

}  // namespace quillstar::gtk
