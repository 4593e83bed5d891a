// Save mode 0: a one-page animation behind the fresh header. Frame 1 holds
// the stamp (when the host gives a stamp picture), the page's palette and
// its pixels as BYTE_RUN (raw lines only where a line is too wide for
// BYTE_RUN's packet count); the ring frame closes the file, unless the host
// says that more pages follow, when the file ends with the page.
#include "write/new_animation.h"

#include <limits.h>
#include <string.h>

#include "encode/encode.h"
#include "format/edit.h"
#include "format/frames.h"
#include "write/edit_util.h"
#include "write/page_frame.h"

namespace {

// The frame itself: the built stamp when there is one (null: none), the
// page's palette and its pixels as BYTE_RUN from the converted rows (raw
// where a line is too wide for BYTE_RUN); frameEnd receives where it ends.
int32_t writeFirstFrame(const SaveContext *save, BitmapHandle *stamp, uint32_t frameStart,
                        uint32_t *frameEnd)
{
    unsigned char palette[PALETTE_SIZE];
    paletteFromTable(save->conversionContext, palette);
    FrameParts parts = frameParts();
    parts.stamp = stamp;
    parts.palette = palette;
    // Lines too wide for BYTE_RUN's packet count go raw, as a key frame's.
    const int32_t width = save->convertedBitmap->width;
    parts.pixels = keyFrameByteRun(width > 0 ? uint32_t(width) : 0) ? FramePixels::ByteRun
                                                                    : FramePixels::Key;
    parts.picture =
        pageLines(nullptr, save->request, save->conversionContext, save->convertedBitmap);
    // The host sees this bit in every row fetch.
    save->request->flags |= FLT_SAVE_FLAG_FETCHING;
    uint32_t length = 0;
    const int32_t result = writeFrame(parts, frameStart, 0, save->file, &length, nullptr);
    if (result == ResultOk)
        *frameEnd = frameStart + length;
    return result;
}

// The fresh header over an existing file's, and the file cut behind it:
// its old frames would otherwise stay behind a header that no longer
// describes them. The position ends behind the header.
int32_t makeFileNew(SaveRequest *request, int32_t file)
{
    const int32_t result = writeFreshHeader(file, request);
    if (result != ResultOk)
        return result;
    unsigned char none = 0;
    if (kernFileWrite(file, &none, 0) != 0)
        return ResultWriteFailed;
    return ResultOk;
}

// The header of a new animation of the request's size, counting no
// frames and no bytes behind it.
void freshHeader(unsigned char *bytes, const SaveRequest *request)
{
    memset(bytes, 0, FLIC_HEADER_SIZE);
    putU32(bytes + FLIC_OFF_SIZE, FLIC_HEADER_SIZE);
    putU16(bytes + FLIC_OFF_MAGIC, FLIC_MAGIC_FLC);
    putU16(bytes + FLIC_OFF_WIDTH, static_cast<uint16_t>(request->bitmap->width));
    putU16(bytes + FLIC_OFF_HEIGHT, static_cast<uint16_t>(request->bitmap->height));
    putU16(bytes + FLIC_OFF_DEPTH, 8);
    putU16(bytes + FLIC_OFF_FLAGS, 3);
    putU32(bytes + FLIC_OFF_FIRST_FRAME, FLIC_HEADER_SIZE);
}

// The header counts the first frame, [frameStart, frameEnd); then the ring
// frame closes the file, unless more pages follow (the next append writes
// over where it would be).
int32_t closeAnimation(SaveContext *save, uint32_t frameStart, uint32_t frameEnd)
{
    SaveRequest *request = save->request;
    const int32_t file = save->file;
    HeaderUpdate update;
    update.frames = 1;
    update.width = static_cast<uint16_t>(save->convertedBitmap->width);
    update.height = static_cast<uint16_t>(save->convertedBitmap->height);
    update.speed = 0;
    update.firstFrameOffset = FLIC_HEADER_SIZE;
    update.secondFrameOffset = frameEnd;
    const int32_t result =
        rewriteHeader(file, static_cast<int32_t>(frameEnd - frameStart), HEADER_ADD_FRAME, &update);
    if (result != ResultOk || morePagesFollow(save))
        return result;
    if (!seekTo(file, frameEnd))
        return ResultSeekFailed;

    // The ring frame sees the header as it now stands: one page.
    FlicHeader copy;
    freshHeader(copy.bytes, request);
    putU16(copy.bytes + FLIC_OFF_FRAMES, 1);
    unsigned char palette[PALETTE_SIZE];
    paletteFromTable(save->conversionContext, palette);
    return writeRingFrame(pageLines(nullptr, request, save->conversionContext,
                                    save->convertedBitmap),
                          palette, &save->state, &copy, file);
}

// The first frame behind the header, with the stamp when the host gives a
// stamp picture; the stamp's record goes once the frame is written.
// frameStart and frameEnd receive where the frame lies.
int32_t writeStampedFirstFrame(SaveContext *save, bool overExisting, uint32_t *frameStart,
                               uint32_t *frameEnd)
{
    SaveRequest *request = save->request;
    const int32_t file = save->file;
    edit::StampRecord stamp;
    if (!stamp.get())
        return kNoStampRecord;

    const int32_t at = kernFileSeek(file, 0, KERN_SEEK_CUR);
    if (at < 0)
        return ResultSeekFailed;
    *frameStart = static_cast<uint32_t>(at);
    uint32_t stampSize = 0;
    int32_t result = buildStamp(request, stamp.get(), &stampSize);
    if (result == ResultOk && overExisting)
        result = makeFileNew(request, file);
    if (result != ResultOk)
        return result;
    return writeFirstFrame(save, stampSize != 0 ? stamp.get() : nullptr, *frameStart, frameEnd);
}

int32_t newAnimation(SaveContext *save, bool overExisting)
{
    uint32_t frameStart = 0, frameEnd = 0;
    const int32_t result = writeStampedFirstFrame(save, overExisting, &frameStart, &frameEnd);
    if (result != ResultOk)
        return result;
    return closeAnimation(save, frameStart, frameEnd);
}

} // namespace

int32_t writeFreshHeader(int32_t file, SaveRequest *request)
{
    unsigned char bytes[FLIC_HEADER_SIZE];
    freshHeader(bytes, request);
    if (kernFileSeek(file, 0, KERN_SEEK_SET) != 0)
        return ResultSeekFailed;
    if (kernFileWrite(file, bytes, FLIC_HEADER_SIZE) != FLIC_HEADER_SIZE)
        return ResultWriteFailed;
    return ResultOk;
}

int32_t saveNewAnimation(SaveContext *save) { return newAnimation(save, false); }

int32_t saveNewAnimationOver(SaveContext *save) { return newAnimation(save, true); }
