// Inserting a page: the new page's frame where page P began, the old page
// P behind it written again (its stored change followed the page before
// it, which is now the new page), and the frames behind moved once. Each of
// the two frames is the change from the picture before it when that is
// smaller (see write/append_frame.h), else a key frame.
#include "write/insert.h"

#include "encode/encode.h"
#include "format/edit.h"
#include "format/frames.h"
#include "write/append.h"
#include "write/append_frame.h"
#include "write/edit_util.h"
#include "write/page_edit.h"
#include "write/page_edit_end.h"
#include "write/page_frame.h"

namespace {

// The new page and the old page P, each measured as the change from the
// picture in front of it and chosen when that is smaller and the replays
// keep within the bound (chooseEditFrames). The state shows old page P,
// edit->held the page in front.
int32_t measureInserted(SaveContext *save, PageEdit *edit, uint64_t *keyLength)
{
    const int32_t pageNumber = edit->page;
    int32_t result = lookAround(save, edit, static_cast<uint32_t>(pageNumber));
    if (result != ResultOk)
        return result;
    return measureNewAndBehind(save, edit, edit->fits && edit->reach.near, keyLength);
}

int32_t insertPage(SaveContext *save, PageEdit *edit)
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
    int32_t result = beginPageEdit(save, pageNumber, edit);
    if (result != ResultOk)
        return result;
    const edit::PageOffsets &offsets = edit->offsets;
    const uint32_t start = edit->start;
    const uint32_t end = edit->end;

    // A new first page gets a new ring frame behind the last page. The
    // frames' lengths are known once the pages around them are replayed;
    // the check before that takes the least they can be.
    const bool newRing = pageNumber == 1 && offsets.ringSpan > 0;
    if (!editWithinReach(header, offsets, start, end - start,
                         (pageNumber > 1 ? FRAME_HEADER_SIZE : edit->pageKey) + FRAME_HEADER_SIZE,
                         newRing))
        return ResultSeekFailed;
    bool relink = false;
    if ((result = holdLastForRing(save, edit, newRing, &relink)) != ResultOk)
        return result;

    // The page in front (held aside), then the old page P in the working
    // bitmap; the new page and the old page P as changes when that is
    // smaller.
    uint64_t keyLength = 0;
    if ((result = replayAroundPage(save, edit, 1)) != ResultOk ||
        (result = measureInserted(save, edit, &keyLength)) != ResultOk)
        return result;
    const uint64_t frameLength = edit->added.length;
    const uint64_t written = frameLength + edit->behind.length;
    if (!editWithinReach(header, offsets, start, end - start, written, newRing))
        return ResultSeekFailed;
    const int64_t growth = static_cast<int64_t>(written) - (end - start);

    // The frames from the old page P + 1 on move so that the new page and
    // the page behind it fit in front of them.
    if ((result = edit::cutPastSize(&save->header, file, offsets.at[frames], offsets.length,
                                    offsets.unfinished)) != ResultOk ||
        (result = moveFileTail(file, end, static_cast<uint32_t>(start + written))) != ResultOk ||
        (result = writeNewPage(save, edit)) != ResultOk)
        return result;

    // One header rewrite: the new page and the key frame in, page P out.
    PageEditEnd close;
    close.removes = false;
    close.removed = 0;
    close.added = static_cast<int32_t>(growth);
    planEnd(save, edit, static_cast<uint16_t>(frames + 1), keyLength, relink, &close);
    close.lastPage = false;
    close.lastEnd = static_cast<uint32_t>(offsets.at[frames] + growth);
    return finishPageEdit(save, &close);
}

} // namespace

int32_t saveInsertPage(SaveContext *save) { return runPageEdit(save, insertPage); }
