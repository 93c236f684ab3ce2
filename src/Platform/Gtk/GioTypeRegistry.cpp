/*
 * Looks up the MIME type for a file extension by having GIO guess from a made-up file name, and
 * gives nullopt for anything vague.
 */
#include "Platform/Gtk/GioTypeRegistry.h"

#include <gio/gio.h>

namespace quillstar {

std::optional<std::string> GioTypeRegistry::preferredMimeType(const std::string& extension) const {
    // A slash would turn the made-up name into a path.
    if (extension.empty() || extension.find('/') != std::string::npos) return std::nullopt;
    // "png" is asked as "x.png".
    std::string name = "x." + extension;
    gboolean uncertain = FALSE;
    // A guess from the name alone (no data), so unknown extensions come back uncertain.
    gchar* type = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
    if (!type) return std::nullopt;
    std::optional<std::string> result;
    if (!uncertain && !g_content_type_is_unknown(type)) {
        if (gchar* mime = g_content_type_get_mime_type(type)) {
            std::string text = mime;
            g_free(mime);
            if (!text.empty() && text != "application/octet-stream") result = std::move(text);
        }
    }
    // GIO hands over both strings, so each is freed here once copied or rejected.
    g_free(type);
    return result;
}

}  // namespace quillstar
