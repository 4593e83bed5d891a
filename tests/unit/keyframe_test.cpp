// The key-frame writers: palette packet, raw lines and whole key frames.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "encode/encode.h"
#include "format/frames.h"
#include "page_decode.h"
#include "test_util.h"

namespace {

using fx::Bytes;

// The values step down by 3 and wrap at a byte: entry 85 is 0 and entry 86 is 253. As 3 and 256
// share no factor, a value comes back only after 256 entries, so colours written from a shifted
// position show up.
fx::Palette testPalette()
{
    fx::Palette p{};
    for (size_t i = 0; i < p.size(); i++)
        p[i] = uint8_t(255 - i * 3);
    return p;
}

// The name goes out through the pointer because the tests read the file back by name once the
// handle is closed.
int32_t openEmpty(const std::string &tag, std::string *name)
{
    *name = fx::memFile(tag, {});
    return kernFileOpen(name->c_str(), KERN_OPEN_READWRITE, KERN_PERM_WRITE);
}

// An 8-bit bitmap of the picture, pixel storage obtained from the kernel.
BitmapHandle *makeBitmap(const fx::Picture &p)
{
    BitmapHandle *b = static_cast<BitmapHandle *>(kernMemAlloc(KERN_BITMAP_RECORD_SIZE));
    if (kernBitmapInit(b, KERN_BITMAP_RECORD_SIZE, p.width, p.height, 8) != 1 ||
        kernBitmapAllocate(b, 1) != 1)
        return b;
    // The access taken here stays open until dropBitmap, so a test can pass the bitmap straight to
    // the writers.
    kernBitmapAccess(b);
    for (int y = 0; y < p.height; y++)
        (void)kernBitmapPutRow(b, p.pixels.data() + size_t(y) * p.width, y, p.width);
    return b;
}

// Undoes makeBitmap in reverse. The record goes last, since the two calls before it still work on
// it.
void dropBitmap(BitmapHandle *b)
{
    kernBitmapRelease(b);
    kernBitmapFree(b);
    kernMemFree(b);
}

// A count byte of 0 means 256 colours, hence 768 bytes, while 255 gives 765. The skip is just
// written into the packet: with skip 5 the colours still come from the start of the array passed
// in.
TEST(WriteColorChunk, WritesSkipCountAndColours)
{
    const fx::Palette pal = testPalette();
    struct Case {
        uint8_t skip;
        uint8_t count;
        size_t colours;
    } cases[] = {{0, 0, 768}, {0, 3, 9}, {5, 1, 3}, {0, 255, 765}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.count));
        std::string name;
        const int32_t file = openEmpty("color", &name);
        EXPECT_EQ(writeColorChunk(pal.data(), c.skip, c.count, file), ResultOk);
        kernFileClose(file);
        Bytes expected = {c.skip, c.count};
        expected.insert(expected.end(), pal.begin(), pal.begin() + long(c.colours));
        EXPECT_EQ(fx::memFileBytes(name), expected);
    }
}

// Pixels go as BYTE_RUN at every width (the smallest coding of each line),
// in a sub-chunk of even size.
TEST(WriteKeyFrame, FrameBytesAtEveryWidth)
{
    const fx::Palette pal = testPalette();
    const struct Case {
        uint16_t w, h;
        Bytes picture; // the last sub-chunk, header included
    } cases[] = {
        {2, 2, {0x0E, 0, 0, 0, 0x0F, 0, 0x01, 0xFE, 1, 2, 0x01, 0xFE, 3, 4}},
        {4, 1, {0x0C, 0, 0, 0, 0x0F, 0, 0x01, 0xFC, 1, 2, 3, 4}},
        // An odd sub-chunk gets a zero byte, counted in its size.
        {3, 1, {0x0C, 0, 0, 0, 0x0F, 0, 0x01, 0xFD, 1, 2, 3, 0}},
        // A last sub-chunk under 10 bytes is padded with zeros.
        {1, 1, {0x0A, 0, 0, 0, 0x0F, 0, 0x01, 0x01, 1, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        fx::Picture pic(c.w, c.h);
        for (size_t i = 0; i < pic.pixels.size(); i++)
            pic.pixels[i] = uint8_t(i + 1);
        BitmapHandle *bitmap = makeBitmap(pic);
        FlicDecodeState state;
        std::memset(&state, 0, sizeof state);
        state.workingBitmap = bitmap;
        std::memcpy(state.palette, pal.data(), 768);

        std::string name;
        const int32_t file = openEmpty("key-bytes", &name);
        EXPECT_EQ(writeKeyFrame(&state, c.w, c.h, file), ResultOk);
        const uint32_t size = uint32_t(794 + c.picture.size());
        EXPECT_EQ(kernFileSeek(file, 0, KERN_SEEK_CUR), int32_t(size)); // left behind the frame
        kernFileClose(file);
        dropBitmap(bitmap);

        Bytes expected = {uint8_t(size), uint8_t(size >> 8), 0, 0, 0xFA, 0xF1, 0x02, 0x00,
                          0, 0, 0, 0, 0, 0, 0, 0,
                          0x0A, 0x03, 0x00, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00};
        expected.insert(expected.end(), pal.begin(), pal.end());
        expected.insert(expected.end(), c.picture.begin(), c.picture.end());
        EXPECT_EQ(fx::memFileBytes(name), expected);
    }
}

// Zero counts as a multiple of 4, so width 0 takes FLI_COPY and width 5 takes BYTE_RUN even with
// no rows.
TEST(WriteKeyFrame, EmptyPicturesWriteNoLinesAndCutNothing)
{
    struct Case {
        uint16_t w, h, type;
    } cases[] = {{5, 0, BYTE_RUN}, {0, 3, FLI_COPY}, {0, 0, FLI_COPY}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        // The bitmap is a real 4x4 one although the size passed to the writer is empty, so the
        // writer has to go by its arguments and not by the bitmap.
        BitmapHandle *bitmap = makeBitmap(fx::Picture(4, 4));
        FlicDecodeState state;
        std::memset(&state, 0, sizeof state);
        state.workingBitmap = bitmap;
        // Written over the front of a longer file: the bytes behind stay.
        const Bytes old(1000, 0xEE);
        const std::string name = fx::memFile("key-empty", old);
        const int32_t file = kernFileOpen(name.c_str(), KERN_OPEN_READWRITE, KERN_PERM_WRITE);
        EXPECT_EQ(writeKeyFrame(&state, c.w, c.h, file), ResultOk);
        kernFileClose(file);
        dropBitmap(bitmap);
        const Bytes now = fx::memFileBytes(name);
        // A kernel write of 0 bytes truncates the file, so a writer that passed on an empty row
        // would cut off the old bytes here.
        ASSERT_EQ(now.size(), 1000u);
        EXPECT_EQ(now[0], 0x24); // 804 bytes: the picture sub-chunk padded to 10
        EXPECT_EQ(now[1], 0x03);
        EXPECT_EQ(Bytes(now.begin() + 794, now.begin() + 804),
                  (Bytes{0x0A, 0x00, 0x00, 0x00, uint8_t(c.type), 0x00, 0, 0, 0, 0}));
        EXPECT_EQ(now[804], 0xEE);
    }
}

// A key frame replayed by the frame decoder onto a state of another picture
// and palette leaves exactly the picture and palette that were written, as
// BYTE_RUN (widths 13, 12 and 32385) and as FLI_COPY (32386, wider than 255
// packets of 127 pixels say).
TEST(WriteKeyFrame, ReplaysToWhatWasWritten)
{
    for (const int w : {13, 12, 32385, 32386}) {
        SCOPED_TRACE(w);
        fx::Rng rng(77);
        const int h = 7;
        const fx::Picture pic = fx::randomPicture(rng, w, h);
        const fx::Palette pal = fx::randomPalette(rng);
        BitmapHandle *bitmap = makeBitmap(pic);
        FlicDecodeState state;
        std::memset(&state, 0, sizeof state);
        state.workingBitmap = bitmap;
        std::memcpy(state.palette, pal.data(), 768);

        // A file whose first frame paints something else, then the key frame.
        fx::Animation a(0xAF12, w, h);
        const fx::Palette other = fx::randomPalette(rng);
        a.addFrame(fx::randomPicture(rng, w, h), fx::Pixels::ByteRun, fx::Colors::Color256, &other);
        Bytes bytes = a.bytes();
        const std::string name = fx::memFile("key-replay", bytes);
        const int32_t file = kernFileOpen(name.c_str(), KERN_OPEN_READWRITE, KERN_PERM_WRITE);
        ASSERT_EQ(kernFileSeek(file, 0, KERN_SEEK_END), int32_t(bytes.size()));
        uint64_t measured = 0;
        ASSERT_EQ(measureKeyFrame(&state, uint16_t(w), uint16_t(h), &measured), ResultOk);
        ASSERT_EQ(writeKeyFrame(&state, uint16_t(w), uint16_t(h), file), ResultOk);
        kernFileClose(file);
        dropBitmap(bitmap);

        bytes = fx::memFileBytes(name);
        const size_t at = a.bytes().size();
        EXPECT_EQ(bytes.size(), at + measured);
        EXPECT_EQ(getU32(bytes.data() + at), measured);
        const bool raw = w > BYTE_RUN_MAX_WIDTH;
        EXPECT_EQ(getU16(bytes.data() + at + 798), raw ? FLI_COPY : BYTE_RUN);
        EXPECT_EQ(measured % 2, 0u);
        if (raw) {
            EXPECT_EQ(measured, uint64_t(w * h + 800));
        }
        fx::Picture shown;
        fx::Palette shownPal{};
        ASSERT_EQ(fx::replayFrames(name, 2, &shown, &shownPal), ResultOk);
        EXPECT_EQ(shown, pic);
        EXPECT_EQ(shownPal, pal);
    }
}

// A frame that comes out another length than it was measured at is a
// failed write, not a file whose frames no longer line up.
TEST(WriteKeyFrame, ALengthOtherThanMeasuredIsAFailedWrite)
{
    fx::Rng rng(9);
    // Width 7 gives a BYTE_RUN picture and width 8 an FLI_COPY one, so the length check is tried
    // on both.
    for (const int w : {7, 8}) {
        SCOPED_TRACE(w);
        const fx::Picture pic = fx::randomPicture(rng, w, 3);
        BitmapHandle *bitmap = makeBitmap(pic);
        FlicDecodeState state;
        std::memset(&state, 0, sizeof state);
        state.workingBitmap = bitmap;
        uint64_t measured = 0;
        ASSERT_EQ(measureKeyFrame(&state, uint16_t(w), 3, &measured), ResultOk);
        // One byte short and one byte long must both fail; the 0 shows that the same call works
        // with the right length.
        for (const int64_t off : {-1, 1, 0}) {
            SCOPED_TRACE(off);
            std::string name;
            const int32_t file = openEmpty("key-measured", &name);
            EXPECT_EQ(writeMeasuredKeyFrame(&state, uint16_t(w), 3, uint32_t(measured + off), file),
                      off == 0 ? ResultOk : ResultWriteFailed);
            kernFileClose(file);
        }
        dropBitmap(bitmap);
    }
}

// Fails the first call, then the second and so on until a run ends with the fault not fired,
// meaning the write made fewer than n fallible calls. New calls in the writer are thus covered
// without a count to keep up to date.
TEST(WriteKeyFrame, EveryFailingCallIsReported)
{
    fx::Rng rng(5);
    const fx::Picture pic = fx::randomPicture(rng, 9, 4);
    BitmapHandle *bitmap = makeBitmap(pic);
    FlicDecodeState state;
    std::memset(&state, 0, sizeof state);
    state.workingBitmap = bitmap;
    const KernLiveCounts before = fx::liveNow();
    for (int64_t n = 1;; n++) {
        SCOPED_TRACE(n);
        std::string name;
        const int32_t file = openEmpty("key-fault", &name);
        // The plan is set after the file is opened, because the open is a fallible call too and
        // would take the fault at n = 1.
        kernTestReset();
        kernTestFailCall(n, KernOpAny);
        const int32_t result = writeKeyFrame(&state, 9, 4, file);
        // Has to be read before the reset below, which clears it.
        const bool fired = kernTestFaultFired() != 0;
        kernTestReset();
        kernFileClose(file);
        EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
        if (!fired) {
            EXPECT_EQ(result, ResultOk);
            uint64_t measured = 0;
            ASSERT_EQ(measureKeyFrame(&state, 9, 4, &measured), ResultOk);
            EXPECT_EQ(fx::memFileBytes(name).size(), measured);
            break;
        }
        EXPECT_TRUE(result == ResultWriteFailed || result == ResultNoMemory || result == 0)
            << result;
        // Ends the loop if the fault keeps firing however large n grows.
        ASSERT_LT(n, 100);
    }
    dropBitmap(bitmap);
}

// With no conversion callback in the request the rows come from the bitmap itself. Only pixels are
// expected in the file: no chunk header, and 5 bytes per row without padding.
TEST(WriteCopyChunkBody, BitmapRowsInTheirRowOrder)
{
    fx::Picture pic(5, 3);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 5; x++)
            pic.at(x, y) = uint8_t(10 * y + x);
    struct Case {
        int32_t rowOrder;
        std::vector<int> rows;
    } cases[] = {{4, {2, 1, 0}}, {1, {0, 1, 2}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rowOrder);
        BitmapHandle *bitmap = makeBitmap(pic);
        // Set on the finished bitmap, so both cases store the same rows and differ in this field
        // alone.
        bitmap->rowOrder = c.rowOrder;
        SaveRequest request{};
        request.flags = 0x21;
        std::string name;
        const int32_t file = openEmpty("copy-rows", &name);
        EXPECT_EQ(writeCopyChunkBody(bitmap, &request, nullptr, nullptr, file), ResultOk);
        kernFileClose(file);
        dropBitmap(bitmap);
        // The writer adds 0x1000 to the caller's flags and keeps the bits already there: 0x21
        // becomes 0x1021.
        EXPECT_EQ(request.flags, 0x1021);
        Bytes expected;
        for (int y : c.rows)
            expected.insert(expected.end(), pic.pixels.begin() + 5 * y,
                            pic.pixels.begin() + 5 * y + 5);
        EXPECT_EQ(fx::memFileBytes(name), expected);
    }
}

// Carries the failure settings into fetchRow and the calls it saw back out. It is a global because
// the callback is a plain function and cannot capture test state, so each case has to start from a
// new one.
struct FetchLog {
    std::vector<int32_t> rows;
    std::vector<int32_t> flags;
    // -1 matches no row index, so by default no row fails.
    int32_t failAt = -1;
    int32_t failWith = 0;
};
FetchLog fetchLog;

// Logs the request before deciding on it, so a row that fails is in the log as well. It fills 8
// bytes, the converted bitmap's line length, with rowIndex * 16 + x: row 2 starts at 32.
int32_t FLT_CALL fetchRow(BitmapHandle *, BitmapHandle *, unsigned char *rowBuffer,
                          int32_t rowIndex, int32_t one, int32_t flags, int32_t, int32_t,
                          ConversionContext *)
{
    fetchLog.rows.push_back(rowIndex);
    fetchLog.flags.push_back(flags);
    if (one != 1 || rowIndex == fetchLog.failAt)
        return fetchLog.failWith;
    for (int x = 0; x < 8; x++)
        rowBuffer[x] = uint8_t(rowIndex * 16 + x);
    return 1;
}

TEST(WriteCopyChunkBody, ConvertedRowsFromTheHost)
{
    struct Case {
        const char *name;
        int32_t rowOrder;
        int32_t failAt;
        int32_t expected;
        std::vector<int32_t> rows;
    } cases[] = {
        {"bottom-up source", 4, -1, ResultOk, {2, 1, 0}},
        {"top-down source", 1, -1, ResultOk, {0, 1, 2}},
        {"the callback fails on the second row", 1, 1, 0, {0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fetchLog = FetchLog();
        fetchLog.failAt = c.failAt;
        // The source supplies just the height and row order; the pixels come from fetchRow.
        BitmapHandle source{};
        source.height = 3;
        source.rowOrder = c.rowOrder;
        BitmapHandle converted{};
        // Lines are 8 bytes long but 5 pixels wide, so the last 3 bytes the callback fills must
        // not reach the file.
        converted.width = 5;
        converted.bytesPerLine = 8;
        ConversionContext context{};
        SaveRequest request{};
        request.bitmap = &source;
        request.convertGetRow = fetchRow;
        std::string name;
        const int32_t file = openEmpty("copy-host", &name);
        const KernLiveCounts before = fx::liveNow();
        EXPECT_EQ(writeCopyChunkBody(nullptr, &request, &context, &converted, file), c.expected);
        // Holds for the failing case too: what the writer took for the conversion is given back on
        // an early return.
        EXPECT_TRUE(fx::sameLive(before, fx::liveNow()));
        kernFileClose(file);
        EXPECT_EQ(fetchLog.rows, c.rows);
        // The callback must see the 0x1000 bit on each row, so the writer has to set it before the
        // first fetch.
        for (int32_t f : fetchLog.flags)
            EXPECT_EQ(f & 0x1000, 0x1000);
        Bytes expected;
        // A failed row adds nothing and ends the output: with rows 0 and 1 asked for and row 1
        // failing, the file holds the 5 bytes of row 0.
        for (size_t k = 0; k < c.rows.size(); k++) {
            if (c.rows[k] == c.failAt)
                break;
            for (int x = 0; x < 5; x++)
                expected.push_back(uint8_t(c.rows[k] * 16 + x));
        }
        EXPECT_EQ(fx::memFileBytes(name), expected);
    }
}

} // namespace
