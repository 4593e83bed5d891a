// Save mode 0: a one-page animation behind the fresh header. Frame 1 holds
// the stamp (when the host gives a stamp picture), the page's palette and
// its pixels as BYTE_RUN (raw lines only where a line is too wide for
// BYTE_RUN's packet count); the ring frame closes the file.
#include "write/new_animation.h"

#include <limits.h>
#include <string.h>

#include "encode/encode.h"
#include "flic/edit.h"
#include "flic/frames.h"
#include "write/edit_util.h"
#include "write/page_frame.h"

namespace {

// The frame itself, from its header to the end of the BYTE_RUN payload,
// with the built stamp when there is one (null: none); frameEnd receives
// where it ends.
int32_t writeFirstFrame(const SaveContext *save, BitmapHandle *stamp, uint32_t frameStart,
                        uint32_t *frameEnd)
{
    const int32_t file = save->file;
    const uint16_t subChunks = stamp ? 3 : 2;
    int32_t result = writeFrameHeader(0, FRAME_TYPE, subChunks, file);
    if (result != ResultOk)
        return result;
    if (stamp) {
        result = writeStampChunk(stamp, file);
        if (result != ResultOk)
            return result;
        // Its pixels are no longer needed.
        kernBitmapFree(stamp);
    }

    unsigned char palette[PALETTE_SIZE];
    paletteFromTable(save->conversionContext, palette);
    result = writeColorSubChunk(palette, file);
    if (result != ResultOk)
        return result;

    const int32_t payloadStart = kernFileSeek(file, 0, KERN_SEEK_CUR);
    if (payloadStart < 0)
        return ResultSeekFailed;
    // Lines too wide for BYTE_RUN's packet count go raw.
    const int32_t width = save->convertedBitmap->width;
    const bool byteRun = keyFrameByteRun(width > 0 ? uint32_t(width) : 0);
    unsigned char head[SUBCHUNK_HEADER_SIZE] = {0};
    putU16(head + 4, byteRun ? BYTE_RUN : FLI_COPY);
    if (kernFileWrite(file, head, SUBCHUNK_HEADER_SIZE) != SUBCHUNK_HEADER_SIZE)
        return ResultWriteFailed;

    uint32_t payload = 0;
    if (byteRun) {
        result = writeByteRunChunkBody(save->request, save->conversionContext,
                                       save->convertedBitmap, &payload, file);
    } else {
        payload = uint32_t(width) * uint32_t(save->request->bitmap->height);
        result = writeCopyChunkBody(nullptr, save->request, save->conversionContext,
                                    save->convertedBitmap, file);
    }
    if (result != ResultOk)
        return result;
    const uint32_t chunk = payload + SUBCHUNK_HEADER_SIZE;
    if ((result = padLastSubChunk(chunk, file)) != ResultOk)
        return result;

    const int32_t end = kernFileSeek(file, 0, KERN_SEEK_CUR);
    if (end < 0)
        return ResultSeekFailed;
    *frameEnd = static_cast<uint32_t>(end);
    if (!seekTo(file, frameStart))
        return ResultSeekFailed;
    result = writeFrameHeader(*frameEnd - frameStart, FRAME_TYPE, subChunks, file);
    if (result != ResultOk)
        return result;
    if (!seekTo(file, static_cast<uint32_t>(payloadStart)))
        return ResultSeekFailed;
    putU32(head, paddedLastSubChunk(chunk));
    if (kernFileWrite(file, head, SUBCHUNK_HEADER_SIZE) != SUBCHUNK_HEADER_SIZE)
        return ResultWriteFailed;
    return ResultOk;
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

int32_t newAnimation(SaveContext *save, bool overExisting)
{
    SaveRequest *request = save->request;
    const int32_t file = save->file;
    BitmapHandle *stamp = edit::newStampRecord();
    if (!stamp)
        return kNoStampRecord;

    const int32_t frameStart = kernFileSeek(file, 0, KERN_SEEK_CUR);
    if (frameStart < 0) {
        edit::releaseStamp(stamp);
        return ResultSeekFailed;
    }
    uint32_t stampSize = 0;
    int32_t result = buildStamp(request, stamp, &stampSize);
    if (result == ResultOk && overExisting)
        result = makeFileNew(request, file);
    if (result != ResultOk) {
        edit::releaseStamp(stamp);
        return result;
    }
    uint32_t frameEnd = 0;
    result = writeFirstFrame(save, stampSize != 0 ? stamp : nullptr,
                             static_cast<uint32_t>(frameStart), &frameEnd);
    // Its storage may be gone already; the record goes on every path.
    edit::releaseStamp(stamp);
    if (result != ResultOk)
        return result;

    HeaderUpdate update;
    update.frames = 1;
    update.width = static_cast<uint16_t>(save->convertedBitmap->width);
    update.height = static_cast<uint16_t>(save->convertedBitmap->height);
    update.speed = 0;
    update.firstFrameOffset = FLIC_HEADER_SIZE;
    update.secondFrameOffset = frameEnd;
    result = rewriteHeader(file, static_cast<int32_t>(frameEnd - static_cast<uint32_t>(frameStart)),
                           HEADER_ADD_FRAME, &update);
    if (result != ResultOk)
        return result;
    if (!seekTo(file, frameEnd))
        return ResultSeekFailed;

    // The ring frame sees the header as it now stands: one page.
    FlicHeader copy;
    memset(copy.bytes, 0, sizeof copy.bytes);
    putU32(copy.bytes + FLIC_OFF_SIZE, FLIC_HEADER_SIZE);
    putU16(copy.bytes + FLIC_OFF_MAGIC, FLIC_MAGIC_FLC);
    putU16(copy.bytes + FLIC_OFF_FRAMES, 1);
    putU16(copy.bytes + FLIC_OFF_WIDTH, static_cast<uint16_t>(request->bitmap->width));
    putU16(copy.bytes + FLIC_OFF_HEIGHT, static_cast<uint16_t>(request->bitmap->height));
    putU16(copy.bytes + FLIC_OFF_DEPTH, 8);
    putU16(copy.bytes + FLIC_OFF_FLAGS, 3);
    putU32(copy.bytes + FLIC_OFF_FIRST_FRAME, FLIC_HEADER_SIZE);
    return writeRingFrame(request, &save->state, save->conversionContext, save->convertedBitmap,
                          nullptr, &copy, file);
}

} // namespace

int32_t writeFreshHeader(int32_t file, SaveRequest *request)
{
    unsigned char bytes[FLIC_HEADER_SIZE];
    memset(bytes, 0, sizeof bytes);
    putU32(bytes + FLIC_OFF_SIZE, FLIC_HEADER_SIZE);
    putU16(bytes + FLIC_OFF_MAGIC, FLIC_MAGIC_FLC);
    putU16(bytes + FLIC_OFF_WIDTH, static_cast<uint16_t>(request->bitmap->width));
    putU16(bytes + FLIC_OFF_HEIGHT, static_cast<uint16_t>(request->bitmap->height));
    putU16(bytes + FLIC_OFF_DEPTH, 8);
    putU16(bytes + FLIC_OFF_FLAGS, 3);
    putU32(bytes + FLIC_OFF_FIRST_FRAME, FLIC_HEADER_SIZE);
    if (kernFileSeek(file, 0, KERN_SEEK_SET) != 0)
        return ResultSeekFailed;
    if (kernFileWrite(file, bytes, FLIC_HEADER_SIZE) != FLIC_HEADER_SIZE)
        return ResultWriteFailed;
    return ResultOk;
}

int32_t saveNewAnimation(SaveContext *save) { return newAnimation(save, false); }

int32_t saveNewAnimationOver(SaveContext *save) { return newAnimation(save, true); }
