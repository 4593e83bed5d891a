// The check an edit makes before its first write.
//
// An edit computes every offset it cuts or moves at from the first-frame
// offset and the chunk sizes, the way the frame index finds frames; the
// pages it re-keys it rebuilds by a replay. Both must see the same chunks
// at the same offsets, and every offset must lie inside the file behind
// its header, or the edit would cut into the header, move bytes that are
// not there, or leave pages that no longer decode. The walk reads one
// 16-byte header per chunk and every chunk is at least 16 bytes long, so it
// costs time in proportion to the bytes it covers.
#include "flic/edit.h"

#include <limits.h>

#include "flic/frames.h"

int32_t checkEditable(const FlicHeader *header, int32_t file, uint32_t frameCount,
                      uint32_t *offsets, uint32_t *lengthOut)
{
    const int32_t saved = kernFileSeek(file, 0, KERN_SEEK_CUR);
    if (saved < 0)
        return ResultSeekFailed;
    const int32_t end = kernFileSeek(file, 0, KERN_SEEK_END);
    if (end < 0)
        return ResultSeekFailed;
    const uint64_t length = static_cast<uint32_t>(end);
    if (lengthOut)
        *lengthOut = static_cast<uint32_t>(length);

    // A stored 0 stands for 128; anything else below 128 lies in the header.
    uint64_t offset = header->firstFrameOffset();
    if (offset == 0)
        offset = FLIC_HEADER_SIZE;
    if (offset < static_cast<uint64_t>(FLIC_HEADER_SIZE) || offset > length)
        return ResultBadFormat;
    if (offsets)
        offsets[0] = static_cast<uint32_t>(offset);

    for (uint32_t k = 0; k < frameCount; k++) {
        // offset <= length <= INT32_MAX here.
        const int32_t at = static_cast<int32_t>(offset);
        if (kernFileSeek(file, at, KERN_SEEK_SET) != at)
            return ResultSeekFailed;
        FrameChunkHeader chunk;
        if (!readFrameChunkHeader(file, &chunk))
            return ResultReadFailed;
        // Too short to move forward, or running past the file's end (the
        // sum is taken in 64 bits, so it cannot wrap back into the file).
        if (chunk.size < static_cast<uint32_t>(FRAME_HEADER_SIZE) || offset + chunk.size > length)
            return ResultBadFormat;
        // The replay ends a prefix chunk at 128 plus its size, the index at
        // its start plus its size: the same offset only at 128.
        if (chunk.type == PREFIX_TYPE && offset != static_cast<uint64_t>(FLIC_HEADER_SIZE))
            return ResultBadFormat;
        offset += chunk.size;
        if (offsets)
            offsets[k + 1] = static_cast<uint32_t>(offset);
    }
    if (kernFileSeek(file, saved, KERN_SEEK_SET) != saved)
        return ResultSeekFailed;
    return ResultOk;
}
