// Save mode 3: the new page goes where the ring frame began, as a key frame
// (palette and whole picture), and a new ring frame follows it. Nothing in
// front of the old ring frame is read or written but the header.
#include "write/write.h"

#include <limits.h>
#include <string.h>

#include "encode/encode.h"
#include "flic/edit.h"
#include "flic/frames.h"
#include "write/page_frame.h"

namespace {

bool seekTo(int32_t file, uint32_t offset)
{
    if (offset > static_cast<uint32_t>(INT32_MAX))
        return false;
    return kernFileSeek(file, static_cast<int32_t>(offset), KERN_SEEK_SET) ==
           static_cast<int32_t>(offset);
}

// The most a ring frame of a w x h picture can take: a palette, the delta's
// header, and per line its line words and at most 4 bytes a word.
uint64_t ringFrameBound(uint32_t w, uint32_t h)
{
    return FRAME_HEADER_SIZE + kColorChunkSize + 8 + uint64_t(h) * (2 * uint64_t(w) + 12);
}

} // namespace

int32_t writePageFrame(BitmapHandle *page, SaveRequest *request,
                       ConversionContext *conversionContext, BitmapHandle *convertedBitmap,
                       BitmapHandle *stamp, int32_t file)
{
    const BitmapHandle *lines = page ? page : convertedBitmap;
    const uint32_t pixels = static_cast<uint32_t>(lines->width) * static_cast<uint32_t>(lines->height);
    const uint32_t stampSize =
        stamp ? static_cast<uint32_t>(stamp->width) * static_cast<uint32_t>(stamp->height) + 18 : 0;
    int32_t result = writeFrameHeader(pixels + kPageFrameOverhead + stampSize, FRAME_TYPE,
                                      stamp ? 3 : 2, file);
    if (result != ResultOk)
        return result;
    if (stamp) {
        result = writeStampChunk(stamp, file);
        if (result != ResultOk)
            return result;
    }

    unsigned char palette[768];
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
    if (kernFileSeek(file, 0, KERN_SEEK_SET) != 0)
        return ResultSeekFailed;
    if (kernFileRead(file, header->bytes, FLIC_HEADER_SIZE) != FLIC_HEADER_SIZE)
        return ResultReadFailed;

    // Refused before the first write: a file the reader would refuse, one
    // whose next page the reader would refuse (a page count past 4000), and
    // one whose chunks the frame index and the replay would see differently.
    if (header->magic() != FLIC_MAGIC_FLC || validateHeader(header, nullptr) != ResultOk ||
        header->frames() >= FLIC_MAX_FRAMES)
        return ResultBadFormat;
    const uint16_t frames = header->frames();
    int32_t result = checkEditable(header, file, frames, nullptr, nullptr);
    if (result != ResultOk)
        return result;

    uint32_t start = 0;
    result = findFrameOffset(frames, &start, header, file);
    if (result != ResultOk)
        return result;
    const uint32_t ringSpan = header->size() - start;

    const BitmapHandle *lines = page ? page : convertedBitmap;
    const uint32_t w = static_cast<uint32_t>(lines->width);
    const uint32_t h = static_cast<uint32_t>(lines->height);
    const uint64_t frameSize = uint64_t(w) * h + kPageFrameOverhead;
    // The new page and its ring frame must stay where 32-bit offsets reach.
    if (uint64_t(start) + frameSize + ringFrameBound(header->width(), header->height()) >
        static_cast<uint64_t>(INT32_MAX))
        return ResultBadFormat;
    const uint32_t f = static_cast<uint32_t>(frameSize);

    if (!seekTo(file, start))
        return ResultSeekFailed;
    result = writePageFrame(page, request, conversionContext, convertedBitmap, nullptr, file);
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
    return writeRingFrame(request, state, conversionContext, convertedBitmap, page, header, file);
}
