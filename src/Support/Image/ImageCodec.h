#pragma once
// Checks and conversions of image bytes that arrive from the clipboard, a drop or an
// observation: whether bytes decode as a bitmap image at all, the image itself as a bitmap, and
// TIFF re-encoded as PNG. libpng, libjpeg and
// libtiff do the decoding; their headers stay inside this file's source.
//
//   if (auto png = ImageCodec::pngFromTiff(tiffBytes)) stage(*png, "x.png");
//
// Images larger than kMaxPixels (or wider or taller than kMaxDimension) count as not
// decodable, so a small compressed file cannot make the process decode gigabytes. Thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Support/Image/Bitmap.h"

namespace quillstar {

class ImageCodec {
public:
    ImageCodec() = delete;

    enum class Format { png, jpeg, tiff };

    static constexpr std::uint64_t kMaxDimension = 65535;
    static constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 26;

    // The format the bytes' signature names, if it is one of the three.
    static std::optional<Format> sniff(std::string_view bytes);
    // Whether the bytes decode as a PNG, JPEG or TIFF image, every row of it.
    static bool decodes(std::string_view bytes);
    // The PNG, JPEG or TIFF image as a bitmap: opaque unless the image has alpha (an alpha
    // channel, or a PNG's transparent colour), then premultiplied. Nothing when the bytes do not
    // decode or a side exceeds Bitmap::kMaxDimension.
    static std::optional<Bitmap> decodeBitmap(std::string_view bytes);
    // The first image of a TIFF file as an 8-bit RGBA PNG without ancillary chunks.
    static std::optional<std::string> pngFromTiff(std::string_view tiff);
    // The bitmap as an 8-bit RGBA PNG without ancillary chunks, its colours no longer
    // premultiplied. Nothing for an empty bitmap.
    static std::optional<std::string> png(const Bitmap& bitmap);
    // The bitmap as a baseline JPEG (RGB, 4:2:0) at `quality` 1–100 (clamped). Alpha is dropped:
    // premultiplied colours are already the image over black. Nothing for an empty bitmap.
    static std::optional<std::string> jpeg(const Bitmap& bitmap, int quality);
};

}  // namespace quillstar
