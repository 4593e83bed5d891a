// Save mode 3: the new page goes where the ring frame began, as the change
// from the last page when that is smaller, else self-contained (see
// append_frame.cpp), and a new ring frame follows it. Nothing in front of
// the old ring frame is written but the header; the frames read to learn
// the last page lie at most kSelfContainedDistance frames back.
#include "write/write.h"

#include <limits.h>
#include <string.h>

#include "decode/decode.h"
#include "encode/encode.h"
#include "flic/edit.h"
#include "flic/frames.h"
#include "write/append_frame.h"
#include "write/page_frame.h"

int32_t writePageFrame(BitmapHandle *page, SaveRequest *request,
                       ConversionContext *conversionContext, BitmapHandle *convertedBitmap,
                       BitmapHandle *stamp, int32_t file)
{
    const BitmapHandle *lines = page ? page : convertedBitmap;
    const uint32_t pixels = static_cast<uint32_t>(lines->width) * static_cast<uint32_t>(lines->height);
    const uint32_t stampSize =
        stamp ? static_cast<uint32_t>(stamp->width) * static_cast<uint32_t>(stamp->height) + STAMP_OVERHEAD : 0;
    int32_t result = writeFrameHeader(pixels + edit::kKeyFrameOverhead + stampSize, FRAME_TYPE,
                                      stamp ? 3 : 2, file);
    if (result != ResultOk)
        return result;
    if (stamp) {
        result = writeStampChunk(stamp, file);
        if (result != ResultOk)
            return result;
    }

    unsigned char palette[PALETTE_SIZE];
    paletteFromTable(conversionContext, palette);
    result = writeColorSubChunk(palette, file);
    if (result != ResultOk)
        return result;

    unsigned char head[SUBCHUNK_HEADER_SIZE];
    putU32(head, pixels + SUBCHUNK_HEADER_SIZE);
    putU16(head + 4, FLI_COPY);
    if (kernFileWrite(file, head, SUBCHUNK_HEADER_SIZE) != SUBCHUNK_HEADER_SIZE)
        return ResultWriteFailed;
    return writeCopyChunkBody(page, request, conversionContext, convertedBitmap, file);
}

int32_t saveAppendPage(BitmapHandle *page, SaveRequest *request, FlicHeader *header,
                       ConversionContext *conversionContext, BitmapHandle *convertedBitmap,
                       FlicDecodeState *state, int32_t file)
{
    const int32_t read = readHeaderBlock(file, header, ResultSeekFailed);
    if (read != ResultOk)
        return read;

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

    const BitmapHandle *lines = page ? page : convertedBitmap;
    const uint32_t w = static_cast<uint32_t>(lines->width);
    const uint32_t h = static_cast<uint32_t>(lines->height);
    const uint64_t frameSize = uint64_t(w) * h + edit::kKeyFrameOverhead;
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
        result = decodeFrames(header, file, state, 1, 0);
        if (result != ResultOk) {
            kernMemFree(offsets);
            return result;
        }
    }

    // The page as the change from the last page when that is smaller.
    uint32_t f = 0;
    result = writeAppendedFrame(page, request, header, conversionContext, convertedBitmap, state,
                                offsets, start, file, &f);
    kernMemFree(offsets);
    if (result != ResultOk)
        return result;

    putU16(header->bytes + FLIC_OFF_FRAMES, static_cast<uint16_t>(frames + 1));
    HeaderUpdate update;
    update.frames = static_cast<uint16_t>(frames + 1);
    update.width = header->width();
    update.height = header->height();
    update.speed = header->speed();
    update.firstFrameOffset = header->firstFrameOffset();
    // A file without pages gets its first page: the second begins behind it.
    update.secondFrameOffset = frames == 0 ? start + f : header->secondFrameOffset();
    // size becomes start + F whatever the old ring span was.
    result = rewriteHeader(file, static_cast<int32_t>(f - ringSpan), HEADER_APPEND_FRAME, &update);
    if (result != ResultOk)
        return result;
    // The new page ends where the ring frame begins.
    return writeRingFrameAt(start + f, request, state, conversionContext, convertedBitmap, page,
                            header, file);
}
