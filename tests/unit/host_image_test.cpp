// Pictures in and out of the host: PNG files read through libspng,
// truecolour pictures reduced to one shared palette, truecolour saves read
// back close to their input, and animated GIFs read back by giflib, Pillow
// and ffmpeg (the reference decoders only where the shell finds them: not
// in the Windows build, run under Wine).
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <gif_lib.h>
#include <spng.h>

#include "cli_fixture.h"
#include "host/flic_host.h"
#include "host_fixture.h"
#include "test_util.h"
#include "host/edit/working_copy.h"

namespace {

using fx::realFilter;

// ---- PNG fixtures, written with libspng --------------------------------

struct PngFixture {
    uint32_t width, height;
    // Holds one of libspng's SPNG_COLOR_TYPE values; bitDepth counts bits per sample, so an
    // indexed picture of depth 4 packs two pixels into each byte of raw.
    uint8_t colorType, bitDepth;
    std::vector<uint8_t> raw; // packed rows; 16-bit samples little-endian, as the encoder takes them
    std::vector<uint8_t> plte; // red, green, blue
    std::vector<uint8_t> trns; // palette alphas, or the colour key as bytes
};

// Writes s as a PNG at path and tells whether all of it worked. Each step runs only while rc is
// still 0, so the first error skips the remaining ones, yet the context and the file are released
// on that way out too. A failure after the open can leave a partial file at path.
bool writePng(const std::string &path, const PngFixture &s)
{
    FILE *file = fopen(path.c_str(), "wb");
    if (!file)
        return false;
    spng_ctx *ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    // The context only borrows the FILE, so it is freed first and the file is closed here by
    // fclose, which also flushes what was written.
    spng_set_png_file(ctx, file);
    // Zeroing leaves the compression, filter and interlace fields at 0, which makes the picture
    // non-interlaced.
    spng_ihdr ihdr = {};
    ihdr.width = s.width;
    ihdr.height = s.height;
    ihdr.bit_depth = s.bitDepth;
    ihdr.color_type = s.colorType;
    int rc = spng_set_ihdr(ctx, &ihdr);
    if (rc == 0 && !s.plte.empty()) {
        spng_plte plte = {};
        // Three bytes make one entry, so 51 bytes give 17 colours. The entries array of libspng
        // holds 256, so plte must not exceed 768 bytes.
        plte.n_entries = uint32_t(s.plte.size() / 3);
        for (uint32_t i = 0; i < plte.n_entries; i++) {
            plte.entries[i].red = s.plte[3 * i];
            plte.entries[i].green = s.plte[3 * i + 1];
            plte.entries[i].blue = s.plte[3 * i + 2];
        }
        rc = spng_set_plte(ctx, &plte);
    }
    // Set after the palette, because in an indexed picture these alphas belong to palette entries,
    // the first alpha to entry 0 and so on.
    if (rc == 0 && !s.trns.empty()) {
        spng_trns trns = {};
        if (s.colorType == SPNG_COLOR_TYPE_INDEXED) {
            trns.n_type3_entries = uint32_t(s.trns.size());
            std::copy(s.trns.begin(), s.trns.end(), trns.type3_alpha);
        } else if (s.colorType == SPNG_COLOR_TYPE_GRAYSCALE) {
            // The key is compared with samples at their full depth: in a 16-bit picture the value
            // 7 matches the sample 0x0007, stored in raw as 07 00.
            trns.gray = s.trns[0];
        } else {
            // A truecolour key needs all three values, so trns must hold at least three bytes
            // here.
            trns.red = s.trns[0];
            trns.green = s.trns[1];
            trns.blue = s.trns[2];
        }
        rc = spng_set_trns(ctx, &trns);
    }
    // SPNG_FMT_PNG takes raw in the layout the header describes, with 16-bit samples in host
    // order, hence little-endian in the fixtures. SPNG_ENCODE_FINALIZE also writes the closing
    // chunk, without which the file would be incomplete.
    if (rc == 0)
        rc = spng_encode_image(ctx, s.raw.data(), s.raw.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    spng_ctx_free(ctx);
    fclose(file);
    return rc == 0;
}

// The chunk checksum, for patching a fixture's header.
uint32_t crc32Of(const uint8_t *p, size_t n)
{
    // The register starts with all bits set and is inverted at the end, as PNG requires; for n = 0
    // the two cancel out and the result is 0.
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        // One bit per turn, lowest first. The term 0u - (c & 1) is all ones when the low bit is
        // set and 0 otherwise, so the polynomial is applied without a branch: c = 2 becomes 1,
        // while c = 1 becomes 0xEDB88320.
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

// Packs one index per byte into PNG rows of 1, 2, 4 or 8 bits a pixel, leftmost pixel in the
// highest bits. Each index must fit in depth bits, because excess bits would be ORed into the
// neighbouring pixel.
std::vector<uint8_t> packIndices(const std::vector<uint8_t> &idx, uint32_t w, uint32_t h, int depth)
{
    // Each row starts on a byte boundary, so its bits are rounded up: 7 pixels of 2 bits are 14
    // bits and take 2 bytes, the last 2 bits staying zero.
    size_t stride = (size_t(w) * depth + 7) / 8;
    std::vector<uint8_t> raw(stride * h, 0);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            size_t bit = size_t(x) * depth;
            // For depth 2 and x = 5, bit is 10: byte 1 of the row, shifted left by 8 - 2 - 2 = 4.
            // The OR relies on raw having been filled with zeros.
            raw[y * stride + bit / 8] |= uint8_t(idx[y * w + x] << (8 - depth - bit % 8));
        }
    return raw;
}

// The generator is seeded from the argument alone, and below is its bound, so passing the number
// of colours yields indices that fit the palette.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed, int below = 256)
{
    fx::Rng rng(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t &b : v)
        b = uint8_t(rng.below(below));
    return v;
}

// Writes each picture, reads it back with hostReadPng and compares indices and palette exactly,
// then does the same with the result of hostPrepareImages, which has to pass indexed pictures on
// untouched.
TEST(HostReadPng, PalettisedPicturesKeepPaletteAndIndicesAtEveryDepth)
{
    std::string dir = fx::tempDir();
    // No case has more colours than its depth can index. Below depth 8 the widths leave the last
    // byte of a row partly used: 5 pixels of 4 bits are 20 bits, 7 of 2 bits are 14, and 9 of 1
    // bit are 9.
    struct Case {
        int depth;
        uint32_t w, h, colors;
        bool trns;
    } cases[] = {{8, 5, 3, 17, false}, {8, 9, 4, 256, true}, {4, 5, 3, 16, false},
                 {2, 7, 2, 3, false},  {1, 9, 3, 2, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE("depth " + std::to_string(c.depth) + ", width " + std::to_string(c.w));
        PngFixture s{c.w, c.h, SPNG_COLOR_TYPE_INDEXED, uint8_t(c.depth), {}, {}, {}};
        std::vector<uint8_t> idx = randomBytes(c.w * c.h, c.w * 31 + uint32_t(c.depth), int(c.colors));
        s.raw = packIndices(idx, c.w, c.h, c.depth);
        s.plte = randomBytes(c.colors * 3, c.colors);
        // Palette alphas must not turn the picture into RGBA: the cases with them face the same
        // expectations as the others, indexed set and palette colours unchanged.
        if (c.trns)
            s.trns = randomBytes(c.colors, 99);
        std::string path = dir + "/indexed.png";
        ASSERT_TRUE(writePng(path, s));
        HostSourceImage image;
        std::string error;
        ASSERT_TRUE(hostReadPng(path, &image, &error)) << error;
        ASSERT_TRUE(image.indexed);
        EXPECT_EQ(image.image.width, int32_t(c.w));
        EXPECT_EQ(image.image.height, int32_t(c.h));
        EXPECT_EQ(image.image.pixels, idx);
        // An assertion that stops the test, since the iterator arithmetic below needs a full
        // palette of 256 colours.
        ASSERT_EQ(image.image.palette.size(), 768u);
        EXPECT_TRUE(std::equal(s.plte.begin(), s.plte.end(), image.image.palette.begin()));
        // Entries past the file's own palette are black: with 17 colours the first 51 bytes come
        // from the file and the remaining 717 are zero.
        EXPECT_TRUE(std::all_of(image.image.palette.begin() + long(s.plte.size()),
                                image.image.palette.end(), [](uint8_t v) { return v == 0; }));

        // Through the preparation unchanged.
        std::vector<HostImage> prepared;
        ASSERT_TRUE(hostPrepareImages({image}, false, &prepared, &error)) << error;
        EXPECT_EQ(prepared[0].pixels, image.image.pixels);
        EXPECT_EQ(prepared[0].palette, image.image.palette);
    }
}

TEST(HostReadPng, OtherKindsBecomeRgbaWithTheirTransparency)
{
    std::string dir = fx::tempDir();
    // 3 x 2 pictures; want is the RGBA expected.
    struct Case {
        const char *name;
        PngFixture fixture;
        // Four bytes a pixel, always at 8 bits. The grey sample 34 12 is 0x1234 and becomes 0x12;
        // the sample 07 00 equals the key 7, so it ends as black with alpha 0.
        std::vector<uint8_t> want;
    } cases[] = {
        {"grey 8", {3, 2, SPNG_COLOR_TYPE_GRAYSCALE, 8, {0, 7, 255, 128, 1, 2}, {}, {}},
         {0, 0, 0, 255, 7, 7, 7, 255, 255, 255, 255, 255, 128, 128, 128, 255, 1, 1, 1, 255, 2, 2, 2, 255}},
        {"grey 16 with a key",
         {3, 1, SPNG_COLOR_TYPE_GRAYSCALE, 16, {0x34, 0x12, 0xFF, 0xFF, 0x07, 0x00}, {}, {7}},
         {0x12, 0x12, 0x12, 255, 255, 255, 255, 255, 0, 0, 0, 0}},
        {"rgb 8 with a key",
         {2, 1, SPNG_COLOR_TYPE_TRUECOLOR, 8, {10, 20, 30, 1, 2, 3}, {}, {1, 2, 3}},
         {10, 20, 30, 255, 1, 2, 3, 0}},
        {"grey and alpha", {2, 1, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, {9, 100, 200, 0}, {}, {}},
         {9, 9, 9, 100, 200, 200, 200, 0}},
        {"rgba 16",
         {1, 2, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16,
          {0, 0xAB, 0, 0xCD, 0, 0xEF, 0, 0x80, 0, 1, 0, 2, 0, 3, 0xFF, 0xFF}, {}, {}},
         {0xAB, 0xCD, 0xEF, 0x80, 1, 2, 3, 255}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/colour.png";
        ASSERT_TRUE(writePng(path, c.fixture));
        HostSourceImage image;
        std::string error;
        ASSERT_TRUE(hostReadPng(path, &image, &error)) << error;
        EXPECT_FALSE(image.indexed);
        EXPECT_EQ(image.width, int32_t(c.fixture.width));
        EXPECT_EQ(image.height, int32_t(c.fixture.height));
        // Must hold before the loop, which indexes both vectors by the size of want.
        ASSERT_EQ(image.rgba.size(), c.want.size());
        // The tolerance of 1 accepts either way of reducing 16 bits to 8: for 0xAB00 the high byte
        // is 171, while scaling by 255 / 65535 gives 170.
        for (size_t i = 0; i < c.want.size(); i++)
            EXPECT_NEAR(image.rgba[i], c.want[i], 1) << "byte " << i;
    }
}

TEST(HostReadPng, RefusesMissingAndBrokenFilesWithAMessage)
{
    std::string dir = fx::tempDir();
    std::string broken = dir + "/broken.png";
    // Only the first four bytes match the PNG signature, and the file is shorter than the eight
    // bytes a signature takes.
    ASSERT_TRUE(fx::writeFile(broken, fx::Bytes{0x89, 'P', 'N', 'G', 1, 2, 3}));
    PngFixture s{4, 4, SPNG_COLOR_TYPE_GRAYSCALE, 8, std::vector<uint8_t>(16, 5), {}, {}};
    std::string cut = dir + "/cut.png";
    ASSERT_TRUE(writePng(cut, s));
    fx::Bytes bytes = fx::readFile(cut);
    // The closing IEND chunk takes 12 bytes, so removing 20 also cuts off the checksum and the
    // last 4 data bytes of the chunk before it.
    bytes.resize(bytes.size() - 20);
    ASSERT_TRUE(fx::writeFile(cut, bytes));
    // A header that claims 60000 x 60000 pixels over a few bytes of data:
    // refused before anything of that size is allocated.
    std::string huge = dir + "/huge.png";
    ASSERT_TRUE(writePng(huge, s));
    bytes = fx::readFile(huge);
    // Width and height as PNG stores them, big-endian: 0xEA60 is 60000.
    const uint8_t dims[8] = {0, 0, 0xEA, 0x60, 0, 0, 0xEA, 0x60};
    // The width lies at offset 16, after the 8-byte signature and the length and type of the
    // header chunk, 4 bytes each.
    std::copy(dims, dims + 8, bytes.begin() + 16);
    // The checksum covers the chunk's type and data but not its length: 4 + 13 = 17 bytes from
    // offset 12. It has to be renewed, or the reader could reject the file for a bad checksum
    // instead of for its size.
    uint32_t crc = crc32Of(bytes.data() + 12, 17);
    // The checksum follows at 12 + 17 = 29, highest byte first.
    for (int i = 0; i < 4; i++)
        bytes[29 + size_t(i)] = uint8_t(crc >> (24 - 8 * i));
    ASSERT_TRUE(fx::writeFile(huge, bytes));
    HostSourceImage image;
    std::string error;
    EXPECT_FALSE(hostReadPng(huge, &image, &error));
    EXPECT_NE(error.find("too large"), std::string::npos) << error;

    for (const std::string &path : {dir + "/missing.png", broken, cut}) {
        HostSourceImage image;
        std::string error;
        EXPECT_FALSE(hostReadPng(path, &image, &error)) << path;
        // The message has to name the file, since a caller reading several pictures could not tell
        // otherwise which one failed.
        EXPECT_NE(error.find(path), std::string::npos) << error;
    }
}

// ---- Truecolour pictures ------------------------------------------------

// A smooth background (more colours than a palette holds) with a square
// that moves by frame.
HostSourceImage movingSquare(int32_t w, int32_t h, int frame)
{
    // Both w and h must be at least 2, because the gradients divide by w - 1 and h - 1.
    HostSourceImage s;
    s.width = w;
    s.height = h;
    s.rgba.resize(size_t(w) * h * 4);
    for (int32_t y = 0; y < h; y++)
        for (int32_t x = 0; x < w; x++) {
            uint8_t *p = &s.rgba[(size_t(y) * w + x) * 4];
            // Ten pixels wide and high, moving 6 to the right per frame: columns 4 to 13 in frame
            // 0 and 10 to 19 in frame 1, so neighbouring frames overlap by four columns. In a
            // narrow picture the square is cut at the edge.
            bool square = x >= 4 + 6 * frame && x < 14 + 6 * frame && y >= 10 && y < 20;
            // Red runs from 0 at the left edge to exactly 255 at the right one, green likewise
            // from top to bottom, and blue repeats the values 96 to 127 along the diagonals.
            p[0] = square ? 250 : uint8_t(x * 255 / (w - 1));
            p[1] = square ? 220 : uint8_t(y * 255 / (h - 1));
            p[2] = square ? 10 : uint8_t(96 + (x + y) % 32);
            p[3] = 255;
        }
    return s;
}

// Peak signal-to-noise ratio in dB over red, green and blue of all the pictures together; alpha is
// ignored. Needs a picture in out for each one in in, of the same size, and at least one pixel,
// since the mean divides by the count.
double psnr(const std::vector<HostSourceImage> &in, const std::vector<HostImage> &out)
{
    double sum = 0;
    size_t n = 0;
    for (size_t k = 0; k < in.size(); k++)
        for (size_t i = 0; i < out[k].pixels.size(); i++)
            for (int c = 0; c < 3; c++) {
                // The colour actually shown, looked up through the palette, is compared rather
                // than the index.
                double d = double(in[k].rgba[4 * i + c]) - out[k].palette[3 * out[k].pixels[i] + c];
                sum += d * d;
                n++;
            }
    double mse = sum / double(n);
    // Identical pictures would divide by zero, so they count as 99. The tests ask for more than 30
    // dB, which is a mean squared error below about 65, or roughly 8 levels per channel.
    return mse == 0 ? 99 : 10 * log10(255.0 * 255.0 / mse);
}

TEST(HostPrepare, TruecolourPicturesShareOnePaletteAndStillRegionsKeepTheirIndices)
{
    const int32_t w = 64, h = 48;
    std::vector<HostSourceImage> sources;
    for (int f = 0; f < 5; f++)
        sources.push_back(movingSquare(w, h, f));
    std::vector<HostImage> out;
    std::string error;
    ASSERT_TRUE(hostPrepareImages(sources, false, &out, &error)) << error;
    ASSERT_EQ(out.size(), sources.size());
    // Equal palettes are what makes the index comparisons between pictures below meaningful.
    for (size_t k = 1; k < out.size(); k++)
        EXPECT_EQ(out[k].palette, out[0].palette) << "picture " << k;
    // Wherever no square ever was, every picture has the same indices; and
    // without dithering one colour is one index everywhere.
    std::map<uint32_t, uint8_t> indexOf;
    // Counted and checked once after the loops, so that a shifted mapping gives one failure
    // instead of one per pixel.
    size_t differing = 0;
    for (int32_t y = 0; y < h; y++)
        for (int32_t x = 0; x < w; x++) {
            size_t i = size_t(y) * w + x;
            // The union of the squares of all five frames: columns 4 to 37, since the last frame,
            // number 4, ends before 14 + 6 * 4 = 38. That 4 has to follow the number of frames
            // made above.
            bool everSquare = y >= 10 && y < 20 && x >= 4 && x < 14 + 6 * 4;
            for (size_t k = 0; k < out.size(); k++) {
                const uint8_t *p = &sources[k].rgba[4 * i];
                // Packs the colour into one map key, red in the lowest byte: 250, 220, 10 becomes
                // 0x0ADCFA.
                uint32_t colour = p[0] | (p[1] << 8) | (p[2] << 16);
                // emplace inserts only when the colour is new; otherwise it points to the index
                // recorded first, in whichever picture that was, and the next line compares with
                // that.
                auto [it, fresh] = indexOf.emplace(colour, out[k].pixels[i]);
                EXPECT_EQ(it->second, out[k].pixels[i]) << "colour " << colour;
                if (!everSquare && out[k].pixels[i] != out[0].pixels[i])
                    differing++;
            }
        }
    EXPECT_EQ(differing, 0u);
    double db = psnr(sources, out);
    printf("truecolour %dx%d, %zu pictures, one palette: PSNR %.1f dB\n", w, h, out.size(), db);
    EXPECT_GT(db, 30.0);

    // Dithering, asked for, does change the mapping of the smooth parts.
    std::vector<HostImage> dithered;
    ASSERT_TRUE(hostPrepareImages(sources, true, &dithered, &error)) << error;
    // Compares the red shown by both results, not the indices, so a palette merely numbered in
    // another order would not count as a change.
    size_t changed = 0;
    for (size_t k = 0; k < out.size(); k++)
        for (size_t i = 0; i < out[k].pixels.size(); i++)
            changed += out[k].palette[3 * out[k].pixels[i]] !=
                       dithered[k].palette[3 * dithered[k].pixels[i]];
    EXPECT_GT(changed, 0u);
}

// Puts an indexed picture between two truecolour ones: it must come out untouched, whatever its
// size, while the two around it still share a palette.
TEST(HostPrepare, MixedSourcesAndAlpha)
{
    std::vector<HostSourceImage> sources(3);
    sources[0] = movingSquare(16, 24, 0);
    sources[1].indexed = true;
    sources[1].image.width = 2;
    sources[1].image.height = 1;
    // Index 200 is valid because the palette below has all 256 entries, 768 bytes.
    sources[1].image.pixels = {3, 200};
    sources[1].image.palette = randomBytes(768, 5);
    // Transparent pixels are black; half transparency darkens.
    sources[2] = movingSquare(16, 24, 1);
    // The pictures are 16 wide, so these are the pixels of the first row.
    for (size_t i = 0; i < 16; i++)
        sources[2].rgba[4 * i + 3] = 0;
    // Pixel 20 is column 4 of row 1, outside the square, which starts at row 10. Its red of 200 at
    // alpha 128 over black gives 200 * 128 / 255, about 100.
    sources[2].rgba[4 * 20 + 0] = 200;
    sources[2].rgba[4 * 20 + 3] = 128;
    std::vector<HostImage> out;
    std::string error;
    ASSERT_TRUE(hostPrepareImages(sources, false, &out, &error)) << error;
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].pixels, sources[1].image.pixels);
    EXPECT_EQ(out[1].palette, sources[1].image.palette);
    EXPECT_EQ(out[0].palette, out[2].palette);
    for (size_t i = 0; i < 16; i++) {
        const uint8_t *c = &out[2].palette[3 * out[2].pixels[i]];
        // Not exactly black, because the colour comes from the shared palette: the three channels
        // may add up to 24, on average 8 each.
        EXPECT_LE(c[0] + c[1] + c[2], 24) << "pixel " << i;
    }
    // The tolerance leaves room for the nearest colour the shared palette offers.
    EXPECT_NEAR(out[2].palette[3 * out[2].pixels[20]], 100, 12);
}

// ---- Through the filter -------------------------------------------------

TEST(HostSaveTruecolour, PagesReadBackCloseToTheInput)
{
    FilterLibrary *library = realFilter();
    if (!library->save)
        GTEST_SKIP() << "the filter has no fltSave yet";
    const int32_t w = 64, h = 48;
    std::vector<HostSourceImage> sources;
    for (int f = 0; f < 4; f++)
        sources.push_back(movingSquare(w, h, f));
    std::vector<HostImage> prepared;
    std::string error;
    ASSERT_TRUE(hostPrepareImages(sources, false, &prepared, &error)) << error;
    std::string path = fx::tempDir() + "/truecolour.flc";
    for (size_t k = 0; k < prepared.size(); k++) {
        HostSaveOptions options;
        // The first page creates the file and the others are appended, so the pages have to be
        // saved in order.
        options.mode = k == 0 ? HostSaveMode::New : HostSaveMode::Append;
        // Only the new file gets a stamp, made from the first page. The pointer refers into
        // prepared, which must not change size during the call.
        options.stamp = k == 0 ? &prepared[0] : nullptr;
        ASSERT_EQ(hostSavePage(library, path, prepared[k], options), ResultOk) << "page " << k;
    }
    HostDocument doc;
    ASSERT_EQ(hostOpenDocument(&doc, library, path), ResultOk);
    ASSERT_EQ(doc.info.pageCount, int32_t(prepared.size()));
    std::vector<HostImage> loaded;
    // Pages are numbered from 1, so page n corresponds to prepared[n - 1].
    for (int32_t n = 1; n <= doc.info.pageCount; n++) {
        HostPage page;
        ASSERT_EQ(hostLoadPage(&doc, n, &page), ResultOk);
        // Indices must survive the save exactly; the palette is judged through the PSNR below,
        // against the original truecolour input.
        EXPECT_EQ(page.pixels, prepared[size_t(n - 1)].pixels);
        loaded.push_back(HostImage{page.width, page.height, page.pixels, page.palette});
    }
    hostCloseDocument(&doc);

    double db = psnr(sources, loaded);
    printf("truecolour save of %zu pages %dx%d read back: PSNR %.1f dB\n", loaded.size(), w, h, db);
    EXPECT_GT(db, 30.0);

    // ffmpeg shows the same colours (the width is even: it ignores the
    // last-pixel word of odd widths).
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg is not installed: the pages were not compared with it";
    std::string raw = path + ".rgb", out, err;
    // With -nostdin ffmpeg leaves the test's input alone, and passthrough keeps it from repeating
    // or dropping frames to even out the timing, so frame k of the output is page k.
    ASSERT_EQ(fx::runCommand("ffmpeg -nostdin -v error -i '" + path +
                                 "' -fps_mode passthrough -f rawvideo -pix_fmt rgb24 -y '" +
                                 raw + "'",
                             &out, &err),
              0)
        << err;
    fx::Bytes frames = fx::readFile(raw);
    const size_t frameBytes = size_t(w) * h * 3;
    // The output has no headers, just frames of 64 * 48 * 3 = 9216 bytes in a row. More frames
    // than pages are accepted, and the extra ones are not looked at.
    ASSERT_GE(frames.size(), prepared.size() * frameBytes);
    for (size_t k = 0; k < prepared.size(); k++) {
        // Counts the pixels whose three bytes all match exactly. Pixel 2 of page 1, for example,
        // starts at 9216 + 6 = 9222. A single comparison per page keeps a failure readable.
        size_t same = 0;
        for (size_t i = 0; i < prepared[k].pixels.size(); i++)
            same += std::equal(frames.begin() + long(k * frameBytes + 3 * i),
                               frames.begin() + long(k * frameBytes + 3 * i + 3),
                               prepared[k].palette.begin() + 3 * prepared[k].pixels[i]);
        EXPECT_EQ(same, prepared[k].pixels.size()) << "ffmpeg frame " << k;
    }
}

// ---- GIF ----------------------------------------------------------------

struct GifFixture {
    std::string dir, flc, gif;
    // 0xAF12 is the type number of FLC files; the pictures are 24 wide and 16 high, which the
    // expected rectangles and frame sizes in the tests rely on.
    fx::Animation anim{0xAF12, 24, 16, 40};
    std::vector<fx::Bytes> frameRgb; // what each page shows, RGB
};

// Expands indices to RGB in pixel order, the layout in which Pillow and ffmpeg deliver their
// frames. The index is promoted to int before the multiplication, so 255 reaches byte 765 instead
// of wrapping.
fx::Bytes rgbOf(const fx::Picture &p, const fx::Palette &pal)
{
    fx::Bytes rgb;
    for (uint8_t i : p.pixels)
        for (int c = 0; c < 3; c++)
            rgb.push_back(pal[size_t(3 * i + c)]);
    return rgb;
}

// A GIF written as flic writes one: under a hidden name beside path, which
// takes path's name once the GIF is complete. ResultWriteFailed when a step
// of that fails, with its message.
int32_t writeGif(HostDocument *doc, const std::string &path, int32_t delayMs,
                 const std::function<void(int32_t page, int32_t pages)> &progress,
                 std::string *error)
{
    const hostedit::SafeEditResult r = hostedit::safeOutput(path, true, [&](const std::string &temp) {
        int32_t result = hostWriteGifFile(doc, temp, delayMs, progress, error);
        *error = hostedit::nameInMessage(*error, temp, path);
        return result;
    });
    if (r.done)
        return ResultOk;
    if (r.error.empty())
        return r.filterResult;
    *error = r.error;
    return ResultWriteFailed;
}

// Six pages: a small change; the same picture in other colours; a change
// in those colours (a page whose palette equals the previous page's but not
// page 1's); no change at all; page 1's colours again with a change.
void buildGifFixture(GifFixture *f)
{
    // A fixed seed, so each test that builds the fixture works on the same pictures and palettes.
    fx::Rng rng(77);
    fx::Palette a = fx::randomPalette(rng), b = fx::randomPalette(rng);
    fx::Picture p = fx::randomPicture(rng, 24, 16);
    f->anim.addFrame(p, fx::Pixels::ByteRun, fx::Colors::Color256, &a);
    // Flipping the lowest bit is sure to change an index while keeping it in range. The two points
    // (3, 4) and (10, 9) span a box 8 wide and 6 high, the rectangle expected of the second GIF
    // frame.
    p.at(3, 4) ^= 1;
    p.at(10, 9) ^= 1;
    f->anim.addFrame(p, fx::Pixels::DeltaFlc);
    // The pixels are the same as on the page before and only the palette differs, so the whole
    // picture changes on screen.
    f->anim.addFrame(p, fx::Pixels::DeltaFlc, fx::Colors::Color256, &b);
    p.at(23, 15) ^= 1;
    f->anim.addFrame(p, fx::Pixels::DeltaFlc);
    f->anim.addEmptyFrame();
    p.at(0, 0) ^= 1;
    f->anim.addFrame(p, fx::Pixels::DeltaFlc, fx::Colors::Color256, &a);
    // The ring frame leads from the last picture back to the first and is not a page: the tests
    // count six.
    f->anim.addRingFrame();
    for (size_t k = 0; k < f->anim.pages.size(); k++)
        f->frameRgb.push_back(rgbOf(f->anim.pages[k], f->anim.palettes[k]));
    f->dir = fx::tempDir();
    f->flc = f->dir + "/anim.flc";
    f->gif = f->dir + "/anim.gif";
    // A fatal assertion needs a function returning void, hence the output parameter. It leaves
    // this function only; the calling test goes on.
    ASSERT_TRUE(fx::writeFile(f->flc, f->anim.bytes()));
}

TEST(HostWriteGif, FramesCroppedToWhatChangedWithTheirOwnColoursWhereNeeded)
{
    GifFixture f;
    buildGifFixture(&f);
    FilterLibrary *library = realFilter();
    HostDocument doc;
    ASSERT_EQ(hostOpenDocument(&doc, library, f.flc), ResultOk);
    std::vector<int32_t> heard;
    std::string error;
    // The progress callback collects page numbers, which must arrive once each and in order, along
    // with the total.
    ASSERT_EQ(writeGif(&doc, f.gif, 40, [&](int32_t n, int32_t pages) {
                  heard.push_back(n);
                  EXPECT_EQ(pages, 6);
              }, &error),
              ResultOk)
        << error;
    hostCloseDocument(&doc);
    EXPECT_EQ(heard, (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(fx::folderEntries(f.dir), (std::vector<std::string>{"anim.flc", "anim.gif"}))
        << "a working file was left";

    int code = 0;
    // DGifOpenFileName reads just the header; DGifSlurp then loads all the frames with their
    // extensions into SavedImages.
    GifFileType *gif = DGifOpenFileName(f.gif.c_str(), &code);
    ASSERT_NE(gif, nullptr) << GifErrorString(code);
    ASSERT_EQ(DGifSlurp(gif), GIF_OK) << GifErrorString(gif->Error);
    EXPECT_EQ(gif->SWidth, 24);
    EXPECT_EQ(gif->SHeight, 16);
    // Stops the test on a wrong count, because the loop below indexes want, which has six entries.
    ASSERT_EQ(gif->ImageCount, 6);
    struct Want {
        int left, top, width, height;
        // True where the frame carries a palette of its own instead of the file's shared one,
        // which holds page 1's colours. Frames 2 to 4 show the second palette and need their own.
        // Frame 5 is back to the first palette, but as all its colours change it covers the full
        // picture. The unchanged page becomes a single pixel, which keeps its delay.
        bool ownColors;
    } want[] = {{0, 0, 24, 16, false}, {3, 4, 8, 6, false}, {0, 0, 24, 16, true},
                {23, 15, 1, 1, true},  {0, 0, 1, 1, true},  {0, 0, 24, 16, false}};
    bool loop = false;
    for (int k = 0; k < gif->ImageCount; k++) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const SavedImage &image = gif->SavedImages[k];
        EXPECT_EQ(image.ImageDesc.Left, want[k].left);
        EXPECT_EQ(image.ImageDesc.Top, want[k].top);
        EXPECT_EQ(image.ImageDesc.Width, want[k].width);
        EXPECT_EQ(image.ImageDesc.Height, want[k].height);
        EXPECT_EQ(image.ImageDesc.ColorMap != nullptr, want[k].ownColors);
        GraphicsControlBlock gcb;
        ASSERT_EQ(DGifSavedExtensionToGCB(gif, k, &gcb), GIF_OK);
        // GIF delays count hundredths of a second, so 40 ms is stored as 4.
        EXPECT_EQ(gcb.DelayTime, 4);
        // Cropped frames rely on the earlier ones staying on screen; clearing them would leave
        // just the small rectangle visible.
        EXPECT_EQ(gcb.DisposalMode, DISPOSE_DO_NOT);
        // Looks for the looping extension: a block with the 11 characters NETSCAPE2.0, then a
        // block of three bytes, 1 and a 16-bit count, where 0 means forever. The bound e + 1 keeps
        // next inside the array and skips frames with fewer than two blocks.
        for (int e = 0; e + 1 < image.ExtensionBlockCount; e++) {
            const ExtensionBlock &x = image.ExtensionBlocks[e];
            const ExtensionBlock &next = image.ExtensionBlocks[e + 1];
            if (x.Function == APPLICATION_EXT_FUNC_CODE && x.ByteCount == 11 &&
                memcmp(x.Bytes, "NETSCAPE2.0", 11) == 0 && next.ByteCount == 3)
                loop = next.Bytes[0] == 1 && next.Bytes[1] == 0 && next.Bytes[2] == 0;
        }
    }
    EXPECT_TRUE(loop);
    // This also frees SavedImages, so it has to come after the last look at the frames.
    DGifCloseFile(gif, &code);
}

// Each frame as Pillow composes it: RGB bytes, its duration and the loop.
TEST(HostWriteGif, PillowAndFfmpegShowEveryPageAtItsDelay)
{
    GifFixture f;
    buildGifFixture(&f);
    FilterLibrary *library = realFilter();
    HostDocument doc;
    ASSERT_EQ(hostOpenDocument(&doc, library, f.flc), ResultOk);
    std::string error;
    ASSERT_EQ(writeGif(&doc, f.gif, 40, nullptr, &error), ResultOk) << error;
    hostCloseDocument(&doc);
    const size_t frameBytes = 24 * 16 * 3;

    // Without Python or Pillow the comparison is replaced by a printed note and the test goes on
    // to ffmpeg.
    if (std::system("test -x /usr/bin/python3 && /usr/bin/python3 -c 'import PIL' 2>/dev/null") == 0) {
        std::string raw = f.dir + "/pillow.rgb";
        // Seeking through the frames in order makes Pillow draw each cropped one over its
        // predecessors, so what is written is the full picture as a viewer shows it.
        std::string script =
            "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
            "out = open(sys.argv[2], 'wb')\nd = []\n"
            "for n in range(im.n_frames):\n    im.seek(n)\n    d.append(str(im.info.get('duration')))\n"
            "    out.write(im.convert('RGB').tobytes())\n"
            "print(im.n_frames, im.info.get('loop'), ' '.join(d))\n";
        std::string scriptPath = f.dir + "/frames.py";
        ASSERT_TRUE(fx::writeFile(scriptPath, fx::Bytes(script.begin(), script.end())));
        std::string out, err;
        ASSERT_EQ(fx::runCommand("/usr/bin/python3 '" + scriptPath + "' '" + f.gif + "' '" + raw + "'",
                                 &out, &err),
                  0)
            << err;
        // Six frames, loop count 0 for endless, then each duration in milliseconds.
        EXPECT_EQ(out, "6 0 40 40 40 40 40 40\n");
        fx::Bytes frames = fx::readFile(raw);
        ASSERT_EQ(frames.size(), 6 * frameBytes);
        // Frame k starts at k * 1152 bytes, 24 * 16 * 3 being one picture; the size check above
        // makes sure all six are there.
        for (size_t k = 0; k < 6; k++)
            EXPECT_TRUE(std::equal(f.frameRgb[k].begin(), f.frameRgb[k].end(),
                                   frames.begin() + long(k * frameBytes)))
                << "Pillow frame " << k;
    } else {
        printf("Pillow is not installed: not compared\n");
    }

    if (std::system("command -v ffmpeg >/dev/null 2>&1") == 0) {
        std::string raw = f.dir + "/ffmpeg.rgb";
        std::string out, err;
        ASSERT_EQ(fx::runCommand("ffmpeg -nostdin -v error -i '" + f.gif +
                                     "' -fps_mode passthrough -f rawvideo -pix_fmt rgb24 -y '" +
                                     raw + "'",
                                 &out, &err),
                  0)
            << err;
        fx::Bytes frames = fx::readFile(raw);
        ASSERT_EQ(frames.size(), 6 * frameBytes);
        for (size_t k = 0; k < 6; k++)
            EXPECT_TRUE(std::equal(f.frameRgb[k].begin(), f.frameRgb[k].end(),
                                   frames.begin() + long(k * frameBytes)))
                << "ffmpeg frame " << k;
        // The raw frames carry no timing, so the delays are taken from the GIF's packets, in
        // seconds: 40 ms reads 0.040000.
        ASSERT_EQ(fx::runCommand("ffprobe -v error -select_streams v -show_entries "
                                 "packet=duration_time -of csv=p=0 '" + f.gif + "'",
                                 &out, &err),
                  0)
            << err;
        EXPECT_EQ(out, "0.040000\n0.040000\n0.040000\n0.040000\n0.040000\n0.040000\n");
    } else {
        printf("ffmpeg is not installed: not compared\n");
    }
}

TEST(HostWriteGif, AFailureLeavesAnExistingGifAlone)
{
    GifFixture f;
    buildGifFixture(&f);
    FilterLibrary *library = realFilter();
    const fx::Bytes old = {'o', 'l', 'd'};
    // Any known content will do, since the test checks just that these bytes are still there
    // afterwards.
    ASSERT_TRUE(fx::writeFile(f.gif, old));

    // Frames cut short: the header promises six pages, the file ends in the
    // fourth frame.
    fx::Bytes bytes = f.anim.bytes();
    // A FLIC header takes 128 bytes, and the first frame starts right behind it.
    size_t cut = 128;
    // Each frame begins with its own size, 32 bits little-endian, so adding it leads to the next
    // frame. After three steps cut is the start of the fourth, of which the resize keeps only 20
    // bytes.
    for (int k = 0; k < 3; k++)
        cut += bytes[cut] | (bytes[cut + 1] << 8) | (bytes[cut + 2] << 16) | (size_t(bytes[cut + 3]) << 24);
    bytes.resize(cut + 20);
    ASSERT_TRUE(fx::writeFile(f.flc, bytes));
    HostDocument doc;
    // Opening still succeeds, as the header is whole; the damage shows when the fourth page is
    // reached.
    ASSERT_EQ(hostOpenDocument(&doc, library, f.flc), ResultOk);
    std::string error;
    int32_t pagesHeard = 0;
    int32_t result = writeGif(&doc, f.gif, 40, [&](int32_t, int32_t) { pagesHeard++; }, &error);
    hostCloseDocument(&doc);
    EXPECT_NE(result, ResultOk);
    // Pages 1 to 3 were reported before the failure, and the page that failed was not.
    EXPECT_EQ(pagesHeard, 3);
    EXPECT_NE(error.find("page 4"), std::string::npos) << error;
    EXPECT_EQ(fx::readFile(f.gif), old);
    EXPECT_EQ(fx::folderEntries(f.dir), (std::vector<std::string>{"anim.flc", "anim.gif"}))
        << "a working file was left";

    // A place that cannot be written: written straight, and beside it.
    ASSERT_TRUE(fx::writeFile(f.flc, f.anim.bytes()));
    // The file is whole again, so the failures that follow can come only from the output path.
    ASSERT_EQ(hostOpenDocument(&doc, library, f.flc), ResultOk);
    const std::string nowhere = f.dir + "/no/such/dir.gif";
    // Emptied before each call, so that the text checked afterwards must come from that call.
    error.clear();
    EXPECT_EQ(hostWriteGifFile(&doc, nowhere, 40, nullptr, &error), ResultWriteFailed);
    EXPECT_FALSE(error.empty());
    error.clear();
    EXPECT_EQ(writeGif(&doc, nowhere, 40, nullptr, &error), ResultWriteFailed);
    EXPECT_FALSE(error.empty());
    hostCloseDocument(&doc);
}

// Every frame giflib reads, drawn as a viewer draws it (each over the last,
// transparent pixels showing what was there), against the pages: for the
// six-page fixture and for 80 pages, more than one window of frames, that
// hold pages, change palette (a whole other one, then one colour of page
// 1's) and use all 256 indices in some frames, where no index is free.
TEST(HostWriteGif, EveryFrameComposedShowsItsPage)
{
    GifFixture small;
    buildGifFixture(&small);

    GifFixture big;
    big.anim = fx::Animation(0xAF12, 32, 16, 40);
    fx::Rng rng(9);
    fx::Palette a = fx::randomPalette(rng), b = fx::randomPalette(rng), a2 = a;
    a2[3 * 7] ^= 0x80;
    fx::Picture p = fx::randomPicture(rng, 32, 16);
    for (size_t i = 0; i < p.pixels.size(); i++)
        p.pixels[i] = uint8_t((i * 37) % 256);
    big.anim.addFrame(p, fx::Pixels::ByteRun, fx::Colors::Color256, &a);
    int allColors = 0;
    for (int k = 1; k < 80; k++) {
        if (k % 10 == 3) {
            big.anim.addEmptyFrame();
            continue;
        }
        if (k % 17 == 0) {
            for (size_t i = 0; i < p.pixels.size(); i++)
                p.pixels[i] = uint8_t((i * 37 + size_t(k)) % 256);
            allColors++;
        } else {
            for (int c = 0; c < 6; c++)
                p.at(rng.below(32), rng.below(16)) = uint8_t(rng.below(256));
        }
        const fx::Palette *pal = k == 30 ? &b : k == 50 ? &a2 : k == 65 ? &a : nullptr;
        big.anim.addFrame(p, fx::Pixels::DeltaFlc,
                          pal ? fx::Colors::Color256 : fx::Colors::None, pal);
    }
    big.anim.addRingFrame();
    for (size_t k = 0; k < big.anim.pages.size(); k++)
        big.frameRgb.push_back(rgbOf(big.anim.pages[k], big.anim.palettes[k]));
    big.dir = fx::tempDir();
    big.flc = big.dir + "/anim.flc";
    big.gif = big.dir + "/anim.gif";
    ASSERT_TRUE(fx::writeFile(big.flc, big.anim.bytes()));
    ASSERT_GT(allColors, 0);

    for (GifFixture *f : {&small, &big}) {
        SCOPED_TRACE(std::to_string(f->frameRgb.size()) + " pages");
        HostDocument doc;
        ASSERT_EQ(hostOpenDocument(&doc, realFilter(), f->flc), ResultOk);
        std::string error;
        ASSERT_EQ(writeGif(&doc, f->gif, 40, nullptr, &error), ResultOk) << error;
        hostCloseDocument(&doc);

        int code = 0;
        GifFileType *gif = DGifOpenFileName(f->gif.c_str(), &code);
        ASSERT_NE(gif, nullptr) << GifErrorString(code);
        ASSERT_EQ(DGifSlurp(gif), GIF_OK) << GifErrorString(gif->Error);
        ASSERT_EQ(size_t(gif->ImageCount), f->frameRgb.size());
        const int w = gif->SWidth, h = gif->SHeight;
        fx::Bytes canvas(size_t(w * h * 3), 0);
        int transparentFrames = 0;
        for (int k = 0; k < gif->ImageCount; k++) {
            SCOPED_TRACE("frame " + std::to_string(k));
            const SavedImage &image = gif->SavedImages[k];
            const GifImageDesc &d = image.ImageDesc;
            GraphicsControlBlock gcb;
            ASSERT_EQ(DGifSavedExtensionToGCB(gif, k, &gcb), GIF_OK);
            EXPECT_EQ(gcb.DisposalMode, DISPOSE_DO_NOT);
            EXPECT_EQ(gcb.DelayTime, 4);
            if (k == 0) {
                EXPECT_EQ(gcb.TransparentColor, NO_TRANSPARENT_COLOR);
            }
            transparentFrames += gcb.TransparentColor != NO_TRANSPARENT_COLOR;
            const ColorMapObject *map = d.ColorMap ? d.ColorMap : gif->SColorMap;
            ASSERT_NE(map, nullptr);
            ASSERT_TRUE(d.Left + d.Width <= w && d.Top + d.Height <= h);
            for (int y = 0; y < d.Height; y++)
                for (int x = 0; x < d.Width; x++) {
                    const int i = image.RasterBits[y * d.Width + x];
                    if (i == gcb.TransparentColor)
                        continue;
                    ASSERT_LT(i, map->ColorCount);
                    uint8_t *c = &canvas[size_t(((d.Top + y) * w + d.Left + x) * 3)];
                    c[0] = map->Colors[i].Red;
                    c[1] = map->Colors[i].Green;
                    c[2] = map->Colors[i].Blue;
                }
            EXPECT_EQ(canvas, f->frameRgb[size_t(k)]);
        }
        EXPECT_GT(transparentFrames, 0);
        if (f == &big) {
            EXPECT_LT(transparentFrames, gif->ImageCount - 1)
                << "frames using every index have none free";
        }
        DGifCloseFile(gif, &code);
    }
}

// ---- flic build on several threads ---------------------------------------

// A truecolour PNG of a gradient under noise (the busy areas weigh less in
// the palette than the flat ones) and a square that moves by frame; alpha
// in some frames.
PngFixture noisyFrame(uint32_t w, uint32_t h, int frame, bool alpha)
{
    // Like the other gradients this needs w and h of at least 2.
    PngFixture f{w, h, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, {}, {}, {}};
    fx::Rng rng(uint32_t(frame) * 7919u + 1);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            // The arithmetic is unsigned, so frame must not be negative. The square is 9 wide and
            // moves by 5: columns 3 to 11 in frame 0, 8 to 16 in frame 1.
            const bool square = x >= 3u + 5u * frame && x < 12u + 5u * frame && y >= 8 && y < 17;
            const bool noisy = x > w / 2;
            // One value from -32 to 31 for all three channels, so the noise varies brightness more
            // than hue. The left half has none and stays smooth.
            const int grain = noisy ? int(rng.below(64)) - 32 : 0;
            // Needed because gradient plus grain can leave the byte range: 255 + 31 would
            // otherwise wrap to 30.
            const auto clamp = [](int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
            f.raw.push_back(square ? 240 : clamp(int(x * 255 / (w - 1)) + grain));
            f.raw.push_back(square ? 30 : clamp(int(y * 255 / (h - 1)) + grain));
            f.raw.push_back(clamp(80 + frame * 20 + grain));
            // The first four rows get a sawtooth of alphas from transparent to nearly opaque:
            // column 31 has 248, and column 32 wraps from 256 back to 0.
            f.raw.push_back(alpha && y < 4 ? uint8_t(x * 8) : 255);
        }
    return f;
}

PngFixture indexedFrame(uint32_t w, uint32_t h, uint32_t seed)
{
    // At depth 8 a row is one byte per index, so no packing is needed. The indices stay below 16
    // to match the 16 colours of the palette.
    return PngFixture{w, h, SPNG_COLOR_TYPE_INDEXED, 8, randomBytes(size_t(w) * h, seed, 16),
                      randomBytes(16 * 3, seed + 1), {}};
}

// The pages are read, decoded and mapped on a pool of threads, and saved in
// order: the file, the output and the messages are the same for any number
// of threads, and a failure names the first failing image in page order.
// Pictures of over 64 Ki pixels have quantiser buffers large enough to be
// kept from one picture for the next; of sizes close together (l0 and l1,
// whose buffers are taken again for each other) and far apart (l2, for
// which the kept ones are let go), alpha or not.
TEST(BuildOnThreads, TheSameFileAndMessagesWhateverTheNumberOfThreads)
{
    const std::string dir = fx::tempDir();
    const auto path = [&](const std::string &name) { return dir + "/" + name + ".png"; };
    for (int k = 0; k < 6; k++)
        ASSERT_TRUE(writePng(path("t" + std::to_string(k)), noisyFrame(40, 30, k, k == 2)));
    ASSERT_TRUE(writePng(path("l0"), noisyFrame(300, 250, 1, false)));
    ASSERT_TRUE(writePng(path("l1"), noisyFrame(280, 260, 2, true)));
    ASSERT_TRUE(writePng(path("l2"), noisyFrame(400, 300, 3, false)));
    for (int k = 0; k < 2; k++)
        ASSERT_TRUE(writePng(path("i" + std::to_string(k)), indexedFrame(40, 30, 11u + k)));
    ASSERT_TRUE(writePng(path("big"), noisyFrame(64, 64, 0, false)));
    ASSERT_TRUE(fx::writeFile(path("broken"), fx::Bytes{0x89, 'P', 'N', 'G', 1, 2, 3}));

    struct Case {
        const char *images, *options;
        const char *failing; // the image the message names, or none
    } cases[] = {
        {"t0 t1 t2 t3 t4 t5", "", nullptr},
        {"t0 i0 t1 i1 t2 t3", "--dither", nullptr},
        {"l0 l1 l0 l2 l1 l0", "", nullptr},
        {"l1 l0 l2 i0 l0 l2", "--dither", nullptr},
        {"i0 i1 i0", "--no-stamp", nullptr},
        {"t0 t1 i0 broken t2 missing", "", "broken"},
        {"i0 missing t0 broken", "", "missing"},
        {"t0 t1 big t2", "--max-pixels 2000", "big"},
    };
    const std::string out = dir + "/built.flc";
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.images) + " " + c.options);
        std::string images;
        std::istringstream names(c.images);
        for (std::string name; names >> name;)
            images += " " + fx::quoted(path(name));
        struct Outcome {
            fx::FlicRun run;
            fx::Bytes file;
        };
        std::vector<Outcome> outcomes;
        for (const char *jobs : {"--jobs 1", "--jobs 4", ""}) {
            remove(out.c_str());
            Outcome o{fx::runFlic("build " + fx::quoted(out) + images + " " + c.options + " " + jobs),
                      fx::readFile(out)};
            outcomes.push_back(o);
        }
        const Outcome &one = outcomes[0];
        if (c.failing) {
            EXPECT_EQ(one.run.status, 1);
            EXPECT_NE(one.run.err.find(path(c.failing)), std::string::npos) << one.run.err;
            EXPECT_TRUE(one.file.empty()) << "a file was left";
        } else {
            EXPECT_EQ(one.run.status, 0) << one.run.err;
            EXPECT_FALSE(one.file.empty());
        }
        for (size_t k = 1; k < outcomes.size(); k++) {
            EXPECT_EQ(outcomes[k].run.status, one.run.status) << k;
            EXPECT_EQ(outcomes[k].run.out, one.run.out) << k;
            EXPECT_EQ(outcomes[k].run.err, one.run.err) << k;
            EXPECT_TRUE(outcomes[k].file == one.file) << "the file differs, run " << k;
        }
    }

    // append decodes its images on the pool too.
    const std::string base = dir + "/base.flc", appended = dir + "/appended.flc";
    ASSERT_EQ(fx::runFlic("build " + fx::quoted(base) + " " + fx::quoted(path("t0")) + " " +
                          fx::quoted(path("i0")))
                  .status,
              0);
    for (const char *images : {"t1 i1 t2 t3", "t1 i1 missing broken"}) {
        SCOPED_TRACE(images);
        std::string args;
        std::istringstream names(images);
        for (std::string name; names >> name;)
            args += " " + fx::quoted(path(name));
        std::vector<fx::FlicRun> runs;
        std::vector<fx::Bytes> files;
        for (const char *jobs : {"--jobs 1", "--jobs 4", ""}) {
            ASSERT_TRUE(fx::writeFile(appended, fx::readFile(base)));
            runs.push_back(fx::runFlic("append " + fx::quoted(appended) + args + " " + jobs));
            files.push_back(fx::readFile(appended));
        }
        const bool failing = strstr(images, "missing") != nullptr;
        EXPECT_EQ(runs[0].status, failing ? 1 : 0) << runs[0].err;
        if (failing) {
            EXPECT_NE(runs[0].err.find(path("missing")), std::string::npos) << runs[0].err;
            // Every image is read once before any is appended.
            EXPECT_TRUE(files[0] == fx::readFile(base)) << "pages were appended";
        }
        for (size_t k = 1; k < runs.size(); k++) {
            EXPECT_EQ(runs[k].status, runs[0].status) << k;
            EXPECT_EQ(runs[k].out, runs[0].out) << k;
            EXPECT_EQ(runs[k].err, runs[0].err) << k;
            EXPECT_TRUE(files[k] == files[0]) << "the file differs, run " << k;
        }
    }
}

#if !defined(_WIN32)
// build and append read their images twice: once to count the colours,
// then each again as its page is made. An image rewritten in place at the
// same length between the two readings (another palette over the same
// indices, a valid picture), its times kept or not, is refused by name:
// build makes no file, append keeps the pages appended before it. flic
// waits between the readings while the flag file that it makes is there
// (FLIC_TEST_PAUSE_BETWEEN_READINGS).
TEST(BuildOnThreads, AnImageRewrittenBetweenTheReadingsIsRefused)
{
    const std::string dir = fx::tempDir();
    const std::string first = dir + "/first.png", image = dir + "/image.png";
    const std::string flag = dir + "/between", out = dir + "/out.flc", base = dir + "/base.flc";
    PngFixture before = indexedFrame(40, 30, 5), after = before;
    for (uint8_t &c : after.plte)
        c = uint8_t(255 - c);
    const std::string afterPath = dir + "/after.png";
    ASSERT_TRUE(writePng(first, indexedFrame(40, 30, 9)));
    ASSERT_TRUE(writePng(afterPath, after));
    const fx::Bytes rewritten = fx::readFile(afterPath);
    ASSERT_EQ(fx::runFlic("build " + fx::quoted(base) + " " + fx::quoted(first)).status, 0);
    const fx::Bytes baseBytes = fx::readFile(base);

    struct Case {
        bool append, keepTimes;
        const char *jobs;
    } cases[] = {
        {false, false, "--jobs 1"}, {false, true, "--jobs 1"}, {false, false, ""},
        {true, false, "--jobs 1"},  {true, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.append ? "append" : "build") + (c.keepTimes ? ", times kept " : " ") +
                     c.jobs);
        ASSERT_TRUE(writePng(image, before));
        ASSERT_EQ(fx::readFile(image).size(), rewritten.size());
        ASSERT_TRUE(fx::writeFile(out, baseBytes));
        if (!c.append)
            remove(out.c_str());
        std::atomic<bool> ended{false}, changed{false};
        std::thread rewriter([&] {
            struct stat st;
            while (!ended && stat(flag.c_str(), &st) != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (ended)
                return;
            struct stat old;
            FILE *f = fopen(image.c_str(), "r+b");
            if (stat(image.c_str(), &old) == 0 && f &&
                fwrite(rewritten.data(), 1, rewritten.size(), f) == rewritten.size() && fclose(f) == 0) {
                f = nullptr;
                const struct timespec times[2] = {old.st_atim, old.st_mtim};
                changed = !c.keepTimes || utimensat(AT_FDCWD, image.c_str(), times, 0) == 0;
            }
            if (f)
                fclose(f);
            remove(flag.c_str());
        });
        const fx::FlicRun r =
            fx::runFlic(std::string(c.append ? "append " : "build ") + fx::quoted(out) + " " +
                            fx::quoted(first) + " " + fx::quoted(image) + " " + c.jobs,
                        "FLIC_TEST_PAUSE_BETWEEN_READINGS=" + fx::quoted(flag));
        ended = true;
        rewriter.join();
        ASSERT_TRUE(changed) << "the image was not rewritten between the readings";
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(image + " changed while the animation was being made"), std::string::npos)
            << r.err;
        if (c.append) {
            EXPECT_NE(r.err.find("keeps its 2 pages, 1 of them appended now"), std::string::npos) << r.err;
            EXPECT_EQ(fx::runFlic("check " + fx::quoted(out)).status, 0);
            const fx::FlicRun info = fx::runFlic("info " + fx::quoted(out));
            EXPECT_NE(info.out.find("pages:       2\n"), std::string::npos) << info.out;
        } else {
            EXPECT_TRUE(fx::readFile(out).empty()) << "a file was made";
        }
        std::vector<std::string> left = fx::folderEntries(dir);
        left.erase(std::remove_if(left.begin(), left.end(),
                                  [](const std::string &n) { return n.find(".flic-") == std::string::npos; }),
                   left.end());
        EXPECT_TRUE(left.empty()) << "a working copy was left: " << left[0];
    }
}
#endif

} // namespace
