// The blocks are listed by offset in one sorted array (a walk looks them up
// in the order it stored them, so the next entry is tried before a binary
// search); their bytes live in slots, allocated in groups as the cache
// grows.
#include "kernel/read_cache.h"

#include <stdlib.h>
#include <string.h>

namespace {

const int32_t kGroupBlocks = 64;
const int32_t kGroups = kCachedBlocks / kGroupBlocks;

} // namespace

struct ReadCache {
    int64_t offsets[kCachedBlocks]; // sorted
    int32_t slots[kCachedBlocks];   // the slot of offsets[i]
    int32_t count;
    int32_t hint; // where the next lookup looks first
    int32_t freeSlots[kCachedBlocks];
    int32_t freeCount;
    int32_t slotsMade;
    unsigned char *groups[kGroups];
};

namespace {

unsigned char *slotBytes(ReadCache *cache, int32_t slot)
{
    return cache->groups[slot / kGroupBlocks] + int64_t(slot % kGroupBlocks) * kCachedBlock;
}

// The first index whose offset is not below offset.
int32_t lowerBound(const ReadCache *cache, int64_t offset)
{
    int32_t lo = 0, hi = cache->count;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (cache->offsets[mid] < offset)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// A slot for a new block, or -1 when there is no memory for it.
int32_t takeSlot(ReadCache *cache)
{
    if (cache->freeCount > 0)
        return cache->freeSlots[--cache->freeCount];
    const int32_t slot = cache->slotsMade;
    unsigned char **group = &cache->groups[slot / kGroupBlocks];
    if (!*group) {
        *group = static_cast<unsigned char *>(malloc(size_t(kGroupBlocks) * kCachedBlock));
        if (!*group)
            return -1;
    }
    cache->slotsMade++;
    return slot;
}

} // namespace

ReadCache *readCacheNew()
{
    return static_cast<ReadCache *>(calloc(1, sizeof(ReadCache)));
}

void readCacheFree(ReadCache *cache)
{
    if (!cache)
        return;
    for (unsigned char *group : cache->groups)
        free(group);
    free(cache);
}

bool readCacheFetch(ReadCache *cache, int64_t offset, unsigned char *out)
{
    if (!cache || cache->count == 0)
        return false;
    int32_t at = cache->hint;
    if (at >= cache->count || cache->offsets[at] != offset) {
        at = lowerBound(cache, offset);
        if (at == cache->count || cache->offsets[at] != offset)
            return false;
    }
    memcpy(out, slotBytes(cache, cache->slots[at]), kCachedBlock);
    cache->hint = at + 1;
    return true;
}

void readCacheStore(ReadCache *cache, int64_t offset, const unsigned char *bytes)
{
    if (!cache)
        return;
    const int32_t at = lowerBound(cache, offset);
    if (at < cache->count && cache->offsets[at] == offset) {
        memcpy(slotBytes(cache, cache->slots[at]), bytes, kCachedBlock);
        return;
    }
    if (cache->count == kCachedBlocks) {
        readCacheClear(cache);
        readCacheStore(cache, offset, bytes);
        return;
    }
    const int32_t slot = takeSlot(cache);
    if (slot < 0)
        return;
    const size_t moved = size_t(cache->count - at);
    memmove(cache->offsets + at + 1, cache->offsets + at, moved * sizeof(int64_t));
    memmove(cache->slots + at + 1, cache->slots + at, moved * sizeof(int32_t));
    cache->offsets[at] = offset;
    cache->slots[at] = slot;
    cache->count++;
    cache->hint = at + 1;
    memcpy(slotBytes(cache, slot), bytes, kCachedBlock);
}

void readCacheForget(ReadCache *cache, int64_t from, int64_t to)
{
    if (!cache || cache->count == 0 || to <= from)
        return;
    // A block at b holds [b, b + kCachedBlock).
    const int32_t first = lowerBound(cache, from - kCachedBlock + 1);
    int32_t last = first;
    while (last < cache->count && cache->offsets[last] < to)
        cache->freeSlots[cache->freeCount++] = cache->slots[last++];
    if (last == first)
        return;
    const size_t moved = size_t(cache->count - last);
    memmove(cache->offsets + first, cache->offsets + last, moved * sizeof(int64_t));
    memmove(cache->slots + first, cache->slots + last, moved * sizeof(int32_t));
    cache->count -= last - first;
    cache->hint = first;
}

void readCacheClear(ReadCache *cache)
{
    if (!cache)
        return;
    cache->count = 0;
    cache->hint = 0;
    cache->freeCount = 0;
    cache->slotsMade = 0;
}

int32_t readCacheBlocks(const ReadCache *cache)
{
    return cache ? cache->count : 0;
}
