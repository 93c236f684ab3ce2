// The installed desktop entries and their icons, read for the application catalogue: the XDG
// data folders' "applications" folders, the entries' keys through GKeyFile (as GIO reads them),
// icons through the display's icon theme, decoded by gdk-pixbuf (SVG through librsvg's loader).
#include "Platform/Gtk/X11Applications.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <gtk/gtk.h>

#include "Support/ThreadCheck.h"

namespace quillstar::gtk {

namespace {

constexpr int kIconSide = 48;
constexpr const char* kGroup = G_KEY_FILE_DESKTOP_GROUP;

// The value of a variable, empty when unset.
std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The absolute paths of a colon-separated list; relative ones are invalid and left out.
std::vector<std::string> absolutePaths(const std::string& list) {
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string path = list.substr(start, end - start);
        if (!path.empty() && path.front() == '/') paths.push_back(std::move(path));
        start = end + 1;
    }
    return paths;
}

std::string applicationsIn(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder == "/" ? "/applications" : folder + "/applications";
}

std::optional<std::string> stringKey(GKeyFile* file, const char* key) {
    gchar* value = g_key_file_get_string(file, kGroup, key, nullptr);
    if (!value) return std::nullopt;
    std::string out = value;
    g_free(value);
    return out;
}

// Localized as the current language list says (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), else the
// untranslated value.
std::optional<std::string> localeStringKey(GKeyFile* file, const char* key) {
    gchar* value = g_key_file_get_locale_string(file, kGroup, key, nullptr, nullptr);
    if (!value) return std::nullopt;
    std::string out = value;
    g_free(value);
    return out;
}

bool booleanKey(GKeyFile* file, const char* key) {
    GError* error = nullptr;
    gboolean value = g_key_file_get_boolean(file, kGroup, key, &error);
    if (error) {
        g_error_free(error);
        return false;
    }
    return value;
}

// 8-bit RGBA, colours premultiplied as bitmaps keep them.
std::optional<Bitmap> bitmapOf(GdkPixbuf* pixbuf) {
    if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
        return std::nullopt;
    int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    if (channels != (alpha ? 4 : 3)) return std::nullopt;
    Bitmap bitmap(width, height, alpha);
    if (bitmap.empty()) return std::nullopt;
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < height; ++y) {
        const guchar* in = pixels + static_cast<std::size_t>(y) * stride;
        std::uint8_t* out = bitmap.row(y);
        for (int x = 0; x < width; ++x, in += channels, out += 4) {
            unsigned a = alpha ? in[3] : 255;
            for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>((in[c] * a + 127) / 255);
            out[3] = static_cast<std::uint8_t>(a);
        }
    }
    return bitmap;
}

}  // namespace

std::vector<std::string> X11Applications::applicationFolders() {
    std::string dataDirs = environmentValue("XDG_DATA_DIRS");
    std::vector<std::string> system = absolutePaths(dataDirs);
    if (system.empty()) system = {"/usr/local/share/", "/usr/share/"};

    std::string dataHome = environmentValue("XDG_DATA_HOME");
    if (dataHome.empty() || dataHome.front() != '/') {
        std::string home = environmentValue("HOME");
        if (home.empty()) home = g_get_home_dir();
        dataHome = home + "/.local/share";
    }

    std::vector<std::string> folders;
    for (auto it = system.rbegin(); it != system.rend(); ++it) folders.push_back(applicationsIn(*it));
    folders.push_back(applicationsIn(dataHome));
    return folders;
}

std::optional<std::vector<DesktopFolderItem>> X11Applications::folderItems(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return std::nullopt;
    std::vector<DesktopFolderItem> items;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return std::nullopt;
        DesktopFolderItem item;
        item.name = it->path().filename().string();
        // A flag that cannot be read counts as false.
        std::error_code linkError, directoryError;
        item.isLink = it->is_symlink(linkError) && !linkError;
        item.isDirectory = it->is_directory(directoryError) && !directoryError;
        items.push_back(std::move(item));
    }
    if (error) return std::nullopt;
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return items;
}

std::optional<DesktopEntry> X11Applications::readEntry(const std::string& path) {
    // Only a regular file: opening a pipe that happens to carry the name would wait forever.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;

    GKeyFile* file = g_key_file_new();
    bool loaded = g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr) &&
                  g_key_file_has_group(file, kGroup);
    if (!loaded) {
        g_key_file_free(file);
        return std::nullopt;
    }
    DesktopEntry entry;
    entry.type = stringKey(file, G_KEY_FILE_DESKTOP_KEY_TYPE);
    entry.noDisplay = booleanKey(file, G_KEY_FILE_DESKTOP_KEY_NO_DISPLAY);
    entry.hidden = booleanKey(file, G_KEY_FILE_DESKTOP_KEY_HIDDEN);
    entry.exec = stringKey(file, G_KEY_FILE_DESKTOP_KEY_EXEC);
    entry.tryExec = stringKey(file, G_KEY_FILE_DESKTOP_KEY_TRY_EXEC);
    if (entry.tryExec && !entry.tryExec->empty()) {
        // As GIO decides whether to show an entry: absolute, or found on $PATH, and executable.
        gchar* found = g_find_program_in_path(entry.tryExec->c_str());
        entry.tryExecFound = found != nullptr;
        g_free(found);
    }
    entry.name = localeStringKey(file, G_KEY_FILE_DESKTOP_KEY_NAME);
    entry.icon = localeStringKey(file, G_KEY_FILE_DESKTOP_KEY_ICON);
    g_key_file_free(file);
    return entry;
}

std::optional<Bitmap> X11Applications::icon(const std::string& iconName) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    if (iconName.empty() || iconName == "." || iconName == ".." || iconName.find('/') != std::string::npos)
        return std::nullopt;
    // The theme the user chose is a setting of the display.
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GtkIconTheme* theme = gtk_icon_theme_get_for_display(display);
    GtkIconPaintable* paintable =
        gtk_icon_theme_lookup_icon(theme, iconName.c_str(), nullptr, kIconSide, 1, GTK_TEXT_DIR_NONE,
                                   static_cast<GtkIconLookupFlags>(0));
    if (!paintable) return std::nullopt;
    // A name the theme does not know comes back as its "missing image" icon.
    const char* found = gtk_icon_paintable_get_icon_name(paintable);
    GFile* file = found && iconName == found ? gtk_icon_paintable_get_file(paintable) : nullptr;
    std::optional<Bitmap> bitmap;
    if (file) {
        if (GFileInputStream* stream = g_file_read(file, nullptr, nullptr)) {
            if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream_at_scale(G_INPUT_STREAM(stream), kIconSide, kIconSide,
                                                                        FALSE, nullptr, nullptr)) {
                if (gdk_pixbuf_get_width(pixbuf) == kIconSide && gdk_pixbuf_get_height(pixbuf) == kIconSide)
                    bitmap = bitmapOf(pixbuf);
                g_object_unref(pixbuf);
            }
            g_object_unref(stream);
        }
        g_object_unref(file);
    }
    g_object_unref(paintable);
    return bitmap;
}

}  // namespace quillstar::gtk
