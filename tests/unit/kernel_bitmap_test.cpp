// The kernel's bitmaps: records, storage, rows, colours, copy, resize and
// colour reduction.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "kernel/ombrel_test.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A heap record, so that ASan sees any write past its 164 bytes.
struct Record {
    std::unique_ptr<BitmapHandle> owner{new BitmapHandle};
    BitmapHandle *bitmap = owner.get();
    Record() { memset(bitmap, 0xA5, sizeof *bitmap); }
    ~Record() { kernBitmapFree(bitmap); }
};

int32_t storageHolders()
{
    KernLiveCounts counts;
    kernTestLiveCounts(&counts);
    return counts.bitmapStorage;
}

// A w x h 8-bit bitmap with storage, its pixel at (x, y) = f(x, y).
template <typename F>
void fill8(BitmapHandle *b, int32_t w, int32_t h, F f)
{
    ASSERT_EQ(kernBitmapInit(b, KERN_BITMAP_RECORD_SIZE, w, h, 8), 1);
    ASSERT_EQ(kernBitmapAllocate(b, 1), 1);
    Bytes row(static_cast<size_t>(w));
    for (int32_t y = 0; y < h; y++) {
        for (int32_t x = 0; x < w; x++)
            row[static_cast<size_t>(x)] = static_cast<unsigned char>(f(x, y));
        ASSERT_EQ(kernBitmapPutRow(b, row.data(), y, w), w);
    }
}

Bytes rowOf(BitmapHandle *b, int32_t y, int32_t count)
{
    Bytes row(static_cast<size_t>(count));
    EXPECT_EQ(kernBitmapGetRow(b, row.data(), y, count), count);
    return row;
}

// Colour table of 4-byte entries from blue, green, red triplets.
Bytes table(std::initializer_list<std::array<int, 3>> bgr)
{
    Bytes t;
    for (const auto &c : bgr) {
        t.push_back(static_cast<unsigned char>(c[0]));
        t.push_back(static_cast<unsigned char>(c[1]));
        t.push_back(static_cast<unsigned char>(c[2]));
        t.push_back(0);
    }
    return t;
}

class KernelBitmap : public ::testing::Test {
protected:
    void SetUp() override
    {
        kernTestReset();
        holdersBefore_ = storageHolders();
    }
    void TearDown() override
    {
        EXPECT_EQ(storageHolders(), holdersBefore_) << "a bitmap kept its storage";
        kernTestReset();
    }
    int32_t holdersBefore_ = 0;
};

TEST_F(KernelBitmap, InitFillsTheRecordOrRefuses)
{
    struct Case {
        int32_t w, h, bpp, ok, bytesPerLine;
    };
    const Case cases[] = {
        {640, 480, 8, 1, 640},      {3, 2, 8, 1, 4},         {5, 1, 24, 1, 16},
        {1, 1, 1, 1, 4},            {33, 1, 1, 1, 8},        {3, 7, 4, 1, 4},
        {7, 2, 32, 1, 28},          {0, 0, 8, 1, 0},         {-1, 4, 8, 0, 0},
        {4, -1, 8, 0, 0},           {4, 4, 7, 0, 0},         {4, 4, 0, 0, 0},
        {65536, 65536, 32, 0, 0},   {INT32_MAX, 1, 32, 0, 0}, {1 << 20, 1 << 11, 8, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "x" + std::to_string(c.bpp));
        Record r;
        BitmapHandle before = *r.bitmap;
        ASSERT_EQ(kernBitmapInit(r.bitmap, KERN_BITMAP_RECORD_SIZE, c.w, c.h, c.bpp), c.ok);
        if (!c.ok) {
            EXPECT_EQ(0, memcmp(&before, r.bitmap, sizeof before)) << "a refusal changed the record";
            continue;
        }
        const int32_t want[8] = {KERN_BITMAP_RECORD_SIZE, c.w, c.h, c.bpp, c.bytesPerLine, 1, 0, 0};
        EXPECT_EQ(0, memcmp(want, r.bitmap, sizeof want));
        unsigned char row[4];
        EXPECT_EQ(kernBitmapGetRow(r.bitmap, row, 0, 1), 0) << "rows without storage";
        EXPECT_EQ(kernBitmapColorCount(r.bitmap), 0);
        EXPECT_EQ(kernBitmapColors(r.bitmap), nullptr);
    }
    Record small;
    EXPECT_EQ(kernBitmapInit(small.bitmap, 100, 4, 4, 8), 0) << "a record smaller than the kernel's";
}

// Storage is zero-filled every time, also after other pictures used the heap.
TEST_F(KernelBitmap, StorageIsZeroFilled)
{
    for (int round = 0; round < 3; round++) {
        Record r;
        fill8(r.bitmap, 300, 200, [](int32_t, int32_t) { return 0xCD; });
        kernBitmapFree(r.bitmap);
        Record fresh;
        ASSERT_EQ(kernBitmapInit(fresh.bitmap, KERN_BITMAP_RECORD_SIZE, 300, 200, 8), 1);
        ASSERT_EQ(kernBitmapAllocate(fresh.bitmap, 1), 1);
        // Allocating again replaces the storage, zero-filled too.
        unsigned char mark[300];
        memset(mark, 7, sizeof mark);
        ASSERT_EQ(kernBitmapPutRow(fresh.bitmap, mark, 5, 300), 300);
        ASSERT_EQ(kernBitmapAllocate(fresh.bitmap, 1), 1);
        for (int32_t y = 0; y < 200; y++)
            ASSERT_EQ(rowOf(fresh.bitmap, y, 300), Bytes(300, 0)) << "row " << y;
    }
}

// Rows outside the picture, negative counts and counts beyond a row are
// refused without touching memory; the last row's last byte is the edge of
// storage (ASan would see one step further).
TEST_F(KernelBitmap, RowAccessStaysInsideThePicture)
{
    Record r;
    fill8(r.bitmap, 8, 3, [](int32_t x, int32_t y) { return y * 16 + x; });
    unsigned char buffer[32];
    unsigned char marks[32];
    memset(marks, 0xEE, sizeof marks);
    struct Case {
        int32_t row, count, result;
    };
    const Case cases[] = {
        {0, 8, 8},  {2, 8, 8},   {2, 0, 0},     {1, 3, 3},        {-1, 8, 0},
        {3, 8, 0},  {2, 9, 0},   {0, -1, 0},    {INT32_MAX, 1, 0}, {INT32_MIN, 1, 0},
        {2, 32, 0}, {1, INT32_MAX, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("row " + std::to_string(c.row) + " count " + std::to_string(c.count));
        memset(buffer, 0xEE, sizeof buffer);
        EXPECT_EQ(kernBitmapGetRow(r.bitmap, buffer, c.row, c.count), c.result);
        for (int32_t i = c.result > 0 ? c.result : 0; i < 32; i++)
            ASSERT_EQ(buffer[i], 0xEE) << "byte " << i << " written";
        EXPECT_EQ(kernBitmapPutRow(r.bitmap, marks, c.row, c.count), c.result);
    }
    EXPECT_EQ(rowOf(r.bitmap, 2, 8), Bytes(8, 0xEE));
    EXPECT_EQ(rowOf(r.bitmap, 0, 8), (Bytes{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(rowOf(r.bitmap, 1, 8), (Bytes{0xEE, 0xEE, 0xEE, 19, 20, 21, 22, 23}));

    // Public fields changed behind the kernel's back do not widen access.
    r.bitmap->height = 100;
    r.bitmap->bytesPerLine = 64;
    EXPECT_EQ(kernBitmapGetRow(r.bitmap, buffer, 50, 8), 0);
    EXPECT_EQ(kernBitmapGetRow(r.bitmap, buffer, 0, 32), 0);
    EXPECT_EQ(kernBitmapResize(r.bitmap, 4, 4, 2), 0);

    kernBitmapFree(r.bitmap);
    EXPECT_EQ(kernBitmapPutRow(r.bitmap, buffer, 0, 1), 0) << "rows after free";
    EXPECT_EQ(kernBitmapFree(r.bitmap), 1) << "free twice";
}

TEST_F(KernelBitmap, ColorsAreStoredApart)
{
    Record r;
    ASSERT_EQ(kernBitmapInit(r.bitmap, KERN_BITMAP_RECORD_SIZE, 2, 2, 8), 1);
    Bytes colors(256 * 4);
    for (size_t i = 0; i < colors.size(); i++)
        colors[i] = static_cast<unsigned char>(i * 7);
    EXPECT_EQ(kernBitmapSetColors(r.bitmap, colors.data(), 0), 0);
    EXPECT_EQ(kernBitmapSetColors(r.bitmap, colors.data(), 257), 0);
    EXPECT_EQ(kernBitmapSetColors(r.bitmap, nullptr, 4), 0);
    EXPECT_EQ(storageHolders(), holdersBefore_);
    ASSERT_EQ(kernBitmapSetColors(r.bitmap, colors.data(), 256), 1);
    EXPECT_EQ(storageHolders(), holdersBefore_ + 1) << "colours alone are storage";
    ASSERT_EQ(kernBitmapSetColors(r.bitmap, colors.data() + 4, 3), 1);
    EXPECT_EQ(kernBitmapColorCount(r.bitmap), 3);
    EXPECT_EQ(0, memcmp(kernBitmapColors(r.bitmap), colors.data() + 4, 12));
    kernBitmapFree(r.bitmap);
    EXPECT_EQ(kernBitmapColors(r.bitmap), nullptr);
    EXPECT_EQ(r.bitmap->width, 2) << "the record stays";
}

// A copy has storage of its own: it outlives the source's storage, and
// neither sees the other's later rows.
TEST_F(KernelBitmap, CopyOwnsItsStorage)
{
    Record source, copy;
    fill8(source.bitmap, 5, 4, [](int32_t x, int32_t y) { return x + 10 * y; });
    const Bytes colors = table({{1, 2, 3}, {4, 5, 6}});
    ASSERT_EQ(kernBitmapSetColors(source.bitmap, colors.data(), 2), 1);
    source.bitmap->rowOrder = 4;
    source.bitmap->auxAttribute = 9;
    source.bitmap->delay = 70;
    fill8(copy.bitmap, 2, 2, [](int32_t, int32_t) { return 1; });

    ASSERT_EQ(kernBitmapCopy(copy.bitmap, source.bitmap, KERN_BITMAP_RECORD_SIZE), 1);
    EXPECT_EQ(0, memcmp(copy.bitmap, source.bitmap, 32));
    unsigned char mark[5] = {99, 99, 99, 99, 99};
    ASSERT_EQ(kernBitmapPutRow(source.bitmap, mark, 0, 5), 5);
    EXPECT_EQ(rowOf(copy.bitmap, 0, 5), (Bytes{0, 1, 2, 3, 4}));
    kernBitmapFree(source.bitmap);
    EXPECT_EQ(rowOf(copy.bitmap, 3, 5), (Bytes{30, 31, 32, 33, 34}));
    ASSERT_EQ(kernBitmapColorCount(copy.bitmap), 2);
    EXPECT_EQ(0, memcmp(kernBitmapColors(copy.bitmap), colors.data(), 8));

    // Colours alone, and a source without colours clears them.
    Record other;
    ASSERT_EQ(kernBitmapInit(other.bitmap, KERN_BITMAP_RECORD_SIZE, 1, 1, 8), 1);
    kernBitmapCopyColors(other.bitmap, copy.bitmap);
    EXPECT_EQ(kernBitmapColorCount(other.bitmap), 2);
    kernBitmapCopyColors(other.bitmap, source.bitmap);
    EXPECT_EQ(kernBitmapColorCount(other.bitmap), 0);
}

// A record copied byte for byte is no bitmap of the kernel's: freeing it
// leaves the original's storage alone.
TEST_F(KernelBitmap, MovedRecordHoldsNothing)
{
    Record original, moved;
    fill8(original.bitmap, 4, 1, [](int32_t x, int32_t) { return x; });
    memcpy(moved.bitmap, original.bitmap, sizeof(BitmapHandle));
    EXPECT_EQ(kernBitmapGetRow(moved.bitmap, nullptr, 0, 0), 0);
    kernBitmapFree(moved.bitmap);
    EXPECT_EQ(rowOf(original.bitmap, 0, 4), (Bytes{0, 1, 2, 3}));
}

// Init takes the record as raw memory: the bytes of an old record at the
// same place, its storage long gone, are not freed again (ASan would see
// the double free).
TEST_F(KernelBitmap, InitTrustsNothingInTheRecord)
{
    Record r;
    fill8(r.bitmap, 4, 4, [](int32_t, int32_t) { return 1; });
    BitmapHandle stale;
    memcpy(&stale, r.bitmap, sizeof stale);
    kernBitmapFree(r.bitmap);
    memcpy(r.bitmap, &stale, sizeof stale);
    ASSERT_EQ(kernBitmapInit(r.bitmap, KERN_BITMAP_RECORD_SIZE, 2, 2, 8), 1);
    EXPECT_EQ(kernBitmapGetRow(r.bitmap, stale.kernelData, 0, 1), 0) << "no storage after init";

    // A stale record partly overwritten holds nothing for any call.
    fill8(r.bitmap, 4, 4, [](int32_t, int32_t) { return 1; });
    memcpy(&stale, r.bitmap, sizeof stale);
    kernBitmapFree(r.bitmap);
    memcpy(r.bitmap, &stale, sizeof stale);
    r.bitmap->kernelData[10] ^= 0x40;
    EXPECT_EQ(kernBitmapGetRow(r.bitmap, stale.kernelData, 0, 1), 0);
    EXPECT_EQ(kernBitmapFree(r.bitmap), 1);
    EXPECT_EQ(kernBitmapResize(r.bitmap, 2, 2, 2), 0);
    memset(r.bitmap, 0, sizeof *r.bitmap);
}

TEST_F(KernelBitmap, CreateTakesRows)
{
    Record r;
    Bytes colors(256 * 4);
    colors[4 * 255 + 2] = 200;
    ASSERT_EQ(kernBitmapCreate(r.bitmap, KERN_BITMAP_RECORD_SIZE, 1, 3, 2, 8, 5, colors.data(), 4, 0,
                               0),
              1);
    const int32_t want[8] = {KERN_BITMAP_RECORD_SIZE, 3, 2, 8, 4, 4, 5, 0};
    EXPECT_EQ(0, memcmp(want, r.bitmap, sizeof want));
    EXPECT_EQ(kernBitmapColorCount(r.bitmap), 256);
    EXPECT_EQ(kernBitmapColors(r.bitmap)[4 * 255 + 2], 200);
    EXPECT_EQ(rowOf(r.bitmap, 1, 4), Bytes(4, 0));
    const unsigned char row[3] = {7, 8, 9};
    EXPECT_EQ(kernBitmapPutRow(r.bitmap, row, 1, 3), 3);
    EXPECT_EQ(rowOf(r.bitmap, 1, 3), (Bytes{7, 8, 9}));

    Record plain;
    ASSERT_EQ(kernBitmapCreate(plain.bitmap, KERN_BITMAP_RECORD_SIZE, 1, 2, 2, 24, 0, nullptr, 1, 0,
                               0),
              1);
    EXPECT_EQ(kernBitmapColorCount(plain.bitmap), 0);
    EXPECT_EQ(plain.bitmap->bytesPerLine, 8);
    EXPECT_EQ(kernBitmapCreate(plain.bitmap, KERN_BITMAP_RECORD_SIZE, 1, -2, 2, 8, 0, nullptr, 1, 0,
                               0),
              0);
}

// Nearest neighbour: pixel (x, y) of the result is pixel (x * w / W,
// y * h / H) of the original, at every depth.
TEST_F(KernelBitmap, ResizeIsNearestNeighbour)
{
    struct Case {
        int32_t bpp, w, h, newW, newH;
    };
    const Case cases[] = {
        {8, 4, 3, 9, 7},  {8, 9, 7, 4, 3}, {8, 5, 5, 1, 1}, {24, 3, 2, 7, 5},
        {32, 6, 4, 3, 2}, {1, 13, 3, 29, 4}, {4, 7, 3, 3, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.bpp) + ": " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                     " to " + std::to_string(c.newW) + "x" + std::to_string(c.newH));
        Record r;
        ASSERT_EQ(kernBitmapInit(r.bitmap, KERN_BITMAP_RECORD_SIZE, c.w, c.h, c.bpp), 1);
        ASSERT_EQ(kernBitmapAllocate(r.bitmap, 1), 1);
        const Bytes colors = table({{0, 0, 0}, {9, 9, 9}});
        ASSERT_EQ(kernBitmapSetColors(r.bitmap, colors.data(), 2), 1);
        const int32_t stride = r.bitmap->bytesPerLine;
        std::vector<Bytes> rows;
        for (int32_t y = 0; y < c.h; y++) {
            Bytes row(static_cast<size_t>(stride));
            for (int32_t i = 0; i < stride; i++)
                row[static_cast<size_t>(i)] = static_cast<unsigned char>(y * 37 + i * 11 + 1);
            ASSERT_EQ(kernBitmapPutRow(r.bitmap, row.data(), y, stride), stride);
            rows.push_back(row);
        }
        auto pixel = [&](const Bytes &row, int32_t x) -> uint32_t {
            if (c.bpp == 1)
                return (row[static_cast<size_t>(x / 8)] >> (7 - x % 8)) & 1;
            if (c.bpp == 4)
                return (row[static_cast<size_t>(x / 2)] >> (x % 2 ? 0 : 4)) & 15;
            uint32_t v = 0;
            memcpy(&v, row.data() + x * (c.bpp / 8), static_cast<size_t>(c.bpp / 8));
            return v;
        };

        ASSERT_EQ(kernBitmapResize(r.bitmap, c.newW, c.newH, 2), 1);
        EXPECT_EQ(r.bitmap->width, c.newW);
        EXPECT_EQ(r.bitmap->height, c.newH);
        const int32_t newStride = (c.newW * c.bpp + 31) / 32 * 4;
        ASSERT_EQ(r.bitmap->bytesPerLine, newStride);
        EXPECT_EQ(kernBitmapColorCount(r.bitmap), 2) << "colours kept";
        for (int32_t y = 0; y < c.newH; y++) {
            const Bytes got = rowOf(r.bitmap, y, newStride);
            for (int32_t x = 0; x < c.newW; x++)
                ASSERT_EQ(pixel(got, x), pixel(rows[static_cast<size_t>(y * c.h / c.newH)], x * c.w / c.newW))
                    << "pixel " << x << "," << y;
        }
        EXPECT_EQ(kernBitmapGetRow(r.bitmap, nullptr, c.newH, 1), 0);
    }

    // Refusals leave the picture as it was.
    Record r;
    fill8(r.bitmap, 2, 2, [](int32_t x, int32_t y) { return x + 2 * y; });
    for (const auto &size : {std::array<int32_t, 2>{0, 2}, {2, -1}, {1 << 20, 1 << 11}}) {
        EXPECT_EQ(kernBitmapResize(r.bitmap, size[0], size[1], 2), 0);
        EXPECT_EQ(r.bitmap->width, 2);
        EXPECT_EQ(rowOf(r.bitmap, 1, 2), (Bytes{2, 3}));
    }
    Record empty;
    ASSERT_EQ(kernBitmapInit(empty.bitmap, KERN_BITMAP_RECORD_SIZE, 2, 2, 8), 1);
    EXPECT_EQ(kernBitmapResize(empty.bitmap, 4, 4, 2), 0) << "no storage to scale";
}

// Every pixel to the nearest entry of the part [first, first + count) of a
// table, by squared distance with the lowest index on ties; the result is
// 8-bit with those entries as its colours.
TEST_F(KernelBitmap, ColorResolveMapsToNearestEntry)
{
    // Entries 2..5 of the table are the candidates; 0, 1 and 6 are decoys.
    const Bytes pool = table({{0, 0, 0},
                              {255, 255, 255},
                              {0, 0, 0},
                              {0, 0, 200},
                              {0, 200, 0},
                              {0, 0, 200},
                              {10, 10, 10}});
    const int32_t first = 2, count = 4;

    // An 8-bit source through its colours: black, near red, green, a
    // colour halfway between black and red (tie: the lower index), and
    // index 5, beyond the source's colour count.
    Record source;
    fill8(source.bitmap, 6, 2, [](int32_t x, int32_t y) { return y == 0 ? x : 5 - x; });
    const Bytes colors = table({{0, 0, 0}, {5, 5, 190}, {20, 180, 30}, {0, 0, 100}, {3, 250, 0}});
    ASSERT_EQ(kernBitmapSetColors(source.bitmap, colors.data(), 5), 1);
    source.bitmap->rowOrder = 4;
    Record result;
    ASSERT_EQ(kernBitmapColorResolve(result.bitmap, source.bitmap, KERN_BITMAP_RECORD_SIZE, 8, 0x10010,
                                     pool.data(), first, count, 0, 0),
              1);
    EXPECT_EQ(result.bitmap->width, 6);
    EXPECT_EQ(result.bitmap->height, 2);
    EXPECT_EQ(result.bitmap->bitsPerPixel, 8);
    EXPECT_EQ(result.bitmap->bytesPerLine, 8);
    EXPECT_EQ(result.bitmap->rowOrder, 4);
    EXPECT_EQ(rowOf(result.bitmap, 0, 6), (Bytes{0, 1, 2, 0, 2, 0}));
    EXPECT_EQ(rowOf(result.bitmap, 1, 6), (Bytes{0, 2, 0, 2, 1, 0}));
    ASSERT_EQ(kernBitmapColorCount(result.bitmap), count);
    EXPECT_EQ(0, memcmp(kernBitmapColors(result.bitmap), pool.data() + 4 * first, 4 * count));

    // 24 and 32 bits, blue first, resolved in place.
    for (int32_t bpp : {24, 32}) {
        SCOPED_TRACE(bpp);
        Record deep;
        ASSERT_EQ(kernBitmapInit(deep.bitmap, KERN_BITMAP_RECORD_SIZE, 3, 1, bpp), 1);
        ASSERT_EQ(kernBitmapAllocate(deep.bitmap, 1), 1);
        const unsigned char px[3][4] = {{1, 190, 1, 0}, {0, 0, 250, 77}, {9, 9, 9, 0}};
        Bytes row;
        for (const auto &p : px)
            row.insert(row.end(), p, p + bpp / 8);
        ASSERT_EQ(kernBitmapPutRow(deep.bitmap, row.data(), 0, static_cast<int32_t>(row.size())),
                  static_cast<int32_t>(row.size()));
        ASSERT_EQ(kernBitmapColorResolve(deep.bitmap, deep.bitmap, KERN_BITMAP_RECORD_SIZE, 8, 0x10010,
                                         pool.data(), first, count, 0, 0),
                  1);
        EXPECT_EQ(deep.bitmap->bitsPerPixel, 8);
        EXPECT_EQ(deep.bitmap->bytesPerLine, 4);
        EXPECT_EQ(rowOf(deep.bitmap, 0, 3), (Bytes{2, 1, 0}));
    }

    // No colours: an index is a grey level.
    Record grey;
    fill8(grey.bitmap, 2, 1, [](int32_t x, int32_t) { return x ? 130 : 40; });
    const Bytes greys = table({{0, 0, 0}, {128, 128, 128}, {255, 255, 255}});
    ASSERT_EQ(kernBitmapColorResolve(grey.bitmap, grey.bitmap, KERN_BITMAP_RECORD_SIZE, 8, 0x10010,
                                     greys.data(), 0, 3, 0, 0),
              1);
    EXPECT_EQ(rowOf(grey.bitmap, 0, 2), (Bytes{0, 1}));

    // Refusals.
    EXPECT_EQ(kernBitmapColorResolve(result.bitmap, source.bitmap, KERN_BITMAP_RECORD_SIZE, 8, 0x10010,
                                     pool.data(), 0, 0, 0, 0),
              0);
    EXPECT_EQ(kernBitmapColorResolve(result.bitmap, source.bitmap, KERN_BITMAP_RECORD_SIZE, 8, 0x10010,
                                     pool.data(), 200, 57, 0, 0),
              0);
    kernBitmapFree(source.bitmap);
    EXPECT_EQ(kernBitmapColorResolve(result.bitmap, source.bitmap, KERN_BITMAP_RECORD_SIZE, 8, 0x10010,
                                     pool.data(), first, count, 0, 0),
              0);
    EXPECT_EQ(rowOf(result.bitmap, 0, 6), (Bytes{0, 1, 2, 0, 2, 0})) << "a refusal changed the result";
}

// A picture of 1 or 4 bits within the storage limit can ask for a larger
// block: its 8-bit reduction, or the column table of a wide resize. Those
// are refused like any storage beyond the limit, and leave the pictures as
// they were (on a 32-bit system their sizes would wrap into small blocks
// that the loops then overrun).
TEST_F(KernelBitmap, WorkBeyondTheStorageLimitIsRefused)
{
    Record narrow, reduced;
    ASSERT_EQ(kernBitmapInit(narrow.bitmap, KERN_BITMAP_RECORD_SIZE, 32768, 32769, 1), 1);
    ASSERT_EQ(kernBitmapAllocate(narrow.bitmap, 1), 1);
    fill8(reduced.bitmap, 2, 1, [](int32_t x, int32_t) { return x + 1; });
    const Bytes greys = table({{0, 0, 0}, {255, 255, 255}});
    EXPECT_EQ(kernBitmapColorResolve(reduced.bitmap, narrow.bitmap, KERN_BITMAP_RECORD_SIZE, 8,
                                     0x10010, greys.data(), 0, 2, 0, 0),
              0);
    EXPECT_EQ(reduced.bitmap->width, 2);
    EXPECT_EQ(rowOf(reduced.bitmap, 0, 2), (Bytes{1, 2}));

    Record dot;
    ASSERT_EQ(kernBitmapInit(dot.bitmap, KERN_BITMAP_RECORD_SIZE, 1, 1, 1), 1);
    ASSERT_EQ(kernBitmapAllocate(dot.bitmap, 1), 1);
    EXPECT_EQ(kernBitmapResize(dot.bitmap, (1 << 28) + 1, 1, 2), 0);
    EXPECT_EQ(dot.bitmap->width, 1);
}

TEST_F(KernelBitmap, AccessReleaseAndAdjustLeaveThePicture)
{
    Record r;
    fill8(r.bitmap, 3, 1, [](int32_t x, int32_t) { return x + 1; });
    BitmapHandle before = *r.bitmap;
    EXPECT_EQ(kernBitmapAccess(r.bitmap), 1);
    EXPECT_EQ(kernBitmapAdjust(r.bitmap), 1);
    EXPECT_EQ(kernBitmapRelease(r.bitmap), 1);
    EXPECT_EQ(0, memcmp(&before, r.bitmap, 32));
    EXPECT_EQ(rowOf(r.bitmap, 0, 3), (Bytes{1, 2, 3}));
}

} // namespace
