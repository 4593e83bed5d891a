// The ring frame written again after an edit that changed page 1 or the
// last page without writing one: the old ring frame leads back to a first
// picture the file no longer starts with (or is gone with the last page).
#include "write/ring_rewrite.h"

#include <string.h>

#include "decode/decode.h"
#include "encode/encode.h"
#include "format/cursor.h"
#include "format/edit.h"
#include "format/frames.h"
#include "write/append_frame.h"
#include "write/edit_util.h"
#include "write/late_replay.h"
#include "write/ring_rewrite.h"

namespace {

bool fitsPicture(const BitmapHandle *bitmap, const FlicHeader &header)
{
    return bitmap && bitmap->width == header.width() && bitmap->height == header.height() &&
           bitmap->bitsPerPixel == 8;
}

int32_t writeRing(FlicDecodeState *state, BitmapHandle *scratch, const HeldPicture *last,
                  uint32_t start, int32_t file, const FlicHeader &header)
{
    const int32_t width = header.width(), height = header.height();
    int32_t result = ResultOk;

    // The last page's picture and palette, as the check before the edit
    // replayed them: the edit changed page 1 and no page behind it, so the
    // last page the file now replays to shows the same.
    // Into the page as the ring frame writer reads it: line k from row k, or
    // from row height - 1 - k when the bitmap's rows run last first.
    if ((result = copyRows(last->bitmap, scratch, width, height, scratch->rowOrder == 4)) !=
        ResultOk)
        return result;

    // The old ring frame and whatever lies behind it go: size ends at the
    // last page (a valid file without a ring frame), then the file is cut.
    if ((result = rewriteHeader(file, static_cast<int32_t>(start - header.size()),
                                HEADER_ADD_SIZE, nullptr)) != ResultOk)
        return result;
    const int32_t length = kernFileSeek(file, 0, KERN_SEEK_END);
    if (length < 0)
        return ResultSeekFailed;
    if (static_cast<uint32_t>(length) > start &&
        (result = moveFileTail(file, static_cast<uint32_t>(length), start)) != ResultOk)
        return result;

    // The cut left the pages in front of start as they were.
    LineSource lines = {PictureLines::Page, scratch, nullptr, nullptr, scratch, width, height};
    return writeRingFrameAt(start, lines, last->palette, state, &header, file);
}

} // namespace

int32_t checkRingReplay(const FlicHeader *header, int32_t file, const uint32_t *offsets,
                        FlicDecodeState *state, uint16_t pages, HeldPicture *last, bool *ready)
{
    *ready = false;
    const int32_t result = replayToFrame(header, file, offsets, state, pages);
    if (result == ResultBadFormat)
        return ResultOk;
    if (result != ResultOk)
        return result;
    *ready = true;
    return holdPicture(state, header->width(), header->height(), last);
}

int32_t rewriteRingFrame(FlicDecodeState *state, BitmapHandle *scratch, const HeldPicture *last,
                         uint32_t lastEnd, int32_t file)
{
    FlicHeader header;
    // The position is checked first, since a read from wherever the edit
    // left the file would give another chunk's bytes.
    int32_t result = readHeaderBlock(file, &header, ResultSeekFailed);
    if (result != ResultOk)
        return result;
    return rewriteRingFrameOf(&header, state, scratch, last, lastEnd, file);
}

int32_t rewriteRingFrameOf(const FlicHeader *held, FlicDecodeState *state, BitmapHandle *scratch,
                           const HeldPicture *last, uint32_t lastEnd, int32_t file)
{
    const FlicHeader &header = *held;
    if (header.frames() == 0)
        return ResultOk;
    if (fitsPicture(scratch, header))
        return writeRing(state, scratch, last, lastEnd, file, header);

    // No bitmap of the animation's size to spare: one of the call's own.
    int32_t result = ResultOk;
    KernPicture own(header.width(), header.height(), &result);
    if (!own.get())
        return result;
    return writeRing(state, own.get(), last, lastEnd, file, header);
}

namespace {

// The ring frame check's answers to the faults that are failures; a chunk
// that cannot be walked (ChunkTooShort, ChunkPastEnd, FirstInHeader) is
// none: the file merely has no ring frame.
const FaultAnswer kRingAnswers[] = {
    {ChunkFault::SeekRefused, ResultSeekFailed},
    {ChunkFault::ChunkHeaderShort, ResultReadFailed},
};

bool unwalkable(ChunkFault fault)
{
    return fault == ChunkFault::ChunkTooShort || fault == ChunkFault::ChunkPastEnd ||
           fault == ChunkFault::FirstInHeader;
}

} // namespace

int32_t findRingFrame(const FlicHeader *header, int32_t file, bool *ring, bool *unfinished)
{
    if (unfinished)
        *unfinished = false;
    // The pages are walked by their sizes as the frame index walks them. A
    // file whose pages cannot be walked to the end (a broken or cut last
    // page, which a delete may still remove) has no ring frame to lead from
    // it; a read or seek that fails inside the file is a failure.
    *ring = false;
    const int32_t saved = kernFileSeek(file, 0, KERN_SEEK_CUR);
    const int32_t end = kernFileSeek(file, 0, KERN_SEEK_END);
    if (saved < 0 || end < 0)
        return ResultSeekFailed;
    const uint64_t length = static_cast<uint32_t>(end);
    FrameCursor cursor = cursorAtFirstFrame(header, file, PrefixRule::BySize, length);
    ChunkFault fault = checkFirstFrame(&cursor);
    for (uint32_t k = 0; fault == ChunkFault::None && k < header->frames(); k++) {
        // A chunk header that the file cannot hold is not read at all.
        if (cursor.next + FRAME_HEADER_SIZE > length) {
            fault = ChunkFault::ChunkPastEnd;
            break;
        }
        fault = nextChunk(&cursor);
    }
    if (fault != ChunkFault::None && !unwalkable(fault))
        return answerFor(kRingAnswers, fault);
    if (kernFileSeek(file, saved, KERN_SEEK_SET) != saved)
        return ResultSeekFailed;
    if (fault != ChunkFault::None)
        return ResultOk;
    // The ring frame is the chunk behind the last page, and the size field
    // must end with it (or with the last page, not counting it).
    const uint32_t lastPageEnd = static_cast<uint32_t>(cursor.next);
    uint64_t ringEnd = lastPageEnd;
    int32_t result = findRingFrameEnd(file, lastPageEnd, static_cast<uint32_t>(length), &ringEnd);
    if (result != ResultOk)
        return result;
    uint32_t span = 0;
    result = checkSizeField(header, file, lastPageEnd, static_cast<uint32_t>(length), &span,
                            unfinished);
    *ring = result == ResultOk ? span > 0 : ringEnd > lastPageEnd;
    return result;
}

int32_t obtainRingPictures(const FlicHeader *header, RingPictures *pictures)
{
    memset(pictures, 0, sizeof *pictures);
    int32_t result = ResultOk;
    pictures->working = newPicture(header->width(), header->height(), &result);
    if (pictures->working)
        pictures->scratch = newPicture(header->width(), header->height(), &result);
    if (result != ResultOk)
        releaseRingPictures(pictures);
    pictures->state.workingBitmap = pictures->working;
    return result;
}

void releaseRingPictures(RingPictures *pictures)
{
    releaseHeld(&pictures->last);
    freePicture(pictures->scratch);
    freePicture(pictures->working);
    memset(pictures, 0, sizeof *pictures);
}
