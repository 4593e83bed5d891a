// Save mode 3: the new page goes where the ring frame began, as the change
// from the last page when that is smaller, else self-contained (see
// append_frame.cpp), and a new ring frame follows it. Nothing in front of
// the old ring frame is written but the header; the frames read to learn
// the last page lie at most kSelfContainedDistance frames back.
#include "write/append.h"

#include <limits.h>
#include <string.h>

#include "decode/decode.h"
#include "encode/encode.h"
#include "flic/edit.h"
#include "flic/frames.h"
#include "write/append_frame.h"
#include "write/page_frame.h"
#include "write/save_context.h"

int32_t saveAppendPage(SaveContext *save)
{
    // The header as the dispatch read it: nothing has been written since.
    const FlicHeader *header = &save->header;
    const int32_t file = save->file;

    // Refused before the first write: a file the reader would refuse, one
    // whose next page the reader would refuse (a page count past 4000), and
    // one whose chunks the frame index and the replay would see differently.
    if (header->magic() != FLIC_MAGIC_FLC || validateHeader(header, nullptr) != ResultOk ||
        header->frames() >= FLIC_MAX_FRAMES)
        return ResultBadFormat;
    // One walk over the frames serves the check and finds off(frames),
    // where the last page ends: the only cost that grows with the pages.
    const uint16_t frames = header->frames();
    // The check's walk gives every frame's offset: the end of the last page,
    // and where the replay that learns the last page starts.
    uint32_t *offsets =
        static_cast<uint32_t *>(kernMemAlloc(static_cast<int32_t>(sizeof(uint32_t)) * (frames + 1)));
    if (!offsets)
        return ResultNoMemory;
    int32_t result = checkEditable(header, file, frames, offsets, nullptr);
    const uint32_t start = result == ResultOk ? offsets[frames] : 0;
    if (result != ResultOk) {
        kernMemFree(offsets);
        return result;
    }
    const uint32_t ringSpan = header->size() - start;

    const BitmapHandle *lines = save->page ? save->page : save->convertedBitmap;
    const uint32_t w = static_cast<uint32_t>(lines->width);
    const uint32_t h = static_cast<uint32_t>(lines->height);
    // The most the page's key frame can take (its pixels as BYTE_RUN at
    // their worst at widths that are not a multiple of 4).
    const uint64_t frameSize = FRAME_HEADER_SIZE + COLOR_256_CHUNK_SIZE + pictureChunkBound(w, h);
    // The new page and its ring frame must stay where 32-bit offsets reach.
    if (uint64_t(start) + frameSize + appendedFrameSlack(w) +
            ringFrameBound(header->width(), header->height()) >
        static_cast<uint64_t>(INT32_MAX)) {
        kernMemFree(offsets);
        return ResultBadFormat;
    }

    // The ring frame behind the new page replays page 1: a page 1 that does
    // not replay refuses the append here, before its first write, instead of
    // failing once the page is in.
    if (frames > 0) {
        result = decodeFrames(header, file, &save->state, 1, 0);
        if (result != ResultOk) {
            kernMemFree(offsets);
            return result;
        }
    }

    // The page as the change from the last page when that is smaller.
    uint32_t f = 0;
    result = writeAppendedFrame(save, offsets, start, &f);
    kernMemFree(offsets);
    if (result != ResultOk)
        return result;

    HeaderUpdate update;
    update.frames = static_cast<uint16_t>(frames + 1);
    update.width = header->width();
    update.height = header->height();
    update.speed = header->speed();
    update.firstFrameOffset = header->firstFrameOffset();
    // A file without pages gets its first page: the second begins behind it.
    update.secondFrameOffset = frames == 0 ? start + f : header->secondFrameOffset();
    // size becomes start + F whatever the old ring span was.
    result = rewriteSavedHeader(save, static_cast<int32_t>(f - ringSpan), HEADER_APPEND_FRAME,
                                &update);
    if (result != ResultOk)
        return result;
    // The new page ends where the ring frame begins; the header counts it.
    return writeRingFrameAt(start + f, save->request, &save->state, save->conversionContext,
                            save->convertedBitmap, save->page, header, file);
}
