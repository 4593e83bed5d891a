#include "write/page_frame.h"

#include "encode/encode.h"
#include "flic/frames.h"

void paletteFromTable(const ConversionContext *conversionContext, unsigned char *palette)
{
    for (int i = 0; i < 256; i++) {
        const unsigned char *entry = conversionContext->colorTable + 4 * i;
        palette[3 * i] = entry[2];
        palette[3 * i + 1] = entry[1];
        palette[3 * i + 2] = entry[0];
    }
}

int32_t writeColorSubChunk(const unsigned char *palette, int32_t file)
{
    unsigned char head[8];
    putU32(head, kColorChunkSize);
    putU16(head + 4, COLOR_256);
    putU16(head + 6, 1);
    if (kernFileWrite(file, head, SUBCHUNK_HEADER_SIZE) != SUBCHUNK_HEADER_SIZE)
        return ResultWriteFailed;
    if (kernFileWrite(file, head + SUBCHUNK_HEADER_SIZE, 2) != 2)
        return ResultWriteFailed;
    return writeColorChunk(palette, 0, 0, file);
}

uint64_t ringFrameBound(uint32_t w, uint32_t h)
{
    return FRAME_HEADER_SIZE + kColorChunkSize + 8 + uint64_t(h) * (2 * uint64_t(w) + 12);
}

void releaseStamp(BitmapHandle *stamp)
{
    kernBitmapFree(stamp);
    kernMemFree(stamp);
}
