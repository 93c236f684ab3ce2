#pragma once
// Helpers shared by the paste-store, byte-copy and drop-batch tests: a store with its own
// folder and clock, file times, and small real images made with libtiff, libpng and libjpeg.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include "Quillstar/Staging/NativePasteFileStore.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/TestImages.h"

namespace quillstar::test::paste {

using SystemTime = std::chrono::system_clock::time_point;

// 2027-01-15 12:00:00 UTC, like the manual loop's wall clock.
inline SystemTime fixedNow() { return SystemTime(std::chrono::seconds(1'800'014'400)); }

// A store in a folder of its own, with a clock the test moves.
struct PasteStoreHarness {
    TempDir base;
    std::shared_ptr<SystemTime> clock = std::make_shared<SystemTime>(fixedNow());
    std::unique_ptr<NativePasteFileStore> store;

    void makeStore() {
        NativePasteFileStore::Options options;
        options.temporaryDirectory = base.path();
        auto c = clock;
        options.clock = [c] { return *c; };
        store = std::make_unique<NativePasteFileStore>(std::move(options));
    }
};

inline void setModificationTime(const std::filesystem::path& path, SystemTime when) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    timespec times[2] = {t, t};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

inline bool pathExists(const std::filesystem::path& path) {
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0;
}

inline mode_t modeBits(const std::filesystem::path& path) {
    struct stat status{};
    ::lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// Names in a folder (one level).
inline std::vector<std::string> entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    return names;
}

// Pixels as RGBA bytes, row after row.
struct Rgba {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

inline Rgba samplePixels() {
    Rgba image{3, 2, {}};
    const std::uint8_t rows[] = {255, 0, 0, 255,  0, 255, 0, 255,  0, 0, 255, 255,
                                 10, 20, 30, 255, 200, 100, 50, 128, 255, 255, 255, 0};
    image.pixels.assign(std::begin(rows), std::end(rows));
    return image;
}

// A TIFF file of `image` (8-bit RGBA, unassociated alpha), written by libtiff.
inline std::string makeTiff(const TempDir& dir, const Rgba& image) {
    auto path = dir / "made.tiff";
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return {};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        std::vector<std::uint8_t> row(image.pixels.begin() + y * image.width * 4,
                                      image.pixels.begin() + (y + 1) * image.width * 4);
        TIFFWriteScanline(tif, row.data(), y, 0);
    }
    TIFFClose(tif);
    std::string bytes = readFile(path);
    std::filesystem::remove(path);
    return bytes;
}

// Reads a PNG back as 8-bit RGBA with libpng's simplified interface.
inline std::optional<Rgba> decodePng(const std::string& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    Rgba out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

// A grey 8-bit RGBA PNG made by libpng (compresses to little, whatever its size).
inline std::string makePng(std::uint32_t width, std::uint32_t height) {
    return pngFromPixels(width, height, PNG_FORMAT_RGBA,
                         std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4, 128));
}

// A small baseline JPEG made by libjpeg.
inline std::string makeJpeg(std::uint32_t width, std::uint32_t height) { return greyJpeg(width, height); }

}  // namespace quillstar::test::paste
