// Inserting a page: the new page's frame where page P began, the old page
// P behind it written again (its stored change followed the page before
// it, which is now the new page), and the frames behind moved once. Each of
// the two frames is the change from the picture before it when that is
// smaller (see write/append_frame.h), else a key frame.
#include "write/insert.h"

#include "decode/decode.h"
#include "encode/encode.h"
#include "flic/edit.h"
#include "flic/frames.h"
#include "write/edit_util.h"
#include "write/late_replay.h"
#include "write/ring_rewrite.h"
#include "write/page_edit_end.h"
#include "write/page_frame.h"
#include "write/append.h"
#include "write/append_frame.h"

namespace {

int32_t insertPage(SaveContext *save, BitmapHandle *stamp, HeldPicture *held,
                   HeldPicture *lastHeld, EditFrame *frames2)
{
    const FlicHeader *header = &save->header;
    const int32_t file = save->file;
    const int32_t frames = header->frames();
    int32_t pageNumber = static_cast<int16_t>(save->request->saveOptions->pageNumber & 0xFFFF);
    // Past the last page the image becomes a new last page.
    if (pageNumber > frames)
        return saveAppendPage(save);
    if (pageNumber < 1)
        pageNumber = 1;
    // A file without pages has no page 1 to go in front of (only a page
    // number below 1 gets here).
    if (frames == 0)
        return ResultReadFailed;

    // Everything the edit relies on is checked before the first write, so
    // that a refusal leaves the file as it was. A page more than the reader
    // takes would leave a file it refuses.
    if (frames >= FLIC_MAX_FRAMES)
        return ResultBadFormat;
    edit::PageOffsets offsets;
    int32_t result = edit::locatePages(header, file, &offsets);
    if (result != ResultOk)
        return result;
    // Page P lies at [start, end).
    const uint32_t start = offsets.at[pageNumber - 1];
    const uint32_t end = offsets.at[pageNumber];
    const uint32_t ringSpan = offsets.ringSpan;

    uint32_t stampLength = 0;
    if (pageNumber == 1 && (result = buildStamp(save->request, stamp, &stampLength)) != ResultOk)
        return result;

    uint64_t pageKey = 0;
    if ((result = measurePageFrame(save, stampLength, &pageKey)) != ResultOk)
        return result;
    // A new first page gets a new ring frame behind the last page. The
    // frames' lengths are known once the pages around them are replayed;
    // the check before that takes the least they can be.
    const bool newRing = pageNumber == 1 && ringSpan > 0;
    if (!editWithinReach(header, offsets, start, end - start,
                         (pageNumber > 1 ? FRAME_HEADER_SIZE : pageKey) + FRAME_HEADER_SIZE,
                         newRing))
        return ResultSeekFailed;

    // A new first page: the ring frame will lead to it from the last page,
    // which all pages replay to (held in lastHeld meanwhile).
    bool relink = false;
    if (newRing && (result = checkRingReplay(header, file, offsets.at, &save->state,
                                             static_cast<uint16_t>(frames), lastHeld, &relink)) !=
                       ResultOk)
        return result;

    // The page in front (held aside), then the old page P in the working
    // bitmap.
    FlicDecodeState *state = &save->state;
    if ((result = replayToFrame(header, file, offsets.at, state,
                                static_cast<uint16_t>(pageNumber - 1))) != ResultOk)
        return result;
    if (pageNumber > 1 && (result = holdPicture(state, header->width(), header->height(), held)) !=
                              ResultOk)
        return result;
    if ((result = decodeFramesFrom(header, file, state, pageNumber - 1, start, 1)) != ResultOk)
        return result;

    // The new page and the old page P as changes when that is smaller and
    // the replays keep within the bound: those to the two frames, and those
    // to the pages behind them up to the next self-contained frame.
    EditReach reach;
    if ((result = editReach(file, offsets.at, static_cast<uint32_t>(frames),
                            static_cast<uint32_t>(pageNumber - 1),
                            static_cast<uint32_t>(pageNumber), header->width(), header->height(),
                            &reach)) != ResultOk)
        return result;
    unsigned char palette[PALETTE_SIZE];
    paletteFromTable(save->conversionContext, palette);
    const bool fits = fitsAnimation(save);
    EditFrame *added = &frames2[0], *behind = &frames2[1];
    added->walk = editWalk(save, state, held->bitmap, DeltaLines::Held, DeltaLines::Page);
    added->beforePalette = held->palette;
    added->afterPalette = palette;
    if ((result = measureEditFrame(added, fits && reach.near, pageKey)) != ResultOk)
        return result;
    uint64_t keyLength = 0;
    if ((result = measureKeyFrame(state, header->width(), header->height(), &keyLength)) !=
        ResultOk)
        return result;
    behind->walk = editWalk(save, state, nullptr, DeltaLines::Page, DeltaLines::Working);
    behind->beforePalette = palette;
    behind->afterPalette = state->palette;
    if ((result = measureEditFrame(behind, fits, keyLength)) != ResultOk)
        return result;
    EditFrame *const both[2] = {added, behind};
    chooseEditFrames(both, 2, reach, header->width(), header->height());
    const uint64_t frameLength = added->length;
    const uint64_t written = frameLength + behind->length;
    if (!editWithinReach(header, offsets, start, end - start, written, newRing))
        return ResultSeekFailed;
    const int64_t growth = static_cast<int64_t>(written) - (end - start);

    // The frames from the old page P + 1 on move so that the new page and
    // the page behind it fit in front of them.
    const uint32_t behindFrame = static_cast<uint32_t>(start + frameLength);
    if ((result = edit::cutPastSize(&save->header, file, offsets.at[frames], offsets.length,
                                    offsets.unfinished)) != ResultOk ||
        (result = moveFileTail(file, end, static_cast<uint32_t>(start + written))) != ResultOk)
        return result;

    if (added->change)
        result = writeEditChange(added, start, file);
    else if (kernFileSeek(file, static_cast<int32_t>(start), KERN_SEEK_SET) !=
             static_cast<int32_t>(start))
        result = ResultSeekFailed;
    else
        result = writePageFrame(save, stampLength ? stamp : nullptr, static_cast<uint32_t>(pageKey));
    kernBitmapFree(stamp);
    if (result != ResultOk)
        return result;

    // One header rewrite: the new page and the key frame in, page P out.
    PageEditEnd close;
    close.removes = false;
    close.removed = 0;
    close.added = static_cast<int32_t>(growth);
    const uint32_t second = pageNumber == 1 ? static_cast<uint32_t>(offsets.at[0] + frameLength)
                                            : header->secondFrameOffset();
    close.update = edit::updateFrom(header, static_cast<uint16_t>(frames + 1), second);
    close.keyLength = static_cast<uint32_t>(keyLength);
    close.behind = behind;
    close.behindAt = behindFrame;
    close.lastPage = false;
    close.relink = relink;
    close.last = lastHeld;
    close.lastEnd = static_cast<uint32_t>(offsets.at[frames] + growth);
    return finishPageEdit(save, &close);
}

} // namespace

int32_t saveInsertPage(SaveContext *save)
{
    BitmapHandle *stamp = edit::newStampRecord();
    if (!stamp)
        return kNoStampRecord;
    HeldPicture held, last;
    held.bitmap = nullptr;
    last.bitmap = nullptr;
    EditFrame frames[2];
    const int32_t result = insertPage(save, stamp, &held, &last, frames);
    releaseHeld(&last);
    releaseHeld(&held);
    edit::releaseStamp(stamp);
    return result;
}
