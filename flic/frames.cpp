#include "flic/frames.h"

#include <limits.h>

bool readFrameChunkHeader(int32_t file, FrameChunkHeader *chunk)
{
    unsigned char b[FRAME_HEADER_SIZE];
    if (kernFileRead(file, b, FRAME_HEADER_SIZE) != FRAME_HEADER_SIZE)
        return false;
    chunk->size = getU32(b);
    chunk->type = getU16(b + 4);
    chunk->subChunkCount = getU16(b + 6);
    return true;
}

bool readSubChunkHeader(int32_t file, SubChunkHeader *chunk)
{
    unsigned char b[SUBCHUNK_HEADER_SIZE];
    if (kernFileRead(file, b, SUBCHUNK_HEADER_SIZE) != SUBCHUNK_HEADER_SIZE)
        return false;
    chunk->size = getU32(b);
    chunk->type = getU16(b + 4);
    return true;
}

int32_t findFrameOffset(int32_t frameIndex, uint32_t *offsetOut, const FlicHeader *header,
                        int32_t file)
{
    uint32_t offset = header->firstFrameOffset();
    if (offset == 0)
        offset = FLIC_HEADER_SIZE;
    *offsetOut = offset;

    const int32_t saved = kernFileSeek(file, 0, KERN_SEEK_CUR);
    // Every chunk is stepped over by its size, whatever its type. The walk
    // seeks to each chunk absolutely: an offset beyond what a seek can reach
    // lies past the end of any file and ends the walk like a short read
    // (sums are taken in 64 bits, so none wraps back to an earlier offset).
    // A chunk shorter than its 16 header bytes would not move the walk
    // forward: ResultBadFormat, with offsetOut at that chunk.
    for (int32_t i = 0; i < frameIndex; i++) {
        FrameChunkHeader chunk;
        if (offset > static_cast<uint32_t>(INT32_MAX) ||
            kernFileSeek(file, static_cast<int32_t>(offset), KERN_SEEK_SET) < 0 ||
            !readFrameChunkHeader(file, &chunk))
            return ResultReadFailed;
        if (chunk.size < static_cast<uint32_t>(FRAME_HEADER_SIZE))
            return ResultBadFormat;
        const uint64_t next = static_cast<uint64_t>(offset) + chunk.size;
        offset += chunk.size;
        *offsetOut = offset;
        if (next > static_cast<uint64_t>(INT32_MAX))
            return ResultReadFailed;
    }
    kernFileSeek(file, saved, KERN_SEEK_SET);
    return ResultOk;
}

int32_t writeFrameHeader(uint32_t size, uint16_t type, uint16_t subChunkCount, int32_t file)
{
    unsigned char b[FRAME_HEADER_SIZE] = {};
    putU32(b, size);
    putU16(b + 4, type);
    putU16(b + 6, subChunkCount);
    if (kernFileWrite(file, b, FRAME_HEADER_SIZE) != FRAME_HEADER_SIZE)
        return ResultWriteFailed;
    return ResultOk;
}
