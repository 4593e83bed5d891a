// Bitmaps: the public fields of the record, and in its kernel part the pixel
// storage, the colour table and an access count.
//
// Rows are bytesPerLine bytes, row 0 first in storage. Pixel storage is
// calloc'd. The colour table is a separate 1024-byte block of 4-byte
// entries (blue, green, red, fourth byte). The kernel part carries a check
// value over the record's address and the rest of the kernel part: a record
// copied byte for byte elsewhere, or a stale one partly overwritten, counts
// as holding nothing. Init trusts nothing in the record.
#include <stdlib.h>
#include <string.h>

#include "kernel/kernel_internal.h"

namespace {

const uint64_t kMagic = 0x4F6D6272656C4248ull;
// No pixel storage, nor any block a bitmap call works in, larger than this.
const int64_t kMaxStorage = int64_t(1) << 30;
const int32_t kMaxColors = 256;

struct BitmapData {
    uint64_t magic;
    unsigned char *pixels;
    unsigned char *colors;
    int64_t storageSize;
    int32_t colorCount;
    int32_t accessCount;
};

static_assert(sizeof(BitmapData) <= sizeof(BitmapHandle{}.kernelData), "kernel part too large");
static_assert(sizeof(BitmapData) == 24 + 2 * sizeof(void *), "no padding under the check value");
static_assert(sizeof(BitmapHandle) == KERN_BITMAP_RECORD_SIZE, "record size");

uint64_t checkFor(const BitmapHandle *bitmap, const BitmapData &d)
{
    // The address and the fields behind the check value, mixed a word at a
    // time: every row transfer checks it, so it must stay cheap.
    const uint64_t k = 0x9E3779B97F4A7C15ull;
    uint64_t h = kMagic ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(bitmap));
    h = (h ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(d.pixels))) * k;
    h = (h ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(d.colors))) * k;
    h = (h ^ static_cast<uint64_t>(d.storageSize)) * k;
    h = (h ^ (static_cast<uint64_t>(static_cast<uint32_t>(d.colorCount)) |
              (static_cast<uint64_t>(static_cast<uint32_t>(d.accessCount)) << 32))) *
        k;
    return h ^ (h >> 29);
}

// The record whose kernel part last passed its check or was stored, with
// that part: a record at that address holding those bytes passes the check
// again, so row transfers on one bitmap compare bytes instead of mixing the
// check value on every call.
struct CheckedRecord {
    const BitmapHandle *record;
    BitmapData data;
};
CheckedRecord lastChecked;

inline void remember(const BitmapHandle *bitmap, const BitmapData &d)
{
    lastChecked.record = bitmap;
    lastChecked.data = d;
}

// The record's kernel part when it passes its check, else null: the
// remembered part when the record is the one remembered and holds the same
// bytes, otherwise scratch, copied out (the record need not be 8-byte
// aligned) and checked.
inline const BitmapData *checked(const BitmapHandle *bitmap, BitmapData *scratch)
{
    if (KERN_LIKELY(bitmap == lastChecked.record &&
                    memcmp(bitmap->kernelData, &lastChecked.data, sizeof lastChecked.data) == 0))
        return &lastChecked.data;
    memcpy(scratch, bitmap->kernelData, sizeof *scratch);
    if (scratch->magic != checkFor(bitmap, *scratch))
        return nullptr;
    remember(bitmap, *scratch);
    return scratch;
}

// The kernel part. False, with an empty part, for a record the kernel
// never initialised.
bool load(const BitmapHandle *bitmap, BitmapData *d)
{
    const BitmapData *part = checked(bitmap, d);
    if (part) {
        if (part != d)
            *d = *part;
        return true;
    }
    memset(d, 0, sizeof *d);
    return false;
}

bool holdsStorage(const BitmapData &d)
{
    return d.pixels || d.colors;
}

// Stores the kernel part; held tells whether the record held storage before.
void store(BitmapHandle *bitmap, BitmapData d, bool held)
{
    d.magic = checkFor(bitmap, d);
    memcpy(bitmap->kernelData, &d, sizeof d);
    remember(bitmap, d);
    bool holds = holdsStorage(d);
    if (holds && !held)
        kernSeam.live.bitmapStorage++;
    else if (!holds && held)
        kernSeam.live.bitmapStorage--;
}

bool validDepth(int32_t bitsPerPixel)
{
    switch (bitsPerPixel) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
        return true;
    default:
        return false;
    }
}

int64_t strideFor(int32_t width, int32_t bitsPerPixel)
{
    return (static_cast<int64_t>(width) * bitsPerPixel + 31) / 32 * 4;
}

// Storage of width x height at bitsPerPixel, or -1 when that is no picture
// the kernel keeps.
int64_t storageFor(int32_t width, int32_t height, int32_t bitsPerPixel)
{
    if (width < 0 || height < 0 || !validDepth(bitsPerPixel))
        return -1;
    int64_t stride = strideFor(width, bitsPerPixel);
    if (stride > kMaxStorage || stride * height > kMaxStorage)
        return -1;
    return stride * height;
}

// True when the public fields describe the pixel storage the record holds,
// so that whole-picture walks stay inside it.
bool pictureValid(const BitmapHandle *bitmap, const BitmapData &d)
{
    if (!d.pixels || storageFor(bitmap->width, bitmap->height, bitmap->bitsPerPixel) < 0)
        return false;
    int64_t stride = strideFor(bitmap->width, bitmap->bitsPerPixel);
    return bitmap->bytesPerLine >= stride &&
           static_cast<int64_t>(bitmap->bytesPerLine) * bitmap->height <= d.storageSize;
}

void freeStorage(BitmapData *d)
{
    free(d->pixels);
    free(d->colors);
    d->pixels = nullptr;
    d->colors = nullptr;
    d->storageSize = 0;
    d->colorCount = 0;
}

int32_t initBitmap(BitmapHandle *bitmap, int32_t recordSize, int32_t width, int32_t height,
                   int32_t bitsPerPixel)
{
    if (!bitmap || recordSize < KERN_BITMAP_RECORD_SIZE ||
        storageFor(width, height, bitsPerPixel) < 0)
        return 0;
    // The record is raw memory to Init: whatever it holds (a stack slot may
    // keep an old record's bytes) is neither trusted nor freed.
    BitmapData d;
    bitmap->recordSize = recordSize;
    bitmap->width = width;
    bitmap->height = height;
    bitmap->bitsPerPixel = bitsPerPixel;
    bitmap->bytesPerLine = static_cast<int32_t>(strideFor(width, bitsPerPixel));
    bitmap->rowOrder = 1;
    bitmap->auxAttribute = 0;
    bitmap->delay = 0;
    memset(&d, 0, sizeof d);
    store(bitmap, d, false);
    memset(bitmap->kernelData + sizeof d, 0, sizeof bitmap->kernelData - sizeof d);
    return 1;
}

int32_t allocateBitmap(BitmapHandle *bitmap)
{
    BitmapData d;
    if (!bitmap || !load(bitmap, &d))
        return 0;
    int64_t size = storageFor(bitmap->width, bitmap->height, bitmap->bitsPerPixel);
    if (size < 0)
        return 0;
    unsigned char *pixels = static_cast<unsigned char *>(calloc(size > 0 ? size : 1, 1));
    if (!pixels)
        return 0;
    bool held = holdsStorage(d);
    free(d.pixels);
    d.pixels = pixels;
    d.storageSize = size;
    bitmap->bytesPerLine = static_cast<int32_t>(strideFor(bitmap->width, bitmap->bitsPerPixel));
    store(bitmap, d, held);
    return 1;
}

int32_t setColors(BitmapHandle *bitmap, const void *table, int32_t count)
{
    BitmapData d;
    if (!bitmap || !table || count < 1 || count > kMaxColors || !load(bitmap, &d))
        return 0;
    bool held = holdsStorage(d);
    if (!d.colors) {
        d.colors = static_cast<unsigned char *>(calloc(kMaxColors, 4));
        if (!d.colors)
            return 0;
    }
    memcpy(d.colors, table, static_cast<size_t>(count) * 4);
    if (count < kMaxColors)
        memset(d.colors + count * 4, 0, static_cast<size_t>(kMaxColors - count) * 4);
    d.colorCount = count;
    store(bitmap, d, held);
    return 1;
}

// Start of row `row` when count bytes of it lie inside the picture.
unsigned char *rowAt(const BitmapHandle *bitmap, int32_t row, int32_t count)
{
    BitmapData scratch;
    const BitmapData *d = bitmap ? checked(bitmap, &scratch) : nullptr;
    if (!d || !d->pixels)
        return nullptr;
    if (row < 0 || row >= bitmap->height || count < 0 || count > bitmap->bytesPerLine)
        return nullptr;
    int64_t start = static_cast<int64_t>(row) * bitmap->bytesPerLine;
    if (start + count > d->storageSize)
        return nullptr;
    return d->pixels + start;
}

// Pixel x of a row at any depth: the value of 1 to 8 bits, or the bytes of
// a wider pixel.
inline uint32_t pixelAt(const unsigned char *row, int32_t x, int32_t bitsPerPixel)
{
    switch (bitsPerPixel) {
    case 1:
        return (row[x >> 3] >> (7 - (x & 7))) & 1;
    case 4:
        return (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 15;
    case 8:
        return row[x];
    default: {
        uint32_t v = 0;
        int32_t bytes = bitsPerPixel / 8;
        memcpy(&v, row + static_cast<int64_t>(x) * bytes, static_cast<size_t>(bytes));
        return v;
    }
    }
}

inline void putPixel(unsigned char *row, int32_t x, int32_t bitsPerPixel, uint32_t v)
{
    switch (bitsPerPixel) {
    case 1: {
        int shift = 7 - (x & 7);
        row[x >> 3] = static_cast<unsigned char>((row[x >> 3] & ~(1 << shift)) | ((v & 1) << shift));
        break;
    }
    case 4: {
        int shift = (x & 1) ? 0 : 4;
        row[x >> 1] = static_cast<unsigned char>((row[x >> 1] & ~(15 << shift)) | ((v & 15) << shift));
        break;
    }
    case 8:
        row[x] = static_cast<unsigned char>(v);
        break;
    default:
        memcpy(row + static_cast<int64_t>(x) * (bitsPerPixel / 8), &v,
               static_cast<size_t>(bitsPerPixel / 8));
        break;
    }
}

// Index (relative to the first entry) of the entry nearest to b, g, r:
// squared distance, the lowest index on ties.
int32_t nearestEntry(const unsigned char *entries, int32_t count, int32_t b, int32_t g, int32_t r)
{
    int32_t best = 0;
    int32_t bestDistance = INT32_MAX;
    for (int32_t i = 0; i < count; i++) {
        const unsigned char *e = entries + i * 4;
        int32_t db = e[0] - b, dg = e[1] - g, dr = e[2] - r;
        int32_t distance = db * db + dg * dg + dr * dr;
        if (distance < bestDistance) {
            bestDistance = distance;
            best = i;
            if (distance == 0)
                break;
        }
    }
    return best;
}

} // namespace

extern "C" {

KERN_API int32_t KERN_CALL kernBitmapInit(BitmapHandle *bitmap, int32_t recordSize, int32_t width,
                                          int32_t height, int32_t bitsPerPixel)
{
    if (kernFallibleCall(KernOpBitmapInit))
        return 0;
    return initBitmap(bitmap, recordSize, width, height, bitsPerPixel);
}

KERN_API int32_t KERN_CALL kernBitmapAllocate(BitmapHandle *bitmap, int32_t flag)
{
    (void)flag;
    if (kernFallibleCall(KernOpBitmapAllocate))
        return 0;
    return allocateBitmap(bitmap);
}

KERN_API int32_t KERN_CALL kernBitmapAccess(BitmapHandle *bitmap)
{
    BitmapData d;
    if (bitmap && load(bitmap, &d)) {
        d.accessCount++;
        store(bitmap, d, holdsStorage(d));
    }
    return 1;
}

KERN_API int32_t KERN_CALL kernBitmapRelease(BitmapHandle *bitmap)
{
    BitmapData d;
    if (bitmap && load(bitmap, &d) && d.accessCount > 0) {
        d.accessCount--;
        store(bitmap, d, holdsStorage(d));
    }
    return 1;
}

KERN_API int32_t KERN_CALL kernBitmapFree(BitmapHandle *bitmap)
{
    BitmapData d;
    if (!bitmap || !load(bitmap, &d))
        return 1;
    bool held = holdsStorage(d);
    freeStorage(&d);
    store(bitmap, d, held);
    return 1;
}

KERN_API int32_t KERN_CALL kernBitmapGetRow(BitmapHandle *bitmap, void *buffer, int32_t row,
                                            int32_t count)
{
    if (kernFallibleCall(KernOpBitmapGetRow))
        return 0;
    const unsigned char *p = rowAt(bitmap, row, count);
    if (!p || (!buffer && count > 0))
        return 0;
    memcpy(buffer, p, static_cast<size_t>(count));
    return count;
}

KERN_API int32_t KERN_CALL kernBitmapPutRow(BitmapHandle *bitmap, const void *buffer, int32_t row,
                                            int32_t count)
{
    if (kernFallibleCall(KernOpBitmapPutRow))
        return 0;
    unsigned char *p = rowAt(bitmap, row, count);
    if (!p || (!buffer && count > 0))
        return 0;
    memcpy(p, buffer, static_cast<size_t>(count));
    return count;
}

KERN_API int32_t KERN_CALL kernBitmapSetColors(BitmapHandle *bitmap, const void *table,
                                               int32_t count)
{
    if (kernFallibleCall(KernOpBitmapSetColors))
        return 0;
    return setColors(bitmap, table, count);
}

KERN_API int32_t KERN_CALL kernBitmapCopyColors(BitmapHandle *destination,
                                                const BitmapHandle *source)
{
    BitmapData s, d;
    if (!destination || !source || !load(destination, &d))
        return 0;
    if (destination == source)
        return 1;
    load(source, &s);
    if (s.colors)
        return setColors(destination, s.colors, s.colorCount);
    bool held = holdsStorage(d);
    free(d.colors);
    d.colors = nullptr;
    d.colorCount = 0;
    store(destination, d, held);
    return 1;
}

KERN_API int32_t KERN_CALL kernBitmapCopy(BitmapHandle *destination, const BitmapHandle *source,
                                          int32_t destinationRecordSize)
{
    if (!destination || !source || destinationRecordSize < KERN_BITMAP_RECORD_SIZE)
        return 0;
    if (destination == source)
        return 1;
    BitmapData s;
    if (!load(source, &s))
        return 0;
    BitmapData n;
    memset(&n, 0, sizeof n);
    if (s.pixels) {
        n.pixels = static_cast<unsigned char *>(malloc(s.storageSize > 0 ? s.storageSize : 1));
        if (!n.pixels)
            return 0;
        memcpy(n.pixels, s.pixels, static_cast<size_t>(s.storageSize));
        n.storageSize = s.storageSize;
    }
    if (s.colors) {
        n.colors = static_cast<unsigned char *>(malloc(kMaxColors * 4));
        if (!n.colors) {
            free(n.pixels);
            return 0;
        }
        memcpy(n.colors, s.colors, kMaxColors * 4);
        n.colorCount = s.colorCount;
    }
    BitmapData old;
    bool held = load(destination, &old) && holdsStorage(old);
    freeStorage(&old);
    memcpy(destination, source, 32);
    destination->recordSize = destinationRecordSize;
    store(destination, n, held);
    memset(destination->kernelData + sizeof n, 0, sizeof destination->kernelData - sizeof n);
    return 1;
}

KERN_API int32_t KERN_CALL kernBitmapCreate(BitmapHandle *bitmap, int32_t recordSize, int32_t flag,
                                            int32_t width, int32_t height, int32_t bitsPerPixel,
                                            int32_t auxAttribute, const void *colorTable,
                                            int32_t rowOrder, int32_t reservedA,
                                            int32_t reservedB)
{
    (void)flag;
    (void)reservedA;
    (void)reservedB;
    if (kernFallibleCall(KernOpBitmapCreate))
        return 0;
    if (!initBitmap(bitmap, recordSize, width, height, bitsPerPixel) || !allocateBitmap(bitmap))
        return 0;
    if (colorTable && !setColors(bitmap, colorTable, kMaxColors)) {
        kernBitmapFree(bitmap);
        return 0;
    }
    bitmap->rowOrder = rowOrder;
    bitmap->auxAttribute = auxAttribute;
    return 1;
}

KERN_API int32_t KERN_CALL kernBitmapResize(BitmapHandle *bitmap, int32_t width, int32_t height,
                                            int32_t mode)
{
    (void)mode;
    if (kernFallibleCall(KernOpBitmapResize))
        return 0;
    BitmapData d;
    if (!bitmap || !load(bitmap, &d) || !pictureValid(bitmap, d) || width <= 0 || height <= 0)
        return 0;
    const int32_t bpp = bitmap->bitsPerPixel;
    int64_t size = storageFor(width, height, bpp);
    if (size < 0 || static_cast<int64_t>(width) * static_cast<int64_t>(sizeof(int32_t)) > kMaxStorage)
        return 0;
    const int32_t stride = static_cast<int32_t>(strideFor(width, bpp));
    unsigned char *pixels = static_cast<unsigned char *>(calloc(size > 0 ? size : 1, 1));
    int32_t *columns = static_cast<int32_t *>(malloc(static_cast<size_t>(width) * sizeof(int32_t)));
    if (!pixels || !columns) {
        free(pixels);
        free(columns);
        return 0;
    }
    const int32_t oldWidth = bitmap->width, oldHeight = bitmap->height;
    for (int32_t x = 0; x < width; x++)
        columns[x] = static_cast<int32_t>(static_cast<int64_t>(x) * oldWidth / width);
    if (oldWidth > 0 && oldHeight > 0) {
        for (int32_t y = 0; y < height; y++) {
            int32_t sy = static_cast<int32_t>(static_cast<int64_t>(y) * oldHeight / height);
            const unsigned char *from = d.pixels + static_cast<int64_t>(sy) * bitmap->bytesPerLine;
            unsigned char *to = pixels + static_cast<int64_t>(y) * stride;
            for (int32_t x = 0; x < width; x++)
                putPixel(to, x, bpp, pixelAt(from, columns[x], bpp));
        }
    }
    free(columns);
    free(d.pixels);
    d.pixels = pixels;
    d.storageSize = size;
    store(bitmap, d, true);
    bitmap->width = width;
    bitmap->height = height;
    bitmap->bytesPerLine = stride;
    return 1;
}

KERN_API int32_t KERN_CALL kernBitmapColorResolve(BitmapHandle *destination,
                                                  BitmapHandle *source,
                                                  int32_t destinationRecordSize,
                                                  int32_t bitsPerPixel, int32_t flags,
                                                  const void *table, int32_t first, int32_t count,
                                                  int32_t reservedA, int32_t reservedB)
{
    (void)bitsPerPixel;
    (void)flags;
    (void)reservedA;
    (void)reservedB;
    if (kernFallibleCall(KernOpBitmapColorResolve))
        return 0;
    BitmapData s;
    if (!destination || !source || !table || first < 0 || count < 1 || count > kMaxColors ||
        first > kMaxColors - count || destinationRecordSize < KERN_BITMAP_RECORD_SIZE)
        return 0;
    if (!load(source, &s) || !pictureValid(source, s))
        return 0;
    const int32_t bpp = source->bitsPerPixel;
    if (bpp == 16)
        return 0;
    const int32_t width = source->width, height = source->height;
    // From 1 or 4 bits the 8-bit result is larger than the source.
    const int64_t size = storageFor(width, height, 8);
    if (size < 0)
        return 0;
    const int32_t stride = static_cast<int32_t>(strideFor(width, 8));
    const unsigned char *entries = static_cast<const unsigned char *>(table) + first * 4;

    unsigned char *pixels = static_cast<unsigned char *>(calloc(size > 0 ? size : 1, 1));
    unsigned char *colors = static_cast<unsigned char *>(calloc(kMaxColors, 4));
    if (!pixels || !colors) {
        free(pixels);
        free(colors);
        return 0;
    }
    memcpy(colors, entries, static_cast<size_t>(count) * 4);

    if (bpp <= 8) {
        // One lookup per source index, through the source's colours (grey
        // levels when it has none; black beyond its colour count).
        unsigned char map[256];
        for (int32_t i = 0; i < 256; i++) {
            int32_t b = i, g = i, r = i;
            if (s.colors) {
                const unsigned char *c = s.colors + i * 4;
                bool inTable = i < s.colorCount;
                b = inTable ? c[0] : 0;
                g = inTable ? c[1] : 0;
                r = inTable ? c[2] : 0;
            }
            map[i] = static_cast<unsigned char>(nearestEntry(entries, count, b, g, r));
        }
        for (int32_t y = 0; y < height; y++) {
            const unsigned char *from = s.pixels + static_cast<int64_t>(y) * source->bytesPerLine;
            unsigned char *to = pixels + static_cast<int64_t>(y) * stride;
            for (int32_t x = 0; x < width; x++)
                to[x] = map[pixelAt(from, x, bpp)];
        }
    } else {
        // Blue, green, red (and a fourth byte at 32 bits). The last colour
        // looked up is kept: pictures have runs.
        const int32_t step = bpp / 8;
        uint32_t lastColor = 0xFFFFFFFFu;
        unsigned char lastIndex = 0;
        for (int32_t y = 0; y < height; y++) {
            const unsigned char *from = s.pixels + static_cast<int64_t>(y) * source->bytesPerLine;
            unsigned char *to = pixels + static_cast<int64_t>(y) * stride;
            for (int32_t x = 0; x < width; x++, from += step) {
                uint32_t color = from[0] | (from[1] << 8) | (from[2] << 16);
                if (color != lastColor) {
                    lastColor = color;
                    lastIndex = static_cast<unsigned char>(
                        nearestEntry(entries, count, from[0], from[1], from[2]));
                }
                to[x] = lastIndex;
            }
        }
    }

    const int32_t rowOrder = source->rowOrder, aux = source->auxAttribute, delay = source->delay;
    BitmapData old;
    bool held = load(destination, &old) && holdsStorage(old);
    freeStorage(&old);
    BitmapData n;
    memset(&n, 0, sizeof n);
    n.pixels = pixels;
    n.storageSize = size;
    n.colors = colors;
    n.colorCount = count;
    n.accessCount = destination == source ? old.accessCount : 0;
    destination->recordSize = destinationRecordSize;
    destination->width = width;
    destination->height = height;
    destination->bitsPerPixel = 8;
    destination->bytesPerLine = stride;
    destination->rowOrder = rowOrder;
    destination->auxAttribute = aux;
    destination->delay = delay;
    store(destination, n, held);
    return 1;
}

KERN_API int32_t KERN_CALL kernBitmapAdjust(BitmapHandle *bitmap)
{
    (void)bitmap;
    if (kernFallibleCall(KernOpBitmapAdjust))
        return 0;
    return 1;
}

KERN_API int32_t KERN_CALL kernBitmapColorCount(const BitmapHandle *bitmap)
{
    BitmapData d;
    if (!bitmap || !load(bitmap, &d))
        return 0;
    return d.colorCount;
}

KERN_API const unsigned char *KERN_CALL kernBitmapColors(const BitmapHandle *bitmap)
{
    BitmapData d;
    if (!bitmap || !load(bitmap, &d))
        return nullptr;
    return d.colors;
}

} // extern "C"
