#include "Support/Image/Bitmap.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <pixman.h>

namespace quillstar {

namespace {

// pixman names 32-bit formats by the word, not by the bytes: R, G, B, A in memory is
// A-B-G-R in a little-endian word.
constexpr pixman_format_code_t kRgba = std::endian::native == std::endian::little ? PIXMAN_a8b8g8r8 : PIXMAN_r8g8b8a8;
constexpr pixman_format_code_t kRgbx = std::endian::native == std::endian::little ? PIXMAN_x8b8g8r8 : PIXMAN_r8g8b8x8;

struct ImageDeleter {
    void operator()(pixman_image_t* image) const { pixman_image_unref(image); }
};
using PixmanImage = std::unique_ptr<pixman_image_t, ImageDeleter>;

bool validSize(int width, int height) {
    return width > 0 && height > 0 && width <= Bitmap::kMaxDimension && height <= Bitmap::kMaxDimension;
}

}  // namespace

Bitmap::Bitmap(int width, int height, bool hasAlpha) {
    if (!validSize(width, height)) return;
    width_ = width;
    height_ = height;
    hasAlpha_ = hasAlpha;
    pixels_.assign(stride() * static_cast<std::size_t>(height), 0);
    if (!hasAlpha)
        for (std::size_t i = 3; i < pixels_.size(); i += 4) pixels_[i] = 255;
}

Bitmap::Rgba Bitmap::pixel(int x, int y) const {
    const std::uint8_t* p = row(y) + static_cast<std::size_t>(x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

void Bitmap::setPixel(int x, int y, Rgba colour) {
    std::uint8_t* p = row(y) + static_cast<std::size_t>(x) * 4;
    p[0] = colour.r;
    p[1] = colour.g;
    p[2] = colour.b;
    p[3] = hasAlpha_ ? colour.a : 255;
}

void Bitmap::fill(Rgba colour) {
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x) setPixel(x, y, colour);
}

Bitmap Bitmap::cropped(int x, int y, int width, int height) const {
    // In 64 bits: a caller's far-off rectangle must not overflow into the bitmap.
    long long left = std::max<long long>(x, 0), top = std::max<long long>(y, 0);
    long long right = std::min<long long>(static_cast<long long>(x) + width, width_);
    long long bottom = std::min<long long>(static_cast<long long>(y) + height, height_);
    if (right <= left || bottom <= top) return {};
    Bitmap out(static_cast<int>(right - left), static_cast<int>(bottom - top), hasAlpha_);
    for (int r = 0; r < out.height_; ++r)
        std::memcpy(out.row(r), row(static_cast<int>(top) + r) + left * 4, out.stride());
    return out;
}

namespace {

// One direction of the resampling: a cubic reconstruction sampled over each target pixel's
// footprint (a plain cubic when enlarging, an area average without aliasing when shrinking);
// the other direction is copied through. Two passes cost a fraction of one 2-D filter.
bool resampleAlong(bool horizontal, pixman_format_code_t format, const Bitmap& from, Bitmap& to) {
    PixmanImage source(pixman_image_create_bits(format, from.width(), from.height(),
                                                reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(from.pixels().data())),
                                                static_cast<int>(from.stride())));
    PixmanImage target(pixman_image_create_bits(format, to.width(), to.height(),
                                                reinterpret_cast<std::uint32_t*>(to.row(0)), static_cast<int>(to.stride())));
    if (!source || !target) return false;
    // The transform maps target pixels to source pixels.
    const double sx = static_cast<double>(from.width()) / to.width();
    const double sy = static_cast<double>(from.height()) / to.height();
    pixman_transform_t transform;
    pixman_transform_init_scale(&transform, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy));
    pixman_image_set_transform(source.get(), &transform);
    // Edge pixels extend outwards, so the border neither darkens nor fades.
    pixman_image_set_repeat(source.get(), PIXMAN_REPEAT_PAD);
    const double scale = std::max(horizontal ? sx : sy, 1.0);
    int count = 0;
    pixman_fixed_t* params =
        horizontal ? pixman_filter_create_separable_convolution(
                         &count, pixman_double_to_fixed(scale), pixman_fixed_1, PIXMAN_KERNEL_CUBIC, PIXMAN_KERNEL_IMPULSE,
                         PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX, 4, 0)
                   : pixman_filter_create_separable_convolution(
                         &count, pixman_fixed_1, pixman_double_to_fixed(scale), PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_CUBIC,
                         PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX, 0, 4);
    if (!params) return false;
    bool filtered = pixman_image_set_filter(source.get(), PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, count);
    std::free(params);
    if (!filtered) return false;
    pixman_image_composite32(PIXMAN_OP_SRC, source.get(), nullptr, target.get(), 0, 0, 0, 0, 0, 0, to.width(),
                             to.height());
    return true;
}

}  // namespace

Bitmap Bitmap::scaled(int width, int height) const {
    if (empty() || !validSize(width, height)) return {};
    if (width == width_ && height == height_) return *this;
    const pixman_format_code_t format = hasAlpha_ ? kRgba : kRgbx;
    Bitmap across;
    const Bitmap* rows = this;
    if (width != width_) {
        across = Bitmap(width, height_, hasAlpha_);
        if (!resampleAlong(true, format, *this, across)) return {};
        rows = &across;
    }
    Bitmap out;
    if (height != height_) {
        out = Bitmap(width, height, hasAlpha_);
        if (!resampleAlong(false, format, *rows, out)) return {};
    } else {
        out = std::move(across);
    }

    std::uint8_t* p = out.pixels_.data();
    const std::size_t size = out.pixels_.size();
    if (!hasAlpha_) {
        for (std::size_t i = 3; i < size; i += 4) p[i] = 255;
    } else {
        // The cubic may overshoot at sharp edges; premultiplied colour never exceeds its alpha.
        for (std::size_t i = 0; i < size; i += 4)
            for (int c = 0; c < 3; ++c) p[i + c] = std::min(p[i + c], p[i + 3]);
    }
    return out;
}

}  // namespace quillstar
