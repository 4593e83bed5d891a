#include "encode/encode.h"

#include <limits.h>
#include <stdint.h>

#include "boundary/callbacks.h"
#include "format/frames.h"

// palette points at the first colour to be written; skip goes into the packet but does not move
// the pointer. A count of 16 writes 48 bytes of colours.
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
    KernBlock<unsigned char> owner(blockSize > 0 ? blockSize : 1);
    unsigned char *const block = owner.get();
    if (!block)
        return ResultNoMemory;

    const int32_t height = rows->height;
    const bool lastFirst = rows->rowOrder == 4;
    for (int32_t k = 0; k < height; k++) {
        const int32_t row = lastFirst ? height - 1 - k : k;
        if (bitmap) {
            const int32_t got = kernBitmapGetRow(bitmap, block, row, bytesPerLine);
            if (got < 1)
                return got;
        } else {
            const int32_t got = callbackOk(request->convertGetRow(
                request->bitmap, convertedBitmap, block, row, 1, request->flags,
                request->convertParamA, request->convertParamB, conversionContext));
            if (got != ResultOk)
                return got;
        }
        if (lineWidth > 0 && !writeAll(file, block, lineWidth))
            return ResultWriteFailed;
    }
    return ResultOk;
}

namespace {

constexpr uint64_t kMaxPacketPixels = 127;

// Every line coded as BYTE_RUN, written at the current position when write
// is set; payload receives the coded length.
int32_t byteRunLines(const LineSource &p, bool write, int32_t file, uint64_t *payload)
{
    return codeByteRunLines(p, write, file, UINT64_MAX, payload, nullptr);
}

uint64_t copyPixels(const LineSource &p)
{
    const uint64_t w = p.width > 0 ? uint32_t(p.width) : 0;
    const uint64_t h = p.height > 0 ? uint32_t(p.height) : 0;
    return w * h;
}

// The working bitmap's rows as FLI_COPY lines: row k is line k. A picture
// without columns has no lines (a write of 0 bytes would end the file).
int32_t writeWorkingCopyLines(const LineSource &p, int32_t file)
{
    const int32_t width = p.width;
    KernBlock<unsigned char> block(width > 0 ? width : 1);
    if (!block)
        return ResultNoMemory;
    for (int32_t row = 0; width > 0 && row < p.height; row++) {
        const int32_t got = kernBitmapGetRow(p.bitmap, block.get(), row, width);
        if (got != width)
            return got;
        if (!writeAll(file, block.get(), width))
            return ResultWriteFailed;
    }
    return ResultOk;
}

// The picture's lines as the chunk type chosen for its width; written
// receives their length.
int32_t writePictureLines(const LineSource &p, int32_t file, uint64_t *written)
{
    if (keyFrameByteRun(uint32_t(p.width)))
        return byteRunLines(p, true, file, written);
    *written = copyPixels(p);
    if (p.lines == PictureLines::Working)
        return writeWorkingCopyLines(p, file);
    return writeCopyChunkBody(p.lines == PictureLines::Page ? p.bitmap : nullptr, p.request,
                              p.conversionContext, p.convertedBitmap, file);
}

} // namespace

uint64_t pictureChunkBound(uint32_t w, uint32_t h)
{
    // The sub-chunk's header, the lines (raw, or at most a byte for every
    // 127 pixels and one a line over them), a pad byte, and never less
    // than a last sub-chunk takes.
    uint64_t line = w;
    if (keyFrameByteRun(w))
        line += (uint64_t(w) + kMaxPacketPixels - 1) / kMaxPacketPixels + 1;
    const uint64_t bound = SUBCHUNK_HEADER_SIZE + uint64_t(h) * line + 1;
    return bound > MIN_LAST_SUBCHUNK ? bound : MIN_LAST_SUBCHUNK;
}

int32_t padLastSubChunk(uint32_t length, int32_t file)
{
    static const unsigned char zeros[MIN_LAST_SUBCHUNK] = {0};
    // A length of 8 gets 2 zero bytes; one of 10 or more gets none. The array covers the largest
    // pad, for length 0.
    const uint32_t pad = paddedLastSubChunk(length) - length;
    if (pad > 0 && !writeAll(file, zeros, static_cast<int32_t>(pad)))
        return ResultWriteFailed;
    return ResultOk;
}

int32_t padSubChunk(uint32_t length, int32_t file)
{
    static const unsigned char zero = 0;
    if ((length & 1) && !writeAll(file, &zero, 1))
        return ResultWriteFailed;
    return ResultOk;
}

int32_t padLastSubChunkAt(uint32_t chunkStart, uint32_t *size, int32_t file)
{
    if (paddedLastSubChunk(*size) == *size)
        return ResultOk;
    int32_t result = padLastSubChunk(*size, file);
    if (result != ResultOk)
        return result;
    *size = paddedLastSubChunk(*size);
    unsigned char field[4];
    putU32(field, *size);
    if (!seekTo(file, chunkStart))
        return ResultSeekFailed;
    if (!writeAll(file, field, 4))
        return ResultWriteFailed;
    return seekTo(file, uint64_t(chunkStart) + *size) ? ResultOk : ResultSeekFailed;
}

int32_t measurePictureChunk(const LineSource &picture, uint64_t *length)
{
    uint64_t payload = copyPixels(picture);
    if (keyFrameByteRun(uint32_t(picture.width))) {
        const int32_t result = byteRunLines(picture, false, -1, &payload);
        if (result != ResultOk)
            return result;
    }
    payload += SUBCHUNK_HEADER_SIZE;
    *length = payload < MIN_LAST_SUBCHUNK ? MIN_LAST_SUBCHUNK : evenSubChunk(payload);
    return ResultOk;
}

int32_t writePictureChunk(const LineSource &picture, uint32_t length, int32_t file)
{
    unsigned char head[SUBCHUNK_HEADER_SIZE];
    putU32(head, length);
    putU16(head + 4, keyFrameByteRun(uint32_t(picture.width)) ? BYTE_RUN : FLI_COPY);
    if (!writeAll(file, head, SUBCHUNK_HEADER_SIZE))
        return ResultWriteFailed;
    uint64_t written = 0;
    int32_t result = writePictureLines(picture, file, &written);
    if (result != ResultOk)
        return result;
    const uint64_t chunk = written + SUBCHUNK_HEADER_SIZE;
    if (chunk > length)
        return ResultWriteFailed;
    if ((result = padLastSubChunk(static_cast<uint32_t>(chunk), file)) != ResultOk)
        return result;
    // The frame was measured before its room was made: lines that came out
    // another length than measured would leave a broken file.
    return paddedLastSubChunk(static_cast<uint32_t>(chunk)) == length ? ResultOk
                                                                      : ResultWriteFailed;
}

void paletteFromTable(const ConversionContext *conversionContext, unsigned char *palette)
{
    for (int i = 0; i < 256; i++) {
        // Entries are 4 bytes in the table and 3 in the palette, with red and blue swapped: for
        // colour 1, table bytes 6, 5, 4 become palette bytes 3, 4, 5.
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
    // Skip 0 and count 0 make one packet of all colours, which completes the declared size: 6 + 2
    // + 2 + 768 = 778.
    return writeColorChunk(palette, 0, 0, file);
}
