#include "encode/encode.h"

#include "boundary/callbacks.h"
#include "flic/frames.h"

int32_t writeColorChunk(const unsigned char *palette, uint8_t skip, uint8_t count, int32_t file)
{
    if (!writeAll(file, &skip, 1))
        return ResultWriteFailed;
    if (!writeAll(file, &count, 1))
        return ResultWriteFailed;
    // A count of 0 stands for all 256 colours.
    const int32_t n = count == 0 ? PALETTE_SIZE : 3 * count;
    if (!writeAll(file, palette, n))
        return ResultWriteFailed;
    return ResultOk;
}

int32_t writeCopyChunkBody(BitmapHandle *bitmap, SaveRequest *request,
                           ConversionContext *conversionContext, BitmapHandle *convertedBitmap,
                           int32_t file)
{
    // The host sees this bit in every row fetch.
    request->flags |= FLT_SAVE_FLAG_FETCHING;

    const BitmapHandle *rows = bitmap ? bitmap : request->bitmap;
    const BitmapHandle *lines = bitmap ? bitmap : convertedBitmap;
    const int32_t bytesPerLine = lines->bytesPerLine;
    const int32_t lineWidth = lines->width;
    const int32_t blockSize = bytesPerLine > lineWidth ? bytesPerLine : lineWidth;
    unsigned char *block = static_cast<unsigned char *>(kernMemAlloc(blockSize > 0 ? blockSize : 1));
    if (!block)
        return ResultNoMemory;

    const int32_t height = rows->height;
    const bool lastFirst = rows->rowOrder == 4;
    for (int32_t k = 0; k < height; k++) {
        const int32_t row = lastFirst ? height - 1 - k : k;
        if (bitmap) {
            const int32_t got = kernBitmapGetRow(bitmap, block, row, bytesPerLine);
            if (got < 1) {
                kernMemFree(block);
                return got;
            }
        } else {
            const int32_t got = callbackOk(request->convertGetRow(
                request->bitmap, convertedBitmap, block, row, 1, request->flags,
                request->convertParamA, request->convertParamB, conversionContext));
            if (got != ResultOk) {
                kernMemFree(block);
                return got;
            }
        }
        if (lineWidth > 0 && !writeAll(file, block, lineWidth)) {
            kernMemFree(block);
            return ResultWriteFailed;
        }
    }
    kernMemFree(block);
    return ResultOk;
}

int32_t writeKeyFrame(FlicDecodeState *state, uint16_t width, uint16_t height, int32_t file)
{
    const uint32_t pixels = static_cast<uint32_t>(width) * height;
    int32_t result = writeFrameHeader(pixels + KEY_FRAME_OVERHEAD, FRAME_TYPE, 2, file);
    if (result != ResultOk)
        return result;

    unsigned char head[8];
    putU32(head, COLOR_256_CHUNK_SIZE);
    putU16(head + 4, COLOR_256);
    putU16(head + 6, 1); // one packet
    if (!writeAll(file, head, 8))
        return ResultWriteFailed;
    result = writeColorChunk(state->palette, 0, 0, file);
    if (result != ResultOk)
        return result;

    putU32(head, pixels + SUBCHUNK_HEADER_SIZE);
    putU16(head + 4, FLI_COPY);
    if (!writeAll(file, head, SUBCHUNK_HEADER_SIZE))
        return ResultWriteFailed;

    unsigned char *block = static_cast<unsigned char *>(kernMemAlloc(width > 0 ? width : 1));
    if (!block)
        return ResultNoMemory;
    // The working bitmap's row k is line k of the frame. A picture without
    // columns has no lines (a write of 0 bytes would end the file).
    for (int32_t row = 0; width > 0 && row < height; row++) {
        const int32_t got = kernBitmapGetRow(state->workingBitmap, block, row, width);
        if (got != width) {
            kernMemFree(block);
            return got;
        }
        if (!writeAll(file, block, width)) {
            kernMemFree(block);
            return ResultWriteFailed;
        }
    }
    kernMemFree(block);
    return ResultOk;
}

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
    putU32(head, COLOR_256_CHUNK_SIZE);
    putU16(head + 4, COLOR_256);
    putU16(head + 6, 1);
    if (kernFileWrite(file, head, SUBCHUNK_HEADER_SIZE) != SUBCHUNK_HEADER_SIZE)
        return ResultWriteFailed;
    if (kernFileWrite(file, head + SUBCHUNK_HEADER_SIZE, 2) != 2)
        return ResultWriteFailed;
    return writeColorChunk(palette, 0, 0, file);
}
