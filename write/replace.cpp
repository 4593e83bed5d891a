// Replacing a page: the new page's frame where page P was and the page
// behind it written again as a key frame (its stored change followed the
// page that is gone); a replaced last page gets a new ring frame instead.
#include "write/replace.h"

#include "decode/decode.h"
#include "encode/encode.h"
#include "flic/edit.h"
#include "flic/frames.h"
#include "write/edit_util.h"
#include "write/ring_rewrite.h"
#include "write/page_edit_end.h"
#include "write/page_frame.h"

namespace {

int32_t replacePage(SaveContext *save, BitmapHandle *stamp)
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
    const uint32_t ringSpan = edit::ringSpan(header, offsets.at[frames], offsets.length);

    uint32_t stampLength = 0;
    if (pageNumber == 1 && (result = buildStamp(save->request, stamp, &stampLength)) != ResultOk)
        return result;

    uint64_t frameLength = 0;
    if ((result = measurePageFrame(save, stampLength, &frameLength)) != ResultOk)
        return result;
    uint64_t keyLength = 0;
    bool relink = false;
    const uint64_t ringRoom = ringFrameBound(header->width(), header->height());
    if (last) {
        // The new page and the ring frame behind it.
        if (!edit::withinReach(start + frameLength + ringRoom))
            return ResultSeekFailed;
        // The ring frame behind the new page replays page 1, unless that is
        // the new page: one that does not replay refuses the edit here,
        // before its first write, instead of failing once the page is in.
        if (frames > 1 && (result = decodeFrames(header, file, state, 1, 0)) != ResultOk)
            return result;
        // The old last page goes; the ring frame and whatever lies behind it
        // move down to where it began and the file is cut behind them. The
        // new page is written over them.
        if ((result = moveFileTail(file, end, start)) != ResultOk)
            return result;
    } else {
        // A new first page gets a new ring frame behind the last page. The
        // key frame's length is known once page P + 1 is replayed; the check
        // before that takes the least it can be.
        const bool newRing = pageNumber == 1 && ringSpan > 0;
        if (!editWithinReach(header, offsets, start, next - start,
                             frameLength + edit::keyFrameLeast(header), newRing))
            return ResultSeekFailed;
        // A new first page: the ring frame will lead to it from the last
        // page, which all pages replay to.
        if (newRing && (result = checkRingReplay(header, file, state,
                                                 static_cast<uint16_t>(frames), &relink)) !=
                           ResultOk)
            return result;
        // The working bitmap shows page P + 1.
        if ((result = decodeFramesFromStart(header, file, state,
                                            static_cast<uint16_t>(pageNumber + 1))) != ResultOk)
            return result;
        if ((result = measureKeyFrame(state, header->width(), header->height(), &keyLength)) !=
            ResultOk)
            return result;
        if (!editWithinReach(header, offsets, start, next - start, frameLength + keyLength,
                             newRing))
            return ResultSeekFailed;
        // The frames from page P + 2 on (the ring frame among them) move so
        // that they begin right behind the two frames to be written.
        const uint32_t behind = static_cast<uint32_t>(start + frameLength + keyLength);
        if ((result = moveFileTail(file, next, behind)) != ResultOk)
            return result;
    }

    if (kernFileSeek(file, static_cast<int32_t>(start), KERN_SEEK_SET) !=
        static_cast<int32_t>(start))
        return ResultSeekFailed;
    result = writePageFrame(save, stampLength ? stamp : nullptr, static_cast<uint32_t>(frameLength));
    kernBitmapFree(stamp);
    if (result != ResultOk)
        return result;

    // Two header updates: the frames that go out of size (the old last page
    // and the ring frame; page P and the page behind it), then the frames
    // that stand there now (and frames back to what it was).
    PageEditEnd close;
    close.removes = true;
    close.removed = last ? header->size() - start : next - start;
    close.added = static_cast<int32_t>(last ? frameLength : frameLength + keyLength);
    const uint32_t second = pageNumber == 1 ? static_cast<uint32_t>(offsets.at[0] + frameLength)
                                            : header->secondFrameOffset();
    close.update = edit::updateFrom(header, static_cast<uint16_t>(frames), second);
    close.keyLength = static_cast<uint32_t>(keyLength);
    close.lastPage = last;
    close.relink = relink;
    return finishPageEdit(save, &close);
}

} // namespace

int32_t saveReplacePage(SaveContext *save)
{
    BitmapHandle *stamp = edit::newStampRecord();
    if (!stamp)
        return kNoStampRecord;
    const int32_t result = replacePage(save, stamp);
    edit::releaseStamp(stamp);
    return result;
}
