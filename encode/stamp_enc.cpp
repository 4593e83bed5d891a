// The postage stamp of a new first page: the host's stamp picture fitted
// into 100 x 63, reduced to the 216-colour cube and written raw (FPS_COPY)
// as the PSTAMP sub-chunk at the front of frame 1.
#include "encode/encode.h"

#include <string.h>

#include "format/frames.h"

namespace {

constexpr int32_t kStampWidth = 100;
constexpr int32_t kStampHeight = 63;

// The size a w x h picture takes in the stamp: the larger quotient against
// 100 x 63 decides which side is fitted. A side never shrinks below one
// pixel, so that a thin picture still gets a stamp.
void fitStamp(int32_t w, int32_t h, int32_t *fitW, int32_t *fitH)
{
    *fitW = w;
    *fitH = h;
    if (w / kStampWidth > h / kStampHeight) {
        if (w > kStampWidth) {
            *fitW = kStampWidth;
            *fitH = static_cast<int32_t>(int64_t(h) * kStampWidth / w);
        }
    } else if (h > kStampHeight) {
        *fitW = static_cast<int32_t>(int64_t(w) * kStampHeight / h);
        *fitH = kStampHeight;
    }
    if (*fitW < 1)
        *fitW = 1;
    if (*fitH < 1)
        *fitH = 1;
}

} // namespace

int32_t buildStamp(SaveRequest *request, BitmapHandle *stamp, uint32_t *chunkSize)
{
    if (!request->stampBitmap) {
        *chunkSize = 0;
        return ResultOk;
    }
    if (kernelOk(kernBitmapCopy(stamp, request->stampBitmap, KERN_BITMAP_RECORD_SIZE)) != ResultOk)
        return ResultNoMemory;

    int32_t w = 0, h = 0;
    fitStamp(stamp->width, stamp->height, &w, &h);
    if (w != stamp->width || h != stamp->height) {
        const int32_t resized = kernelOk(kernBitmapResize(stamp, w, h, 2));
        if (resized != ResultOk) {
            kernBitmapFree(stamp);
            return resized;
        }
    }
    *chunkSize = evenSubChunk(static_cast<uint32_t>(stamp->width) *
                                  static_cast<uint32_t>(stamp->height) +
                              STAMP_OVERHEAD);

    // Every pixel becomes a cube index; a stamp whose colours could not be
    // reduced is not written, since its indices would reach past the cube.
    unsigned char cube[4 * CUBE_COLORS];
    cubePalette(cube);
    const int32_t resolved = kernelOk(kernBitmapColorResolve(stamp, stamp, stamp->recordSize, 8,
                                                             0x10010, cube, 0, CUBE_COLORS, 0, 0));
    if (resolved != ResultOk) {
        kernBitmapFree(stamp);
        return resolved;
    }
    return ResultOk;
}

int32_t writeStampChunk(BitmapHandle *stamp, int32_t file)
{
    const int32_t w = stamp->width;
    const int32_t h = stamp->height;
    const uint32_t pixels = static_cast<uint32_t>(w) * static_cast<uint32_t>(h);
    // An odd number of pixels gets a zero byte behind them, counted in the
    // sizes of both the sub-chunk and the stamp's data, which end together.
    const uint32_t pad = pixels & 1;

    unsigned char head[STAMP_OVERHEAD];
    putU32(head, pixels + pad + STAMP_OVERHEAD);
    putU16(head + 4, PSTAMP);
    if (kernFileWrite(file, head, SUBCHUNK_HEADER_SIZE) != SUBCHUNK_HEADER_SIZE)
        return ResultWriteFailed;
    putU16(head + 6, static_cast<uint16_t>(h));
    putU16(head + 8, static_cast<uint16_t>(w));
    putU16(head + 10, 1); // xlate type
    putU32(head + 12, pixels + pad + SUBCHUNK_HEADER_SIZE);
    putU16(head + 16, FPS_COPY);
    if (kernFileWrite(file, head + SUBCHUNK_HEADER_SIZE, STAMP_HEADER_SIZE) != STAMP_HEADER_SIZE)
        return ResultWriteFailed;
    if (w <= 0 || h <= 0)
        return ResultOk;

    KernBlock<unsigned char> row(w);
    if (!row)
        return ResultNoMemory;
    // The stamp's top line first: a picture stored last row first (row
    // order 4) is walked from its last row, as the page writers walk one.
    const bool lastFirst = stamp->rowOrder == 4;
    for (int32_t k = 0; k < h; k++) {
        const int32_t at = lastFirst ? h - 1 - k : k;
        const int32_t got = kernBitmapGetRow(stamp, row.get(), at, w);
        if (got != w)
            return got;
        if (kernFileWrite(file, row.get(), w) != w)
            return ResultWriteFailed;
    }
    return padSubChunk(pixels, file);
}
