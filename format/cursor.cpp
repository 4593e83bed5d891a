#include "format/cursor.h"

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

namespace {

bool inReach(uint64_t offset)
{
    return offset <= static_cast<uint64_t>(INT32_MAX);
}

ChunkFault seekAbsolute(int32_t file, uint64_t offset, ChunkFault outOfReach)
{
    if (!inReach(offset))
        return outOfReach;
    const int32_t target = static_cast<int32_t>(offset);
    if (kernFileSeek(file, target, KERN_SEEK_SET) != target)
        return ChunkFault::SeekRefused;
    return ChunkFault::None;
}

bool bounded(const FrameCursor *cursor)
{
    return cursor->fileEnd != kNoFileEnd;
}

// Where the chunk just read ends by the cursor's prefix rule, into *end.
ChunkFault chunkEnd(const FrameCursor *cursor, uint64_t *end)
{
    *end = cursor->start + cursor->chunk.size;
    if (cursor->chunk.type != PREFIX_TYPE)
        return ChunkFault::None;
    switch (cursor->prefix) {
    case PrefixRule::BySize: return ChunkFault::None;
    case PrefixRule::From128:
        *end = static_cast<uint64_t>(cursor->chunk.size) + FLIC_HEADER_SIZE;
        return *end < cursor->start + FRAME_HEADER_SIZE ? ChunkFault::PrefixBackward
                                                        : ChunkFault::None;
    case PrefixRule::OnlyAt128:
        return cursor->start != static_cast<uint64_t>(FLIC_HEADER_SIZE)
                   ? ChunkFault::PrefixMisplaced
                   : ChunkFault::None;
    }
    return ChunkFault::None;
}

} // namespace

uint32_t firstFrameOffset(const FlicHeader *header)
{
    const uint32_t offset = header->firstFrameOffset();
    return offset == 0 ? static_cast<uint32_t>(FLIC_HEADER_SIZE) : offset;
}

FrameCursor cursorAt(int32_t file, uint64_t offset, PrefixRule prefix, uint64_t fileEnd)
{
    FrameCursor cursor = {};
    cursor.file = file;
    cursor.prefix = prefix;
    cursor.fileEnd = fileEnd;
    cursor.next = offset;
    cursor.start = offset;
    return cursor;
}

FrameCursor cursorAtFirstFrame(const FlicHeader *header, int32_t file, PrefixRule prefix,
                               uint64_t fileEnd)
{
    return cursorAt(file, firstFrameOffset(header), prefix, fileEnd);
}

ChunkFault checkFirstFrame(const FrameCursor *cursor)
{
    if (!bounded(cursor))
        return ChunkFault::None;
    // Anything below 128 lies in the header.
    if (cursor->next < static_cast<uint64_t>(FLIC_HEADER_SIZE))
        return ChunkFault::FirstInHeader;
    if (cursor->next > cursor->fileEnd)
        return ChunkFault::ChunkPastEnd;
    return ChunkFault::None;
}

ChunkFault seekNextChunk(FrameCursor *cursor)
{
    return seekAbsolute(cursor->file, cursor->next, ChunkFault::ChunkOutOfReach);
}

ChunkFault checkNextInReach(const FrameCursor *cursor)
{
    return inReach(cursor->next) ? ChunkFault::None : ChunkFault::ChunkOutOfReach;
}

ChunkFault nextChunk(FrameCursor *cursor)
{
    ChunkFault fault = seekNextChunk(cursor);
    if (fault != ChunkFault::None)
        return fault;
    cursor->start = cursor->next;
    if (!readFrameChunkHeader(cursor->file, &cursor->chunk))
        return ChunkFault::ChunkHeaderShort;
    cursor->subStart = cursor->start + FRAME_HEADER_SIZE;
    cursor->subNext = cursor->subStart;
    // A chunk shorter than its header would not move the walk forward.
    if (cursor->chunk.size < static_cast<uint32_t>(FRAME_HEADER_SIZE))
        return ChunkFault::ChunkTooShort;
    if (bounded(cursor) && cursor->start + cursor->chunk.size > cursor->fileEnd)
        return ChunkFault::ChunkPastEnd;
    uint64_t end;
    fault = chunkEnd(cursor, &end);
    if (fault != ChunkFault::None)
        return fault;
    cursor->next = end;
    return ChunkFault::None;
}

ChunkFault nextSubChunk(FrameCursor *cursor)
{
    if (!readSubChunkHeader(cursor->file, &cursor->sub))
        return ChunkFault::SubHeaderShort;
    cursor->subStart = cursor->subNext;
    cursor->subNext = cursor->subStart + cursor->sub.size;
    if (cursor->sub.size < static_cast<uint32_t>(SUBCHUNK_HEADER_SIZE))
        return ChunkFault::SubTooShort;
    if (cursor->subNext > cursor->start + cursor->chunk.size)
        return ChunkFault::SubPastFrame;
    return ChunkFault::None;
}

ChunkFault checkSubConsumed(const FrameCursor *cursor)
{
    const int32_t reached = kernFileSeek(cursor->file, 0, KERN_SEEK_CUR);
    if (reached < 0)
        return ChunkFault::SeekRefused;
    if (static_cast<uint64_t>(reached) > cursor->subNext)
        return ChunkFault::SubOverread;
    return ChunkFault::None;
}

ChunkFault skipSubChunk(FrameCursor *cursor)
{
    return seekAbsolute(cursor->file, cursor->subNext, ChunkFault::SubOutOfReach);
}

int32_t answerFor(const FaultAnswer *table, size_t count, ChunkFault fault)
{
    if (fault == ChunkFault::None)
        return ResultOk;
    for (size_t i = 0; i < count; i++)
        if (table[i].fault == fault)
            return table[i].result;
    return ResultBadFormat;
}
