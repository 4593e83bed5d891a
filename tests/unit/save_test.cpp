// fltSave: new animations and appended pages, written through the test
// host's in-memory images, read back through the filter (and ffmpeg where
// it is installed); the layouts of the worked examples, the mode choice,
// what is refused before the file is touched, the ring frame, the stamp,
// and every kernel call and host callback failing once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "encode/encode.h"
#include "format/bytes.h"
#include "format/frames.h"
#include "page_decode.h"
#include "save_host.h"
#include "page_checks.h"
#include "test_util.h"
#include "write/page_frame.h"
#include "write/new_animation.h"

namespace {

using fx::Bytes;
using fx::Palette;
using fx::Picture;

// A memory file name with no file behind it yet.
std::string freshName(const std::string &tag)
{
    kernTestMemFilesEnable(1);
    const std::string name = "mem:save-" + tag;
    kernTestMemFileRemove(name.c_str());
    return name;
}

bool exists(const std::string &name) { return kernTestMemFileGet(name.c_str(), nullptr, 0) >= 0; }

using fx::Page;
using fx::expectPages;

Picture rowsOf(int w, const std::vector<Bytes> &lines)
{
    Picture p(w, int(lines.size()));
    for (size_t y = 0; y < lines.size(); y++)
        std::memcpy(p.pixels.data() + y * size_t(w), lines[y].data(), size_t(w));
    return p;
}

FlicHeader headerOf(const Bytes &bytes)
{
    FlicHeader h;
    std::memset(h.bytes, 0, sizeof h.bytes);
    std::memcpy(h.bytes, bytes.data(), bytes.size() < 128 ? bytes.size() : 128);
    return h;
}

// The frame chunk at offset: size, type, sub-chunk count.
struct Chunk {
    uint32_t size;
    uint16_t type, count;
};
Chunk chunkAt(const Bytes &bytes, uint32_t offset)
{
    return Chunk{getU32(bytes.data() + offset), getU16(bytes.data() + offset + 4),
                 getU16(bytes.data() + offset + 6)};
}

Palette paletteOf(uint32_t seed)
{
    fx::Rng rng(seed);
    return fx::randomPalette(rng);
}

// The cube palette a stamp is reduced to, from its literal levels: stamps
// drawn in its colours come back with their own indices.
using fx::cubePalette;

// The stamp of the named file through fltGetStamp.
int32_t stampOf(const std::string &name, Picture *stamp)
{
    BitmapHandle dest;
    std::memset(&dest, 0, sizeof dest);
    dest.recordSize = KERN_BITMAP_RECORD_SIZE;
    StampRequest request{name.c_str(), &dest};
    const int32_t result = fltGetStamp(&request);
    if (result != ResultOk)
        return result;
    *stamp = Picture(dest.width, dest.height);
    for (int y = 0; y < dest.height; y++)
        kernBitmapGetRow(&dest, stamp->pixels.data() + size_t(y) * dest.width, y, dest.width);
    kernBitmapFree(&dest);
    return ResultOk;
}

// ---- Fresh header and refusals ----------------------------------------------

TEST(SaveDispatch, FreshHeaderOfANewFile)
{
    fx::SaveHost host(Picture(320, 200), Palette{});
    SaveRequest &request = host.request(freshName("fresh"));
    const std::string name = fx::memFile("save-fresh-header", Bytes(300, 0xAA));
    const int32_t file = kernFileOpen(name.c_str(), KERN_OPEN_READWRITE, KERN_PERM_WRITE);
    EXPECT_EQ(writeFreshHeader(file, &request), ResultOk);
    EXPECT_EQ(kernFileSeek(file, 0, KERN_SEEK_CUR), 128);
    kernFileClose(file);
    Bytes expected(128, 0);
    const Bytes start = {0x80, 0, 0, 0, 0x12, 0xAF, 0, 0, 0x40, 0x01, 0xC8, 0, 8, 0, 3, 0};
    std::copy(start.begin(), start.end(), expected.begin());
    expected[80] = 0x80;
    const Bytes written = fx::memFileBytes(name);
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 128), expected);
    kernTestMemFileRemove(name.c_str());
}

TEST(SaveDispatch, RefusalsBeforeTheFileIsTouched)
{
    fx::Animation fli(0xAF11, 4, 2);
    fli.addFrame(Picture(4, 2, 1), fx::Pixels::ByteRun);
    const Bytes fliBytes = fli.bytes();
    const Bytes notFlic(200, 0x55);

    // An existing 4 x 2 animation for the refusals that need one.
    const std::string existing = freshName("refusal-existing");
    {
        fx::SaveHost first(Picture(4, 2, 3), paletteOf(1));
        ASSERT_EQ(first.save(existing), ResultOk);
    }
    const Bytes existingBytes = fx::memFileBytes(existing);

    const struct Case {
        const char *name;
        int width, height;
        int32_t bitsPerPixel, format;
        const Bytes *file; // the file before; null: none
        int32_t optionFlags;
        int32_t result;
        int beginCalls;
    } cases[] = {
        {"24 bits, FLI format", 4, 2, 24, 61, nullptr, 0, ResultBadBitsPerPixel, 0},
        {"FLI format", 4, 2, 8, 61, nullptr, 0, ResultBadFormat, 0},
        {"an FLI file", 4, 2, 8, 134, &fliBytes, 0, ResultBadFormat, 0},
        {"not a FLIC file", 4, 2, 8, 134, &notFlic, 0, ResultBadFormat, 0},
        {"new file 70000 wide", 70000, 1, 8, 134, nullptr, 0, ResultBadFormat, 0},
        {"new file 65536 tall", 1, 65536, 8, 134, nullptr, 0, ResultBadFormat, 0},
        {"made new, 70000 wide", 70000, 1, 8, 134, &existingBytes, 0, ResultBadFormat, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = freshName("refusal");
        if (c.file)
            kernTestMemFilePut(name.c_str(), c.file->data(), int32_t(c.file->size()));
        fx::SaveHost host(Picture(c.width, c.height, 1), paletteOf(2));
        SaveRequest &request = host.request(name, 0, c.optionFlags, 1);
        request.bitsPerPixel = c.bitsPerPixel;
        request.format = c.format;
        const KernLiveCounts before = fx::liveNow();
        EXPECT_EQ(fltSave(&request), c.result);
        EXPECT_EQ(host.beginCalls, c.beginCalls);
        EXPECT_EQ(host.endCalls, c.beginCalls);
        EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
        if (c.file)
            EXPECT_EQ(fx::memFileBytes(name), *c.file);
        else
            EXPECT_FALSE(exists(name));
        kernTestMemFileRemove(name.c_str());
    }
    kernTestMemFileRemove(existing.c_str());
}

// ---- New animation ------------------------------------------------------------

TEST(NewAnimation, LayoutOfTheWorkedExample)
{
    const Picture page = rowsOf(4, {{1, 1, 1, 1}, {2, 3, 4, 5}});
    const Palette palette = paletteOf(3);
    const struct Case {
        const char *name;
        bool stamp;
        uint32_t frameSize, colorAt, byteRunAt, ringAt, size;
        uint16_t subChunks;
    } cases[] = {
        {"without a stamp", false, 810, 144, 922, 938, 964, 2},
        {"with a 10 x 6 stamp", true, 888, 222, 1000, 1016, 1042, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = freshName("worked-new");
        fx::SaveHost host(page, palette);
        fx::Rng rng(4);
        const Picture stamp = fx::randomPicture(rng, 10, 6, 216);
        if (c.stamp)
            host.setStamp(stamp, cubePalette());
        ASSERT_EQ(host.save(name), ResultOk);
        const Bytes b = fx::memFileBytes(name);
        ASSERT_EQ(b.size(), c.size);

        const FlicHeader h = headerOf(b);
        EXPECT_EQ(h.size(), c.size);
        EXPECT_EQ(h.magic(), 0xAF12);
        EXPECT_EQ(h.frames(), 1);
        EXPECT_EQ(h.width(), 4);
        EXPECT_EQ(h.height(), 2);
        EXPECT_EQ(h.depth(), 8);
        EXPECT_EQ(getU16(b.data() + 14), 3);
        EXPECT_EQ(h.speed(), 0u);
        EXPECT_EQ(h.firstFrameOffset(), 128u);
        EXPECT_EQ(h.secondFrameOffset(), c.ringAt);

        const Chunk frame = chunkAt(b, 128);
        EXPECT_EQ(frame.size, c.frameSize);
        EXPECT_EQ(frame.type, FRAME_TYPE);
        EXPECT_EQ(frame.count, c.subChunks);
        if (c.stamp) {
            // The stamp comes first, ahead of the palette.
            const Bytes head = {0x4E, 0, 0, 0, 0x12, 0, 6, 0, 0x0A, 0, 1, 0, 0x42, 0, 0, 0, 0x10, 0};
            EXPECT_EQ(Bytes(b.begin() + 144, b.begin() + 162), head);
            EXPECT_EQ(Bytes(b.begin() + 162, b.begin() + 222), stamp.pixels);
        }
        const Bytes colorHead = {0x0A, 0x03, 0, 0, 4, 0, 1, 0, 0, 0};
        EXPECT_EQ(Bytes(b.begin() + c.colorAt, b.begin() + c.colorAt + 10), colorHead);
        EXPECT_EQ(Bytes(b.begin() + c.colorAt + 10, b.begin() + c.colorAt + 778),
                  Bytes(palette.begin(), palette.end()));
        // Fifteen bytes and a pad byte that keeps the sub-chunk even.
        const Bytes byteRun = {0x10, 0, 0, 0, 0x0F, 0, 0x01, 0x04, 0x01, 0x01, 0xFC, 2, 3, 4, 5, 0};
        EXPECT_EQ(Bytes(b.begin() + c.byteRunAt, b.begin() + c.byteRunAt + 16), byteRun);
        // A one-page ring frame: a DELTA_FLC of no lines, padded to 10 bytes.
        const Bytes ring = {0x1A, 0, 0, 0, 0xFA, 0xF1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                            0x0A, 0, 0, 0, 7,    0,    0, 0, 0, 0};
        EXPECT_EQ(Bytes(b.begin() + c.ringAt, b.end()), ring);

        expectPages(name, {{page, palette}});
        Picture back;
        EXPECT_EQ(stampOf(name, &back), c.stamp ? ResultOk : ResultNoStamp);
        if (c.stamp) {
            EXPECT_EQ(back, stamp);
        }
        kernTestMemFileRemove(name.c_str());
    }
}

// The first page carries BYTE_RUN up to lines of 32385 pixels, 255 literals
// of 127, and raw lines past that, where the packet count could not say
// the line; both read back, and the count byte of every line is exact.
TEST(NewAnimation, LinesTooWideForByteRunGoRaw)
{
    for (const int w : {32385, 32386}) {
        SCOPED_TRACE(w);
        fx::Rng rng{uint32_t(w)};
        // Runs of 4 in a stripe: far more than 255 packets at their smallest.
        Picture page(w, 2);
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < w; x++)
                page.at(x, y) = uint8_t(y ? rng.below(256) : x / 4 % 200);
        const Palette palette = paletteOf(5);
        const std::string name = freshName("wide-new");
        fx::SaveHost host(page, palette);
        ASSERT_EQ(host.save(name), ResultOk);
        const Bytes b = fx::memFileBytes(name);
        const uint32_t picture = 128 + 16 + 778;
        const bool raw = w > BYTE_RUN_MAX_WIDTH;
        EXPECT_EQ(getU16(b.data() + picture + 4), raw ? FLI_COPY : BYTE_RUN);
        if (raw) {
            EXPECT_EQ(getU32(b.data() + picture), uint32_t(2 * w + 6));
        } else {
            // Each line's packets walked: as many as its count byte says.
            uint32_t at = picture + 6;
            for (int y = 0; y < 2; y++) {
                const int said = b[at++];
                int packets = 0;
                for (int x = 0; x < w; packets++) {
                    const int8_t count = int8_t(b[at++]);
                    x += count < 0 ? -count : count;
                    at += count < 0 ? uint32_t(-count) : 1;
                }
                EXPECT_EQ(packets, said) << "line " << y;
            }
        }
        expectPages(name, {{page, palette}});
        kernTestMemFileRemove(name.c_str());
    }
}

TEST(NewAnimation, StampsFitAndKeepTheirOrientation)
{
    const struct Fit {
        int w, h, fitW, fitH;
    } fits[] = {{640, 480, 84, 63}, {800, 600, 84, 63}, {320, 200, 100, 63}, {200, 400, 31, 63},
                {100, 100, 63, 63}, {1000, 100, 100, 10}, {250, 60, 100, 24}, {101, 62, 100, 61},
                {100, 63, 100, 63}, {50, 40, 50, 40},   {150, 63, 150, 63}, {199, 64, 195, 63},
                // A thin picture keeps a line rather than losing the stamp.
                {1000, 5, 100, 1}};
    fx::Rng rng(5);
    for (const Fit &f : fits) {
        SCOPED_TRACE(testing::Message() << f.w << " x " << f.h);
        fx::SaveHost host(Picture(4, 2), Palette{});
        host.setStamp(fx::randomPicture(rng, f.w, f.h), paletteOf(6));
        SaveRequest &request = host.request(freshName("fit"));
        BitmapHandle stamp;
        std::memset(&stamp, 0, sizeof stamp);
        uint32_t chunkSize = 0;
        const KernLiveCounts before = fx::liveNow();
        ASSERT_EQ(buildStamp(&request, &stamp, &chunkSize), ResultOk);
        EXPECT_EQ(stamp.width, f.fitW);
        EXPECT_EQ(stamp.height, f.fitH);
        // An odd number of pixels gets a pad byte.
        EXPECT_EQ(chunkSize, uint32_t(f.fitW * f.fitH + 18 + (f.fitW * f.fitH) % 2));
        kernBitmapFree(&stamp);
        EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
    }

    // Any colours become cube indices; a picture stored last row first is
    // written top line first all the same.
    const Picture picture = fx::randomPicture(rng, 30, 20, 216);
    for (bool lastFirst : {false, true}) {
        SCOPED_TRACE(lastFirst ? "row order 4" : "top row first");
        const std::string name = freshName("stamp-order");
        fx::SaveHost host(Picture(8, 8, 1), Palette{});
        host.setStamp(picture, cubePalette(), lastFirst);
        ASSERT_EQ(host.save(name), ResultOk);
        Picture back;
        ASSERT_EQ(stampOf(name, &back), ResultOk);
        EXPECT_EQ(back, picture);

        host.setStamp(fx::randomPicture(rng, 30, 20), paletteOf(7), lastFirst);
        ASSERT_EQ(host.save(name), ResultOk);
        ASSERT_EQ(stampOf(name, &back), ResultOk);
        for (uint8_t v : back.pixels)
            ASSERT_LT(v, 216);
        kernTestMemFileRemove(name.c_str());
    }
}

// ---- Append -------------------------------------------------------------------

// The 4 x 2 file of the worked example: a key frame of 808 bytes, delta
// frames of 120 and 96 bytes, a ring frame of ringSize (0: none).
struct Example {
    Bytes bytes;
    std::vector<Page> pages;
};

Bytes padded(Bytes payload, size_t size)
{
    EXPECT_LE(payload.size(), size);
    payload.resize(size, 0);
    return payload;
}

Example workedExample(uint32_t ringSize, bool withPages = true)
{
    Example e;
    const Palette pal = paletteOf(8);
    const Picture p1 = rowsOf(4, {{1, 2, 3, 4}, {5, 6, 7, 8}});
    const Picture p2 = rowsOf(4, {{9, 2, 3, 4}, {5, 6, 7, 8}});
    const Picture p3 = rowsOf(4, {{1, 2, 3, 4}, {5, 6, 9, 9}});
    std::vector<Bytes> chunks;
    if (withPages) {
        chunks.push_back(fx::frame({fx::subChunk(COLOR_256, fx::color256(pal)),
                                    fx::subChunk(FLI_COPY, fx::copy(p1))}));
        chunks.push_back(fx::frame({fx::subChunk(DELTA_FLC, padded(fx::deltaFlc(p1, p2), 98))}));
        chunks.push_back(fx::frame({fx::subChunk(DELTA_FLC, padded(fx::deltaFlc(p2, p3), 74))}));
        if (ringSize)
            chunks.push_back(fx::frame(
                {fx::subChunk(DELTA_FLC, padded(fx::deltaFlc(p3, p1), ringSize - 22))}));
        e.pages = {{p1, pal}, {p2, pal}, {p3, pal}};
    }
    fx::HeaderFields f;
    f.width = 4;
    f.height = 2;
    f.frames = uint16_t(e.pages.size());
    f.speed = 70;
    e.bytes = fx::file(f, chunks);
    if (!withPages) {
        e.bytes.resize(128);
        putU32(e.bytes.data(), 128);
        putU32(e.bytes.data() + 84, 128);
    }
    return e;
}

TEST(AppendPage, LayoutOfTheWorkedExampleAndItsVariants)
{
    const Picture added = rowsOf(4, {{7, 7, 0, 0}, {3, 3, 3, 1}});
    const Palette addedPalette = paletteOf(9);
    const struct Case {
        const char *name;
        uint32_t ringSize;
        bool withPages;
        uint32_t before, start, second;
    } cases[] = {
        {"the worked example", 40, true, 1192, 1152, 936},
        {"no ring frame", 0, true, 1152, 1152, 936},
        {"an old ring frame longer than the new page and ring", 2000, true, 3152, 1152, 936},
        {"no pages", 0, false, 128, 128, 128 + 810},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Example e = workedExample(c.ringSize, c.withPages);
        ASSERT_EQ(headerOf(e.bytes).size(), c.before);
        if (c.withPages) {
            ASSERT_EQ(headerOf(e.bytes).secondFrameOffset(), 936u);
        }
        const std::string name = fx::memFile("save-append-example", e.bytes);
        fx::SaveHost host(added, addedPalette);
        const KernLiveCounts before = fx::liveNow();
        ASSERT_EQ(host.append(name), ResultOk);
        EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
        EXPECT_EQ(host.beginCalls, 1);
        EXPECT_EQ(host.endCalls, 1);

        const Bytes b = fx::memFileBytes(name);
        // Nothing in front of the old ring frame changes but the header.
        EXPECT_EQ(Bytes(b.begin() + 128, b.begin() + c.start),
                  Bytes(e.bytes.begin() + 128, e.bytes.begin() + c.start));
        // A key frame: the palette and the picture as BYTE_RUN, two runs a
        // line (16 bytes with the sub-chunk's header).
        const uint32_t keyFrame = 16 + 778 + 16;
        const Chunk page = chunkAt(b, c.start);
        EXPECT_EQ(page.size, keyFrame);
        EXPECT_EQ(page.type, FRAME_TYPE);
        EXPECT_EQ(page.count, 2) << "a key frame without a stamp";
        const Chunk ring = chunkAt(b, c.start + keyFrame);
        EXPECT_EQ(ring.type, FRAME_TYPE);
        const FlicHeader h = headerOf(b);
        EXPECT_EQ(h.frames(), e.pages.size() + 1);
        EXPECT_EQ(h.size(), c.start + keyFrame + ring.size);
        EXPECT_EQ(h.secondFrameOffset(), c.second);
        EXPECT_EQ(h.speed(), 70u);
        // An old ring frame longer than what replaced it is cut away.
        EXPECT_EQ(b.size(), h.size());

        std::vector<Page> pages = e.pages;
        pages.push_back({added, addedPalette});
        expectPages(name, pages);
        // The ring frame carries page 1's palette when it differs from the
        // last page's; when the page is page 1, it is a delta of no lines.
        EXPECT_EQ(ring.count, c.withPages ? 2 : 1);
        kernTestMemFileRemove(name.c_str());
    }
}

TEST(AppendPage, RefusesFilesItCouldNotStayInside)
{
    Example e = workedExample(40);
    struct Case {
        const char *name;
        Bytes bytes;
    };
    std::vector<Case> cases;
    {
        Bytes b = e.bytes;
        putU32(b.data() + 936, 5000); // page 2 runs past the end
        cases.push_back({"a page running past the end", b});
    }
    {
        Bytes b = e.bytes;
        putU32(b.data() + 936, 4); // too short to move on
        cases.push_back({"a chunk shorter than its header", b});
    }
    {
        Bytes b = e.bytes;
        putU16(b.data() + 6, 4000);
        cases.push_back({"4000 pages already", b});
    }
    {
        Bytes b = e.bytes;
        putU16(b.data() + 12, 16);
        cases.push_back({"a depth the reader refuses", b});
    }
    {
        Bytes b = e.bytes;
        putU32(b.data() + 80, 40); // the first frame inside the header
        cases.push_back({"a first frame inside the header", b});
    }
    {
        // A page of it would not fit 32-bit offsets; refused before a bitmap
        // of 4 GiB is asked for.
        Bytes b = e.bytes;
        putU16(b.data() + 8, 65535);
        putU16(b.data() + 10, 65535);
        cases.push_back({"a header of 65535 x 65535", b});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = fx::memFile("save-append-refused", c.bytes);
        fx::SaveHost host(Picture(4, 2, 1), paletteOf(10));
        EXPECT_EQ(host.append(name), ResultBadFormat);
        EXPECT_EQ(fx::memFileBytes(name), c.bytes);
        EXPECT_EQ(host.endCalls, host.beginCalls);
        kernTestMemFileRemove(name.c_str());
    }
}

TEST(AppendPage, SourcesOfAnotherSizeAreResizedToTheAnimation)
{
    fx::Rng rng(11);
    const std::string name = freshName("resize");
    const Picture first = fx::randomPicture(rng, 320, 200);
    const Palette pal = paletteOf(12);
    {
        fx::SaveHost host(first, pal);
        ASSERT_EQ(host.save(name), ResultOk);
    }
    const Picture big = fx::randomPicture(rng, 640, 480);
    fx::SaveHost host(big, pal, true);
    ASSERT_EQ(host.append(name), ResultOk);
    // Nearest neighbour on the bitmap's rows, which run from the last line
    // up in a source stored last row first.
    Picture expected(320, 200);
    for (int y = 0; y < 200; y++)
        for (int x = 0; x < 320; x++)
            expected.at(x, y) = big.at(2 * x, 479 - (199 - y) * 480 / 200);
    expectPages(name, {{first, pal}, {expected, pal}});

    // A source wider than a header could hold is fine when it is resized.
    fx::SaveHost wide(Picture(70000, 1, 9), pal);
    ASSERT_EQ(wide.append(name), ResultOk);
    expectPages(name, {{first, pal}, {expected, pal}, {Picture(320, 200, 9), pal}});
    kernTestMemFileRemove(name.c_str());
}

TEST(AppendPage, PageFramesWithAndWithoutAStamp)
{
    // The frame the page operations write: a key frame, with the stamp of
    // a new first page in front when there is one.
    fx::Rng rng(22);
    const Picture picture = fx::randomPicture(rng, 5, 3);
    const Palette pal = paletteOf(23);
    for (bool withStamp : {false, true}) {
        SCOPED_TRACE(withStamp ? "with a stamp" : "without");
        fx::SaveHost host(picture, pal, true);
        host.setStamp(fx::randomPicture(rng, 8, 4, 216), cubePalette());
        SaveRequest &request = host.request(freshName("page-frame"));
        BitmapHandle stamp;
        std::memset(&stamp, 0, sizeof stamp);
        uint32_t stampSize = 0;
        ASSERT_EQ(buildStamp(&request, &stamp, &stampSize), ResultOk);
        ASSERT_EQ(stampSize, 8u * 4 + 18);

        const std::string name = fx::memFile("save-page-frame", {});
        const int32_t file = kernFileOpen(name.c_str(), KERN_OPEN_READWRITE, KERN_PERM_WRITE);
        SaveContext save;
        std::memset(&save, 0, sizeof save);
        save.request = &request;
        save.conversionContext = &host.context;
        save.convertedBitmap = &host.converted;
        save.file = file;
        uint64_t measured = 0;
        ASSERT_EQ(measurePageFrame(&save, withStamp ? stampSize : 0, &measured), ResultOk);
        EXPECT_EQ(writePageFrame(&save, withStamp ? &stamp : nullptr, uint32_t(measured)),
                  ResultOk);
        kernFileClose(file);
        kernBitmapFree(&stamp);
        const Bytes frame = fx::memFileBytes(name);
        const uint32_t size = uint32_t(measured);
        ASSERT_EQ(frame.size(), size);
        EXPECT_EQ(chunkAt(frame, 0).size, size);
        // Five pixels wide: the picture goes as BYTE_RUN.
        const size_t pictureAt = 16 + (withStamp ? stampSize : 0) + 778;
        EXPECT_EQ(getU16(frame.data() + pictureAt + 4), BYTE_RUN);
        EXPECT_EQ(getU32(frame.data() + pictureAt), size - pictureAt);
        EXPECT_EQ(chunkAt(frame, 0).count, withStamp ? 3 : 2);
        EXPECT_EQ(getU16(frame.data() + 20), withStamp ? PSTAMP : COLOR_256);
        // Replayed, it shows the page in its colours.
        fx::HeaderFields f;
        f.width = 5;
        f.height = 3;
        f.frames = 1;
        const std::string replayed = fx::memFile("save-page-frame-file", fx::file(f, {frame}));
        Picture shown;
        Palette colors{};
        ASSERT_EQ(fx::replayFrames(replayed, 1, &shown, &colors), ResultOk);
        EXPECT_EQ(shown, picture);
        EXPECT_EQ(colors, pal);
        kernTestMemFileRemove(name.c_str());
        kernTestMemFileRemove(replayed.c_str());
    }

    // Without a stamp picture there is no stamp and no kernel call.
    fx::SaveHost host(picture, pal);
    SaveRequest &request = host.request(freshName("no-stamp"));
    BitmapHandle stamp;
    std::memset(&stamp, 0, sizeof stamp);
    uint32_t stampSize = 99;
    kernTestReset();
    EXPECT_EQ(buildStamp(&request, &stamp, &stampSize), ResultOk);
    EXPECT_EQ(kernTestCallCount(), 0);
    EXPECT_EQ(stampSize, 0u);
}

// ---- Mode choice --------------------------------------------------------------

TEST(SaveDispatch, ModeChoiceOnAnExistingFile)
{
    const Picture a(4, 2, 1), b = rowsOf(4, {{5, 6, 7, 8}, {8, 7, 6, 5}});
    const Palette palA = paletteOf(13), palB = paletteOf(14);
    // The file a new save of b makes: what mode 0 on an existing file gives.
    const std::string fresh = freshName("mode-fresh");
    {
        fx::SaveHost host(b, palB);
        ASSERT_EQ(host.save(fresh), ResultOk);
    }
    const Bytes freshBytes = fx::memFileBytes(fresh);

    enum Outcome { Append, New, Replace };
    const struct Case {
        const char *name;
        int32_t flags, optionFlags, page;
        Outcome outcome;
    } cases[] = {
        {"request flag 4 whatever the options", 4, 0x400, 1, Append},
        {"replace page 3 of 2: the last", 0, 0x400, 3, Replace},
        {"insert before page 3 of 2: appended", 0, 0x800, 3, Append},
        {"both option bits and page 5", 0, 0xC00, 5, Append},
        {"page 2", 0, 0, 2, Append},
        {"page 1", 0, 0, 1, New},
        {"page 0", 0, 0, 0, New},
        {"page -1", 0, 0, -1, New},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An existing file of two pages, a stamp and a delay of its own.
        const std::string name = freshName("mode");
        {
            fx::SaveHost host(a, palA);
            host.setStamp(Picture(10, 6, 3), cubePalette());
            ASSERT_EQ(host.save(name), ResultOk);
            ASSERT_EQ(host.append(name), ResultOk);
        }
        fx::SaveHost host(b, palB);
        const int32_t result = host.save(name, c.flags, c.optionFlags, c.page);
        const Bytes after = fx::memFileBytes(name);
        switch (c.outcome) {
        case Append:
            EXPECT_EQ(result, ResultOk);
            expectPages(name, {{a, palA}, {a, palA}, {b, palB}});
            break;
        case New:
            // A fresh header and the file cut behind the new ring frame: the
            // same bytes as a new file.
            EXPECT_EQ(result, ResultOk);
            EXPECT_EQ(after, freshBytes);
            break;
        case Replace:
            EXPECT_EQ(result, ResultOk);
            expectPages(name, {{a, palA}, {b, palB}});
            break;
        }
        EXPECT_EQ(host.endCalls, 1);
        kernTestMemFileRemove(name.c_str());
    }

    // A new file never looks at the options; one shorter than a header is new.
    for (const Bytes &start : {Bytes(), Bytes(100, 0x42)}) {
        const std::string name = freshName("mode-new");
        if (!start.empty())
            kernTestMemFilePut(name.c_str(), start.data(), int32_t(start.size()));
        fx::SaveHost host(b, palB);
        EXPECT_EQ(host.save(name, 0, 0x400, 7), ResultOk);
        EXPECT_EQ(fx::memFileBytes(name), freshBytes);
        kernTestMemFileRemove(name.c_str());
    }
    kernTestMemFileRemove(fresh.c_str());
}

// ---- Whole animations ---------------------------------------------------------

TEST(SavedAnimations, DecodeToTheSavedImages)
{
    fx::Rng rng(15);
    struct Size {
        int w, h;
    };
    const Size sizes[] = {{1, 1}, {2, 2}, {7, 5}, {64, 40}, {33, 1}, {1, 33}, {1000, 3}, {3, 700},
                         {12, 9}, {30, 4}};
    const bool ffmpeg = fx::haveFfmpeg();
    fx::TempDir scratch;
    const std::string &dir = scratch.path();
    for (const Size &s : sizes) {
        SCOPED_TRACE(testing::Message() << s.w << " x " << s.h);
        const std::string name = freshName("whole");
        std::vector<Page> pages;
        Picture picture = fx::randomPicture(rng, s.w, s.h, 6);
        for (int n = 0; n < 5; n++) {
            // Small changes, a page like the one before, and new colours;
            // every other page from a source stored last row first.
            if (n > 0)
                picture = n == 3 ? pages.back().picture : fx::mutate(rng, picture, 6);
            const Palette pal = n == 2 ? pages.back().palette : fx::randomPalette(rng);
            fx::SaveHost host(picture, pal, n % 2 == 1);
            const KernLiveCounts before = fx::liveNow();
            ASSERT_EQ(n == 0 ? host.save(name) : host.append(name), ResultOk);
            EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
            EXPECT_EQ(host.beginCalls, 1);
            EXPECT_EQ(host.endCalls, 1);
            EXPECT_TRUE(host.endAddressesMatched);
            // Encoders fetch with bit 0x1000 set; an append's rows all go
            // into the page bitmap before any encoder runs.
            for (int32_t flags : host.flagsSeen)
                EXPECT_EQ(flags, n == 0 ? FLT_SAVE_FLAG_FETCHING : FLT_SAVE_FLAG_APPEND);
            pages.push_back({picture, pal});
            expectPages(name, pages);
        }
        const Bytes b = fx::memFileBytes(name);
        EXPECT_EQ(headerOf(b).size(), b.size());
        if (ffmpeg && s.w % 2 == 0) {
            // ffmpeg leaves the last-pixel word aside: even widths only. It
            // also skips FLI_COPY chunks whose width is not a multiple of 4
            // ("incorrect size"): at other widths only page 1, BYTE_RUN.
            const std::string path = dir + "/saved.flc";
            ASSERT_TRUE(fx::writeFile(path, b));
            std::vector<fx::HostPage> theirs;
            std::string error;
            ASSERT_TRUE(fx::ffmpegPages(path, s.w, s.h, &theirs, &error)) << "ffmpeg failed: " << error;
            ASSERT_GE(theirs.size(), pages.size());
            const size_t compared = s.w % 4 == 0 ? pages.size() : 1;
            for (size_t n = 0; n < compared; n++) {
                SCOPED_TRACE(testing::Message() << "ffmpeg page " << n + 1);
                EXPECT_EQ(theirs[n].picture, pages[n].picture);
                EXPECT_EQ(theirs[n].palette, pages[n].palette);
            }
            // Looping, the ring frame gives page 1 again in its colours.
            if (compared == pages.size() && theirs.size() > pages.size()) {
                EXPECT_EQ(theirs[pages.size()].picture, pages[0].picture);
                EXPECT_EQ(theirs[pages.size()].palette, pages[0].palette);
            }
        }
        kernTestMemFileRemove(name.c_str());
    }
    if (!ffmpeg)
        GTEST_SKIP() << "ffmpeg is not installed: the saved files were read back by the filter "
                        "only, not compared with ffmpeg";
}

// ---- Pages with more to follow -------------------------------------------------

// Where the last counted page ends: off(frames), from the frames' own sizes.
uint32_t endOfPages(const Bytes &b)
{
    const FlicHeader h = headerOf(b);
    uint32_t at = h.firstFrameOffset();
    for (uint16_t i = 0; i < h.frames() && at + 16 <= b.size(); i++)
        at += chunkAt(b, at).size;
    return at;
}

// Saves with FLT_SAVE_OPTION_MORE_PAGES leave files that end with their
// last page (no ring frame) and read right; a plain append to one adds its
// page and a ring frame, and a run of such saves closed by a plain one is
// byte for byte the run of plain saves. Over a file that has a ring frame,
// the option cuts it away.
TEST(MorePages, PagesGoInWithoutARingFrameUntilThePlainLastSave)
{
    fx::Rng rng(41);
    struct Size {
        int w, h;
    };
    // 317 wide: BYTE_RUN pages; 1000 x 3 and 3 x 700: long and many lines.
    for (const Size s : {Size{1, 1}, Size{12, 9}, Size{317, 20}, Size{1000, 3}, Size{3, 700}}) {
        SCOPED_TRACE(testing::Message() << s.w << " x " << s.h);
        const std::string plain = freshName("more-plain"), more = freshName("more-pages");
        std::vector<Page> pages;
        Picture picture = fx::randomPicture(rng, s.w, s.h, 6);
        for (int n = 0; n < 6; n++) {
            SCOPED_TRACE(testing::Message() << "page " << n + 1);
            if (n > 0)
                picture = n == 4 ? pages[0].picture : fx::mutate(rng, picture, 6);
            const Palette pal = n == 2 ? pages.back().palette : fx::randomPalette(rng);
            pages.push_back({picture, pal});
            fx::SaveHost host(picture, pal, n % 2 == 1);
            if (n == 0)
                host.setStamp(fx::randomPicture(rng, 40, 30), pal);
            const int32_t flags = n == 0 ? 0 : FLT_SAVE_FLAG_APPEND;
            ASSERT_EQ(host.save(plain, flags), ResultOk);
            const bool last = n == 5;
            const KernLiveCounts before = fx::liveNow();
            ASSERT_EQ(host.save(more, flags, last ? 0 : FLT_SAVE_OPTION_MORE_PAGES), ResultOk);
            EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
            const Bytes b = fx::memFileBytes(more);
            if (last)
                break;
            EXPECT_EQ(headerOf(b).frames(), n + 1);
            EXPECT_EQ(headerOf(b).size(), b.size());
            EXPECT_EQ(endOfPages(b), b.size()) << "a ring frame behind the last page";
            std::vector<fx::HostPage> loaded;
            ASSERT_EQ(fx::hostLoadAll(more, &loaded), ResultOk);
            ASSERT_EQ(loaded.size(), pages.size());
            for (size_t i = 0; i < loaded.size(); i++) {
                EXPECT_EQ(loaded[i].picture, pages[i].picture) << "page " << i + 1;
                EXPECT_EQ(loaded[i].palette, pages[i].palette) << "page " << i + 1;
            }
        }
        // The plain last append wrote the ring frame: the file is the plain run's.
        expectPages(more, pages);
        EXPECT_EQ(fx::memFileBytes(more), fx::memFileBytes(plain));

        // One more page with the option onto the file with its ring frame.
        const Picture extra = fx::mutate(rng, picture, 6);
        const Palette extraPal = fx::randomPalette(rng);
        fx::SaveHost host(extra, extraPal);
        ASSERT_EQ(host.save(plain, FLT_SAVE_FLAG_APPEND, FLT_SAVE_OPTION_MORE_PAGES), ResultOk);
        const Bytes b = fx::memFileBytes(plain);
        EXPECT_EQ(headerOf(b).frames(), 7);
        EXPECT_EQ(endOfPages(b), b.size());
        EXPECT_EQ(headerOf(b).size(), b.size());
        pages.push_back({extra, extraPal});
        std::vector<fx::HostPage> loaded;
        ASSERT_EQ(fx::hostLoadAll(plain, &loaded), ResultOk);
        ASSERT_EQ(loaded.size(), pages.size());
        EXPECT_EQ(loaded.back().picture, extra);
        EXPECT_EQ(loaded.back().palette, extraPal);
        kernTestMemFileRemove(plain.c_str());
        kernTestMemFileRemove(more.c_str());
    }
}

// ---- Failures -------------------------------------------------------------------

bool isFailure(int32_t result)
{
    return result == 0 || result == ResultNoMemory || result == ResultSeekFailed ||
           result == ResultWriteFailed || result == ResultReadFailed ||
           result == ResultOpenFailed || result == ResultBadFormat;
}

// The pages a file's header counts decode to the pictures expected.
void expectCountedPages(const std::string &name, const std::vector<Page> &pages)
{
    std::vector<fx::HostPage> loaded;
    ASSERT_EQ(fx::hostLoadAll(name, &loaded), ResultOk);
    ASSERT_LE(loaded.size(), pages.size());
    for (size_t n = 0; n < loaded.size(); n++) {
        SCOPED_TRACE(testing::Message() << "page " << n + 1);
        EXPECT_EQ(loaded[n].picture, pages[n].picture);
        EXPECT_EQ(loaded[n].palette, pages[n].palette);
    }
}

TEST(SaveFailures, EveryKernelCallOfANewSave)
{
    fx::Rng rng(16);
    const Picture picture = fx::randomPicture(rng, 9, 4, 5);
    const Palette pal = paletteOf(17);
    int failures = 0;
    for (int n = 1;; n++) {
        SCOPED_TRACE(testing::Message() << "call " << n);
        const std::string name = freshName("fail-new");
        fx::SaveHost host(picture, pal);
        host.setStamp(fx::randomPicture(rng, 150, 90), pal);
        SaveRequest &request = host.request(name);
        const KernLiveCounts before = fx::liveNow();
        kernTestReset();
        kernTestFailCall(n, KernOpAny);
        const int32_t result = fltSave(&request);
        const bool fired = kernTestFaultFired() != 0;
        kernTestReset();
        EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
        EXPECT_EQ(host.endCalls, host.beginCalls);
        EXPECT_LE(host.beginCalls, 1);
        if (!fired) {
            EXPECT_EQ(result, ResultOk);
            kernTestMemFileRemove(name.c_str());
            break;
        }
        if (result == ResultOk) {
            // A failure the save could step over (a seek to where the file
            // already stood, an open of a file that is not there): the file
            // is whole.
            expectPages(name, {{picture, pal}});
            kernTestMemFileRemove(name.c_str());
            continue;
        }
        failures++;
        EXPECT_TRUE(isFailure(result)) << result;
        // No file, part of a header, an empty animation, or one page
        // without its ring frame: never a page that does not decode.
        const Bytes b = fx::memFileBytes(name);
        if (b.size() >= 128 && headerOf(b).magic() == 0xAF12) {
            const FlicHeader h = headerOf(b);
            EXPECT_LE(h.frames(), 1);
            EXPECT_LE(h.size(), b.size());
            if (h.frames() == 1)
                expectCountedPages(name, {{picture, pal}});
        }
        kernTestMemFileRemove(name.c_str());
    }
    EXPECT_GT(failures, 30);
}

TEST(SaveFailures, EveryKernelCallOfAnAppend)
{
    const Example e = workedExample(40);
    const Picture added = rowsOf(4, {{7, 7, 0, 0}, {3, 3, 3, 1}});
    const Palette pal = paletteOf(18);
    std::vector<Page> pages = e.pages;
    pages.push_back({added, pal});
    // Plain, and with more pages to follow (no ring frame behind the page).
    for (const int32_t option : {0, FLT_SAVE_OPTION_MORE_PAGES}) {
        SCOPED_TRACE(testing::Message() << "option flags " << option);
        int failures = 0;
        for (int n = 1;; n++) {
            SCOPED_TRACE(testing::Message() << "call " << n);
            const std::string name = fx::memFile("save-fail-append", e.bytes);
            fx::SaveHost host(added, pal);
            SaveRequest &request = host.request(name, FLT_SAVE_FLAG_APPEND, option);
            const KernLiveCounts before = fx::liveNow();
            kernTestReset();
            kernTestFailCall(n, KernOpAny);
            const int32_t result = fltSave(&request);
            const bool fired = kernTestFaultFired() != 0;
            kernTestReset();
            EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
            EXPECT_EQ(host.endCalls, host.beginCalls);
            if (!fired) {
                EXPECT_EQ(result, ResultOk);
                kernTestMemFileRemove(name.c_str());
                break;
            }
            if (result == ResultOk) {
                if (option == 0) {
                    expectPages(name, pages);
                } else {
                    const Bytes b = fx::memFileBytes(name);
                    EXPECT_EQ(headerOf(b).size(), b.size());
                    EXPECT_EQ(endOfPages(b), b.size());
                    expectCountedPages(name, pages);
                    EXPECT_EQ(headerOf(b).frames(), pages.size());
                }
                kernTestMemFileRemove(name.c_str());
                continue;
            }
            failures++;
            EXPECT_TRUE(isFailure(result)) << result;
            // A failed append leaves the old pages: the file as it was, or,
            // once the new page was written over the ring frame, the old header
            // with its size ending at the last page and the file cut there.
            const Bytes b = fx::memFileBytes(name);
            const FlicHeader h = headerOf(b);
            EXPECT_EQ(h.frames(), 3);
            EXPECT_EQ(Bytes(b.begin() + 128, b.begin() + 1152),
                      Bytes(e.bytes.begin() + 128, e.bytes.begin() + 1152));
            if (b != e.bytes) {
                Bytes cut(e.bytes.begin(), e.bytes.begin() + 1152);
                cut[0] = 0x80;
                cut[1] = 0x04;
                EXPECT_EQ(b, cut);
            }
            expectCountedPages(name, {pages.begin(), pages.end() - 1});
            kernTestMemFileRemove(name.c_str());
        }
        EXPECT_GT(failures, 30);
    }
}

TEST(SaveFailures, EveryHostCallback)
{
    fx::Rng rng(19);
    const Picture picture = fx::randomPicture(rng, 6, 5, 4);
    const Palette pal = paletteOf(20);
    const Example e = workedExample(40);
    const Picture added(4, 2, 6);

    // convertBegin failing: its result, convertEnd all the same, and no file
    // made or changed; the request's flags hold what the host left.
    for (bool append : {false, true}) {
        SCOPED_TRACE(append ? "append" : "new");
        const std::string name =
            append ? fx::memFile("save-begin-fail", e.bytes) : freshName("begin-fail");
        fx::SaveHost host(append ? added : picture, pal);
        host.beginResult = 0;
        host.setFlags = true;
        host.flagsAfterBegin = append ? 0x24 : 0x20;
        SaveRequest &request = host.request(name, append ? FLT_SAVE_FLAG_APPEND : 0);
        EXPECT_EQ(fltSave(&request), 0);
        EXPECT_EQ(request.flags, host.flagsAfterBegin);
        EXPECT_EQ(host.beginCalls, 1);
        EXPECT_EQ(host.endCalls, 1);
        EXPECT_TRUE(host.endAddressesMatched);
        if (append)
            EXPECT_EQ(fx::memFileBytes(name), e.bytes);
        else
            EXPECT_FALSE(exists(name));
        kernTestMemFileRemove(name.c_str());
    }

    // convertGetRow failing at each call of a new save: its result; the
    // page is counted only when the failure falls in the ring frame.
    for (int n = 1;; n++) {
        SCOPED_TRACE(testing::Message() << "new save, row call " << n);
        const std::string name = freshName("row-fail");
        fx::SaveHost host(picture, pal);
        host.failGetRowAt = n;
        host.getRowFailure = -50 - n;
        const int32_t result = host.save(name);
        if (host.getRowCalls < n) {
            EXPECT_EQ(result, ResultOk);
            EXPECT_EQ(n, 2 * picture.height + 1) << "page rows, then the ring frame's";
            kernTestMemFileRemove(name.c_str());
            break;
        }
        EXPECT_EQ(result, -50 - n);
        EXPECT_EQ(host.endCalls, 1);
        EXPECT_EQ(headerOf(fx::memFileBytes(name)).frames(), n <= picture.height ? 0 : 1);
        expectCountedPages(name, {{picture, pal}});
        kernTestMemFileRemove(name.c_str());
    }

    // convertGetRow failing while an append fills the page bitmap: the save
    // ends with it and the file is untouched; a page with missing rows is
    // never saved.
    for (int n = 1; n <= added.height; n++) {
        SCOPED_TRACE(testing::Message() << "append, row call " << n);
        const std::string name = fx::memFile("save-append-row-fail", e.bytes);
        fx::SaveHost host(added, pal);
        host.failGetRowAt = n;
        host.getRowFailure = -60;
        EXPECT_EQ(host.append(name), -60);
        EXPECT_EQ(fx::memFileBytes(name), e.bytes);
        EXPECT_EQ(host.endCalls, 1);
        kernTestMemFileRemove(name.c_str());
    }
}

TEST(SaveFailures, FailedOpensNeverMakeAnExistingFileNew)
{
    // When the first open (or its header read) fails, the file is taken
    // for a new one; a file that turns out to hold a header is refused
    // rather than written over.
    const Example e = workedExample(40);
    for (KernOp op : {KernOpFileOpen, KernOpFileRead}) {
        SCOPED_TRACE(op);
        const std::string name = fx::memFile("save-open-fail", e.bytes);
        fx::SaveHost host(Picture(4, 2, 1), paletteOf(21));
        SaveRequest &request = host.request(name, FLT_SAVE_FLAG_APPEND);
        kernTestReset();
        kernTestFailCall(1, op);
        EXPECT_EQ(fltSave(&request), ResultOpenFailed);
        kernTestReset();
        EXPECT_EQ(fx::memFileBytes(name), e.bytes);
        kernTestMemFileRemove(name.c_str());
    }
}

TEST(SaveFailures, AnExistingFileMadeNewStaysUntilItsPageIsBegun)
{
    // Saving page 1 without an edit bit makes an existing FLC file new. What
    // the new page needs besides the file (the working bitmap, the stamp) is
    // obtained before the old animation is written over, so that a lack of
    // it leaves the animation as it was.
    const Example e = workedExample(40);
    const struct Case {
        const char *name;
        KernOp op;
        int64_t nth;
        int32_t result;
    } cases[] = {
        {"the working bitmap's storage", KernOpBitmapAllocate, 1, 0},
        {"the working bitmap's record", KernOpBitmapInit, 2, 0},
        {"the stamp record", KernOpMemAlloc, 3, 0},
        {"the stamp's resize", KernOpBitmapResize, 1, 0},
        {"the stamp's colours", KernOpBitmapColorResolve, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = fx::memFile("save-made-new", e.bytes);
        fx::Rng rng(22);
        fx::SaveHost host(Picture(4, 2, 1), paletteOf(23));
        host.setStamp(fx::randomPicture(rng, 150, 90), paletteOf(24));
        SaveRequest &request = host.request(name, 0, 0, 1);
        const KernLiveCounts before = fx::liveNow();
        kernTestReset();
        kernTestFailCall(c.nth, c.op);
        EXPECT_EQ(fltSave(&request), c.result);
        EXPECT_TRUE(kernTestFaultFired());
        kernTestReset();
        EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
        EXPECT_EQ(host.endCalls, 1);
        EXPECT_EQ(fx::memFileBytes(name), e.bytes);
        kernTestMemFileRemove(name.c_str());
    }
}

} // namespace
