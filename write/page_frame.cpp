#include "write/page_frame.h"

#include "encode/encode.h"
#include "flic/frames.h"

uint64_t ringFrameBound(uint32_t w, uint32_t h)
{
    return FRAME_HEADER_SIZE + COLOR_256_CHUNK_SIZE + 8 + uint64_t(h) * (2 * uint64_t(w) + 12);
}

int32_t writePageFrame(const SaveContext *save, BitmapHandle *stamp)
{
    const int32_t file = save->file;
    const BitmapHandle *lines = save->page ? save->page : save->convertedBitmap;
    const uint32_t pixels = static_cast<uint32_t>(lines->width) * static_cast<uint32_t>(lines->height);
    const uint32_t stampSize =
        stamp ? static_cast<uint32_t>(stamp->width) * static_cast<uint32_t>(stamp->height) + STAMP_OVERHEAD : 0;
    int32_t result = writeFrameHeader(pixels + KEY_FRAME_OVERHEAD + stampSize, FRAME_TYPE,
                                      stamp ? 3 : 2, file);
    if (result != ResultOk)
        return result;
    if (stamp) {
        result = writeStampChunk(stamp, file);
        if (result != ResultOk)
            return result;
    }

    unsigned char palette[PALETTE_SIZE];
    paletteFromTable(save->conversionContext, palette);
    result = writeColorSubChunk(palette, file);
    if (result != ResultOk)
        return result;

    unsigned char head[SUBCHUNK_HEADER_SIZE];
    putU32(head, pixels + SUBCHUNK_HEADER_SIZE);
    putU16(head + 4, FLI_COPY);
    if (kernFileWrite(file, head, SUBCHUNK_HEADER_SIZE) != SUBCHUNK_HEADER_SIZE)
        return ResultWriteFailed;
    return writeCopyChunkBody(save->page, save->request, save->conversionContext,
                              save->convertedBitmap, file);
}
