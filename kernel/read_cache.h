// What a process has read of a disk file in small pieces, kept across the
// file's handles and between its opens.
//
// A walk over a file's chunk headers jumps from chunk to chunk and reads a
// small window at each. An editor that opens the file once for every page
// it adds walks all of it again each time, so the first kCachedBlock bytes
// of each of those windows are kept here (a chunk header and what follows
// it closely): the next walk copies them from memory instead of asking the
// system. Only whole blocks are kept (one cut short by the file's end is
// read again), and only while every change to the file goes through the
// kernel, which tells the cache: writes forget the blocks they touch, a cut
// forgets the blocks past it. Whether the file changed behind the kernel's
// back the kernel decides at every open, from the file's identity, size,
// times and first bytes (kernel_file.cpp), and drops every block when it
// did.
//
// Bounded: at most kCachedBlocks blocks a file (a walk over the 4000 frames
// a FLIC file can have needs about as many); a cache that would grow past
// it starts again empty.
#ifndef KERNEL_READ_CACHE_H
#define KERNEL_READ_CACHE_H

#include <stdint.h>

const int32_t kCachedBlock = 64;
const int32_t kCachedBlocks = 8192;

struct ReadCache;

// An empty cache, or null when there is no memory (then nothing is kept).
ReadCache *readCacheNew();
void readCacheFree(ReadCache *cache);

// Copies the block that begins at offset into out (kCachedBlock bytes);
// false when it is not kept.
bool readCacheFetch(ReadCache *cache, int64_t offset, unsigned char *out);
// Keeps the kCachedBlock bytes read at offset.
void readCacheStore(ReadCache *cache, int64_t offset, const unsigned char *bytes);
// Bytes [from, to) changed: the blocks that hold any of them are dropped.
void readCacheForget(ReadCache *cache, int64_t from, int64_t to);
// Drops every block.
void readCacheClear(ReadCache *cache);
// Blocks kept.
int32_t readCacheBlocks(const ReadCache *cache);

#endif
