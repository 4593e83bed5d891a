// The picture in memory that a replay of several frames draws on: each
// row is fetched from the working bitmap the first time a chunk changes
// part of it, and every row a chunk stored is stored back to the bitmap
// once, when the replay ends. Chunks that change the same rows frame after
// frame then cost a copy in memory each instead of a fetch and a store
// through the kernel for every line.
//
// The bitmap ends as a replay row by row would leave it, also after a
// failure part-way: whatever the chunks stored before it is stored back.
// A replay that cannot have the memory (or whose picture is larger than
// kMostCachedPixels) goes row by row, as does one of a single frame.
#ifndef DECODE_ROW_CACHE_H
#define DECODE_ROW_CACHE_H

#include <stdint.h>

#include "boundary/kernel.h"

// The largest picture (width x height) held in memory for a replay.
constexpr uint64_t kMostCachedPixels = 16u * 1024 * 1024;

struct RowCache {
    BitmapHandle *bitmap;
    unsigned char *pixels; // width x height; null when the replay goes row by row
    unsigned char *held;   // per row: kRowAbsent, kRowFetched or kRowStored
    uint32_t width;
    uint32_t height;
};

enum : unsigned char { kRowAbsent = 0, kRowFetched = 1, kRowStored = 2 };

// Holds the picture of bitmap (width x height) when it can: cache->pixels
// stays null otherwise, and nothing fails. black tells that every row of
// the bitmap is colour 0, so that no row needs fetching.
void beginRowCache(RowCache *cache, BitmapHandle *bitmap, int32_t width, int32_t height,
                   bool black);

// Stores every row that a chunk stored back into the bitmap, in row order,
// and frees the memory. ResultOk or the kernel's first failing row result
// (the rows behind it are not stored).
[[nodiscard]] int32_t endRowCache(RowCache *cache);

inline bool rowCacheActive(const RowCache *cache)
{
    return cache && cache->pixels;
}

// A row that a chunk changes part of (row < height): fetched first when
// the cache does not hold it yet. Null, with the kernel's row result in
// *result, when that fetch fails.
inline unsigned char *rowToChange(RowCache *cache, uint32_t row, int32_t *result)
{
    unsigned char *pixels = cache->pixels + static_cast<uint64_t>(row) * cache->width;
    if (cache->held[row] == kRowAbsent) {
        const int32_t width = static_cast<int32_t>(cache->width);
        const int32_t got = kernBitmapGetRow(cache->bitmap, pixels, static_cast<int32_t>(row), width);
        if (got != width) {
            *result = got;
            return nullptr;
        }
    }
    cache->held[row] = kRowStored;
    return pixels;
}

// A row that a chunk writes whole (row < height): not fetched.
inline unsigned char *rowToWrite(RowCache *cache, uint32_t row)
{
    cache->held[row] = kRowStored;
    return cache->pixels + static_cast<uint64_t>(row) * cache->width;
}

#endif
