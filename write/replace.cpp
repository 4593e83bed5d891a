// Replacing a page: the new page's frame where page P was and the page
// behind it written again (its stored change followed the page that is
// gone), each the change from the picture before it when that is smaller,
// else a key frame; a replaced last page gets a new ring frame instead.
#include "write/replace.h"

#include "decode/decode.h"
#include "encode/encode.h"
#include "format/edit.h"
#include "format/frames.h"
#include "write/append_frame.h"
#include "write/edit_util.h"
#include "write/late_replay.h"
#include "write/page_edit.h"
#include "write/page_edit_end.h"
#include "write/page_frame.h"

namespace {

// The new page, and the page behind it, go in as changes when that is
// smaller and the replays keep within the bound (chooseEditFrames): those
// to the two frames, and those to the pages behind them up to the next
// self-contained frame. A last page has none behind it (its ring frame is
// written afresh).
bool changeAllowed(const PageEdit *edit)
{
    return edit->fits && edit->reach.near;
}

// The least the new page's frame can take, before the pages are replayed.
uint64_t leastAdded(const PageEdit *edit)
{
    return edit->page > 1 ? FRAME_HEADER_SIZE : edit->pageKey;
}

// A replaced last page: the new page, and a ring frame behind it. The file
// is cut where the page began, ready for the new page's frame.
int32_t replaceLast(SaveContext *save, PageEdit *edit)
{
    const FlicHeader *header = &save->header;
    FlicDecodeState *state = &save->state;
    const int32_t file = save->file;
    const uint32_t start = edit->start;
    const uint64_t ringRoom = ringFrameBound(header->width(), header->height());
    if (!edit::withinReach(start + leastAdded(edit) + ringRoom))
        return ResultSeekFailed;
    // The ring frame behind the new page replays page 1, unless that is
    // the new page: one that does not replay refuses the edit here, before
    // its first write, instead of failing once the page is in.
    int32_t result = ResultOk;
    if (edit->frames > 1 && (result = decodeFrames(header, file, state, 1, 0)) != ResultOk)
        return result;
    // The working bitmap shows the page in front, which only a change
    // looks at.
    const bool change = changeAllowed(edit);
    if (change && (result = replayToFrame(header, file, edit->offsets.at, state,
                                          static_cast<uint16_t>(edit->page - 1))) != ResultOk)
        return result;
    EditFrame *added = &edit->added;
    setEditFrame(added, editWalk(save, editWorking(save, state), editPage(save)),
                 state->palette, edit->palette);
    if ((result = measureEditFrame(added, change, edit->pageKey)) != ResultOk)
        return result;
    EditFrame *const written[1] = {added};
    chooseEditFrames(written, 1, edit->reach, header->width(), header->height());
    if (!edit::withinReach(start + added->length + ringRoom))
        return ResultSeekFailed;
    // The old last page goes, and with it the ring frame and whatever lies
    // behind it (the remains of an unfinished append too): the file is cut
    // where the page began, and the new page and its ring frame make it up
    // again, so that nothing of the old ones stays behind them. The
    // header's size then ends where the page began.
    return edit::cutFile(file, start);
}

// A page with a page behind it, [end, next): the new page and that page
// measured, the frames from page P + 2 on (the ring frame among them) moved
// so that they begin right behind the two frames to be written.
int32_t replaceInner(SaveContext *save, PageEdit *edit, uint32_t next, uint64_t *keyLength,
                     bool *relink)
{
    const FlicHeader *header = &save->header;
    const int32_t file = save->file;
    const edit::PageOffsets &offsets = edit->offsets;
    const uint32_t start = edit->start;
    const int32_t pageNumber = edit->page;
    // A new first page gets a new ring frame behind the last page. The
    // frames' lengths are known once the pages around them are replayed;
    // the check before that takes the least they can be.
    const bool newRing = pageNumber == 1 && offsets.ringSpan > 0;
    if (!editWithinReach(header, offsets, start, next - start,
                         leastAdded(edit) + FRAME_HEADER_SIZE, newRing))
        return ResultSeekFailed;
    // The page in front (held aside), then page P + 1 in the working
    // bitmap.
    int32_t result = ResultOk;
    if ((result = holdLastForRing(save, edit, newRing, relink)) != ResultOk ||
        (result = replayAroundPage(save, edit, 2)) != ResultOk)
        return result;
    if ((result = measureNewAndBehind(save, edit, changeAllowed(edit), keyLength)) != ResultOk)
        return result;
    const EditFrame *added = &edit->added, *behind = &edit->behind;
    const uint64_t written = added->length + behind->length;
    if (!editWithinReach(header, offsets, start, next - start, written, newRing))
        return ResultSeekFailed;
    if ((result = edit::cutPastSize(&save->header, file, offsets.at[edit->frames], offsets.length,
                                    offsets.unfinished)) != ResultOk)
        return result;
    return moveFileTail(file, next, static_cast<uint32_t>(start + written));
}

int32_t replacePage(SaveContext *save, PageEdit *edit)
{
    const FlicHeader *header = &save->header;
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
    int32_t result = beginPageEdit(save, pageNumber, edit);
    if (result != ResultOk)
        return result;
    // Page P lies at [start, end); the page behind it at [end, next).
    const bool last = pageNumber == frames;
    const uint32_t start = edit->start;
    const uint32_t next = last ? edit->end : edit->offsets.at[pageNumber + 1];
    edit->behind.change = false;
    // (A last page has no frames behind it: behind lies past them.)
    if ((result = lookAround(save, edit, static_cast<uint32_t>(pageNumber + 1))) != ResultOk)
        return result;
    uint64_t keyLength = 0;
    bool relink = false;
    result = last ? replaceLast(save, edit) : replaceInner(save, edit, next, &keyLength, &relink);
    if (result != ResultOk || (result = writeNewPage(save, edit)) != ResultOk)
        return result;

    // Two header updates: the frames that go out of size (the old last page
    // and the ring frame; page P and the page behind it), then the frames
    // that stand there now (and frames back to what it was).
    const uint64_t frameLength = edit->added.length;
    PageEditEnd close;
    close.removes = true;
    close.removed = last ? header->size() - start : next - start;
    close.added = static_cast<int32_t>(last ? frameLength : frameLength + edit->behind.length);
    planEnd(save, edit, static_cast<uint16_t>(frames), keyLength, relink, &close);
    close.lastPage = last;
    // The frames from page P + 2 on moved to start + written.
    close.lastEnd = last ? 0
                         : static_cast<uint32_t>(edit->offsets.at[frames] + start +
                                                 frameLength + edit->behind.length - next);
    return finishPageEdit(save, &close);
}

} // namespace

int32_t saveReplacePage(SaveContext *save) { return runPageEdit(save, replacePage); }
