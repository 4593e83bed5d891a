#include "read/read.h"

#include <string.h>

#include "decode/decode.h"
#include "format/cursor.h"

namespace {

constexpr int32_t kTableSize = 256;
constexpr uint64_t kXlatAlwaysAllowed = 100 * 100;

// The answers of the walk that looks for the first frame's picture. A
// sub-chunk header cut short is a malformed frame here, where the replay
// calls it a failed read.
const FaultAnswer kTranslatedAnswers[] = {
    {ChunkFault::ChunkOutOfReach, ResultReadFailed}, // past the end of any file
    {ChunkFault::SubOutOfReach, ResultSeekFailed},
    {ChunkFault::SeekRefused, ResultSeekFailed},
    {ChunkFault::ChunkHeaderShort, ResultReadFailed},
    {ChunkFault::ChunkTooShort, ResultBadFormat},
    {ChunkFault::SubHeaderShort, ResultBadFormat},
    {ChunkFault::SubTooShort, ResultBadFormat},
    {ChunkFault::SubPastFrame, ResultBadFormat},
};

// The answers of the stamp lookup in the first frame. It takes the first
// chunk for the first frame whatever its type and size, and does not bound
// its sub-chunks by the frame (ChunkTooShort and SubPastFrame are no fault
// to it); a sub-chunk too short to move it forward ends it.
const FaultAnswer kLookupAnswers[] = {
    {ChunkFault::ChunkOutOfReach, ResultSeekFailed},
    {ChunkFault::SubOutOfReach, ResultSeekFailed},
    {ChunkFault::SeekRefused, ResultSeekFailed},
    {ChunkFault::ChunkHeaderShort, ResultReadFailed},
    {ChunkFault::SubHeaderShort, ResultReadFailed},
    {ChunkFault::SubTooShort, ResultBadFormat},
};

// The whole first-frame picture, scaled to the stamp's size and mapped
// through the table. The bitmap is re-made at the animation's size first;
// payload is the size of the BYTE_RUN sub-chunk's payload.
int32_t buildTranslatedStamp(const FlicHeader *header, int32_t file, const unsigned char *table,
                             FlicDecodeState *state, int32_t stampWidth, int32_t stampHeight,
                             uint32_t payload)
{
    BitmapHandle *bitmap = state->workingBitmap;
    kernBitmapFree(bitmap);
    int32_t result = kernelOk(
        kernBitmapInit(bitmap, KERN_BITMAP_RECORD_SIZE, header->width(), header->height(), 8));
    if (result != ResultOk)
        return result;
    result = kernelOk(kernBitmapAllocate(bitmap, 1));
    if (result != ResultOk)
        return result;
    result = decodeByteRun(header->width(), header->height(), state, file, payload);
    if (result != ResultOk)
        return result;
    result = kernelOk(kernBitmapResize(bitmap, stampWidth, stampHeight, 2));
    if (result != ResultOk)
        return result;

    // One row of the stamp, as wide as the stamp is.
    KernBlock<unsigned char> row(stampWidth > 0 ? stampWidth : 1);
    if (!row)
        return ResultNoMemory;
    const int32_t mapped = bitmap->width < stampWidth ? bitmap->width : stampWidth;
    for (int32_t k = 0; k < bitmap->height; k++) {
        int32_t got = kernBitmapGetRow(bitmap, row.get(), k, stampWidth);
        if (got == stampWidth) {
            for (int32_t x = 0; x < mapped; x++)
                row[x] = table[row[x]];
            got = kernBitmapPutRow(bitmap, row.get(), k, stampWidth);
        }
        if (got != stampWidth)
            return got;
    }
    return ResultOk;
}

// The stamp derived from the first BYTE_RUN sub-chunk of the file. The walk
// starts at the first frame, as the stamp lookup does, so that a prefix
// chunk in front of it does not use up one of the header's frames; prefix
// chunks and other top-level chunks on the way are stepped over by their
// size. Without such a sub-chunk the stamp keeps the pixels it was
// allocated with.
//
// Every step moves forward, as in the frame walk, so the walk costs time in
// proportion to the bytes it covers whatever the counts say: a chunk under
// 16 bytes, a sub-chunk under 6 bytes or one that runs past the end of its
// frame is ResultBadFormat.
int32_t readTranslatedStamp(const FlicHeader *header, int32_t file, const unsigned char *table,
                            FlicDecodeState *state, int32_t stampWidth, int32_t stampHeight)
{
    const int32_t saved = kernFileSeek(file, 0, KERN_SEEK_CUR);
    if (saved < 0)
        return ResultSeekFailed;

    FrameCursor cursor = cursorAtFirstFrame(header, file, PrefixRule::BySize, kNoFileEnd);
    for (uint32_t i = 0; i < header->frames(); i++) {
        ChunkFault fault = nextChunk(&cursor);
        if (fault != ChunkFault::None)
            return answerFor(kTranslatedAnswers, fault);
        if (cursor.chunk.type != FRAME_TYPE)
            continue;
        for (uint32_t j = 0; j < cursor.chunk.subChunkCount; j++) {
            fault = nextSubChunk(&cursor);
            if (fault != ChunkFault::None)
                return answerFor(kTranslatedAnswers, fault);
            if (cursor.sub.type == BYTE_RUN) {
                const int32_t result =
                    buildTranslatedStamp(header, file, table, state, stampWidth, stampHeight,
                                         cursor.sub.size - SUBCHUNK_HEADER_SIZE);
                if (result != ResultOk)
                    return result;
                return kernFileSeek(file, saved, KERN_SEEK_SET) == saved ? ResultOk
                                                                        : ResultSeekFailed;
            }
            fault = skipSubChunk(&cursor);
            if (fault != ChunkFault::None)
                return answerFor(kTranslatedAnswers, fault);
        }
        // The next chunk follows this one by its size, padding included.
    }
    return kernFileSeek(file, saved, KERN_SEEK_SET) == saved ? ResultOk : ResultSeekFailed;
}

// Whether the file still holds enough bytes for a stored stamp of width x
// height, before its bitmap is allocated: raw pixels need a byte each, and
// run-length pixels come at most 127 to a two-byte packet behind a byte a
// line. Without this a few bytes could claim a stamp of gigabytes. A stamp
// that cannot fit is ResultReadFailed, as its decoder would find later;
// ResultSeekFailed when the file's length cannot be found.
int32_t checkStoredStampSize(int32_t file, uint16_t dataType, int32_t width, int32_t height)
{
    if (dataType != FPS_COPY && dataType != FPS_BRUN)
        return ResultOk;
    const int32_t here = kernFileSeek(file, 0, KERN_SEEK_CUR);
    const int32_t end = here < 0 ? -1 : kernFileSeek(file, 0, KERN_SEEK_END);
    if (end < here || kernFileSeek(file, here, KERN_SEEK_SET) != here)
        return ResultSeekFailed;
    const uint64_t left = static_cast<uint64_t>(end - here);
    const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    const bool fits = dataType == FPS_COPY
                          ? pixels <= left
                          : static_cast<uint64_t>(height) <= left && pixels <= 64 * left;
    return fits ? ResultOk : ResultReadFailed;
}

} // namespace

int32_t buildCubePalette(unsigned char **tableOut, int32_t *countOut)
{
    *countOut = CUBE_COLORS;
    unsigned char *table = static_cast<unsigned char *>(kernMemAlloc(4 * CUBE_COLORS));
    if (!table)
        return ResultNoMemory;
    cubePalette(table);
    *tableOut = table;
    return ResultOk;
}

int32_t readStamp(const FlicHeader *header, int32_t file, unsigned char *table,
                  FlicDecodeState *state)
{
    unsigned char head[STAMP_HEADER_SIZE];
    if (kernFileRead(file, head, STAMP_HEADER_SIZE) != STAMP_HEADER_SIZE)
        return ResultReadFailed;
    const int32_t height = getU16(head);
    const int32_t width = getU16(head + 2);
    const uint16_t dataType = getU16(head + 10);
    // xlate (offset 4) does not change the reading, nor does the data size
    // (offset 6, its 6 header bytes included): it only sizes the window that
    // a BYTE_RUN stamp is read through.
    const uint32_t dataSize = getU32(head + 6);
    const uint32_t subHeader = static_cast<uint32_t>(SUBCHUNK_HEADER_SIZE);
    const uint32_t payload = dataSize > subHeader ? dataSize - subHeader : 0;
    if (dataType != FPS_BRUN && dataType != FPS_COPY && dataType != FPS_XLAT256)
        return ResultBadFormat;
    // A translated stamp is the first picture scaled to the stamp's size:
    // the scaling costs the stamp's size, which no byte of the file pays
    // for. A stamp larger than its picture (or than 100 x 100, where the
    // picture is smaller) is refused, so that a few hundred bytes cannot
    // ask for billions of pixels.
    if (dataType == FPS_XLAT256) {
        const uint64_t picture = static_cast<uint64_t>(header->width()) * header->height();
        const uint64_t limit = picture > kXlatAlwaysAllowed ? picture : kXlatAlwaysAllowed;
        if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > limit)
            return ResultBadFormat;
    }
    int32_t result = checkStoredStampSize(file, dataType, width, height);
    if (result != ResultOk)
        return result;

    BitmapHandle *bitmap = state->workingBitmap;
    result = kernelOk(kernBitmapInit(bitmap, KERN_BITMAP_RECORD_SIZE, width, height, 8));
    if (result != ResultOk)
        return result;
    result = kernelOk(kernBitmapAllocate(bitmap, 1));
    if (result != ResultOk)
        return result;

    unsigned char *cube = nullptr;
    int32_t cubeCount = 0;
    if (dataType == FPS_XLAT256) {
        if (kernFileRead(file, table, kTableSize) != kTableSize)
            result = ResultReadFailed;
        else
            result = buildCubePalette(&cube, &cubeCount);
        if (result == ResultOk)
            result = readTranslatedStamp(header, file, table, state, width, height);
    } else {
        result = buildCubePalette(&cube, &cubeCount);
        if (result == ResultOk)
            result = dataType == FPS_BRUN ? decodeByteRun(width, height, state, file, payload)
                                          : decodeCopy(width, height, state, file);
        if (result == ResultOk)
            result = kernelOk(kernBitmapAdjust(bitmap));
    }
    if (result == ResultOk)
        result = kernelOk(kernBitmapSetColors(bitmap, cube, cubeCount));
    if (cube)
        kernMemFree(cube);
    if (result != ResultOk) {
        kernBitmapFree(bitmap);
        return result;
    }
    return ResultOk;
}

namespace {

// The stamp behind the PSTAMP sub-chunk header just read, read into stamp
// and copied to destination.
int32_t copyStamp(const FlicHeader *header, int32_t file, BitmapHandle *stamp,
                  BitmapHandle *destination)
{
    unsigned char table[kTableSize];
    FlicDecodeState temporary;
    memset(&temporary, 0, sizeof temporary);
    temporary.workingBitmap = stamp;
    int32_t result = readStamp(header, file, table, &temporary);
    if (result != ResultOk)
        return result;
    // A copy the kernel refuses (a record too small, no memory) is no stamp
    // for the host: its result is passed on.
    const int32_t copied = kernelOk(kernBitmapCopy(destination, stamp, destination->recordSize));
    kernBitmapFree(stamp);
    if (copied != ResultOk)
        result = copied;
    return result;
}

// Looks for the stamp among the sub-chunks of the chunk at offset, the
// first frame, and copies it to destination. ResultNoStamp when the frame
// has none.
int32_t findStamp(const FlicHeader *header, int32_t file, uint32_t offset, BitmapHandle *stamp,
                  BitmapHandle *destination)
{
    FrameCursor cursor = cursorAt(file, offset, PrefixRule::BySize, kNoFileEnd);
    ChunkFault fault = nextChunk(&cursor);
    if (fault != ChunkFault::ChunkTooShort && fault != ChunkFault::None)
        return answerFor(kLookupAnswers, fault);
    // The chunk's type is not looked at: the first chunk is the first frame.
    for (uint32_t i = 0; i < cursor.chunk.subChunkCount; i++) {
        fault = nextSubChunk(&cursor);
        if (fault == ChunkFault::SubHeaderShort)
            return answerFor(kLookupAnswers, fault);
        if (cursor.sub.type == PSTAMP)
            return copyStamp(header, file, stamp, destination);
        if (fault == ChunkFault::SubTooShort)
            return answerFor(kLookupAnswers, fault);
        fault = skipSubChunk(&cursor);
        if (fault != ChunkFault::None)
            return answerFor(kLookupAnswers, fault);
    }
    return ResultNoStamp;
}

} // namespace

int32_t getStamp(StampRequest *request)
{
    KernBlock<BitmapHandle> stamp(KERN_BITMAP_RECORD_SIZE);
    if (!stamp)
        return ResultNoMemory;
    // Reading only: a read-only file gives its stamp too.
    const int32_t file = kernFileOpen(request->fileName, KERN_OPEN_READ, KERN_PERM_READ);
    if (file == -1)
        return ResultOpenFailed;

    FlicHeader header;
    uint32_t offset = 0;
    int32_t result = readHeader(file, &header);
    if (result == ResultOk)
        result = findFrameOffset(0, &offset, &header, file);
    if (result == ResultOk)
        result = findStamp(&header, file, offset, stamp.get(), request->bitmap);
    kernFileClose(file);
    return result;
}
