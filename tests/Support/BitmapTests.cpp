/*
 * Checks scaling and cropping of bitmaps through pixels whose right values can be worked out by
 * hand: flat colours, stripes, one hard edge and a grid that stores its own coordinates. The tests
 * build a source, derive a new bitmap from it and compare sizes first, since pixel checks mean
 * little on a wrong size. Requests that cannot be met are expected to give an empty bitmap.
 */
#include "Support/Image/Bitmap.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace quillstar;

namespace {

Bitmap filled(int width, int height, bool alpha, Bitmap::Rgba colour) {
    Bitmap b(width, height, alpha);
    b.fill(colour);
    return b;
}

// Largest difference of any channel from `colour` over the whole bitmap.
int maxDeviation(const Bitmap& b, Bitmap::Rgba colour) {
    int worst = 0;
    for (int y = 0; y < b.height(); ++y)
        for (int x = 0; x < b.width(); ++x) {
            auto p = b.pixel(x, y);
            // The differences are taken as int, so a channel below the expected one gives a
            // negative number for abs and does not wrap.
            worst = std::max({worst, std::abs(p.r - colour.r), std::abs(p.g - colour.g), std::abs(p.b - colour.b),
                              std::abs(p.a - colour.a)});
        }
    return worst;
}

}  // namespace

TEST(Bitmap, ScalingGivesExactlyTheSizeAskedAndKeepsFlatColoursFlatToTheEdges) {
    const Bitmap::Rgba teal{20, 140, 160, 255};
    struct Case {
        // The sizes cover shrinking, enlarging, uneven ratios, and a 1 x 1 source in which the
        // only pixel is also every edge.
        int fromW, fromH, toW, toH;
    } cases[] = {{800, 600, 400, 300}, {800, 600, 1440, 1080}, {1, 1, 7, 3}, {1603, 997, 1440, 895}, {5, 5, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fromW) + "x" + std::to_string(c.fromH) + " -> " + std::to_string(c.toW) + "x" +
                     std::to_string(c.toH));
        Bitmap out = filled(c.fromW, c.fromH, false, teal).scaled(c.toW, c.toH);
        ASSERT_EQ(out.width(), c.toW);
        ASSERT_EQ(out.height(), c.toH);
        EXPECT_FALSE(out.hasAlpha());
        // Edges neither darken nor fade (the source is extended, not padded with black).
        EXPECT_LE(maxDeviation(out, teal), 1);
    }
}

TEST(Bitmap, ShrinkingAveragesDetailInsteadOfPickingPixels) {
    // One-pixel black and white stripes: point sampling at half size would give all black or
    // all white; an area average gives grey.
    Bitmap stripes(64, 64, false);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            std::uint8_t v = x % 2 ? 255 : 0;
            stripes.setPixel(x, y, {v, v, v, 255});
        }
    // Each output column covers one black and one white source column, (0 + 255) / 2 = 127.5,
    // hence 128 with a tolerance of 2.
    Bitmap half = stripes.scaled(32, 32);
    // The outermost columns see the extended edge pixel; the inside is an even grey.
    EXPECT_LE(maxDeviation(half.cropped(1, 0, 30, 32), {128, 128, 128, 255}), 2);
}

TEST(Bitmap, PremultipliedColourNeverExceedsAlphaAfterScaling) {
    // A hard edge between opaque white and transparent black, where a cubic overshoots.
    Bitmap edge(40, 40, true);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x)
            edge.setPixel(x, y, x < 20 ? Bitmap::Rgba{255, 255, 255, 255} : Bitmap::Rgba{0, 0, 0, 0});
    // One size shrinks and the other enlarges, by different factors across and down.
    for (auto [w, h] : {std::pair{17, 17}, std::pair{113, 90}}) {
        Bitmap out = edge.scaled(w, h);
        ASSERT_EQ(out.width(), w);
        for (int y = 0; y < out.height(); ++y)
            for (int x = 0; x < out.width(); ++x) {
                auto p = out.pixel(x, y);
                // Red stands for all three colours here, because the source pixels are pure white
                // or pure black.
                ASSERT_LE(p.r, p.a) << x << "," << y;
            }
        // The corners lie far from the edge at column 20, so its overshoot must not reach them.
        EXPECT_EQ(out.pixel(0, 0), (Bitmap::Rgba{255, 255, 255, 255}));
        EXPECT_EQ(out.pixel(w - 1, h - 1), (Bitmap::Rgba{0, 0, 0, 0}));
    }
}

TEST(Bitmap, InvalidSizesGiveEmptyBitmaps) {
    Bitmap source = filled(10, 10, false, {1, 2, 3, 255});
    EXPECT_TRUE(source.scaled(0, 5).empty());
    EXPECT_TRUE(source.scaled(5, -1).empty());
    EXPECT_TRUE(source.scaled(Bitmap::kMaxDimension + 1, 5).empty());
    EXPECT_TRUE(Bitmap().scaled(5, 5).empty());
    EXPECT_TRUE(Bitmap(0, 10, false).empty());
    EXPECT_EQ(source.scaled(10, 10), source);
}

TEST(Bitmap, CroppingClipsToTheBitmap) {
    Bitmap b(4, 3, false);
    // Each pixel stores its own x and y as red and green, so a cropped pixel tells where it came
    // from.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) b.setPixel(x, y, {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 0, 255});
    Bitmap inner = b.cropped(1, 1, 2, 2);
    ASSERT_EQ(inner.width(), 2);
    ASSERT_EQ(inner.height(), 2);
    EXPECT_EQ(inner.pixel(0, 0), (Bitmap::Rgba{1, 1, 0, 255}));
    EXPECT_EQ(inner.pixel(1, 1), (Bitmap::Rgba{2, 2, 0, 255}));
    // Columns -5 to 94 clip to 0 to 3 and rows 2 to 101 clip to row 2, which leaves 4 x 1.
    Bitmap overhanging = b.cropped(-5, 2, 100, 100);
    ASSERT_EQ(overhanging.width(), 4);
    ASSERT_EQ(overhanging.height(), 1);
    EXPECT_EQ(overhanging.pixel(3, 0), (Bitmap::Rgba{3, 2, 0, 255}));
    EXPECT_TRUE(b.cropped(4, 0, 1, 1).empty());
    // Start plus width is 4294966000, more than a 32-bit int holds, and the result must still be
    // empty.
    EXPECT_TRUE(b.cropped(2147483000, 0, 2147483000, 1).empty());
}
