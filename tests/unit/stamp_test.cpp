// Postage stamps: finding the PSTAMP sub-chunk, its three data forms and
// the cube palette every stamp carries.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "format/frames.h"
#include "read/read.h"
#include "test_util.h"
#include "unprivileged.h"

namespace {

using fx::Bytes;
using fx::Picture;

// A PSTAMP sub-chunk: the 12-byte stamp header and its data.
Bytes pstamp(uint16_t w, uint16_t h, uint16_t type, const Bytes &data, uint16_t xlate = 1,
             int64_t dataSize = -1)
{
    // The default size of 6 plus the data length equals the size field (4 bytes), the type field
    // (2) and the data; height, width and xlate are left out. For 24 bytes of data it is 30.
    Bytes p;
    // Height goes into the header before width, the reverse of the parameter order.
    fx::put16(p, h);
    fx::put16(p, w);
    fx::put16(p, xlate);
    // dataSize is 64 bits wide so that -1 can mean "work it out" while any 32-bit value,
    // 0xDEADBEEF included, can still be written as given.
    fx::put32(p, dataSize >= 0 ? uint32_t(dataSize) : uint32_t(6 + data.size()));
    fx::put16(p, type);
    fx::append(p, data);
    return fx::subChunk(PSTAMP, p);
}

// n must not exceed b.size(); nothing here clamps it, and a larger n would read past the end of b.
Bytes truncated(const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + long(n)); }

Bytes copyStamp(const Picture &p) { return pstamp(uint16_t(p.width), uint16_t(p.height), FPS_COPY, fx::copy(p)); }

Bytes flcFile(int w, int h, const std::vector<Bytes> &chunks, uint16_t frames = 0)
{
    fx::HeaderFields f;
    f.width = uint16_t(w);
    f.height = uint16_t(h);
    // Zero stands for "as many as there are chunks". An explicit count lets a test write a header
    // that promises more frames than the file holds.
    f.frames = frames ? frames : uint16_t(chunks.size());
    return fx::file(f, chunks);
}

// The 216 matches the number of cube colours, so the pixels can stand for palette entries of a
// stamp. The same seed gives the same picture.
Picture stampPicture(int w, int h, uint32_t seed)
{
    fx::Rng rng(seed);
    return fx::randomPicture(rng, w, h, 216);
}

// What one read gave back. Only a read that ends in ResultOk fills picture and colors; otherwise
// both stay empty, so callers check result first.
struct Stamp {
    int32_t result = 0;
    bool faultFired = false;
    Picture picture;
    std::vector<uint8_t> colors; // 4-byte entries
};

// Calls the stamp reader on the named file with a fresh destination and
// checks what every call must keep: nothing leaked, and a destination left
// as it was on failure. With failAt, that kernel call of the read fails.
Stamp readStampOf(const std::string &name, int64_t failAt = 0)
{
    Stamp s;
    BitmapHandle dest;
    // The whole record is cleared before recordSize is set, because the failure check below
    // compares it byte by byte with a copy.
    std::memset(&dest, 0, sizeof dest);
    dest.recordSize = KERN_BITMAP_RECORD_SIZE;
    const BitmapHandle untouched = dest;
    const KernLiveCounts before = fx::liveNow();
    StampRequest request{name.c_str(), &dest};
    // The fault is armed directly before getStamp, after the file has been prepared, so failAt 1
    // means the first kernel call of the read itself.
    if (failAt > 0) {
        kernTestReset();
        kernTestFailCall(failAt, KernOpAny);
    }
    s.result = getStamp(&request);
    // The fired flag is read before the reset, and the reset comes before the row reads and frees
    // below, so that a fault still waiting cannot hit the test's own kernel calls.
    if (failAt > 0) {
        s.faultFired = kernTestFaultFired() != 0;
        kernTestReset();
    }
    // Anything but ResultOk takes this path, also the 0 that a refused bitmap copy returns. There
    // is then no bitmap to free, since the destination must still hold its starting bytes.
    if (s.result != ResultOk) {
        EXPECT_EQ(std::memcmp(&dest, &untouched, sizeof dest), 0);
        EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
        return s;
    }
    // Rows are packed without padding: row y starts at y * width, and each row read must report
    // the full width.
    s.picture = Picture(dest.width, dest.height);
    for (int y = 0; y < dest.height; y++)
        EXPECT_EQ(kernBitmapGetRow(&dest, s.picture.pixels.data() + size_t(y) * dest.width, y,
                                   dest.width),
                  dest.width);
    // The table is copied out before kernBitmapFree, as it is reached through the bitmap. A null
    // table or a count of 0 leaves colors empty, which then fails the comparison with the cube.
    const unsigned char *table = kernBitmapColors(&dest);
    const int32_t count = kernBitmapColorCount(&dest);
    if (table && count > 0)
        s.colors.assign(table, table + 4 * count);
    // After a success the bitmap belongs to the caller, so the live counts can match only once it
    // has been freed.
    kernBitmapFree(&dest);
    EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
    return s;
}

using fx::cubeColors;

TEST(BuildCubePalette, SixLevelsTopAt213)
{
    // The palette comes back in a block that the caller frees with kernMemFree. Six levels for
    // each of three colours make 6 * 6 * 6 = 216 entries, and at 4 bytes each that is the 864
    // compared below.
    unsigned char *table = nullptr;
    int32_t count = 0;
    ASSERT_EQ(buildCubePalette(&table, &count), ResultOk);
    EXPECT_EQ(count, 216);
    EXPECT_EQ(std::vector<uint8_t>(table, table + 864), cubeColors());
    kernMemFree(table);

    kernTestReset();
    kernTestFailCall(1, KernOpMemAlloc);
    EXPECT_EQ(buildCubePalette(&table, &count), ResultNoMemory);
    kernTestReset();
}

TEST(GetStamp, FindsTheFirstStampOfTheFirstFrame)
{
    fx::Rng rng(9);
    // The two stamps and the frame all differ in size, so a read that picked the wrong one would
    // show in the dimensions as well as in the pixels.
    const Picture a = stampPicture(6, 4, 1), b = stampPicture(3, 5, 2);
    const fx::Palette pal = fx::randomPalette(rng);
    const Picture frame = fx::randomPicture(rng, 16, 10);
    const Bytes color = fx::subChunk(COLOR_256, fx::color256(pal));
    const Bytes pixels = fx::subChunk(BYTE_RUN, fx::byteRun(frame));
    // The cut lengths add up the headers: 128 bytes for the file, 16 for the frame, 6 for the
    // sub-chunk. 128 + 16 + 6 + 8 = 158 therefore leaves 8 of the 12 stamp header bytes, and 128 +
    // 16 + 3 = 147 leaves half a sub-chunk header. In the count-of-0 case the stamp's bytes are
    // present, but the frame header says there is nothing to look at.
    struct Case {
        const char *name;
        Bytes file;
        int32_t result;
        Picture picture;
    } cases[] = {
        {"colour, stamp, picture", flcFile(16, 10, {fx::frame({color, copyStamp(a), pixels})}),
         ResultOk, a},
        {"run-length stamp", flcFile(16, 10, {fx::frame({pstamp(6, 4, FPS_BRUN, fx::byteRun(a)), pixels})}),
         ResultOk, a},
        {"only the first of two stamps", flcFile(16, 10, {fx::frame({copyStamp(a), copyStamp(b)})}),
         ResultOk, a},
        {"xlate and data size are not read",
         flcFile(16, 10, {fx::frame({pstamp(6, 4, FPS_COPY, fx::copy(a), 7, 0xDEADBEEF)})}),
         ResultOk, a},
        {"a stamp in the second frame only",
         flcFile(16, 10, {fx::frame({color, pixels}), fx::frame({copyStamp(a)})}), ResultNoStamp, {}},
        {"a sub-chunk count of 0", flcFile(16, 10, {fx::frame({copyStamp(a)}, 0, -1, 0)}),
         ResultNoStamp, {}},
        {"stamp data type 17", flcFile(16, 10, {fx::frame({pstamp(6, 4, 17, fx::copy(a))})}),
         ResultBadFormat, {}},
        {"a file that ends inside the stamp header",
         truncated(flcFile(16, 10, {fx::frame({copyStamp(a)})}), 128 + 16 + 6 + 8),
         ResultReadFailed, {}},
        {"a file that ends inside a sub-chunk header",
         truncated(flcFile(16, 10, {fx::frame({copyStamp(a)})}), 128 + 16 + 3),
         ResultReadFailed, {}},
        {"a file without a frame", flcFile(16, 10, {}), ResultReadFailed, {}},
        {"a short header", Bytes(60, 0), ResultReadFailed, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Stamp s = readStampOf(fx::memFile("stamp", c.file));
        EXPECT_EQ(s.result, c.result);
        if (c.result == ResultOk) {
            EXPECT_EQ(s.picture, c.picture);
            EXPECT_EQ(s.colors, cubeColors());
        }
    }
    // Removing the name first makes sure it is absent, so the result has to be the open failure
    // and not a read failure.
    kernTestMemFileRemove("mem:no-such-file");
    EXPECT_EQ(readStampOf("mem:no-such-file").result, ResultOpenFailed);
}

TEST(GetStamp, CopyPixelsAreCubeIndices)
{
    Picture p(4, 1);
    // An index is 36 * red + 6 * green + blue, each level running from 0 to 5. So 5 is full blue,
    // 36 is red at level one (42), and 215 = 180 + 30 + 5 is white at 213.
    p.pixels = {0, 5, 36, 215};
    const Stamp s = readStampOf(fx::memFile("stamp-cube", flcFile(8, 8, {fx::frame({copyStamp(p)})})));
    ASSERT_EQ(s.result, ResultOk);
    ASSERT_EQ(s.colors.size(), 864u);
    struct Expect {
        uint8_t r, g, b;
    } colour[4] = {{0, 0, 0}, {0, 0, 213}, {42, 0, 0}, {213, 213, 213}};
    for (int x = 0; x < 4; x++) {
        // Entries are 4 bytes in the order blue, green, red, so index 36 starts at byte 144 and
        // its red is byte 146.
        const size_t i = 4 * size_t(s.picture.at(x, 0));
        EXPECT_EQ(s.colors[i + 2], colour[x].r) << x;
        EXPECT_EQ(s.colors[i + 1], colour[x].g) << x;
        EXPECT_EQ(s.colors[i + 0], colour[x].b) << x;
    }
}

// A destination the kernel will not copy into: its refusal comes back, and
// the stamp's storage is freed all the same.
TEST(GetStamp, RefusedCopyIsReported)
{
    const Picture p = stampPicture(3, 3, 21);
    const std::string name = fx::memFile("stamp-copy", flcFile(8, 8, {fx::frame({copyStamp(p)})}));
    BitmapHandle dest;
    std::memset(&dest, 0, sizeof dest);
    // This differs from the KERN_BITMAP_RECORD_SIZE a valid destination carries, and it is what
    // makes the kernel refuse. readStampOf sets the valid size itself, so this test calls getStamp
    // directly.
    dest.recordSize = 100;
    const KernLiveCounts before = fx::liveNow();
    StampRequest request{name.c_str(), &dest};
    EXPECT_EQ(getStamp(&request), 0);
    EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
    EXPECT_EQ(kernBitmapColors(&dest), nullptr);
}

// A picture of 2 x 2 blocks, so that halving it picks the same value
// whichever pixel of a block the scaler takes.
Picture blockPicture(int w, int h, uint32_t seed)
{
    fx::Rng rng(seed);
    Picture p(w, h);
    for (int y = 0; y < h; y += 2)
        for (int x = 0; x < w; x += 2) {
            // These are frame pixels that get looked up in a 256-entry table, so they use the full
            // byte range and not just the 216 cube indices.
            const uint8_t v = uint8_t(rng.below(256));
            // The bounds checks cut the last block when a side is odd: at a width of 5 the third
            // block is one pixel wide.
            for (int dy = 0; dy < 2 && y + dy < h; dy++)
                for (int dx = 0; dx < 2 && x + dx < w; dx++)
                    p.at(x + dx, y + dy) = v;
        }
    return p;
}

// One entry for each possible pixel value, and each entry below 216, so a translated pixel is a
// valid cube index.
Bytes randomTable(uint32_t seed)
{
    fx::Rng rng(seed);
    Bytes t(256);
    for (uint8_t &v : t)
        v = uint8_t(rng.below(216));
    return t;
}

// Builds the expected stamp: take the top left pixel of each scale x scale block and send it
// through the table. At scale 2, stamp pixel (1, 0) comes from picture pixel (2, 0). This predicts
// the scaler's output only for pictures whose blocks are uniform, as blockPicture makes them.
Picture mapped(const Picture &p, const Bytes &table, int scale)
{
    Picture s(p.width / scale, p.height / scale);
    for (int y = 0; y < s.height; y++)
        for (int x = 0; x < s.width; x++)
            s.at(x, y) = table[p.at(x * scale, y * scale)];
    return s;
}

TEST(GetStamp, TranslatedStampsComeFromTheFirstPicture)
{
    fx::Rng rng(31);
    const fx::Palette pal = fx::randomPalette(rng);
    const Bytes color = fx::subChunk(COLOR_256, fx::color256(pal));
    const Bytes table = randomTable(4);
    // Sends every pixel to cube entry 0, which is black.
    const Bytes zeros(256, 0);
    const Picture small = blockPicture(8, 6, 1);
    const Picture big = blockPicture(320, 200, 2);
    const Picture wide = blockPicture(300, 20, 3);
    // The width and height are those of the finished stamp, not of the picture. The data is only
    // the 256-byte table; the pixels come from a BYTE_RUN sub-chunk elsewhere in the file.
    auto xlat = [](int w, int h, const Bytes &t) {
        return pstamp(uint16_t(w), uint16_t(h), FPS_XLAT256, t);
    };
    auto brun = [](const Picture &p) { return fx::subChunk(BYTE_RUN, fx::byteRun(p)); };

    // A prefix chunk at 128 with the first frame behind it.
    const Bytes prefix = fx::chunk(PREFIX_TYPE, Bytes(40, 0x11));
    fx::HeaderFields pf;
    pf.width = 8;
    pf.height = 6;
    pf.frames = 1;
    // The offset must be set before fx::header turns the fields into bytes. It points past the
    // prefix, where the frame is appended. flcFile leaves this field alone, so the file is put
    // together by hand.
    pf.firstFrameOffset = uint32_t(128 + prefix.size());
    Bytes prefixed = fx::header(pf);
    fx::append(prefixed, prefix);
    fx::append(prefixed, fx::frame({color, xlat(8, 6, table), brun(small)}));

    // The expected scale follows from the picture and stamp sizes: 320 x 200 to 160 x 100 and 300
    // x 20 to 150 x 10 both halve. In the last case the picture is stored as FLI_COPY, which the
    // translation does not use, so the read succeeds with every pixel 0.
    struct Case {
        const char *name;
        Bytes file;
        Picture expected;
    } cases[] = {
        {"same size: each pixel through the table",
         flcFile(8, 6, {fx::frame({color, xlat(8, 6, table), brun(small)})}), mapped(small, table, 1)},
        {"320 x 200 halved, wider than 100",
         flcFile(320, 200, {fx::frame({color, xlat(160, 100, table), brun(big)})}), mapped(big, table, 2)},
        {"a table of zeros is all black",
         flcFile(320, 200, {fx::frame({color, xlat(160, 100, zeros), brun(big)})}), mapped(big, zeros, 2)},
        {"300 wide, halved to 150",
         flcFile(300, 20, {fx::frame({xlat(150, 10, table), brun(wide)})}), mapped(wide, table, 2)},
        {"the picture in a later frame",
         flcFile(8, 6, {fx::frame({color, xlat(8, 6, table)}), fx::frame({brun(small)})}),
         mapped(small, table, 1)},
        {"a prefix chunk ahead of a one-frame file", prefixed, mapped(small, table, 1)},
        {"no BYTE_RUN anywhere: the stamp stays blank",
         flcFile(8, 6, {fx::frame({xlat(4, 3, table), fx::subChunk(FLI_COPY, fx::copy(small))})}),
         Picture(4, 3, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Stamp s = readStampOf(fx::memFile("stamp-xlat", c.file));
        ASSERT_EQ(s.result, ResultOk);
        EXPECT_EQ(s.picture, c.expected);
        EXPECT_EQ(s.colors, cubeColors());
    }
}

TEST(GetStamp, TranslationWalkFailures)
{
    const Bytes table = randomTable(8);
    // With no BYTE_RUN beside the stamp, the search for a picture has to go on past it and runs
    // into whatever the header counts promise.
    const Bytes stampOnly = fx::frame({pstamp(4, 3, FPS_XLAT256, table)});
    // 128 + 16 + 6 + 12 + 100 = 262 bytes leave 100 of the table's 256. The other two files are
    // whole but promise one item too many: a second frame gives ResultReadFailed, a second
    // sub-chunk gives ResultBadFormat.
    struct Case {
        const char *name;
        Bytes file;
        int32_t result;
    } cases[] = {
        {"a short translation table",
         truncated(flcFile(8, 6, {stampOnly}), 128 + 16 + 6 + 12 + 100),
         ResultReadFailed},
        {"a chunk header beyond the file", flcFile(8, 6, {stampOnly}, 2), ResultReadFailed},
        {"a sub-chunk header beyond the file", flcFile(8, 6, {fx::frame({pstamp(4, 3, FPS_XLAT256, table)}, 0, -1, 2)}),
         ResultBadFormat},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readStampOf(fx::memFile("stamp-walk", c.file)).result, c.result);
    }
}

// Every kernel call of a stamp read failing once, for each form: a result
// of the failure table, nothing leaked, the destination untouched, the file
// unchanged (checked inside readStampOf and here).
TEST(GetStamp, EveryFailingCall)
{
    fx::Rng rng(3);
    const fx::Palette pal = fx::randomPalette(rng);
    const Picture a = stampPicture(7, 5, 6);
    const Picture frame = blockPicture(20, 10, 7);
    const Bytes color = fx::subChunk(COLOR_256, fx::color256(pal));
    const Bytes pixels = fx::subChunk(BYTE_RUN, fx::byteRun(frame));
    struct Case {
        const char *name;
        Bytes file;
    } cases[] = {
        {"run-length", flcFile(20, 10, {fx::frame({color, pstamp(7, 5, FPS_BRUN, fx::byteRun(a)), pixels})})},
        {"raw", flcFile(20, 10, {fx::frame({color, copyStamp(a), pixels})})},
        {"translated", flcFile(20, 10, {fx::frame({color, pstamp(10, 5, FPS_XLAT256, randomTable(1)), pixels})})},
    };
    for (const Case &c : cases) {
        const std::string name = fx::memFile("stamp-fault", c.file);
        // A read without a fault sets the reference, and shows that the file itself is good before
        // any failure is blamed on the fault.
        const Stamp good = readStampOf(name);
        ASSERT_EQ(good.result, ResultOk);
        // The loop needs no count of kernel calls. If a read made 12, n = 1 to 12 would each fail
        // one of them, and n = 13 would find nothing left to fail and end the loop.
        for (int64_t n = 1;; n++) {
            SCOPED_TRACE(std::string(c.name) + " call " + std::to_string(n));
            const Stamp s = readStampOf(name, n);
            EXPECT_EQ(fx::memFileBytes(name), c.file);
            // A read may get over a failed call, but then the stamp must equal the reference; a
            // partly filled one must not pass as success.
            if (s.result == ResultOk) {
                EXPECT_EQ(s.picture, good.picture);
                EXPECT_EQ(s.colors, good.colors);
            } else {
                EXPECT_TRUE(s.result == ResultNoMemory || s.result == ResultOpenFailed ||
                            s.result == ResultReadFailed || s.result == ResultSeekFailed ||
                            s.result == ResultBadFormat || s.result == 0)
                    << s.result;
            }
            if (!s.faultFired)
                break;
            // Stops the loop if the fault keeps firing, which would otherwise make it endless.
            ASSERT_LT(n, 400);
        }
    }
}

// The stamp is only read, so a file that may not be written gives it too.
#ifdef __linux__
TEST(GetStamp, OpensTheFileReadOnly)
{
    // A running program cannot be opened for writing, not even by root: the
    // read fails on what it finds there, but the file opens.
    EXPECT_NE(readStampOf("/proc/self/exe").result, ResultOpenFailed);
}
#endif

// A file its reader may not write still gives its stamp. Root may write
// any file, so the case runs as an ordinary user.
TEST(GetStamp, ReadOnlyFile)
{
    const Picture a = stampPicture(5, 5, 12);
    fx::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // Another user needs search permission on the directory to reach the file inside it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir.path() + "/readonly.flc";
    // The file is written before its mode drops to 0444, since an ordinary owner could not open it
    // for writing afterwards.
    ASSERT_TRUE(fx::writeFile(path, flcFile(8, 8, {fx::frame({copyStamp(a)})})));
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    fx::asUnprivilegedUser([&] {
        // "r+" asks for write access without truncating, so the probe leaves the file's content
        // alone.
        FILE *f = std::fopen(path.c_str(), "r+");
        const bool writable = f != nullptr;
        if (f)
            std::fclose(f);
        if (writable) {
#if !defined(_WIN32)
            // Once the switch to the unprivileged user has worked, being able to write is an error
            // and not a reason to skip. Any other user who can write takes the skip below.
            ASSERT_NE(geteuid(), fx::unprivilegedId) << "user 65534 may write read-only files";
#endif
            GTEST_SKIP() << "this user may write read-only files";
        }
        const Stamp s = readStampOf(path);
        EXPECT_EQ(s.result, ResultOk);
        EXPECT_EQ(s.picture, a);
    });
}

} // namespace
