#pragma once
// An uncompressed image in memory: 8-bit red, green, blue and alpha per pixel, rows top to
// bottom without padding. Window captures come as bitmaps and screenshots are scaled as
// bitmaps before they are encoded.
//
//   Bitmap shot = ...;                       // 1600 × 1000 window capture
//   Bitmap small = shot.scaled(1440, 900);   // high-quality resampling
//
// An opaque bitmap (`hasAlpha` false) keeps 255 in every alpha byte. With alpha, colours are
// premultiplied (as X's 32-bit visuals and bitmap contexts keep them). pixman does the
// resampling; its header stays inside the source. Thread-safe as a value.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillstar {

class Bitmap {
public:
    static constexpr int kMaxDimension = 32767;

    Bitmap() = default;
    // Every pixel transparent black (or opaque black without alpha). Empty when either side is
    // not positive or larger than kMaxDimension.
    Bitmap(int width, int height, bool hasAlpha);

    int width() const { return width_; }
    int height() const { return height_; }
    bool hasAlpha() const { return hasAlpha_; }
    bool empty() const { return width_ == 0 || height_ == 0; }
    std::size_t stride() const { return static_cast<std::size_t>(width_) * 4; }

    // RGBA bytes of the pixel row `y`.
    std::uint8_t* row(int y) { return pixels_.data() + static_cast<std::size_t>(y) * stride(); }
    const std::uint8_t* row(int y) const { return pixels_.data() + static_cast<std::size_t>(y) * stride(); }
    const std::vector<std::uint8_t>& pixels() const { return pixels_; }

    struct Rgba {
        std::uint8_t r = 0, g = 0, b = 0, a = 0;
        bool operator==(const Rgba&) const = default;
    };
    Rgba pixel(int x, int y) const;
    void setPixel(int x, int y, Rgba colour);
    void fill(Rgba colour);

    // The rectangle clipped to the bitmap; empty when nothing of it lies inside.
    Bitmap cropped(int x, int y, int width, int height) const;
    // Resampled to exactly `width` × `height` (a separable cubic filter, area-averaged when
    // shrinking, edges extended). Empty when this bitmap or the size is empty.
    Bitmap scaled(int width, int height) const;

    bool operator==(const Bitmap&) const = default;

private:
    int width_ = 0;
    int height_ = 0;
    bool hasAlpha_ = false;
    std::vector<std::uint8_t> pixels_;
};

}  // namespace quillstar
