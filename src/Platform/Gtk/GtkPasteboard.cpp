#include "Platform/Gtk/GtkPasteboard.h"

#include <gtk/gtk.h>

#include <memory>

#include "Support/Guarded.h"
#include "Support/Logger.h"
#include "Support/MainLoop.h"
#include "Support/ThreadCheck.h"

namespace quillstar::gtk {

namespace {

// Bytes asked of the owner per read; the display server hands large offers over in pieces anyway.
constexpr gsize kChunkBytes = 256 * 1024;

using DataDone = std::function<void(Expected<std::string, PasteboardReadError>)>;

GdkClipboard* defaultClipboard() {
    GdkDisplay* display = gdk_display_get_default();
    return display ? gdk_display_get_clipboard(display) : nullptr;
}

// One read of an offered stream: what has arrived, the buffer for the next chunk and the
// cancellable that the reader's cancel function shares. Freed when the read ends, which closes
// the stream and so ends the owner's transfer.
struct StreamRead {
    std::string mimeType;
    std::size_t maxBytes;
    DataDone done;
    GCancellable* cancellable;
    GInputStream* in = nullptr;
    std::string bytes;
    std::unique_ptr<char[]> chunk = std::make_unique<char[]>(kChunkBytes);

    ~StreamRead() {
        if (in) g_object_unref(in);
        g_object_unref(cancellable);
    }
};

void finish(std::unique_ptr<StreamRead> read, Expected<std::string, PasteboardReadError> result) {
    // A read cancelled after its last chunk arrived still reports the cancellation.
    if (g_cancellable_is_cancelled(read->cancellable)) result = makeUnexpected(PasteboardReadError::Cancelled);
    DataDone done = std::move(read->done);
    read.reset();
    runGuarded("Pasteboard.read", [&] { done(std::move(result)); });
}

Unexpected<PasteboardReadError> errorOf(GError* error) {
    bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&error);
    return makeUnexpected(cancelled ? PasteboardReadError::Cancelled : PasteboardReadError::Unavailable);
}

void readChunk(std::unique_ptr<StreamRead> read);

// The C++ side of a GIO callback. `step` takes the read over, to finish it or to read on;
// if it throws before that, the read ends as unavailable.
template <typename F>
void guardedStep(const char* where, std::unique_ptr<StreamRead> read, F&& step) {
    runGuarded(where, [&] { step(read); });
    if (read) finish(std::move(read), makeUnexpected(PasteboardReadError::Unavailable));
}

void onChunk(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    gssize count = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
    std::unique_ptr<StreamRead> taken(static_cast<StreamRead*>(data));
    guardedStep("Pasteboard.read-chunk", std::move(taken), [&](std::unique_ptr<StreamRead>& read) {
        if (count < 0) return finish(std::move(read), errorOf(error));
        if (count == 0) {
            std::string bytes = std::move(read->bytes);
            return finish(std::move(read), std::move(bytes));
        }
        if (read->bytes.size() + static_cast<std::size_t>(count) > read->maxBytes) {
            Logger("cn.ostrovan.app", "Pasteboard")
                .error("剪贴板内容超过 %{public}s 字节，停止读取: %{public}s",
                       {std::to_string(read->maxBytes), read->mimeType});
            return finish(std::move(read), makeUnexpected(PasteboardReadError::TooLarge));
        }
        read->bytes.append(read->chunk.get(), static_cast<std::size_t>(count));
        readChunk(std::move(read));
    });
}

void readChunk(std::unique_ptr<StreamRead> read) {
    StreamRead* raw = read.release();
    g_input_stream_read_async(raw->in, raw->chunk.get(), kChunkBytes, G_PRIORITY_DEFAULT, raw->cancellable, onChunk,
                              raw);
}

void onStreamOpened(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<StreamRead> taken(static_cast<StreamRead*>(data));
    GError* error = nullptr;
    taken->in = gdk_clipboard_read_finish(GDK_CLIPBOARD(source), result, nullptr, &error);
    guardedStep("Pasteboard.stream-opened", std::move(taken), [&](std::unique_ptr<StreamRead>& read) {
        if (!read->in) return finish(std::move(read), errorOf(error));
        readChunk(std::move(read));
    });
}

CancelRead startRead(const std::string& mimeType, std::size_t maxBytes, DataDone done) {
    GCancellable* cancellable = g_cancellable_new();
    CancelRead cancel = [shared = std::shared_ptr<GCancellable>(G_CANCELLABLE(g_object_ref(cancellable)),
                                                                g_object_unref)] {
        g_cancellable_cancel(shared.get());
    };
    std::unique_ptr<StreamRead> read(new StreamRead{mimeType, maxBytes, std::move(done), cancellable});
    GdkClipboard* clipboard = defaultClipboard();
    if (!clipboard) {
        // Still not inside the caller's own call. The post owns the read, so a post dropped
        // with the loop frees it.
        auto owned = std::make_shared<std::unique_ptr<StreamRead>>(std::move(read));
        MainLoop::main().post([owned] {
            if (*owned) finish(std::move(*owned), makeUnexpected(PasteboardReadError::Unavailable));
        });
        return cancel;
    }
    const char* types[] = {g_intern_string(mimeType.c_str()), nullptr};
    gdk_clipboard_read_async(clipboard, types, G_PRIORITY_DEFAULT, cancellable, onStreamOpened, read.release());
    return cancel;
}

// The local files of a "text/uri-list", in order; remote URIs have no path.
std::vector<std::filesystem::path> localFiles(const std::string& list) {
    std::vector<std::filesystem::path> paths;
    gchar** uris = g_uri_list_extract_uris(list.c_str());
    for (gchar** uri = uris; uri && *uri; ++uri) {
        GFile* file = g_file_new_for_uri(*uri);
        if (gchar* path = g_file_get_path(file)) {
            paths.emplace_back(path);
            g_free(path);
        }
        g_object_unref(file);
    }
    g_strfreev(uris);
    return paths;
}

}  // namespace

PasteboardFormats GtkPasteboard::formats() const {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    PasteboardFormats offered;
    GdkClipboard* clipboard = defaultClipboard();
    if (!clipboard) return offered;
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
                         done(list ? localFiles(*list) : std::vector<std::filesystem::path>{});
                     });
}

CancelRead GtkPasteboard::readData(const std::string& mimeType, std::size_t maxBytes, DataDone done) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    return startRead(mimeType, maxBytes, std::move(done));
}

}  // namespace quillstar::gtk
