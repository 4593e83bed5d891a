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
#include "format/edit.h"

#include "format/cursor.h"

namespace {

// The check's answers: a file whose chunks an edit could not follow is
// refused as malformed; a read or seek the kernel refuses is its own failure.
const FaultAnswer kEditAnswers[] = {
    {ChunkFault::SeekRefused, ResultSeekFailed},
    {ChunkFault::ChunkHeaderShort, ResultReadFailed},
    {ChunkFault::FirstInHeader, ResultBadFormat},
    {ChunkFault::ChunkTooShort, ResultBadFormat},
    {ChunkFault::ChunkPastEnd, ResultBadFormat},
    {ChunkFault::PrefixMisplaced, ResultBadFormat},
};

// The caller's position, to restore, and the file's length (the seek to
// the end leaves the position there). False when a seek fails.
bool positionAndLength(int32_t file, int32_t *saved, uint64_t *length)
{
    *saved = kernFileSeek(file, 0, KERN_SEEK_CUR);
    if (*saved < 0)
        return false;
    const int32_t end = kernFileSeek(file, 0, KERN_SEEK_END);
    if (end < 0)
        return false;
    *length = static_cast<uint32_t>(end);
    return true;
}

} // namespace

int32_t checkEditable(const FlicHeader *header, int32_t file, uint32_t frameCount,
                      uint32_t *offsets, uint32_t *lengthOut)
{
    int32_t saved = 0;
    uint64_t length = 0;
    if (!positionAndLength(file, &saved, &length))
        return ResultSeekFailed;
    if (lengthOut)
        *lengthOut = static_cast<uint32_t>(length);

    // Bounded by the file's length: every chunk lies inside it (so every
    // offset fits in 32 bits), and the first frame lies behind the header.
    // The replay ends a prefix chunk at 128 plus its size, the index at its
    // start plus its size: the same offset only at 128.
    FrameCursor cursor = cursorAtFirstFrame(header, file, PrefixRule::OnlyAt128, length);
    ChunkFault fault = checkFirstFrame(&cursor);
    if (fault != ChunkFault::None)
        return answerFor(kEditAnswers, fault);
    if (offsets)
        offsets[0] = static_cast<uint32_t>(cursor.next);

    for (uint32_t k = 0; k < frameCount; k++) {
        fault = nextChunk(&cursor);
        if (fault != ChunkFault::None)
            return answerFor(kEditAnswers, fault);
        if (offsets)
            offsets[k + 1] = static_cast<uint32_t>(cursor.next);
    }
    if (kernFileSeek(file, saved, KERN_SEEK_SET) != saved)
        return ResultSeekFailed;
    return ResultOk;
}

int32_t findMissingPad(const FlicHeader *header, int32_t file, uint32_t frameCount, bool *missing)
{
    *missing = false;
    if (frameCount == 0)
        return ResultOk;
    int32_t saved = 0;
    uint64_t length = 0;
    if (!positionAndLength(file, &saved, &length))
        return ResultSeekFailed;
    if (static_cast<uint64_t>(header->size()) != length + 1)
        return kernFileSeek(file, saved, KERN_SEEK_SET) == saved ? ResultOk : ResultSeekFailed;

    // The walk the edit's check makes, with the file one byte longer.
    FrameCursor cursor = cursorAtFirstFrame(header, file, PrefixRule::OnlyAt128, length + 1);
    ChunkFault fault = checkFirstFrame(&cursor);
    for (uint32_t k = 0; k < frameCount && fault == ChunkFault::None; k++)
        fault = nextChunk(&cursor);
    bool padOnly = fault == ChunkFault::None && cursor.next == length + 1 &&
                   cursor.chunk.type == FRAME_TYPE && cursor.chunk.subChunkCount > 0;
    // Its sub-chunks, each odd one but the last padded to even: the last
    // one odd and ending where the file ends.
    const uint64_t frameEnd = cursor.start + cursor.chunk.size;
    for (uint32_t i = 0; padOnly && i < cursor.chunk.subChunkCount; i++) {
        if (cursor.subNext + SUBCHUNK_HEADER_SIZE > length) {
            padOnly = false;
            break;
        }
        fault = skipSubChunk(&cursor);
        if (fault == ChunkFault::None)
            fault = nextSubChunk(&cursor);
        if (fault != ChunkFault::None) {
            padOnly = false;
            break;
        }
        const bool odd = (cursor.sub.size & 1) != 0;
        if (i + 1 == cursor.chunk.subChunkCount)
            padOnly = odd && cursor.subNext == length && frameEnd == length + 1;
        else if (odd)
            cursor.subNext++;
    }
    if (kernFileSeek(file, saved, KERN_SEEK_SET) != saved)
        return ResultSeekFailed;
    // A walk that meets any other fault finds no missing pad: the edit's
    // check then refuses the file for it.
    if (fault == ChunkFault::SeekRefused)
        return ResultSeekFailed;
    *missing = padOnly;
    return ResultOk;
}

namespace {

// The ring frame's answers: a chunk that is not there is no ring frame; a
// read or seek the kernel refuses is its own failure.
const FaultAnswer kRingAnswers[] = {
    {ChunkFault::SeekRefused, ResultSeekFailed},
    {ChunkFault::ChunkHeaderShort, ResultReadFailed},
};

} // namespace

int32_t findRingFrameEnd(int32_t file, uint32_t lastPageEnd, uint32_t length, uint64_t *ringEnd)
{
    *ringEnd = lastPageEnd;
    if (static_cast<uint64_t>(lastPageEnd) + FRAME_HEADER_SIZE > length)
        return ResultOk;
    const int32_t saved = kernFileSeek(file, 0, KERN_SEEK_CUR);
    if (saved < 0)
        return ResultSeekFailed;
    FrameCursor cursor = cursorAt(file, lastPageEnd, PrefixRule::BySize, length);
    const ChunkFault fault = nextChunk(&cursor);
    if (fault == ChunkFault::None)
        *ringEnd = cursor.next;
    else if (fault != ChunkFault::ChunkTooShort && fault != ChunkFault::ChunkPastEnd)
        return answerFor(kRingAnswers, fault);
    if (kernFileSeek(file, saved, KERN_SEEK_SET) != saved)
        return ResultSeekFailed;
    return ResultOk;
}

namespace {

// Whether the bytes the header's size takes in behind the last page are
// what an append that did not finish leaves there. An append writes its
// page where the ring frame began and the ring frame behind it, and counts
// them in the header only with its last write: until then the header is
// the one it found, whose size ends where the old ring frame ended, at most
// one ring frame behind the last page, and behind the last page lie the new
// page's frame and its ring frame as far as they were written: a chunk cut
// short by the end of the file, a frame that runs on past the size (a page
// longer than the old ring frame), the old ring frame's bytes behind what
// was written, or both frames whole and the file cut behind them (the cut
// comes just before the header). Chunks that run on from the last page to
// exactly where the size ends, or more than the two frames an append
// writes, are pages the header does not count: those are no remains, and
// an edit must not write over them. Nor is a file that ends behind fewer
// whole frames than two, short of the size, for no append leaves that.
// found is false for all of these and for a size more than a ring frame
// behind the pages.
int32_t findUnfinishedAppend(const FlicHeader *header, int32_t file, uint32_t lastPageEnd,
                             uint32_t length, bool *found)
{
    *found = false;
    const uint32_t size = header->size();
    if (size <= lastPageEnd ||
        size - lastPageEnd > ringFrameBound(header->width(), header->height()))
        return ResultOk;
    const int32_t saved = kernFileSeek(file, 0, KERN_SEEK_CUR);
    if (saved < 0)
        return ResultSeekFailed;
    FrameCursor cursor = cursorAt(file, lastPageEnd, PrefixRule::BySize, length);
    uint32_t frames = 0;
    // Whole frames that lie back to back behind the last page, up to where
    // the size ends.
    while (cursor.next < size && cursor.next + FRAME_HEADER_SIZE <= length) {
        const ChunkFault fault = nextChunk(&cursor);
        if (fault == ChunkFault::ChunkTooShort || fault == ChunkFault::ChunkPastEnd)
            break;
        if (fault != ChunkFault::None)
            return answerFor(kRingAnswers, fault);
        // Not a frame: bytes of the old ring frame, which end nowhere.
        if (cursor.chunk.type != FRAME_TYPE) {
            cursor.next = cursor.start;
            break;
        }
        frames++;
    }
    if (kernFileSeek(file, saved, KERN_SEEK_SET) != saved)
        return ResultSeekFailed;
    const bool endsShort = cursor.next == length && cursor.next < size && frames < 2;
    *found = cursor.next != size && frames <= 2 && !endsShort;
    return ResultOk;
}

} // namespace

int32_t checkSizeField(const FlicHeader *header, int32_t file, uint32_t lastPageEnd,
                       uint32_t length, uint32_t *ringSpan, bool *unfinished)
{
    *ringSpan = 0;
    if (unfinished)
        *unfinished = false;
    const uint32_t size = header->size();
    if (size < lastPageEnd)
        return ResultBadFormat;
    if (size == lastPageEnd)
        return ResultOk;
    uint64_t ringEnd = lastPageEnd;
    int32_t result = findRingFrameEnd(file, lastPageEnd, length, &ringEnd);
    if (result != ResultOk)
        return result;
    if (size == ringEnd) {
        *ringSpan = size - lastPageEnd;
        return ResultOk;
    }
    if (!unfinished)
        return ResultBadFormat;
    result = findUnfinishedAppend(header, file, lastPageEnd, length, unfinished);
    if (result != ResultOk)
        return result;
    return *unfinished ? ResultOk : ResultBadFormat;
}
