#include "write/page_edit.h"

#include "decode/decode.h"
#include "encode/encode.h"
#include "format/frames.h"
#include "write/late_replay.h"
#include "write/page_frame.h"
#include "write/ring_rewrite.h"

namespace {

// The stamp record, and the held pictures, given back when the edit ends.
struct PageEditHold {
    PageEdit *edit;
    ~PageEditHold()
    {
        releaseHeld(&edit->last);
        releaseHeld(&edit->held);
        edit::releaseStamp(edit->stamp);
    }
};

} // namespace

int32_t runPageEdit(SaveContext *save, PageEditStep step)
{
    PageEdit edit;
    edit.stamp = edit::newStampRecord();
    if (!edit.stamp)
        return kNoStampRecord;
    edit.held.bitmap = nullptr;
    edit.last.bitmap = nullptr;
    PageEditHold hold = {&edit};
    (void)hold;
    return step(save, &edit);
}

int32_t beginPageEdit(SaveContext *save, int32_t page, PageEdit *edit)
{
    const FlicHeader *header = &save->header;
    edit->frames = header->frames();
    edit->page = page;
    int32_t result = edit::locatePages(header, save->file, &edit->offsets);
    if (result != ResultOk)
        return result;
    edit->start = edit->offsets.at[page - 1];
    edit->end = edit->offsets.at[page];

    edit->stampLength = 0;
    if (page == 1 &&
        (result = buildStamp(save->request, edit->stamp, &edit->stampLength)) != ResultOk)
        return result;
    edit->pageKey = 0;
    return measurePageFrame(save, edit->stampLength, &edit->pageKey);
}

int32_t lookAround(const SaveContext *save, PageEdit *edit, uint32_t behind)
{
    const int32_t result =
        editReach(save->file, edit->offsets.at, static_cast<uint32_t>(edit->frames),
                  static_cast<uint32_t>(edit->page - 1), behind, save->header.width(),
                  save->header.height(), &edit->reach);
    if (result != ResultOk)
        return result;
    paletteFromTable(save->conversionContext, edit->palette);
    edit->fits = fitsAnimation(save);
    return ResultOk;
}

int32_t holdLastForRing(SaveContext *save, PageEdit *edit, bool newRing, bool *relink)
{
    *relink = false;
    if (!newRing)
        return ResultOk;
    return checkRingReplay(&save->header, save->file, edit->offsets.at, &save->state,
                           static_cast<uint16_t>(edit->frames), &edit->last, relink);
}

int32_t replayAroundPage(SaveContext *save, PageEdit *edit, uint16_t count)
{
    const FlicHeader *header = &save->header;
    FlicDecodeState *state = &save->state;
    int32_t result = replayToFrame(header, save->file, edit->offsets.at, state,
                                   static_cast<uint16_t>(edit->page - 1));
    if (result != ResultOk)
        return result;
    if (edit->page > 1 &&
        (result = holdPicture(state, header->width(), header->height(), &edit->held)) != ResultOk)
        return result;
    return decodeFramesFrom(header, save->file, state, edit->page - 1, edit->start, count);
}

void setEditFrame(EditFrame *frame, const DeltaWalk &walk, const unsigned char *beforePalette,
                  const unsigned char *afterPalette)
{
    frame->walk = walk;
    frame->beforePalette = beforePalette;
    frame->afterPalette = afterPalette;
}

int32_t measureNewAndBehind(SaveContext *save, PageEdit *edit, bool allowChange,
                            uint64_t *keyLength)
{
    const FlicHeader *header = &save->header;
    FlicDecodeState *state = &save->state;
    EditFrame *added = &edit->added, *behind = &edit->behind;
    setEditFrame(added, editWalk(save, editHeld(save, edit->held.bitmap), editPage(save)),
                 edit->held.palette, edit->palette);
    int32_t result = measureEditFrame(added, allowChange, edit->pageKey);
    if (result == ResultOk)
        result = measureKeyFrame(state, header->width(), header->height(), keyLength);
    if (result != ResultOk)
        return result;
    setEditFrame(behind, editWalk(save, editPage(save), editWorking(save, state)),
                 edit->palette, state->palette);
    if ((result = measureEditFrame(behind, edit->fits, *keyLength)) != ResultOk)
        return result;
    EditFrame *const both[2] = {added, behind};
    chooseEditFrames(both, 2, edit->reach, header->width(), header->height());
    return ResultOk;
}

int32_t writeNewPage(SaveContext *save, PageEdit *edit)
{
    const uint32_t start = edit->start;
    int32_t result = ResultOk;
    if (edit->added.change)
        result = writeEditChange(&edit->added, start, save->file);
    else if (!seekTo(save->file, start))
        result = ResultSeekFailed;
    else
        result = writePageFrame(save, edit->stampLength ? edit->stamp : nullptr,
                                static_cast<uint32_t>(edit->pageKey));
    kernBitmapFree(edit->stamp);
    return result;
}

void planEnd(const SaveContext *save, const PageEdit *edit, uint16_t frames, uint64_t keyLength,
             bool relink, PageEditEnd *close)
{
    const FlicHeader *header = &save->header;
    const uint64_t frameLength = edit->added.length;
    const uint32_t second = edit->page == 1
                                ? static_cast<uint32_t>(edit->offsets.at[0] + frameLength)
                                : header->secondFrameOffset();
    close->update = edit::updateFrom(header, frames, second);
    close->keyLength = static_cast<uint32_t>(keyLength);
    close->behind = &edit->behind;
    close->behindAt = static_cast<uint32_t>(edit->start + frameLength);
    close->relink = relink;
    close->last = &edit->last;
}
