#include "Platform/Gtk/GtkStreamRead.h"

#include <memory>

#include "Support/Guarded.h"
#include "Support/MainLoop.h"

namespace quillstar::gtk {

namespace {

// Bytes asked of the source per read; the display server hands large offers over in pieces anyway.
constexpr gsize kChunkBytes = 256 * 1024;

// One read of an offered stream: what has arrived, the buffer for the next chunk and the
// cancellable that the reader's cancel function shares. Freed when the read ends, which closes
// the stream and so ends the source's transfer.
struct StreamRead {
    std::string where;
    std::size_t maxBytes;
    FinishOpen finishOpen;
    StreamDone done;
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
    StreamDone done = std::move(read->done);
    std::string where = read->where + ".read";
    read.reset();
    runGuarded(where.c_str(), [&] { done(std::move(result)); });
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
void guardedStep(const char* step, std::unique_ptr<StreamRead> read, F&& body) {
    std::string where = read->where + "." + step;
    runGuarded(where.c_str(), [&] { body(read); });
    if (read) finish(std::move(read), makeUnexpected(PasteboardReadError::Unavailable));
}

void onChunk(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    gssize count = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
    std::unique_ptr<StreamRead> taken(static_cast<StreamRead*>(data));
    guardedStep("read-chunk", std::move(taken), [&](std::unique_ptr<StreamRead>& read) {
        if (count < 0) return finish(std::move(read), errorOf(error));
        if (count == 0) {
            std::string bytes = std::move(read->bytes);
            return finish(std::move(read), std::move(bytes));
        }
        if (read->bytes.size() + static_cast<std::size_t>(count) > read->maxBytes)
            return finish(std::move(read), makeUnexpected(PasteboardReadError::TooLarge));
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
    taken->in = taken->finishOpen(source, result, &error);
    guardedStep("stream-opened", std::move(taken), [&](std::unique_ptr<StreamRead>& read) {
        if (!read->in) return finish(std::move(read), errorOf(error));
        g_clear_error(&error);
        readChunk(std::move(read));
    });
}

}  // namespace

CancelRead readOfferedStream(std::string where, std::size_t maxBytes, const OpenStream& open, FinishOpen finishOpen,
                             StreamDone done) {
    GCancellable* cancellable = g_cancellable_new();
    CancelRead cancel = [shared = std::shared_ptr<GCancellable>(G_CANCELLABLE(g_object_ref(cancellable)),
                                                                g_object_unref)] {
        g_cancellable_cancel(shared.get());
    };
    std::unique_ptr<StreamRead> read(
        new StreamRead{std::move(where), maxBytes, finishOpen, std::move(done), cancellable});
    if (open(cancellable, onStreamOpened, read.get())) {
        read.release();
        return cancel;
    }
    // Still not inside the caller's own call. The post owns the read, so a post dropped with
    // the loop frees it.
    auto owned = std::make_shared<std::unique_ptr<StreamRead>>(std::move(read));
    MainLoop::main().post([owned] {
        if (*owned) finish(std::move(*owned), makeUnexpected(PasteboardReadError::Unavailable));
    });
    return cancel;
}

std::vector<std::filesystem::path> localFiles(const std::string& uriList) {
    std::vector<std::filesystem::path> paths;
    gchar** uris = g_uri_list_extract_uris(uriList.c_str());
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

}  // namespace quillstar::gtk
