#pragma once
// Small images made by the system's own image libraries, for tests that stage, decode or show
// pictures.
//
//   std::string png = test::pngFromPixels(2, 1, PNG_FORMAT_RGB, {255, 0, 0, 0, 0, 255});
//   std::string jpeg = test::greyJpeg(8, 8);

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "Support/Crypto.h"

namespace quillstar::test {

// A PNG of `format` (libpng's simplified formats) from raw pixels, as libpng writes it; empty
// when libpng refuses.
inline std::string pngFromPixels(std::uint32_t width, std::uint32_t height, std::uint32_t format,
                                 const std::vector<std::uint8_t>& pixels) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = format;
    png_alloc_size_t size = 0;
    if (!png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, nullptr)) return {};
    std::string bytes(size, '\0');
    if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels.data(), 0, nullptr)) return {};
    bytes.resize(size);
    return bytes;
}

// A baseline JPEG of one grey, at libjpeg's default quality unless one is given.
inline std::string greyJpeg(std::uint32_t width, std::uint32_t height, std::uint8_t grey = 128,
                            std::optional<int> quality = std::nullopt) {
    jpeg_compress_struct info{};
    jpeg_error_mgr error{};
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    if (quality) jpeg_set_quality(&info, *quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * 3, grey);
    while (info.next_scanline < info.image_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    std::string bytes(reinterpret_cast<const char*>(buffer), size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return bytes;
}

// The straight (not premultiplied) RGBA of the PNG in a "data:image/png;base64," URL, as
// libpng reads it, with the PNG itself; nothing for another URL or an undecodable image.
struct PngPixels {
    std::string png;
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    std::vector<int> at(std::uint32_t x, std::uint32_t y) const {
        auto p = rgba.begin() + (y * width + x) * 4;
        return std::vector<int>(p, p + 4);
    }
};
inline std::optional<PngPixels> pngPixelsOfDataUrl(const std::string& url) {
    const std::string prefix = "data:image/png;base64,";
    if (url.rfind(prefix, 0) != 0) return std::nullopt;
    auto bytes = base64Decode(url.substr(prefix.size()));
    if (!bytes) return std::nullopt;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes->data(), bytes->size())) return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    PngPixels pixels{*bytes, image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, pixels.rgba.data(), 0, nullptr)) return std::nullopt;
    return pixels;
}

}  // namespace quillstar::test
