/*
 * Reports which formats the default clipboard offers and reads its content asynchronously. Both
 * kinds of read go through startRead, which gives readOfferedStream the steps that open and finish
 * the stream. readFiles then turns the bytes into paths, while readData passes on the bytes or the
 * error. The clipboard is looked up at each use, so no state is kept between calls.
 */
#include "Platform/Gtk/GtkPasteboard.h"

#include <gtk/gtk.h>

#include "Platform/Gtk/GtkStreamRead.h"
#include "Support/Logger.h"
#include "Support/ThreadCheck.h"

namespace quillstar::gtk {

namespace {

using DataDone = std::function<void(Expected<std::string, PasteboardReadError>)>;

// Null when there is no default display: formats() then reports nothing offered, and a read's open
// step returns false.
GdkClipboard* defaultClipboard() {
    GdkDisplay* display = gdk_display_get_default();
    return display ? gdk_display_get_clipboard(display) : nullptr;
}

CancelRead startRead(const std::string& mimeType, std::size_t maxBytes, DataDone done) {
    auto open = [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        GdkClipboard* clipboard = defaultClipboard();
        if (!clipboard) return false;
        // GDK takes a null-terminated array of types. Interned strings last as long as the
        // process, so the pointer stays good after mimeType is gone.
        const char* types[] = {g_intern_string(mimeType.c_str()), nullptr};
        gdk_clipboard_read_async(clipboard, types, G_PRIORITY_DEFAULT, cancellable, callback, data);
        return true;
    };
    FinishOpen finish = [](GObject* source, GAsyncResult* result, GError** error) {
        return gdk_clipboard_read_finish(GDK_CLIPBOARD(source), result, nullptr, error);
    };
    return readOfferedStream(
        "Pasteboard", maxBytes, open, finish,
        [mimeType, maxBytes, done = std::move(done)](Expected<std::string, PasteboardReadError> bytes) {
            // Only going over the limit is logged; every result, error or not, still reaches done.
            if (!bytes && bytes.error() == PasteboardReadError::TooLarge)
                Logger("cn.ostrovan.app", "Pasteboard")
                    .error("剪贴板内容超过 %{public}s 字节，停止读取: %{public}s", {std::to_string(maxBytes), mimeType});
            done(std::move(bytes));
        });
}

}  // namespace

PasteboardFormats GtkPasteboard::formats() const {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    PasteboardFormats offered;
    GdkClipboard* clipboard = defaultClipboard();
    if (!clipboard) return offered;
    // A reference of our own, because the union below consumes the one it is given and returns a
    // new one. Either way exactly one is left for the unref at the end.
    GdkContentFormats* formats = gdk_content_formats_ref(gdk_clipboard_get_formats(clipboard));
    // Our own content (an image copied in the page) is offered as a type; GDK serialises it
    // on reading. Another application's bytes are read only in the types it offers.
    if (gdk_clipboard_is_local(clipboard)) formats = gdk_content_formats_union_serialize_mime_types(formats);
    offered.files = gdk_content_formats_contain_mime_type(formats, kFileListType);
    offered.png = gdk_content_formats_contain_mime_type(formats, kPngType);
    offered.tiff = gdk_content_formats_contain_mime_type(formats, kTiffType);
    gdk_content_formats_unref(formats);
    return offered;
}

CancelRead GtkPasteboard::readFiles(std::function<void(std::vector<std::filesystem::path>)> done) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    return startRead(kFileListType, kMaxFileListBytes,
                     [done = std::move(done)](Expected<std::string, PasteboardReadError> list) {
                         // A failed read arrives as an empty list, so the caller hears no error
                         // from it.
                         done(list ? localFiles(*list) : std::vector<std::filesystem::path>{});
                     });
}

CancelRead GtkPasteboard::readData(const std::string& mimeType, std::size_t maxBytes, DataDone done) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    return startRead(mimeType, maxBytes, std::move(done));
}

}  // namespace quillstar::gtk
