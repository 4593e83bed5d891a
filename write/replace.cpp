// Replacing a page: the new page's frame where page P was and the page
// behind it written again (its stored change followed the page that is
// gone), each the change from the picture before it when that is smaller,
// else a key frame; a replaced last page gets a new ring frame instead.
#include "write/replace.h"

#include "decode/decode.h"
#include "encode/encode.h"
#include "flic/edit.h"
#include "flic/frames.h"
#include "write/edit_util.h"
#include "write/late_replay.h"
#include "write/ring_rewrite.h"
#include "write/page_edit_end.h"
#include "write/append_frame.h"
#include "write/page_frame.h"

namespace {

int32_t replacePage(SaveContext *save, BitmapHandle *stamp, HeldPicture *held,
                    HeldPicture *lastHeld, EditFrame *frames2)
{
    const FlicHeader *header = &save->header;
    const int32_t file = save->file;
    FlicDecodeState *state = &save->state;
    const int32_t frames = header->frames();
    int32_t pageNumber = save->request->saveOptions->pageNumber;
    if (pageNumber > frames)
        pageNumber = frames;
    if (pageNumber < 1)
        pageNumber = 1;
    // A file without pages has no page to replace.
    if (frames == 0)
        return ResultReadFailed;

    // Everything the edit relies on is checked before the first write, so
    // that a refusal leaves the file as it was.
    edit::PageOffsets offsets;
    int32_t result = edit::locatePages(header, file, &offsets);
    if (result != ResultOk)
        return result;
    // Page P lies at [start, end); the page behind it at [end, next).
    const bool last = pageNumber == frames;
    const uint32_t start = offsets.at[pageNumber - 1];
    const uint32_t end = offsets.at[pageNumber];
    const uint32_t next = last ? end : offsets.at[pageNumber + 1];
    const uint32_t ringSpan = offsets.ringSpan;

    uint32_t stampLength = 0;
    if (pageNumber == 1 && (result = buildStamp(save->request, stamp, &stampLength)) != ResultOk)
        return result;

    uint64_t pageKey = 0;
    if ((result = measurePageFrame(save, stampLength, &pageKey)) != ResultOk)
        return result;
    // The new page, and the page behind it, as changes when that is smaller
    // and the replays keep within the bound: those to the two frames, and
    // those to the pages behind them up to the next self-contained frame.
    // A last page has none behind it (its ring frame is written afresh).
    unsigned char palette[PALETTE_SIZE];
    paletteFromTable(save->conversionContext, palette);
    const bool fits = fitsAnimation(save);
    EditFrame *added = &frames2[0], *behind = &frames2[1];
    behind->change = false;
    // (A last page has no frames behind it: behind lies past them.)
    EditReach reach;
    if ((result = editReach(file, offsets.at, static_cast<uint32_t>(frames),
                            static_cast<uint32_t>(pageNumber - 1),
                            static_cast<uint32_t>(pageNumber + 1), header->width(),
                            header->height(), &reach)) != ResultOk)
        return result;
    const bool changeAdded = fits && reach.near;
    // The least the new page's frame can take, before the pages are replayed.
    const uint64_t leastAdded = pageNumber > 1 ? FRAME_HEADER_SIZE : pageKey;
    uint64_t keyLength = 0;
    bool relink = false;
    const uint64_t ringRoom = ringFrameBound(header->width(), header->height());
    if (last) {
        // The new page and the ring frame behind it.
        if (!edit::withinReach(start + leastAdded + ringRoom))
            return ResultSeekFailed;
        // The ring frame behind the new page replays page 1, unless that is
        // the new page: one that does not replay refuses the edit here,
        // before its first write, instead of failing once the page is in.
        if (frames > 1 && (result = decodeFrames(header, file, state, 1, 0)) != ResultOk)
            return result;
        // The working bitmap shows the page in front, which only a change
        // looks at.
        if (changeAdded && (result = replayToFrame(header, file, offsets.at, state,
                                                   static_cast<uint16_t>(pageNumber - 1))) !=
                               ResultOk)
            return result;
        added->walk = editWalk(save, state, nullptr, DeltaLines::Working, DeltaLines::Page);
        added->beforePalette = state->palette;
        added->afterPalette = palette;
        if ((result = measureEditFrame(added, changeAdded, pageKey)) != ResultOk)
            return result;
        EditFrame *const written[1] = {added};
        chooseEditFrames(written, 1, reach, header->width(), header->height());
        if (!edit::withinReach(start + added->length + ringRoom))
            return ResultSeekFailed;
        // The old last page goes, and with it the ring frame and whatever
        // lies behind it (the remains of an unfinished append too): the
        // file is cut where the page began, and the new page and its ring
        // frame make it up again, so that nothing of the old ones stays
        // behind them. The header's size then ends where the page began.
        if ((result = edit::cutFile(file, start)) != ResultOk)
            return result;
    } else {
        // A new first page gets a new ring frame behind the last page. The
        // frames' lengths are known once the pages around them are
        // replayed; the check before that takes the least they can be.
        const bool newRing = pageNumber == 1 && ringSpan > 0;
        if (!editWithinReach(header, offsets, start, next - start,
                             leastAdded + FRAME_HEADER_SIZE, newRing))
            return ResultSeekFailed;
        // A new first page: the ring frame will lead to it from the last
        // page, which all pages replay to (held in lastHeld meanwhile).
        if (newRing &&
            (result = checkRingReplay(header, file, offsets.at, state,
                                      static_cast<uint16_t>(frames), lastHeld, &relink)) !=
                ResultOk)
            return result;
        // The page in front (held aside), then page P + 1 in the working
        // bitmap.
        if ((result = replayToFrame(header, file, offsets.at, state,
                                    static_cast<uint16_t>(pageNumber - 1))) != ResultOk)
            return result;
        if (pageNumber > 1 &&
            (result = holdPicture(state, header->width(), header->height(), held)) != ResultOk)
            return result;
        if ((result = decodeFramesFrom(header, file, state, pageNumber - 1, start, 2)) != ResultOk)
            return result;
        added->walk = editWalk(save, state, held->bitmap, DeltaLines::Held, DeltaLines::Page);
        added->beforePalette = held->palette;
        added->afterPalette = palette;
        if ((result = measureEditFrame(added, changeAdded, pageKey)) != ResultOk)
            return result;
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
        const uint64_t written = added->length + behind->length;
        if (!editWithinReach(header, offsets, start, next - start, written, newRing))
            return ResultSeekFailed;
        // The frames from page P + 2 on (the ring frame among them) move so
        // that they begin right behind the two frames to be written.
        if ((result = edit::cutPastSize(&save->header, file, offsets.at[frames], offsets.length,
                                        offsets.unfinished)) != ResultOk ||
            (result = moveFileTail(file, next, static_cast<uint32_t>(start + written))) !=
                ResultOk)
            return result;
    }
    const uint64_t frameLength = added->length;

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

    // Two header updates: the frames that go out of size (the old last page
    // and the ring frame; page P and the page behind it), then the frames
    // that stand there now (and frames back to what it was).
    PageEditEnd close;
    close.removes = true;
    close.removed = last ? header->size() - start : next - start;
    close.added = static_cast<int32_t>(last ? frameLength : frameLength + behind->length);
    const uint32_t second = pageNumber == 1 ? static_cast<uint32_t>(offsets.at[0] + frameLength)
                                            : header->secondFrameOffset();
    close.update = edit::updateFrom(header, static_cast<uint16_t>(frames), second);
    close.keyLength = static_cast<uint32_t>(keyLength);
    close.behind = behind;
    close.behindAt = static_cast<uint32_t>(start + frameLength);
    close.lastPage = last;
    close.relink = relink;
    close.last = lastHeld;
    // The frames from page P + 2 on moved to start + written.
    close.lastEnd = last ? 0
                         : static_cast<uint32_t>(offsets.at[frames] + start + added->length +
                                                 behind->length - next);
    return finishPageEdit(save, &close);
}

} // namespace

int32_t saveReplacePage(SaveContext *save)
{
    BitmapHandle *stamp = edit::newStampRecord();
    if (!stamp)
        return kNoStampRecord;
    HeldPicture held, last;
    held.bitmap = nullptr;
    last.bitmap = nullptr;
    EditFrame frames[2];
    const int32_t result = replacePage(save, stamp, &held, &last, frames);
    releaseHeld(&last);
    releaseHeld(&held);
    edit::releaseStamp(stamp);
    return result;
}
