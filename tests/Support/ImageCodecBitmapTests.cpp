/*
 * Checks ImageCodec in both directions. Small PNG, JPEG and TIFF files are made in memory or
 * through a temporary directory and decoded to bitmaps with known pixels; bitmaps are encoded to
 * JPEG and decoded again. Lossless formats are compared exactly, with colours premultiplied by
 * alpha, while JPEG gets a tolerance because it is lossy. Broken, oversized or empty input must
 * give an empty result.
 */
#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Support/Image/ImageCodec.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/TestImages.h"

using namespace quillstar;
using quillstar::test::TempDir;
using quillstar::test::greyJpeg;
using quillstar::test::pngFromPixels;

namespace {

// An RGBA TIFF with unassociated alpha, written by libtiff.
std::string makeTiff(const TempDir& dir, std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba) {
    auto path = dir / "image.tiff";
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    // An empty string does not decode, so a file that cannot be opened shows up as a failed
    // assertion in the caller.
    if (!tif) return {};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    // Marks the fourth sample as alpha that is not multiplied into the colours, so the
    // premultiplying is left to the decoder. The tag takes a count and an array.
    std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    for (std::uint32_t y = 0; y < height; ++y) {
        // Needs width * height * 4 bytes in rgba: at width 2, row 0 is bytes 0 to 7. The row is
        // copied because TIFFWriteScanline takes a non-const buffer.
        std::vector<std::uint8_t> row(rgba.begin() + y * width * 4, rgba.begin() + (y + 1) * width * 4);
        TIFFWriteScanline(tif, row.data(), y, 0);
    }
    // Closing writes out the pending data and the directory, so the file can only be read back
    // after this.
    TIFFClose(tif);
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

using Rgba = Bitmap::Rgba;

}  // namespace

TEST(ImageCodecBitmap, DecodesPngOfEveryLayoutToRgba) {
    // 2 x 1 images: left and right pixel.
    const auto rgba = pngFromPixels(2, 1, PNG_FORMAT_RGBA, {255, 0, 0, 255, 200, 100, 50, 128});
    const auto rgb = pngFromPixels(2, 1, PNG_FORMAT_RGB, {10, 20, 30, 40, 50, 60});
    const auto grey = pngFromPixels(2, 1, PNG_FORMAT_GRAY, {0, 77});
    // The left pixel is white with alpha 0, which premultiplies to all zeros.
    const auto greyAlpha = pngFromPixels(2, 1, PNG_FORMAT_GA, {255, 0, 90, 255});
    struct Case {
        const char* name;
        const std::string& bytes;
        bool alpha;
        Rgba left, right;
    };
    // The same rule gives 100 x 128 / 255 = 50.2 and 50 x 128 / 255 = 25.1, so the right RGBA
    // pixel becomes 100, 50, 25.
    const Case cases[] = {
        // With alpha the colours are premultiplied: 200 x 128 / 255 = 100.4.
        {"RGBA", rgba, true, {255, 0, 0, 255}, {100, 50, 25, 128}},
        {"RGB", rgb, false, {10, 20, 30, 255}, {40, 50, 60, 255}},
        {"grey", grey, false, {0, 0, 0, 255}, {77, 77, 77, 255}},
        {"grey with alpha", greyAlpha, true, {0, 0, 0, 0}, {90, 90, 90, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty());
        auto bitmap = ImageCodec::decodeBitmap(c.bytes);
        ASSERT_TRUE(bitmap);
        EXPECT_EQ(bitmap->width(), 2);
        EXPECT_EQ(bitmap->height(), 1);
        EXPECT_EQ(bitmap->hasAlpha(), c.alpha);
        EXPECT_EQ(bitmap->pixel(0, 0), c.left);
        EXPECT_EQ(bitmap->pixel(1, 0), c.right);
    }
}

TEST(ImageCodecBitmap, DecodesJpegAndTiff) {
    auto jpeg = ImageCodec::decodeBitmap(greyJpeg(16, 8, 128, 100));
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->width(), 16);
    EXPECT_EQ(jpeg->height(), 8);
    EXPECT_FALSE(jpeg->hasAlpha());
    // The first and last columns of the last row would show a row or column that was cut off.
    for (int x : {0, 15}) {
        auto p = jpeg->pixel(x, 7);
        EXPECT_NEAR(p.r, 128, 2);
        EXPECT_NEAR(p.g, 128, 2);
        EXPECT_NEAR(p.b, 128, 2);
        EXPECT_EQ(p.a, 255);
    }

    TempDir dir;
    // The file has an alpha channel, but both pixels are fully opaque, and the bitmap is then
    // expected to report no alpha.
    auto opaque = ImageCodec::decodeBitmap(makeTiff(dir, 2, 1, {1, 2, 3, 255, 4, 5, 6, 255}));
    ASSERT_TRUE(opaque);
    EXPECT_FALSE(opaque->hasAlpha());
    EXPECT_EQ(opaque->pixel(1, 0), (Rgba{4, 5, 6, 255}));
    // This overwrites the file of the first call, which is harmless because makeTiff returns the
    // bytes and not a path.
    auto translucent = ImageCodec::decodeBitmap(makeTiff(dir, 2, 1, {1, 2, 3, 255, 200, 100, 50, 128}));
    ASSERT_TRUE(translucent);
    EXPECT_TRUE(translucent->hasAlpha());
    EXPECT_EQ(translucent->pixel(1, 0), (Rgba{100, 50, 25, 128}));
}

TEST(ImageCodecBitmap, RefusesWhatDoesNotDecodeOrIsTooWide) {
    const std::string png = pngFromPixels(4, 4, PNG_FORMAT_RGB, std::vector<std::uint8_t>(48, 9));
    const std::string jpeg = greyJpeg(16, 16, 60, 100);
    const std::string wide = pngFromPixels(Bitmap::kMaxDimension + 1, 1, PNG_FORMAT_GRAY,
                                     std::vector<std::uint8_t>(Bitmap::kMaxDimension + 1, 0));
    // Without this check a failure to build the wide PNG would pass for a refusal by the decoder.
    ASSERT_FALSE(wide.empty());
    // A width of exactly kMaxDimension is still accepted, so the limit is inclusive and the
    // refusal below comes from one pixel more.
    ASSERT_TRUE(ImageCodec::decodeBitmap(pngFromPixels(Bitmap::kMaxDimension, 1, PNG_FORMAT_GRAY,
                                                 std::vector<std::uint8_t>(Bitmap::kMaxDimension, 0))));
    struct Case {
        const char* name;
        std::string bytes;
    };
    // A PNG signature is 8 bytes long, so that case starts correctly and then has no chunks at
    // all.
    const Case cases[] = {
        {"empty", ""},
        {"not an image", "GIF89a and more"},
        {"PNG cut short", png.substr(0, png.size() / 2)},
        {"PNG signature only", png.substr(0, 8)},
        {"JPEG cut short", jpeg.substr(0, 40)},
        {"wider than a bitmap", wide},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(ImageCodec::decodeBitmap(c.bytes));
    }
}

TEST(ImageCodecBitmap, EncodesJpegThatDecodesToTheSameImage) {
    // Left half red, right half blue, on a size that is no multiple of the 8 × 8 blocks.
    Bitmap opaque(37, 21, false);
    opaque.fill({220, 30, 40, 255});
    // Blue starts at column 19. The probes at columns 4 and 32 stay well clear of it, because JPEG
    // blurs colour across a sharp boundary.
    for (int y = 0; y < 21; ++y)
        for (int x = 19; x < 37; ++x) opaque.setPixel(x, y, {20, 40, 230, 255});
    // Premultiplied half-transparent grey is grey over black once alpha is dropped.
    Bitmap translucent(8, 8, true);
    translucent.fill({60, 60, 60, 128});

    struct Case {
        const char* name;
        // The cases refer to the bitmaps without copying them, so the bitmaps must be declared
        // first and stay alive through the loop.
        const Bitmap& bitmap;
        int quality;
        int probeX;
        Rgba expected;
    };
    const Case cases[] = {
        {"opaque, left", opaque, 85, 4, {220, 30, 40, 255}},
        {"opaque, right", opaque, 85, 32, {20, 40, 230, 255}},
        {"quality above 100 is clamped", opaque, 1000, 32, {20, 40, 230, 255}},
        {"alpha dropped", translucent, 90, 4, {60, 60, 60, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = ImageCodec::jpeg(c.bitmap, c.quality);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(ImageCodec::sniff(*bytes), ImageCodec::Format::jpeg);
        auto decoded = ImageCodec::decodeBitmap(*bytes);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width(), c.bitmap.width());
        EXPECT_EQ(decoded->height(), c.bitmap.height());
        EXPECT_FALSE(decoded->hasAlpha());
        // Probes the middle row, 21 / 2 = 10 or 8 / 2 = 4. Alpha is not compared, since the check
        // above already expects none.
        auto p = decoded->pixel(c.probeX, c.bitmap.height() / 2);
        EXPECT_NEAR(p.r, c.expected.r, 6);
        EXPECT_NEAR(p.g, c.expected.g, 6);
        EXPECT_NEAR(p.b, c.expected.b, 6);
    }

    // A lower quality gives fewer bytes for the same picture.
    Bitmap noise(64, 64, false);
    // The casts keep the low 8 bits, so neighbouring pixels jump: x = 63, y = 63 gives 3024,
    // stored as 208. Such detail compresses badly, which makes the effect of quality on size
    // plain.
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            noise.setPixel(x, y, {static_cast<std::uint8_t>(x * 37 + y * 11), static_cast<std::uint8_t>(x * y),
                                  static_cast<std::uint8_t>(y * 53), 255});
    auto low = ImageCodec::jpeg(noise, 10);
    auto high = ImageCodec::jpeg(noise, 95);
    ASSERT_TRUE(low && high);
    EXPECT_LT(low->size(), high->size());

    // Output larger than one buffer of the encoder arrives whole, its last rows included.
    Bitmap large(512, 512, false);
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 512; ++x)
            large.setPixel(x, y, {static_cast<std::uint8_t>(x * 37 + y * 11), static_cast<std::uint8_t>(x * y),
                                  static_cast<std::uint8_t>(y * 53), 255});
    // A flat patch in the last 16 x 16 pixels gives the end of the picture a known colour. It
    // starts at 496 = 31 * 16, so it fills whole blocks, and the probe at 504, 504 sits in its
    // middle.
    for (int y = 496; y < 512; ++y)
        for (int x = 496; x < 512; ++x) large.setPixel(x, y, {250, 250, 250, 255});
    auto big = ImageCodec::jpeg(large, 100);
    ASSERT_TRUE(big);
    // Guards the test itself: the picture has to come out above 196608 bytes, or it would not
    // exercise long output.
    EXPECT_GT(big->size(), std::size_t{3} * 65536);
    auto bigDecoded = ImageCodec::decodeBitmap(*big);
    ASSERT_TRUE(bigDecoded);
    EXPECT_EQ(bigDecoded->width(), 512);
    EXPECT_EQ(bigDecoded->height(), 512);
    EXPECT_NEAR(bigDecoded->pixel(504, 504).r, 250, 6);

    // A bitmap without pixels has nothing to encode and gives no bytes, whatever the quality.
    EXPECT_FALSE(ImageCodec::jpeg(Bitmap(), 85));
}
