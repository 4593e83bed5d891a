#include "decode/row_cache.h"

#include <string.h>


void beginRowCache(RowCache *cache, BitmapHandle *bitmap, int32_t width, int32_t height,
                   bool black)
{
    cache->bitmap = bitmap;
    cache->pixels = nullptr;
    cache->held = nullptr;
    cache->width = 0;
    cache->height = 0;
    if (!bitmap || width <= 0 || height <= 0)
        return;
    const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    // Also keeps the allocation size within int32_t: height is at most pixels, so the sum stays
    // within 32 MiB.
    if (pixels > kMostCachedPixels)
        return;
    // One block: the rows' states, then the pixels.
    unsigned char *block =
        static_cast<unsigned char *>(kernMemAlloc(static_cast<int32_t>(pixels + height)));
    if (!block)
        return;
    cache->held = block;
    cache->pixels = block + height;
    cache->width = static_cast<uint32_t>(width);
    cache->height = static_cast<uint32_t>(height);
    if (black) {
        memset(cache->pixels, 0, static_cast<size_t>(pixels));
        // Fetched, not stored: black rows that no chunk touches are not written back.
        memset(cache->held, kRowFetched, static_cast<size_t>(height));
    } else {
        memset(cache->held, kRowAbsent, static_cast<size_t>(height));
    }
}

int32_t endRowCache(RowCache *cache)
{
    if (!cache->pixels)
        return ResultOk;
    int32_t result = ResultOk;
    const int32_t width = static_cast<int32_t>(cache->width);
    for (uint32_t row = 0; row < cache->height; row++) {
        if (cache->held[row] != kRowStored)
            continue;
        const int32_t stored = kernBitmapPutRow(
            cache->bitmap, cache->pixels + static_cast<uint64_t>(row) * cache->width,
            static_cast<int32_t>(row), width);
        if (stored != width) {
            result = stored;
            break;
        }
    }
    // held is the start of the block, so this frees the pixels too; the nulls make a second call
    // return ResultOk.
    kernMemFree(cache->held);
    cache->pixels = nullptr;
    cache->held = nullptr;
    return result;
}
