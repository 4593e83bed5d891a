// The ring frame written again after an edit that changed page 1 or the
// last page without writing one: the old ring frame leads back to a first
// picture the file no longer starts with (or is gone with the last page).
#include <string.h>

#include "decode/decode.h"
#include "encode/encode.h"
#include "flic/edit.h"
#include "flic/frames.h"
#include "write/page_edit.h"

namespace {

bool fitsPicture(const BitmapHandle *bitmap, const FlicHeader &header)
{
    return bitmap && bitmap->width == header.width() && bitmap->height == header.height() &&
           bitmap->bitsPerPixel == 8;
}

// The state's picture into page as the ring frame writer reads a page: line
// k of the picture from row k, or from row height - 1 - k when the bitmap's
// rows run last first. ResultOk, ResultNoMemory or a failing row result.
int32_t copyPicture(FlicDecodeState *state, BitmapHandle *page, int32_t width, int32_t height)
{
    unsigned char *line = static_cast<unsigned char *>(kernMemAlloc(width > 0 ? width : 1));
    if (!line)
        return ResultNoMemory;
    int32_t result = ResultOk;
    for (int32_t k = 0; width > 0 && k < height; k++) {
        const int32_t row = page->rowOrder == 4 ? height - 1 - k : k;
        int32_t got = kernBitmapGetRow(state->workingBitmap, line, k, width);
        if (got == width)
            got = kernBitmapPutRow(page, line, row, width);
        if (got != width) {
            result = got;
            break;
        }
    }
    kernMemFree(line);
    return result;
}

int32_t writeRing(FlicDecodeState *state, BitmapHandle *scratch, int32_t file,
                  const FlicHeader &header)
{
    const uint16_t frames = header.frames();
    const int32_t width = header.width(), height = header.height();
    uint32_t start = 0;
    int32_t result = findFrameOffset(frames, &start, &header, file);
    if (result != ResultOk)
        return result;

    // The last page's picture and palette, as the file now replays them.
    if ((result = decodeFrames(&header, file, state, frames, 0)) != ResultOk)
        return result;
    if ((result = copyPicture(state, scratch, width, height)) != ResultOk)
        return result;

    // The ring frame writer takes the last page from the bitmap it was
    // written from and its colours from the conversion's colour table: here
    // both are the replayed last page's.
    ConversionContext colors;
    memset(&colors, 0, sizeof colors);
    for (int i = 0; i < 256; i++) {
        colors.colorTable[4 * i + 0] = state->palette[3 * i + 2];
        colors.colorTable[4 * i + 1] = state->palette[3 * i + 1];
        colors.colorTable[4 * i + 2] = state->palette[3 * i];
    }
    SaveRequest request;
    memset(&request, 0, sizeof request);
    request.bitmap = scratch;
    request.bitsPerPixel = 8;
    request.format = FLT_FORMAT_FLC;

    // The old ring frame and whatever lies behind it go: size ends at the
    // last page (a valid file without a ring frame), then the file is cut.
    if ((result = rewriteHeader(file, static_cast<int32_t>(start - header.size()),
                                HEADER_ADD_SIZE, nullptr)) != ResultOk)
        return result;
    const int32_t length = kernFileSeek(file, 0, KERN_SEEK_END);
    if (length < 0)
        return ResultSeekFailed;
    if (static_cast<uint32_t>(length) > start &&
        (result = moveFileTail(file, static_cast<uint32_t>(length), start)) != ResultOk)
        return result;

    return writeRingFrame(&request, state, &colors, scratch, scratch, &header, file);
}

} // namespace

int32_t rewriteRingFrame(FlicDecodeState *state, BitmapHandle *scratch, int32_t file)
{
    FlicHeader header;
    int32_t result = readHeader(file, &header);
    if (result != ResultOk)
        return result;
    if (header.frames() == 0)
        return ResultOk;
    if (fitsPicture(scratch, header))
        return writeRing(state, scratch, file, header);

    // No bitmap of the animation's size to spare: one of the call's own.
    BitmapHandle *own = static_cast<BitmapHandle *>(kernMemAlloc(KERN_BITMAP_RECORD_SIZE));
    if (!own)
        return ResultNoMemory;
    result = kernBitmapInit(own, KERN_BITMAP_RECORD_SIZE, header.width(), header.height(), 8);
    if (result == 1)
        result = kernBitmapAllocate(own, 1);
    if (result == 1) {
        kernBitmapAccess(own);
        result = writeRing(state, own, file, header);
        kernBitmapRelease(own);
        kernBitmapFree(own);
    }
    kernMemFree(own);
    return result;
}
