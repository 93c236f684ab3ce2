// The in-process preview window on a real display: images at their size (the codec's formats
// and gdk-pixbuf's GIF and WebP, within the pixel limits), PDF pages drawn by cairo and
// rendered by poppler, text as UTF-8 up to 1 MiB, and one window reused from file to file.
#include <cairo-pdf.h>
#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Gtk/GtkTestFixture.h"
#include "Gtk/WidgetTree.h"
#include "Platform/Gtk/GtkFilePreview.h"
#include "Support/Image/Bitmap.h"
#include "Support/Image/ImageCodec.h"
#include "TestSupport/TempDir.h"

using namespace quillstar;
using quillstar::test::widgetsOf;
using quillstar::gtk::GtkFilePreviewPanel;

namespace {

constexpr const char* kCannotPreview = "无法预览此文件";

std::string textOf(GtkTextView* view) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
    std::string out = text;
    g_free(text);
    return out;
}

struct Size {
    int width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

Size sizeOf(GtkWidget* picture) {
    GdkPaintable* paintable = gtk_picture_get_paintable(GTK_PICTURE(picture));
    if (!paintable) return {};
    return {gdk_paintable_get_intrinsic_width(paintable), gdk_paintable_get_intrinsic_height(paintable)};
}

// The colour at the middle of a picture's texture, as red, green, blue.
std::vector<int> middleColour(GtkWidget* picture) {
    auto* texture = GDK_TEXTURE(gtk_picture_get_paintable(GTK_PICTURE(picture)));
    int w = gdk_texture_get_width(texture), h = gdk_texture_get_height(texture);
    std::vector<guchar> pixels(static_cast<std::size_t>(w) * h * 4);
    gdk_texture_download(texture, pixels.data(), static_cast<gsize>(w) * 4);
    // Cairo's ARGB32 in memory: blue, green, red, alpha.
    const guchar* p = &pixels[(static_cast<std::size_t>(h / 2) * w + w / 2) * 4];
    return {p[2], p[1], p[0]};
}

// A GIF whose logical screen is `width` × `height`, with one transparent 1 × 1 frame.
std::string gif(std::uint16_t width, std::uint16_t height) {
    std::string bytes = "GIF89a";
    bytes += {static_cast<char>(width & 0xff), static_cast<char>(width >> 8), static_cast<char>(height & 0xff),
              static_cast<char>(height >> 8)};
    bytes += std::string("\x80\x00\x00\xff\xff\xff\x00\x00\x00", 9);
    bytes += std::string("\x21\xf9\x04\x01\x00\x00\x00\x00", 8);
    bytes += std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);
    bytes += std::string("\x02\x02\x44\x01\x00\x3b", 6);
    return bytes;
}

std::string fromHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return bytes;
}

// A WebP as gdk-pixbuf's own loader writes it; a translucent one has an extended header.
std::string webp(int width, int height, bool translucent = false) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, translucent, 8, width, height);
    gdk_pixbuf_fill(pixbuf, translucent ? 0x1e78c880 : 0x1e78c8ff);
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    std::string bytes;
    if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "webp", &error, nullptr)) bytes.assign(buffer, size);
    else ADD_FAILURE() << "gdk-pixbuf cannot write WebP: " << (error ? error->message : "");
    g_clear_error(&error);
    g_free(buffer);
    g_object_unref(pixbuf);
    return bytes;
}

// libwebp's lossless encoding of one colour over 8200 × 8200 pixels, just over the codec's
// pixel limit: a short head, one five-byte run 512 times, a short tail.
std::string wideWebp() {
    std::string bytes = fromHex(
        "524946463c0a0000574542505650384c2f0a00002f07e001080750bc7a14b9ff41131224f8ffbb392292fe109024fdff4f46f43f"
        "8102f1f71f4544c6");
    for (int i = 0; i < 512; ++i) bytes += fromHex("7ffffdf7df");
    return bytes + fromHex("7ffffde7ff0a0000");
}

// The process's peak resident size in KiB, and a way to start measuring it afresh.
long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A PDF with one page of each size (points), each filled with its colour.
struct PdfPage {
    double width, height;
    double r, g, b;
};
void writePdf(const std::filesystem::path& path, const std::vector<PdfPage>& pages) {
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), pages[0].width, pages[0].height);
    cairo_t* cr = cairo_create(surface);
    for (const auto& page : pages) {
        cairo_pdf_surface_set_size(surface, page.width, page.height);
        cairo_set_source_rgb(cr, page.r, page.g, page.b);
        cairo_paint(cr);
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
}

Bitmap filled(int width, int height) {
    Bitmap bitmap(width, height, false);
    bitmap.fill({30, 120, 200, 255});
    return bitmap;
}

class GtkFilePreviewTest : public test::GtkTestFixture {
protected:
    GtkWidget* content() {
        GtkWindow* window = panel.window();
        return window ? gtk_window_get_child(window) : nullptr;
    }
    // Waits until the window shows something other than its loading state.
    bool settled() {
        return spinUntil([&] {
            GtkWidget* c = content();
            return c && !GTK_IS_SPINNER(c);
        });
    }
    bool showsCannotPreview() {
        GtkWidget* c = content();
        return c && GTK_IS_LABEL(c) && std::string(gtk_label_get_text(GTK_LABEL(c))) == kCannotPreview;
    }
    std::vector<GtkWidget*> pictures() { return widgetsOf(content(), GTK_TYPE_PICTURE); }

    test::TempDir dir;
    GtkFilePreviewPanel panel;
};

TEST_F(GtkFilePreviewTest, ImagesShowAtTheirSizeWithinThePixelLimits) {
    struct Case {
        const char* name;
        std::optional<std::string> bytes;  // none: no such file
        std::optional<Size> size;          // none: the window says it cannot preview the file
    };
    const std::vector<Case> cases = {
        {"shot.png", ImageCodec::png(filled(37, 23)), Size{37, 23}},
        {"photo.jpg", ImageCodec::jpeg(filled(20, 30), 90), Size{20, 30}},
        // gdk-pixbuf's; the logical screen gives the size.
        {"anim.gif", gif(5, 3), Size{5, 3}},
        {"sticker.webp", webp(5, 3), Size{5, 3}},
        {"glass.webp", webp(6, 4, true), Size{6, 4}},
        // Just over the codec's pixel limit: refused before gdk-pixbuf allocates it.
        {"wide.gif", gif(8200, 8200), std::nullopt},
        {"wide.webp", wideWebp(), std::nullopt},
        {"noise.png", std::string("not an image at all"), std::nullopt},
        {"gone.png", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = dir / c.name;
        if (c.bytes) dir.write(c.name, *c.bytes);
        resetPeakResident();
        long peakBefore = peakResidentKiB();
        panel.show(path, PreviewKind::image);
        ASSERT_TRUE(settled());
        // Decoding an image over the limit would take 200 MiB or more; a first window less.
        EXPECT_LT(peakResidentKiB() - peakBefore, 128 * 1024);
        EXPECT_STREQ(gtk_window_get_title(panel.window()), c.name);
        EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(panel.window())));
        if (c.size) {
            auto shown = pictures();
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(sizeOf(shown[0]), *c.size);
        } else {
            EXPECT_TRUE(showsCannotPreview());
        }
    }
}

TEST_F(GtkFilePreviewTest, PdfPagesAreRenderedInOrder) {
    auto path = dir / "report.pdf";
    writePdf(path, {{200, 100, 1, 0, 0}, {100, 300, 0, 0, 1}});
    panel.show(path, PreviewKind::pdf);
    ASSERT_TRUE(spinUntil([&] { return pictures().size() == 2; }));
    auto pages = pictures();
    const double s = GtkFilePreviewPanel::kPdfScale;
    EXPECT_EQ(sizeOf(pages[0]), (Size{static_cast<int>(std::ceil(200 * s)), static_cast<int>(std::ceil(100 * s))}));
    EXPECT_EQ(sizeOf(pages[1]), (Size{static_cast<int>(std::ceil(100 * s)), static_cast<int>(std::ceil(300 * s))}));
    auto red = middleColour(pages[0]);
    auto blue = middleColour(pages[1]);
    EXPECT_GE(red[0], 250);
    EXPECT_LE(red[2], 5);
    EXPECT_LE(blue[0], 5);
    EXPECT_GE(blue[2], 250);
    EXPECT_STREQ(gtk_window_get_title(panel.window()), "report.pdf");

    dir.write("broken.pdf", "%PDF-1.7\nthis is where the objects would be\n");
    panel.show(dir / "broken.pdf", PreviewKind::pdf);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(showsCannotPreview());
}

TEST_F(GtkFilePreviewTest, TextShowsTheFirstMebibyteOfUtf8) {
    const std::size_t limit = GtkFilePreviewPanel::kMaxTextBytes;
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> shown;  // none: cannot preview
    };
    const std::vector<Case> cases = {
        {"notes.txt", "第一行\nsecond line\n", "第一行\nsecond line\n"},
        {"empty.txt", "", ""},
        {"long.log", std::string(limit, 'x') + "beyond", std::string(limit, 'x')},
        // The limit cuts "é" in two: the half is left out.
        {"cut.txt", std::string(limit - 1, 'a') + "é", std::string(limit - 1, 'a')},
        {"latin1.txt", "caf\xe9", std::nullopt},
        {"nul.txt", std::string("a\0b", 3), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        panel.show(dir.write(c.name, c.bytes), PreviewKind::text);
        ASSERT_TRUE(settled());
        if (!c.shown) {
            EXPECT_TRUE(showsCannotPreview());
            continue;
        }
        auto views = widgetsOf(content(), GTK_TYPE_TEXT_VIEW);
        ASSERT_EQ(views.size(), 1u);
        auto* view = GTK_TEXT_VIEW(views[0]);
        EXPECT_EQ(textOf(view), *c.shown);
        EXPECT_TRUE(gtk_text_view_get_monospace(view));
        EXPECT_FALSE(gtk_text_view_get_editable(view));
    }
}

TEST_F(GtkFilePreviewTest, OneWindowIsReusedAndLateWorkForAnEarlierFileIsDropped) {
    panel.show(dir.write("a.png", *ImageCodec::png(filled(8, 8))), PreviewKind::image);
    ASSERT_TRUE(settled());
    GtkWindow* window = panel.window();
    ASSERT_NE(window, nullptr);
    EXPECT_STREQ(gtk_window_get_title(window), "a.png");

    panel.show(dir.write("b.txt", "bee"), PreviewKind::text);
    ASSERT_TRUE(settled());
    EXPECT_EQ(panel.window(), window);
    EXPECT_STREQ(gtk_window_get_title(window), "b.txt");

    // Closed by the user: hidden and emptied, shown again by the next file.
    gtk_window_close(window);
    ASSERT_TRUE(spinUntil([&] { return !gtk_widget_get_visible(GTK_WIDGET(window)); }));
    EXPECT_EQ(content(), nullptr);
    auto pdf = dir / "c.pdf";
    writePdf(pdf, {{100, 100, 0, 1, 0}});
    panel.show(pdf, PreviewKind::pdf);
    ASSERT_TRUE(spinUntil([&] { return pictures().size() == 1; }));
    EXPECT_EQ(panel.window(), window);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
    EXPECT_STREQ(gtk_window_get_title(window), "c.pdf");

    // A long PDF still rendering when the next file comes: none of its pages land there.
    auto longPdf = dir / "long.pdf";
    writePdf(longPdf, std::vector<PdfPage>(40, PdfPage{600, 800, 0.5, 0.5, 0.5}));
    panel.show(longPdf, PreviewKind::pdf);
    panel.show(dir.write("d.txt", "dee"), PreviewKind::text);
    ASSERT_TRUE(settled());
    settle(1.0);
    EXPECT_TRUE(pictures().empty());
    auto views = widgetsOf(content(), GTK_TYPE_TEXT_VIEW);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(textOf(GTK_TEXT_VIEW(views[0])), "dee");
    EXPECT_STREQ(gtk_window_get_title(window), "d.txt");
}

}  // namespace
