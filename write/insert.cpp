// Inserting a page: the new page's frame where page P began, the old page
// P behind it as a key frame (its stored change followed the page before
// it, which is now the new page), and the frames behind moved once.
#include "write/insert.h"

#include "decode/decode.h"
#include "encode/encode.h"
#include "flic/edit.h"
#include "flic/frames.h"
#include "write/edit_util.h"
#include "write/ring_rewrite.h"
#include "write/page_edit_end.h"
#include "write/page_frame.h"
#include "write/append.h"

namespace {

int32_t insertPage(SaveContext *save, BitmapHandle *stamp)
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
    const uint32_t ringSpan = edit::ringSpan(header, offsets.at[frames], offsets.length);

    uint32_t stampLength = 0;
    if (pageNumber == 1 && (result = buildStamp(save->request, stamp, &stampLength)) != ResultOk)
        return result;

    uint64_t frameLength = 0;
    if ((result = measurePageFrame(save, stampLength, &frameLength)) != ResultOk)
        return result;
    // A new first page gets a new ring frame behind the last page. The key
    // frame's length is known once page P is replayed; the check before
    // that takes the least it can be.
    const bool newRing = pageNumber == 1 && ringSpan > 0;
    uint64_t keyLength = edit::keyFrameLeast(header);
    if (!editWithinReach(header, offsets, start, end - start, frameLength + keyLength,
                         newRing))
        return ResultSeekFailed;

    // A new first page: the ring frame will lead to it from the last page,
    // which all pages replay to.
    bool relink = false;
    if (newRing && (result = checkRingReplay(header, file, &save->state,
                                             static_cast<uint16_t>(frames), &relink)) != ResultOk)
        return result;

    // The working bitmap shows the old page P.
    if ((result = decodeFramesFromStart(header, file, &save->state,
                                        static_cast<uint16_t>(pageNumber))) != ResultOk)
        return result;
    if ((result = measureKeyFrame(&save->state, header->width(), header->height(), &keyLength)) !=
        ResultOk)
        return result;
    const uint64_t written = frameLength + keyLength;
    if (!editWithinReach(header, offsets, start, end - start, written, newRing))
        return ResultSeekFailed;
    const int64_t growth = static_cast<int64_t>(written) - (end - start);

    // The frames from the old page P + 1 on move so that the new page and
    // the key frame fit in front of them.
    const uint32_t behind = static_cast<uint32_t>(start + written);
    if ((result = moveFileTail(file, end, behind)) != ResultOk)
        return result;

    if (kernFileSeek(file, static_cast<int32_t>(start), KERN_SEEK_SET) !=
        static_cast<int32_t>(start))
        return ResultSeekFailed;
    result = writePageFrame(save, stampLength ? stamp : nullptr, static_cast<uint32_t>(frameLength));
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
    close.lastPage = false;
    close.relink = relink;
    return finishPageEdit(save, &close);
}

} // namespace

int32_t saveInsertPage(SaveContext *save)
{
    BitmapHandle *stamp = edit::newStampRecord();
    if (!stamp)
        return kNoStampRecord;
    const int32_t result = insertPage(save, stamp);
    edit::releaseStamp(stamp);
    return result;
}
