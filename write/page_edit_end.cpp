#include "write/page_edit_end.h"

#include "encode/encode.h"
#include "write/append_frame.h"
#include "write/ring_rewrite.h"

int32_t finishPageEdit(SaveContext *save, const PageEditEnd *end)
{
    int32_t result = ResultOk;
    if (end->removes && (result = rewriteSavedHeader(save, static_cast<int32_t>(end->removed),
                                                     HEADER_REMOVE_FRAME, nullptr)) != ResultOk)
        return result;
    if ((result = rewriteSavedHeader(save, end->added, HEADER_ADD_FRAME, &end->update)) !=
        ResultOk)
        return result;

    const FlicHeader *header = &save->header;
    // The new last page ends where the page behind it would have begun.
    if (end->lastPage) {
        unsigned char palette[PALETTE_SIZE];
        paletteFromTable(save->conversionContext, palette);
        return writeRingFrameAt(end->behindAt,
                                pageLines(save->page, save->request, save->conversionContext,
                                          save->convertedBitmap),
                                palette, &save->state, header, save->file);
    }
    if (end->behind && end->behind->change)
        result = writeEditChange(end->behind, end->behindAt, save->file);
    else
        result = writeMeasuredKeyFrame(&save->state, header->width(), header->height(),
                                       end->keyLength, save->file);
    if (result != ResultOk)
        return result;
    // A new first page: a ring frame that the file had still leads to the
    // old first picture.
    if (end->relink)
        return rewriteRingFrameOf(header, &save->state, save->page, end->last, end->lastEnd,
                                  save->file);
    return ResultOk;
}
