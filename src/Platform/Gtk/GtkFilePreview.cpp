/*
 * Shows an image, text or PDF file in one reusable GTK window while a worker reads and decodes it.
 * `show` puts up a spinner, starts a job and returns; the job hands a decoded image, a string or a
 * series of cairo surfaces back to the main loop, where the widgets are built. Both sides meet in
 * State: its generation number decides whether a result still belongs to the file on screen, and
 * its cancel flag ends PDF rendering between pages. `moveOn` changes both and has to run before a
 * new job captures them.
 */
#include "Platform/Gtk/GtkFilePreview.h"

#include <cairo.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poppler.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Support/FileRead.h"
#include "Support/Guarded.h"
#include "Support/Image/Bitmap.h"
#include "Support/Image/ImageCodec.h"
#include "Support/Logger.h"
#include "Support/MainLoop.h"
#include "Support/Task.h"
#include "Support/ThreadCheck.h"

namespace quillstar::gtk {

namespace {

constexpr const char* kCannotPreview = "无法预览此文件";
constexpr int kDefaultWidth = 900;
constexpr int kDefaultHeight = 700;
constexpr int kPageSpacing = 12;
// One page's pixels at most (larger pages are rendered smaller), and its longest side.
constexpr double kMaxPagePixels = 1 << 24;
constexpr double kMaxPageSide = 16384;

const Logger& log() {
    static const Logger l("cn.ostrovan.app", "FilePreview");
    return l;
}

std::string messageOf(const GError* error) { return error && error->message ? error->message : ""; }

// Up to `limit` bytes of the file, and whether more followed; nothing when it cannot be read.
struct Read {
    std::string bytes;
    bool truncated = false;
};
std::optional<Read> readFile(const std::filesystem::path& path, std::size_t limit) {
    // Not blocking, so a FIFO is refused below instead of holding a worker until a writer comes.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // Checked on the open descriptor, not the path, so the type and size belong to the very file
    // that is read even if the path is replaced meanwhile. Directories, devices and FIFOs end
    // here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // One byte more than wanted tells a file that just fits from a longer one. With a limit of
    // 1048576, a file of that size yields 1048576 bytes and is not truncated; a 2 MiB file yields
    // 1048577, which sets `truncated` and is cut back to the limit.
    auto bytes = readUpTo(fd, std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit) + 1);
    ::close(fd);
    if (!bytes) return std::nullopt;
    Read read;
    read.truncated = bytes->size() > limit;
    if (read.truncated) bytes->resize(limit);
    read.bytes = std::move(*bytes);
    return read;
}

// What an image decodes to: the codec's bitmap or gdk-pixbuf's pixbuf; neither when it does not.
struct DecodedImage {
    std::shared_ptr<Bitmap> bitmap;
    std::shared_ptr<GdkPixbuf> pixbuf;
};

// The sign and side checks come before the casts, so a negative size cannot turn into a huge
// unsigned one. The product is taken in 64 bits, where two `int` sides cannot overflow.
bool withinLimits(std::int64_t width, std::int64_t height) {
    return width > 0 && height > 0 && width <= Bitmap::kMaxDimension && height <= Bitmap::kMaxDimension &&
           static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) <= ImageCodec::kMaxPixels;
}

// The gdk-pixbuf loader for the formats the codec leaves to it; no other loader sees the bytes.
const char* pixbufType(std::string_view bytes) {
    if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "gif";
    // Bytes 4 to 7 hold the RIFF length and are skipped. The size check comes first because
    // `substr(8, 4)` needs bytes up to index 11.
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "webp";
    return nullptr;
}

// A WebP's canvas size from its first chunk's header; none when the header is not one.
// gdk-pixbuf's WebP loader ignores a size cut to zero and allocates the canvas whatever it is,
// so its size is judged here first.
std::optional<std::pair<std::int64_t, std::int64_t>> webpCanvasSize(std::string_view bytes) {
    // The highest index read below is 29, so this one check covers each branch.
    if (bytes.size() < 30) return std::nullopt;
    // Goes through unsigned char: a byte such as 0x9d would otherwise be sign-extended where char
    // is signed and spoil the shifts and comparisons.
    auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    std::string_view chunk = bytes.substr(12, 4);
    // The extended header stores width and height minus one as 24-bit little-endian numbers. Bytes
    // 1F 03 00 give 0x31F = 799, so the canvas is 800 wide.
    if (chunk == "VP8X")
        return std::pair<std::int64_t, std::int64_t>{1 + (at(24) | at(25) << 8 | at(26) << 16),
                                                     1 + (at(27) | at(28) << 8 | at(29) << 16)};
    if (chunk == "VP8L") {
        if (at(20) != 0x2f) return std::nullopt;
        // Lossless: after the signature byte, 14 bits of width minus one and then 14 bits of
        // height minus one. For 800 x 600 the low bits are 799 | 599 << 14 = 9814815; masking
        // gives 799 back and the shift gives 599.
        std::uint32_t bits = at(21) | at(22) << 8 | at(23) << 16 | at(24) << 24;
        return std::pair<std::int64_t, std::int64_t>{1 + (bits & 0x3fff), 1 + ((bits >> 14) & 0x3fff)};
    }
    if (chunk == "VP8 ") {
        // Lossy: the three-byte start code has to be there before the size that follows it means
        // anything. That size is stored as it is, not minus one, in the low 14 bits of each 16-bit
        // value; the top two bits are a scaling hint and are masked off, so 0x4320 reads as 800. A
        // zero side is possible here and is refused by withinLimits.
        if (at(23) != 0x9d || at(24) != 0x01 || at(25) != 0x2a) return std::nullopt;
        return std::pair<std::int64_t, std::int64_t>{(at(26) | at(27) << 8) & 0x3fff, (at(28) | at(29) << 8) & 0x3fff};
    }
    return std::nullopt;
}

// Carries the verdict of sizePrepared, which has no return value, back to decodeWithPixbuf.
struct SizeCheck {
    bool tooLarge = false;
};

// Called by the loader from inside a write or close, once the header has given the image's size.
void sizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    if (withinLimits(width, height)) return;
    static_cast<SizeCheck*>(data)->tooLarge = true;
    // A zero size makes the loader stop before it allocates the image.
    gdk_pixbuf_loader_set_size(loader, 0, 0);
}

std::shared_ptr<GdkPixbuf> decodeWithPixbuf(std::string_view bytes, const char* type) {
    if (std::string_view(type) == "webp") {
        auto size = webpCanvasSize(bytes);
        // An unreadable header is refused like an oversized one, before a loader exists.
        if (!size || !withinLimits(size->first, size->second)) return nullptr;
    }
    GError* error = nullptr;
    // Fails when no loader for this type is installed; the caller then gets no image.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error);
    if (!loader) {
        log().error("没有可用的图像解码器: %{public}s", {messageOf(error)});
        g_clear_error(&error);
        return nullptr;
    }
    SizeCheck check;
    g_signal_connect(loader, "size-prepared", G_CALLBACK(sizePrepared), &check);
    bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
    // The error is cleared between the calls because GLib expects an empty GError on entry. The
    // close is needed even after a failed write: a loader has to be closed before its last
    // reference goes.
    g_clear_error(&error);
    bool closed = gdk_pixbuf_loader_close(loader, &error);
    g_clear_error(&error);
    std::shared_ptr<GdkPixbuf> pixbuf;
    // The loader lends this pixbuf, so it gets a reference of its own to outlive the loader. A
    // loader may also hold a partly decoded image after a failure, hence the demand that both
    // write and close succeeded.
    GdkPixbuf* loaded = gdk_pixbuf_loader_get_pixbuf(loader);
    if (written && closed && !check.tooLarge && loaded &&
        withinLimits(gdk_pixbuf_get_width(loaded), gdk_pixbuf_get_height(loaded)))
        pixbuf.reset(GDK_PIXBUF(g_object_ref(loaded)), g_object_unref);
    // `check` lives on this stack frame, so the handler pointing at it goes before the frame does.
    g_signal_handlers_disconnect_by_data(loader, &check);
    g_object_unref(loader);
    return pixbuf;
}

DecodedImage decodeImage(const std::filesystem::path& path) {
    auto read = readFile(path, static_cast<std::size_t>(GtkFilePreviewPanel::kMaxImageFileBytes));
    // A file past the limit is refused rather than cut, since part of an image file is no use to a
    // decoder.
    if (!read || read->truncated) return {};
    // The codec's sniff settles who decodes: bytes it recognises are not offered to gdk-pixbuf
    // afterwards, even when decoding them fails.
    if (ImageCodec::sniff(read->bytes)) {
        auto bitmap = ImageCodec::decodeBitmap(read->bytes);
        if (!bitmap || bitmap->empty()) return {};
        return {.bitmap = std::make_shared<Bitmap>(std::move(*bitmap))};
    }
    if (const char* type = pixbufType(read->bytes)) return {.pixbuf = decodeWithPixbuf(read->bytes, type)};
    return {};
}

// The first 1 MiB as text, when it is UTF-8 without NUL; a character cut by the limit is left out.
std::optional<std::string> readText(const std::filesystem::path& path) {
    auto read = readFile(path, GtkFilePreviewPanel::kMaxTextBytes);
    if (!read) return std::nullopt;
    std::string& text = read->bytes;
    const gchar* end = nullptr;
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), &end)) return std::move(text);
    auto valid = static_cast<std::size_t>(end - text.data());
    // -2 stands for a sequence that is valid so far but incomplete, -1 for a wrong one. If a
    // three-byte character starts at offset 1048575, one of its bytes is within the limit; `valid`
    // is 1048575 and the text is cut there. In a file that was read whole there is no such excuse,
    // so it is not shown as text.
    if (read->truncated && g_utf8_get_char_validated(end, static_cast<gssize>(text.size() - valid)) == gunichar(-2)) {
        text.resize(valid);
        return std::move(text);
    }
    return std::nullopt;
}

using Surface = std::shared_ptr<cairo_surface_t>;

// One PDF document renders at a time: a job replaced by another stops after its current page.
std::mutex& pdfMutex() {
    static std::mutex mutex;
    return mutex;
}

// Renders the pages in order, handing each to `page`, until `cancelled`, the end or the pixel
// budget; how many were handed over.
template <typename OnPage>
int renderPdf(const std::filesystem::path& path, const std::atomic<bool>& cancelled, OnPage page) {
    GError* error = nullptr;
    // Needs an absolute path; a relative one fails here and counts as no pages.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) {
        g_clear_error(&error);
        return 0;
    }
    PopplerDocument* document = poppler_document_new_from_file(uri, nullptr, &error);
    g_free(uri);
    if (!document) {
        log().error("无法打开 PDF: %{public}s", {messageOf(error)});
        g_clear_error(&error);
        return 0;
    }
    int rendered = 0;
    std::uint64_t used = 0;
    const int count = poppler_document_get_n_pages(document);
    for (int index = 0; index < count && !cancelled.load(); ++index) {
        PopplerPage* p = poppler_document_get_page(document, index);
        if (!p) break;
        double width = 0, height = 0;
        poppler_page_get_size(p, &width, &height);
        // A page without extent would otherwise divide by zero in the scale below.
        width = std::max(width, 1.0);
        height = std::max(height, 1.0);
        double scale = GtkFilePreviewPanel::kPdfScale;
        // The smallest of three scales wins. A page of 595 x 842 points keeps 4/3 and becomes 794
        // x 1123 pixels; one of 7200 x 7200 would exceed the pixel limit and drops to 4096 / 7200,
        // about 0.57. The second limit catches long, narrow pages whose area is small.
        scale = std::min(scale, std::sqrt(kMaxPagePixels / (width * height)));
        scale = std::min(scale, kMaxPageSide / std::max(width, height));
        int w = std::max(1, static_cast<int>(std::ceil(width * scale)));
        int h = std::max(1, static_cast<int>(std::ceil(height * scale)));
        used += static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
        // Counted before the surface is allocated, so the page that breaks the budget costs
        // nothing. At 794 x 1123 = 891662 pixels a page, 75 pages fit into 67108864.
        if (used > GtkFilePreviewPanel::kMaxPdfPixels) {
            g_object_unref(p);
            break;
        }
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        // Cairo reports failure through an error surface, not null, and that still takes a destroy
        // call.
        if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(surface);
            g_object_unref(p);
            break;
        }
        cairo_t* cr = cairo_create(surface);
        // A new surface is transparent and a PDF page does not paint its own paper, so white goes
        // down first.
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        cairo_scale(cr, scale, scale);
        poppler_page_render(p, cr);
        cairo_destroy(cr);
        // Finishes pending drawing, because textureOf reads the pixel memory directly.
        cairo_surface_flush(surface);
        g_object_unref(p);
        // The reference from creation passes to the shared pointer, which lets the page travel to
        // the main thread without a copy.
        page(Surface(surface, cairo_surface_destroy));
        ++rendered;
    }
    g_object_unref(document);
    return rendered;
}

void releaseBitmap(gpointer data) { delete static_cast<std::shared_ptr<Bitmap>*>(data); }
void releaseSurface(gpointer data) { cairo_surface_destroy(static_cast<cairo_surface_t*>(data)); }

// The pixels are not copied: the bytes point into the bitmap, and a shared pointer on the heap
// keeps it alive until releaseBitmap runs. The bitmap must therefore not be changed once it is
// shown.
GdkTexture* textureOf(const std::shared_ptr<Bitmap>& bitmap) {
    const auto& pixels = bitmap->pixels();
    // Opaque bitmaps keep 255 in every alpha byte, so one premultiplied layout fits both.
    GBytes* bytes =
        g_bytes_new_with_free_func(pixels.data(), pixels.size(), releaseBitmap, new std::shared_ptr<Bitmap>(bitmap));
    GdkTexture* texture = gdk_memory_texture_new(bitmap->width(), bitmap->height(), GDK_MEMORY_R8G8B8A8_PREMULTIPLIED,
                                                 bytes, bitmap->stride());
    g_bytes_unref(bytes);
    return texture;
}

// Shares the surface's memory in the same way, held by an extra cairo reference. The stride is
// passed on since cairo may pad its rows.
GdkTexture* textureOf(const Surface& surface) {
    cairo_surface_t* s = surface.get();
    int height = cairo_image_surface_get_height(s);
    int stride = cairo_image_surface_get_stride(s);
    GBytes* bytes = g_bytes_new_with_free_func(cairo_image_surface_get_data(s),
                                               static_cast<gsize>(height) * static_cast<gsize>(stride), releaseSurface,
                                               cairo_surface_reference(s));
    // Cairo's ARGB32 is the memory format GDK calls its default.
    GdkTexture* texture =
        gdk_memory_texture_new(cairo_image_surface_get_width(s), height, GDK_MEMORY_DEFAULT, bytes, stride);
    g_bytes_unref(bytes);
    return texture;
}

// Takes over the caller's reference to the texture; the picture holds its own afterwards.
GtkWidget* pictureOf(GdkTexture* texture) {
    GtkWidget* picture = gtk_picture_new_for_paintable(GDK_PAINTABLE(texture));
    g_object_unref(texture);
    gtk_widget_set_halign(picture, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(picture, GTK_ALIGN_CENTER);
    return picture;
}

GtkWidget* scrolled(GtkWidget* child) {
    GtkWidget* scroller = gtk_scrolled_window_new();
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), child);
    return scroller;
}

}  // namespace

// Owned by the panel through a shared pointer so that callbacks can hold it weakly and find it
// gone.
struct GtkFilePreviewPanel::State {
    GtkWindow* window = nullptr;  // referenced
    // Bumped when the window moves on (another file, closed): results of earlier work are stale.
    std::uint64_t generation = 0;
    // Tells the work under way to stop early.
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    // The column of PDF pages while one is shown.
    GtkWidget* pages = nullptr;

    void moveOn() {
        // The flag is replaced, not reset: the old job keeps its own copy, which stays true, while
        // the next job starts with a fresh one.
        cancelled->store(true);
        cancelled = std::make_shared<std::atomic<bool>>(false);
        ++generation;
    }

    void setContent(GtkWidget* content) {
        // Replacing the child lets go of the old column, so the pointer to it must not survive.
        // Null content leaves the window empty.
        pages = nullptr;
        gtk_window_set_child(window, content);
    }

    void showCannotPreview() { setContent(gtk_label_new(kCannotPreview)); }

    void showImage(const DecodedImage& image) {
        if (image.bitmap) return setContent(scrolled(pictureOf(textureOf(image.bitmap))));
        if (image.pixbuf) return setContent(scrolled(pictureOf(gdk_texture_new_for_pixbuf(image.pixbuf.get()))));
        showCannotPreview();
    }

    void addPage(const Surface& surface) {
        if (!pages) {
            GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, kPageSpacing);
            gtk_widget_set_margin_top(column, kPageSpacing);
            gtk_widget_set_margin_bottom(column, kPageSpacing);
            setContent(scrolled(column));
            // Set after setContent, which clears it. The first page thus replaces the spinner, and
            // later ones find the column and are appended.
            pages = column;
        }
        GtkWidget* picture = pictureOf(textureOf(surface));
        // Pages at their own size; the window scrolls.
        gtk_picture_set_can_shrink(GTK_PICTURE(picture), FALSE);
        gtk_box_append(GTK_BOX(pages), picture);
    }

    void showText(const std::optional<std::string>& text) {
        if (!text) return showCannotPreview();
        GtkWidget* view = gtk_text_view_new();
        gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
        gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
        gtk_text_view_set_monospace(GTK_TEXT_VIEW(view), TRUE);
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
        for (auto margin : {gtk_text_view_set_left_margin, gtk_text_view_set_right_margin,
                            gtk_text_view_set_top_margin, gtk_text_view_set_bottom_margin})
            margin(GTK_TEXT_VIEW(view), 8);
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), text->data(),
                                 static_cast<int>(text->size()));
        setContent(scrolled(view));
    }

    static gboolean closeRequested(GtkWindow*, gpointer data) {
        return runGuarded("FilePreview.close-request", FALSE, [&] {
            auto* state = static_cast<State*>(data);
            // Hidden, not destroyed (hide-on-close): the next show reuses it. Its work and content go.
            state->moveOn();
            state->setContent(nullptr);
            return FALSE;
        });
    }

    void ensureWindow() {
        if (window) return;
        // GTK keeps a reference of its own to a toplevel and drops it on destruction; this extra
        // one keeps the pointer valid until ~State.
        window = GTK_WINDOW(g_object_ref(gtk_window_new()));
        gtk_window_set_default_size(window, kDefaultWidth, kDefaultHeight);
        gtk_window_set_hide_on_close(window, TRUE);
        GtkEventController* keys = gtk_shortcut_controller_new();
        // Escape takes the same route as the close button, through closeRequested.
        gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(keys),
                                             gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0)),
                                                              gtk_named_action_new("window.close")));
        gtk_widget_add_controller(GTK_WIDGET(window), keys);
        g_signal_connect(window, "close-request", G_CALLBACK(closeRequested), this);
    }

    ~State() {
        // Stops a running render even when nobody will look at its result. The handlers go before
        // the window is destroyed because they carry a raw pointer to this object.
        moveOn();
        if (!window) return;
        g_signal_handlers_disconnect_by_data(window, this);
        gtk_window_destroy(window);
        g_object_unref(window);
    }
};

GtkFilePreviewPanel::GtkFilePreviewPanel() : state_(std::make_shared<State>()) {}

GtkFilePreviewPanel::~GtkFilePreviewPanel() = default;

GtkWindow* GtkFilePreviewPanel::window() const { return state_->window; }

void GtkFilePreviewPanel::show(const std::filesystem::path& path, PreviewKind kind) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    State& state = *state_;
    state.ensureWindow();
    state.moveOn();
    // File names need not be UTF-8 but a GTK title must be; this gives a displayable form.
    gchar* title = g_filename_display_basename(path.c_str());
    gtk_window_set_title(state.window, title);
    g_free(title);
    GtkWidget* spinner = gtk_spinner_new();
    gtk_spinner_start(GTK_SPINNER(spinner));
    state.setContent(spinner);
    gtk_window_present(state.window);

    // Read after `moveOn`, so it is this call's number; earlier jobs hold lower ones.
    const std::uint64_t generation = state.generation;
    std::weak_ptr<State> weak = state_;
    MainLoop& loop = MainLoop::main();
    auto work = std::make_shared<ExternalWork>(loop);
    // What a worker hands back runs only while the window still shows this file.
    auto current = [weak, generation]() -> std::shared_ptr<State> {
        auto locked = weak.lock();
        return locked && locked->generation == generation ? locked : nullptr;
    };

    switch (kind) {
    case PreviewKind::image:
        runOnWorker([path, work, current] {
            DecodedImage image = decodeImage(path);
            work->finish([current, image = std::move(image)] {
                if (auto s = current()) s->showImage(image);
            });
        });
        break;
    case PreviewKind::text:
        runOnWorker([path, work, current] {
            auto text = readText(path);
            work->finish([current, text = std::move(text)] {
                if (auto s = current()) s->showText(text);
            });
        });
        break;
    case PreviewKind::pdf:
        // The flag is captured now, as a shared pointer, because the next `moveOn` puts another
        // one into the state.
        runOnWorker([path, work, current, loop = loop.ref(), cancelled = state.cancelled] {
            int rendered = 0;
            {
                // A job replaced while it waits here finds its flag already set once it gets the
                // lock, and renders no page.
                std::lock_guard lock(pdfMutex());
                rendered = renderPdf(path, *cancelled, [&](const Surface& surface) {
                    loop.post([current, surface] {
                        if (auto s = current()) s->addPage(surface);
                    });
                });
            }
            work->finish([current, rendered] {
                auto s = current();
                // Judged by the worker's own count. A PDF that breaks off after some pages keeps
                // those, and a cancelled job with none is already stale, so `current` gives null.
                if (s && rendered == 0) s->showCannotPreview();
            });
        });
        break;
    }
}

}  // namespace quillstar::gtk
