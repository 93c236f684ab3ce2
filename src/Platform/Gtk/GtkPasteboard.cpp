#include "Platform/Gtk/GtkPasteboard.h"

#include <gtk/gtk.h>

#include <memory>

namespace quillstar::gtk {

namespace {

GdkClipboard* defaultClipboard() {
    GdkDisplay* display = gdk_display_get_default();
    return display ? gdk_display_get_clipboard(display) : nullptr;
}

struct FilesRead {
    std::function<void(std::vector<std::filesystem::path>)> done;
};

struct DataRead {
    std::function<void(std::optional<std::string>)> done;
};

void finishData(std::unique_ptr<DataRead> read, std::optional<std::string> bytes) { read->done(std::move(bytes)); }

void onSpliced(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<DataRead> read(static_cast<DataRead*>(data));
    auto* out = G_OUTPUT_STREAM(source);
    GError* error = nullptr;
    gssize spliced = g_output_stream_splice_finish(out, result, &error);
    if (spliced < 0) {
        g_clear_error(&error);
        g_object_unref(out);
        return finishData(std::move(read), std::nullopt);
    }
    GBytes* bytes = g_memory_output_stream_steal_as_bytes(G_MEMORY_OUTPUT_STREAM(out));
    gsize size = 0;
    const auto* raw = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(raw ? raw : "", raw ? size : 0);
    g_bytes_unref(bytes);
    g_object_unref(out);
    finishData(std::move(read), std::move(text));
}

void onStreamOpened(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<DataRead> read(static_cast<DataRead*>(data));
    GError* error = nullptr;
    GInputStream* in = gdk_clipboard_read_finish(GDK_CLIPBOARD(source), result, nullptr, &error);
    if (!in) {
        g_clear_error(&error);
        return finishData(std::move(read), std::nullopt);
    }
    GOutputStream* out = g_memory_output_stream_new_resizable();
    g_output_stream_splice_async(
        out, in, GOutputStreamSpliceFlags(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE | G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
        G_PRIORITY_DEFAULT, nullptr, onSpliced, read.release());
    g_object_unref(in);
}

void onFilesRead(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<FilesRead> read(static_cast<FilesRead*>(data));
    GError* error = nullptr;
    const GValue* value = gdk_clipboard_read_value_finish(GDK_CLIPBOARD(source), result, &error);
    std::vector<std::filesystem::path> paths;
    if (!value) {
        g_clear_error(&error);
    } else if (auto* list = static_cast<GdkFileList*>(g_value_get_boxed(value))) {
        GSList* files = gdk_file_list_get_files(list);
        for (GSList* it = files; it; it = it->next) {
            // Only files of this machine count; remote URIs have no path.
            if (gchar* path = g_file_get_path(G_FILE(it->data))) {
                paths.emplace_back(path);
                g_free(path);
            }
        }
        g_slist_free(files);
    }
    read->done(std::move(paths));
}

}  // namespace

PasteboardFormats GtkPasteboard::formats() const {
    PasteboardFormats offered;
    GdkClipboard* clipboard = defaultClipboard();
    if (!clipboard) return offered;
    GdkContentFormats* formats = gdk_content_formats_ref(gdk_clipboard_get_formats(clipboard));
    // Our own content (an image copied in the page) is offered as a type; GDK serialises it
    // on reading. Another application's bytes are read only in the types it offers.
    if (gdk_clipboard_is_local(clipboard)) formats = gdk_content_formats_union_serialize_mime_types(formats);
    GdkContentFormats* types = gdk_content_formats_union_deserialize_gtypes(gdk_content_formats_ref(formats));
    offered.files = gdk_content_formats_contain_gtype(types, GDK_TYPE_FILE_LIST);
    offered.png = gdk_content_formats_contain_mime_type(formats, kPngType);
    offered.tiff = gdk_content_formats_contain_mime_type(formats, kTiffType);
    gdk_content_formats_unref(types);
    gdk_content_formats_unref(formats);
    return offered;
}

void GtkPasteboard::readFiles(std::function<void(std::vector<std::filesystem::path>)> done) {
    GdkClipboard* clipboard = defaultClipboard();
    if (!clipboard) return done({});
    gdk_clipboard_read_value_async(clipboard, GDK_TYPE_FILE_LIST, G_PRIORITY_DEFAULT, nullptr, onFilesRead,
                                   new FilesRead{std::move(done)});
}

void GtkPasteboard::readData(const std::string& mimeType, std::function<void(std::optional<std::string>)> done) {
    GdkClipboard* clipboard = defaultClipboard();
    if (!clipboard) return done(std::nullopt);
    const char* types[] = {g_intern_string(mimeType.c_str()), nullptr};
    gdk_clipboard_read_async(clipboard, types, G_PRIORITY_DEFAULT, nullptr, onStreamOpened,
                             new DataRead{std::move(done)});
}

}  // namespace quillstar::gtk
