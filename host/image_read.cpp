// Source pictures from PNG files, through libspng. A palettised PNG keeps
// its palette and its indices; every other kind becomes 8-bit RGBA.
#include "host/files.h"
#include "host/flic_host.h"

#if defined(FLIC_NO_PNG)

bool hostReadPng(const std::string &path, uint64_t maxPixels, HostSourceImage *out,
                 std::string *error, bool *tooLarge)
{
    (void)path;
    (void)maxPixels;
    *out = HostSourceImage();
    *tooLarge = false;
    *error = "PNG input not available in this build";
    return false;
}

uint64_t hostPngWorkingBytes(const std::string &path)
{
    (void)path;
    return 0;
}

#else

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <spng.h>

namespace {

// No picture larger than the kernel keeps (1 GiB of RGBA).
const uint64_t kMaxDecodedBytes = uint64_t(1) << 30;
// Ancillary chunks are kept in memory while decoding; none may be huge.
const size_t kMaxChunkBytes = size_t(1) << 26;

struct SpngContext {
    spng_ctx *ctx = spng_ctx_new(0);
    ~SpngContext() { spng_ctx_free(ctx); }
};

// Palette indices from rows packed at 1, 2 or 4 bits a pixel (the leftmost
// pixel in the high bits), or copied at 8 bits.
void unpackIndices(const std::vector<uint8_t> &packed, uint32_t width, uint32_t height,
                   int depth, std::vector<uint8_t> *out)
{
    size_t stride = (static_cast<size_t>(width) * depth + 7) / 8;
    out->resize(static_cast<size_t>(width) * height);
    for (uint32_t y = 0; y < height; y++) {
        const uint8_t *row = packed.data() + y * stride;
        uint8_t *to = out->data() + static_cast<size_t>(y) * width;
        for (uint32_t x = 0; x < width; x++) {
            if (depth == 8) {
                to[x] = row[x];
                continue;
            }
            size_t bit = static_cast<size_t>(x) * depth;
            int shift = 8 - depth - static_cast<int>(bit % 8);
            to[x] = static_cast<uint8_t>((row[bit / 8] >> shift) & ((1 << depth) - 1));
        }
    }
}

} // namespace

bool hostReadPng(const std::string &path, uint64_t maxPixels, HostSourceImage *out,
                 std::string *error, bool *tooLarge)
{
    *out = HostSourceImage();
    *tooLarge = false;
    FILE *file = hostOpenFile(path, "rb");
    if (!file) {
        *error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(file);
        *error = "cannot open " + path + ": " + strerror(EISDIR);
        return false;
    }
    SpngContext png;
    int rc = png.ctx ? 0 : SPNG_EMEM;
    if (rc == 0)
        rc = spng_set_chunk_limits(png.ctx, kMaxChunkBytes, kMaxChunkBytes);
    if (rc == 0)
        rc = spng_set_png_file(png.ctx, file);
    struct spng_ihdr ihdr = {};
    if (rc == 0)
        rc = spng_get_ihdr(png.ctx, &ihdr);

    if (rc == 0 && maxPixels && static_cast<uint64_t>(ihdr.width) * ihdr.height > maxPixels) {
        fclose(file);
        *tooLarge = true;
        out->width = static_cast<int32_t>(ihdr.width > INT32_MAX ? INT32_MAX : ihdr.width);
        out->height = static_cast<int32_t>(ihdr.height > INT32_MAX ? INT32_MAX : ihdr.height);
        return false;
    }
    bool indexed = rc == 0 && ihdr.color_type == SPNG_COLOR_TYPE_INDEXED;
    int fmt = indexed ? SPNG_FMT_PNG : SPNG_FMT_RGBA8;
    // Before the decoded size is asked for: with a 32-bit size_t that
    // would fail first, as an overflow.
    if (rc == 0 && (static_cast<uint64_t>(ihdr.width) * ihdr.height * 4 > kMaxDecodedBytes ||
                    ihdr.width > INT32_MAX || ihdr.height > INT32_MAX)) {
        fclose(file);
        *error = path + ": a picture of " + std::to_string(ihdr.width) + " x " +
                 std::to_string(ihdr.height) + " pixels is too large";
        return false;
    }
    size_t size = 0;
    if (rc == 0)
        rc = spng_decoded_image_size(png.ctx, fmt, &size);
    std::vector<uint8_t> pixels;
    if (rc == 0) {
        pixels.resize(size);
        // Transparency comes with the picture: tRNS colour keys become alpha.
        rc = spng_decode_image(png.ctx, pixels.data(), pixels.size(), fmt,
                               indexed ? 0 : SPNG_DECODE_TRNS);
    }
    struct spng_plte plte = {};
    if (rc == 0 && indexed)
        rc = spng_get_plte(png.ctx, &plte);
    fclose(file);
    if (rc != 0) {
        *error = "cannot read " + path + ": " + spng_strerror(rc);
        return false;
    }

    const int32_t width = static_cast<int32_t>(ihdr.width);
    const int32_t height = static_cast<int32_t>(ihdr.height);
    if (indexed) {
        out->indexed = true;
        out->image.width = width;
        out->image.height = height;
        unpackIndices(pixels, ihdr.width, ihdr.height, ihdr.bit_depth, &out->image.pixels);
        // Entries the file does not have are black. Transparency of palette
        // entries is not kept: a FLIC page has none.
        out->image.palette.assign(768, 0);
        for (uint32_t i = 0; i < plte.n_entries && i < 256; i++) {
            out->image.palette[3 * i] = plte.entries[i].red;
            out->image.palette[3 * i + 1] = plte.entries[i].green;
            out->image.palette[3 * i + 2] = plte.entries[i].blue;
        }
    } else {
        out->width = width;
        out->height = height;
        out->rgba.swap(pixels);
    }
    return true;
}

uint64_t hostPngWorkingBytes(const std::string &path)
{
    FILE *file = fopen(path.c_str(), "rb");
    if (!file)
        return 0;
    SpngContext png;
    struct spng_ihdr ihdr = {};
    struct spng_trns trns = {};
    bool read = png.ctx && spng_set_chunk_limits(png.ctx, kMaxChunkBytes, kMaxChunkBytes) == 0 &&
                spng_set_png_file(png.ctx, file) == 0 && spng_get_ihdr(png.ctx, &ihdr) == 0;
    const bool indexed = ihdr.color_type == SPNG_COLOR_TYPE_INDEXED;
    // A picture that may be less than opaque is composited over black
    // into a copy; the chunks before the picture say whether it has
    // transparency.
    const bool alpha = ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ||
                       ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                       (read && !indexed && spng_get_trns(png.ctx, &trns) == 0);
    fclose(file);
    if (!read || ihdr.width > INT32_MAX || ihdr.height > INT32_MAX)
        return 0;
    return hostReductionWorkingBytes(static_cast<int32_t>(ihdr.width),
                                     static_cast<int32_t>(ihdr.height), indexed, alpha);
}

#endif

bool hostReadPng(const std::string &path, HostSourceImage *out, std::string *error)
{
    bool tooLarge = false;
    return hostReadPng(path, 0, out, error, &tooLarge);
}
