/*
 * Decodes PNG, JPEG and TIFF bytes held in memory, and encodes bitmaps as PNG or JPEG. A public
 * function picks the format by signature, fills a state struct and passes it to a row function
 * that drives the library, which moves data through small callbacks. libpng and libjpeg leave on
 * an error by longjmp, so buffers sit in that struct, owned by the caller, and are freed normally
 * when the row function returns false. Pixels come out of the PNG and TIFF readers with
 * unassociated alpha; decodeBitmap premultiplies them once on the way in, and png() divides the
 * alpha out again.
 */
#include "Support/Image/ImageCodec.h"

#include <algorithm>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>
#include <png.h>
#include <tiffio.h>

namespace quillstar {

namespace {

// Each side is checked before the product, so the multiplication sees at most 65535 * 65535 and
// cannot overflow. 8192 x 8192 is exactly kMaxPixels and passes; 8193 x 8192 fails although both
// sides are allowed.
bool withinLimits(std::uint64_t width, std::uint64_t height) {
    return width > 0 && height > 0 && width <= ImageCodec::kMaxDimension && height <= ImageCodec::kMaxDimension &&
           width * height <= ImageCodec::kMaxPixels;
}

// ---- PNG ------------------------------------------------------------------------------------
// libpng reports errors by longjmp: the functions that set the jump point keep every object
// with a destructor in their caller's frame.

struct PngSource {
    std::string_view bytes;
    // Never passes bytes.size(): pngRead moves it only after checking the count, and its
    // subtraction relies on that.
    std::size_t offset = 0;
};

void pngRead(png_structp png, png_bytep out, png_size_t count) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    // libpng expects the full count or an error, so a short read cannot be passed on. With 10
    // bytes, offset 8 and count 4, 4 > 2 ends the decoding; png_error does not return, so the copy
    // is not reached.
    if (count > source->bytes.size() - source->offset) png_error(png, "truncated");
    std::memcpy(out, source->bytes.data() + source->offset, count);
    source->offset += count;
}

// libpng requires that an error handler does not return. This one jumps to the setjmp of readPng
// or encodePngRows, whichever made the struct, and drops the message.
void pngSilentError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngSilentWarning(png_structp, png_const_charp) {}

// The row buffer lives here rather than in the callback that fills it, because a jump out of that
// callback would skip its destructor.
struct PngDecode {
    PngSource source;
    std::vector<png_byte> row;
};

// Reads the header of the PNG in `source`, then runs `body(png, info)`; libpng's errors end the
// read with false. An error jumps out of `body`, which must hold nothing that needs destroying.
template <typename Body>
bool readPng(PngSource* source, Body&& body) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngSilentError, pngSilentWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    // Returns 0 when the jump point is set and 1 when pngSilentError jumps back. `png` and `info`
    // are assigned before this call and not changed before they are destroyed, so their values are
    // still defined after a jump.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    // Makes png_read_info itself reject a header with a side over the limit. The pixel count is
    // not covered by this, so the bodies call withinLimits as well.
    png_set_user_limits(png, ImageCodec::kMaxDimension, ImageCodec::kMaxDimension);
    png_set_read_fn(png, source, pngRead);
    png_read_info(png, info);
    body(png, info);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

bool decodePngRows(PngDecode* state) {
    return readPng(&state->source, [state](png_structp png, png_infop info) {
        if (!withinLimits(png_get_image_width(png, info), png_get_image_height(png, info))) png_error(png, "too large");
        // Must come before png_read_update_info, which fixes the row layout. An interlaced image
        // gives 7 passes and a plain one 1, and each pass walks all rows.
        int passes = png_set_interlace_handling(png);
        png_read_update_info(png, info);
        // Sized after the update, when the row length is final. One buffer serves all rows, since
        // the caller wants only success or failure and the pixels are overwritten.
        state->row.resize(png_get_rowbytes(png, info));
        png_uint_32 height = png_get_image_height(png, info);
        for (int pass = 0; pass < passes; ++pass)
            for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, state->row.data(), nullptr);
    });
}

struct PngBitmapDecode {
    PngSource source;
    Bitmap bitmap;
    // Pointers into the storage of `bitmap`, so they hold only until the bitmap is moved out or
    // replaced.
    std::vector<png_bytep> rows;
};

// Any PNG as 8-bit RGBA rows: palettes and low bit depths expanded, 16 bits cut to 8, grey
// turned to RGB, and a filler alpha byte where the image has none.
bool decodePngBitmap(PngBitmapDecode* state) {
    return readPng(&state->source, [state](png_structp png, png_infop info) {
        png_uint_32 width = png_get_image_width(png, info);
        png_uint_32 height = png_get_image_height(png, info);
        // Checked before the casts to int and before the bitmap is allocated. The Bitmap limit is
        // separate from the codec's, so an image can pass decodePngRows and still be refused here.
        if (!withinLimits(width, height) || width > Bitmap::kMaxDimension || height > Bitmap::kMaxDimension)
            png_error(png, "too large");
        int colorType = png_get_color_type(png, info);
        // Read before png_read_update_info, which rewrites the info to describe the converted
        // rows. A tRNS chunk counts as alpha because png_set_expand turns it into a full alpha
        // channel.
        bool alpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
        png_set_expand(png);
        png_set_strip_16(png);
        if ((colorType & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
        // Added only without alpha, so both cases end at four bytes per pixel; the filler 0xFF
        // reads as opaque.
        if (!alpha) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
        png_set_interlace_handling(png);
        png_read_update_info(png, info);
        // libpng writes this many bytes through each row pointer, so any other length would not
        // fit the bitmap's rows. A width of 100 must give 400.
        if (png_get_rowbytes(png, info) != std::size_t{width} * 4) png_error(png, "unexpected layout");
        state->bitmap = Bitmap(static_cast<int>(width), static_cast<int>(height), alpha);
        state->rows.resize(height);
        for (png_uint_32 y = 0; y < height; ++y) state->rows[y] = state->bitmap.row(static_cast<int>(y));
        // Runs the interlace passes itself, so there is no pass loop as in decodePngRows.
        png_read_image(png, state->rows.data());
    });
}

void pngWrite(png_structp png, png_bytep data, png_size_t count) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), count);
}
// pngWrite appends straight to the string, so nothing is left to flush.
void pngFlush(png_structp) {}

struct PngEncode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    const std::uint8_t* rgba = nullptr;  // height rows of width * 4 bytes
    std::string out;
};

bool encodePngRows(PngEncode* state) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngSilentError, pngSilentWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    // The string belongs to the caller's PngEncode; after an error it may hold part of a file, and
    // callers drop it when this function returns false.
    png_set_write_fn(png, &state->out, pngWrite, pngFlush);
    png_set_IHDR(png, info, state->width, state->height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Computed as size_t so that the row offset is not limited to 32 bits. With width 3 the stride
    // is 12 and row 2 starts at byte 24.
    std::size_t stride = std::size_t{state->width} * 4;
    for (std::uint32_t y = 0; y < state->height; ++y)
        png_write_row(png, const_cast<png_bytep>(state->rgba + stride * y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// ---- JPEG -----------------------------------------------------------------------------------

struct JpegError {
    // Must stay the first member: libjpeg keeps only a pointer to the manager, and jpegErrorExit
    // casts it back to the whole JpegError to reach `jump`.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// libjpeg does not expect error_exit to return, so the jump point has to be set before the first
// libjpeg call that can fail.
void jpegErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
void jpegSilentMessage(j_common_ptr) {}

struct JpegDecode {
    std::string_view bytes;
    Bitmap* out = nullptr;  // filled as RGB when given
    std::vector<JSAMPLE> row;
    JpegError error{};
    // Zeroed, so that jpeg_destroy_decompress finds no memory manager and does nothing if creation
    // itself fails.
    jpeg_decompress_struct info{};
};

bool decodeJpegRows(JpegDecode* state) {
    // The error manager and the jump point come before jpeg_create_decompress, because creation
    // can already report an error.
    state->info.err = jpeg_std_error(&state->error.manager);
    state->error.manager.error_exit = jpegErrorExit;
    state->error.manager.output_message = jpegSilentMessage;
    if (setjmp(state->error.jump)) {
        jpeg_destroy_decompress(&state->info);
        return false;
    }
    jpeg_create_decompress(&state->info);
    jpeg_mem_src(&state->info, reinterpret_cast<const unsigned char*>(state->bytes.data()),
                 static_cast<unsigned long>(state->bytes.size()));
    if (jpeg_read_header(&state->info, TRUE) != JPEG_HEADER_OK ||
        !withinLimits(state->info.image_width, state->info.image_height)) {
        jpeg_destroy_decompress(&state->info);
        return false;
    }
    if (state->out) {
        if (state->info.image_width > Bitmap::kMaxDimension || state->info.image_height > Bitmap::kMaxDimension) {
            jpeg_destroy_decompress(&state->info);
            return false;
        }
        // Has to sit between jpeg_read_header, which sets the default, and jpeg_start_decompress,
        // which picks the converter. libjpeg cannot convert CMYK to RGB, so such an image ends in
        // the error path here, while decodes() leaves the colour space alone.
        state->info.out_color_space = JCS_RGB;
    }
    jpeg_start_decompress(&state->info);
    // The output sizes are known only after jpeg_start_decompress. An RGB row of 100 pixels takes
    // 300 samples.
    state->row.resize(std::size_t{state->info.output_width} * static_cast<std::size_t>(state->info.output_components));
    if (state->out)
        *state->out = Bitmap(static_cast<int>(state->info.output_width), static_cast<int>(state->info.output_height), false);
    while (state->info.output_scanline < state->info.output_height) {
        JSAMPROW rows[1] = {state->row.data()};
        // Taken before the read, because jpeg_read_scanlines advances output_scanline.
        int y = static_cast<int>(state->info.output_scanline);
        jpeg_read_scanlines(&state->info, rows, 1);
        if (state->out && state->info.output_components == 3) {
            std::uint8_t* out = state->out->row(y);
            // Spreads three samples over four bytes: pixel 2 comes from samples 6 to 8 and goes to
            // bytes 8 to 10. The fourth byte keeps what the Bitmap constructor put there.
            for (JDIMENSION x = 0; x < state->info.output_width; ++x) {
                out[x * 4] = state->row[x * 3];
                out[x * 4 + 1] = state->row[x * 3 + 1];
                out[x * 4 + 2] = state->row[x * 3 + 2];
            }
        }
    }
    jpeg_finish_decompress(&state->info);
    jpeg_destroy_decompress(&state->info);
    return true;
}

// Our own destination rather than jpeg_mem_dest, whose grown buffer the caller cannot reach (nor
// free) when an error ends the encoding.
struct JpegDestination {
    // Must stay the first member, because destinationOf casts libjpeg's pointer to it back to the
    // whole struct.
    jpeg_destination_mgr manager{};
    std::string out;
    // Fixed-size staging buffer that libjpeg writes into; jpegKeep moves its contents to `out`,
    // which alone grows.
    std::vector<JOCTET> chunk = std::vector<JOCTET>(65536);
};

JpegDestination* destinationOf(j_compress_ptr info) { return reinterpret_cast<JpegDestination*>(info->dest); }

// Offers the whole chunk for writing. libjpeg calls it when compression starts, and
// jpegEmptyBuffer calls it again after each full chunk.
void jpegInitDestination(j_compress_ptr info) {
    JpegDestination* d = destinationOf(info);
    d->manager.next_output_byte = d->chunk.data();
    d->manager.free_in_buffer = d->chunk.size();
}

// Appends `count` bytes of the chunk; an allocation failure ends the encoding the way libjpeg's
// own errors do (no exception may cross its frames).
void jpegKeep(j_compress_ptr info, std::size_t count) {
    JpegDestination* d = destinationOf(info);
    bool kept = true;
    try {
        d->out.append(reinterpret_cast<const char*>(d->chunk.data()), count);
    } catch (const std::bad_alloc&) {
        kept = false;
    }
    // The jump is made after the catch block has ended, since leaving a handler by longjmp would
    // skip the release of the exception.
    if (!kept) {
        info->err->msg_code = JERR_OUT_OF_MEMORY;
        info->err->error_exit(reinterpret_cast<j_common_ptr>(info));
    }
}

// libjpeg calls this when the chunk is full and expects all of it to be taken, whatever
// free_in_buffer says. Returning FALSE would suspend the encoder instead of letting it go on.
boolean jpegEmptyBuffer(j_compress_ptr info) {
    jpegKeep(info, destinationOf(info)->chunk.size());
    jpegInitDestination(info);
    return TRUE;
}

void jpegTermDestination(j_compress_ptr info) {
    JpegDestination* d = destinationOf(info);
    // Only the used part of the last chunk is kept: with 60000 of 65536 bytes free, 5536 are
    // appended.
    jpegKeep(info, d->chunk.size() - d->manager.free_in_buffer);
}

struct JpegEncode {
    const Bitmap* bitmap = nullptr;
    int quality = 85;
    std::vector<JSAMPLE> row;
    JpegDestination destination;
    JpegError error{};
    jpeg_compress_struct info{};
};

bool encodeJpegRows(JpegEncode* state) {
    state->info.err = jpeg_std_error(&state->error.manager);
    state->error.manager.error_exit = jpegErrorExit;
    state->error.manager.output_message = jpegSilentMessage;
    if (setjmp(state->error.jump)) {
        jpeg_destroy_compress(&state->info);
        return false;
    }
    jpeg_create_compress(&state->info);
    // Set after jpeg_create_compress, which clears the struct apart from the error manager and
    // would wipe an earlier `dest`.
    state->destination.manager.init_destination = jpegInitDestination;
    state->destination.manager.empty_output_buffer = jpegEmptyBuffer;
    state->destination.manager.term_destination = jpegTermDestination;
    state->info.dest = &state->destination.manager;
    const Bitmap& bitmap = *state->bitmap;
    state->info.image_width = static_cast<JDIMENSION>(bitmap.width());
    state->info.image_height = static_cast<JDIMENSION>(bitmap.height());
    // The input format must be known before jpeg_set_defaults, which derives the file's colour
    // space and sampling from it.
    state->info.input_components = 3;
    state->info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&state->info);
    jpeg_set_quality(&state->info, state->quality, TRUE);
    jpeg_start_compress(&state->info, TRUE);
    state->row.resize(std::size_t{state->info.image_width} * 3);
    // jpeg_write_scanlines advances next_scanline, which is what ends this loop. The inner loop
    // packs four bytes per pixel into three and leaves out the alpha.
    while (state->info.next_scanline < state->info.image_height) {
        const std::uint8_t* in = bitmap.row(static_cast<int>(state->info.next_scanline));
        for (JDIMENSION x = 0; x < state->info.image_width; ++x) {
            state->row[x * 3] = in[x * 4];
            state->row[x * 3 + 1] = in[x * 4 + 1];
            state->row[x * 3 + 2] = in[x * 4 + 2];
        }
        JSAMPROW rows[1] = {state->row.data()};
        jpeg_write_scanlines(&state->info, rows, 1);
    }
    // Flushes the last chunk through jpegTermDestination, so destination.out is complete only
    // after this call.
    jpeg_finish_compress(&state->info);
    jpeg_destroy_compress(&state->info);
    return true;
}

// ---- TIFF -----------------------------------------------------------------------------------

struct TiffSource {
    std::string_view bytes;
    toff_t offset = 0;
};

tsize_t tiffRead(thandle_t handle, tdata_t out, tsize_t count) {
    auto* source = static_cast<TiffSource*>(handle);
    // tiffSeek may leave the offset beyond the end; testing it first keeps the subtraction below
    // from wrapping. A read near the end is shortened: 32 bytes wanted at offset 90 of 100 gives
    // 10.
    if (count <= 0 || source->offset >= source->bytes.size()) return 0;
    auto n = std::min<toff_t>(static_cast<toff_t>(count), source->bytes.size() - source->offset);
    std::memcpy(out, source->bytes.data() + source->offset, n);
    source->offset += n;
    return static_cast<tsize_t>(n);
}
tsize_t tiffWrite(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t tiffSeek(thandle_t handle, toff_t offset, int whence) {
    auto* source = static_cast<TiffSource*>(handle);
    // toff_t is unsigned, so a step backwards arrives as a huge value and the addition wraps round
    // to the right position. The result is not clamped; tiffRead deals with positions past the
    // end.
    toff_t base = whence == SEEK_CUR ? source->offset : whence == SEEK_END ? source->bytes.size() : 0;
    source->offset = base + offset;
    return source->offset;
}
// The bytes belong to the caller of readTiff, so there is nothing to close.
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t handle) { return static_cast<TiffSource*>(handle)->bytes.size(); }
// Returning 0 says that mapping is not available, so libtiff reads through tiffRead.
int tiffMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiffUnmap(thandle_t, tdata_t, toff_t) {}
// Returning 1 marks the message as handled, which keeps libtiff from passing it to its global
// handlers.
int tiffSilent(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// The first image of the TIFF as rows of RGBA bytes with unassociated alpha.
bool readTiff(std::string_view bytes, std::uint32_t& width, std::uint32_t& height, std::vector<std::uint8_t>& rgba) {
    TiffSource source{bytes, 0};
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return false;
    // Set on the open options rather than globally, so other users of libtiff in the process keep
    // their handlers.
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiffSilent, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiffSilent, nullptr);
    // Caps one allocation by libtiff at 2^26 * 4 = 268435456 bytes, the size of the largest
    // accepted raster, whatever sizes the file claims.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(ImageCodec::kMaxPixels * 4));
    TIFF* tif = TIFFClientOpenExt("image", "rm", &source, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, tiffMap,
                                  tiffUnmap, options);
    TIFFOpenOptionsFree(options);
    if (!tif) return false;
    // A file that lacks either size tag is refused, and the limits are checked before the raster
    // is allocated from these numbers.
    bool ok = TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) == 1 && TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) == 1 &&
              withinLimits(width, height);
    std::vector<std::uint32_t> raster;
    if (ok) {
        raster.resize(std::size_t{width} * height);
        // The orientation puts the top row first, as PNG and Bitmap need. The last argument makes
        // libtiff stop at the first read error, so a damaged image fails instead of coming back
        // partly filled.
        ok = TIFFReadRGBAImageOriented(tif, width, height, raster.data(), ORIENTATION_TOPLEFT, 1) == 1;
    }
    TIFFClose(tif);
    if (!ok) return false;
    rgba.resize(raster.size() * 4);
    for (std::size_t i = 0; i < raster.size(); ++i) {
        std::uint32_t p = raster[i];
        std::uint32_t r = TIFFGetR(p), g = TIFFGetG(p), b = TIFFGetB(p), a = TIFFGetA(p);
        // libtiff hands out associated alpha; PNG stores it unassociated.
        if (a != 0 && a != 255) {
            // Divides the alpha out, rounding to nearest: r = 64 with a = 128 gives (16320 + 64) /
            // 128 = 128. The cap matters when a file stores a colour above its alpha: 200 with a =
            // 100 would give 510. Alpha 0 is skipped, as it would divide by zero.
            r = std::min<std::uint32_t>(255, (r * 255 + a / 2) / a);
            g = std::min<std::uint32_t>(255, (g * 255 + a / 2) / a);
            b = std::min<std::uint32_t>(255, (b * 255 + a / 2) / a);
        }
        std::uint8_t* out = rgba.data() + i * 4;
        out[0] = static_cast<std::uint8_t>(r);
        out[1] = static_cast<std::uint8_t>(g);
        out[2] = static_cast<std::uint8_t>(b);
        out[3] = static_cast<std::uint8_t>(a);
    }
    return true;
}

// Bitmaps with alpha keep their colours premultiplied.
void premultiply(Bitmap& bitmap) {
    for (int y = 0; y < bitmap.height(); ++y) {
        std::uint8_t* p = bitmap.row(y);
        for (int x = 0; x < bitmap.width(); ++x, p += 4) {
            unsigned a = p[3];
            if (a == 255) continue;
            // Rounds to the nearest value: 200 at alpha 128 gives (25600 + 127) / 255 = 100. Alpha
            // 0 turns the colours to 0. Running this twice on a bitmap would darken it, so
            // decodeBitmap calls it once per image.
            for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((p[c] * a + 127) / 255);
        }
    }
}

}  // namespace

std::optional<ImageCodec::Format> ImageCodec::sniff(std::string_view bytes) {
    if (bytes.size() >= 8 && png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) == 0) return Format::png;
    // The casts matter where char is signed: 0xFF would then be -1 and never equal the constant.
    if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xD8 &&
        static_cast<unsigned char>(bytes[2]) == 0xFF)
        return Format::jpeg;
    // The explicit length 4 keeps the zero bytes in the patterns; built from the bare literal,
    // "MM\0*" would end after two characters. II and MM give the byte order, * marks classic TIFF
    // and + BigTIFF.
    if (bytes.size() >= 4 && (bytes.substr(0, 4) == std::string_view("II*\0", 4) ||
                              bytes.substr(0, 4) == std::string_view("MM\0*", 4) ||
                              bytes.substr(0, 4) == std::string_view("II+\0", 4) ||
                              bytes.substr(0, 4) == std::string_view("MM\0+", 4)))
        return Format::tiff;
    return std::nullopt;
}

bool ImageCodec::decodes(std::string_view bytes) {
    auto format = sniff(bytes);
    if (!format) return false;
    switch (*format) {
    case Format::png: {
        PngDecode state{{bytes, 0}, {}};
        return decodePngRows(&state);
    }
    case Format::jpeg: {
        auto state = std::make_unique<JpegDecode>();
        state->bytes = bytes;
        return decodeJpegRows(state.get());
    }
    case Format::tiff: {
        std::uint32_t width = 0, height = 0;
        std::vector<std::uint8_t> rgba;
        return readTiff(bytes, width, height, rgba);
    }
    }
    return false;
}

std::optional<Bitmap> ImageCodec::decodeBitmap(std::string_view bytes) {
    auto format = sniff(bytes);
    if (!format) return std::nullopt;
    Bitmap bitmap;
    switch (*format) {
    case Format::png: {
        PngBitmapDecode state{{bytes, 0}, {}, {}};
        if (!decodePngBitmap(&state)) return std::nullopt;
        bitmap = std::move(state.bitmap);
        if (bitmap.hasAlpha()) premultiply(bitmap);
        break;
    }
    case Format::jpeg: {
        auto state = std::make_unique<JpegDecode>();
        state->bytes = bytes;
        state->out = &bitmap;
        if (!decodeJpegRows(state.get())) return std::nullopt;
        break;
    }
    case Format::tiff: {
        std::uint32_t width = 0, height = 0;
        std::vector<std::uint8_t> rgba;
        if (!readTiff(bytes, width, height, rgba) || width > Bitmap::kMaxDimension || height > Bitmap::kMaxDimension)
            return std::nullopt;
        bool alpha = false;
        // The TIFF reader does not say whether the file had alpha, so the pixels decide: the scan
        // stops at the first alpha below 255. An alpha channel that is 255 throughout gives an
        // opaque bitmap.
        for (std::size_t i = 3; i < rgba.size() && !alpha; i += 4) alpha = rgba[i] != 255;
        bitmap = Bitmap(static_cast<int>(width), static_cast<int>(height), alpha);
        for (std::uint32_t y = 0; y < height; ++y)
            std::memcpy(bitmap.row(static_cast<int>(y)), rgba.data() + std::size_t{y} * width * 4, std::size_t{width} * 4);
        if (alpha) premultiply(bitmap);
        break;
    }
    }
    if (bitmap.empty()) return std::nullopt;
    return bitmap;
}

std::optional<std::string> ImageCodec::png(const Bitmap& bitmap) {
    if (bitmap.empty()) return std::nullopt;
    // A copy, so the alpha can be divided out without touching the caller's bitmap.
    std::vector<std::uint8_t> rgba = bitmap.pixels();
    if (bitmap.hasAlpha())
        for (std::size_t i = 0; i < rgba.size(); i += 4) {
            unsigned a = rgba[i + 3];
            if (a == 255) continue;
            // Reverses premultiply up to rounding: 200 at alpha 128 was stored as 100 and returns
            // as (25500 + 64) / 128 = 199. Colours under alpha 0 are lost and written as 0.
            for (std::size_t c = 0; c < 3; ++c)
                rgba[i + c] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (rgba[i + c] * 255u + a / 2) / a));
        }
    // The state only borrows the pixels, so `rgba` has to outlive encodePngRows.
    PngEncode state{static_cast<std::uint32_t>(bitmap.width()), static_cast<std::uint32_t>(bitmap.height()), rgba.data(),
                    {}};
    if (!encodePngRows(&state)) return std::nullopt;
    // A member is not moved implicitly on return; without std::move the encoded file would be
    // copied.
    return std::move(state.out);
}

std::optional<std::string> ImageCodec::jpeg(const Bitmap& bitmap, int quality) {
    if (bitmap.empty()) return std::nullopt;
    auto state = std::make_unique<JpegEncode>();
    state->bitmap = &bitmap;
    state->quality = std::clamp(quality, 1, 100);
    if (!encodeJpegRows(state.get())) return std::nullopt;
    return std::move(state->destination.out);
}

std::optional<std::string> ImageCodec::pngFromTiff(std::string_view tiff) {
    // Also true when sniff finds no format, since an empty optional differs from any value.
    if (sniff(tiff) != Format::tiff) return std::nullopt;
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    if (!readTiff(tiff, width, height, rgba)) return std::nullopt;
    // The pixels go straight from reader to encoder without a Bitmap, so Bitmap::kMaxDimension
    // does not apply and no colour is lost to premultiplying.
    PngEncode state{width, height, rgba.data(), {}};
    if (!encodePngRows(&state)) return std::nullopt;
    return std::move(state.out);
}

}  // namespace quillstar
