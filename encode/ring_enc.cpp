// The ring frame: the frame behind the last page that turns its picture
// back into frame 1's, so that a looping player can go on with page 2.
//
// It is a delta from the last page to frame 1, coded as every delta is: the
// smaller of a DELTA_FLC and a DELTA_FLI. When frame 1's palette differs
// from the last page's, a COLOR_256 of frame 1's palette goes in front of
// it, so that the loop shows page 1, and the pages after it, in their own
// colours. When the last page shows frame 1 already, it is a DELTA_FLC of
// no lines padded to 10 bytes: a 26-byte frame.
#include "encode/encode.h"

#include <limits.h>
#include <string.h>

#include "decode/decode.h"
#include "encode/delta_walk.h"
#include "format/edit.h"
#include "format/frames.h"

int32_t writeRingFrame(const LineSource &last, const unsigned char *lastPalette,
                       FlicDecodeState *state, const FlicHeader *header, int32_t file)
{
    uint32_t start = 0;
    const int32_t result = findFrameOffset(header->frames(), &start, header, file);
    if (result != ResultOk)
        return result;
    return writeRingFrameAt(start, last, lastPalette, state, header, file);
}

int32_t writeRingFrameAt(uint32_t start, const LineSource &last, const unsigned char *lastPalette,
                         FlicDecodeState *state, const FlicHeader *header, int32_t file)
{
    uint32_t frameSize = 0;
    const int32_t result =
        writeRingChunk(start, last, lastPalette, state, header, file, &frameSize);
    if (result != ResultOk)
        return result;
    return rewriteHeader(file, static_cast<int32_t>(frameSize), HEADER_ADD_SIZE, nullptr);
}

namespace {

// first, when given, holds frame 1's picture (of the animation's size) and
// firstPalette its palette; else frame 1 is replayed into the state.
int32_t ringChunk(uint32_t start, const LineSource &last, const unsigned char *lastPalette,
                  FlicDecodeState *state, const FlicHeader *header, int32_t file,
                  uint32_t *length, BitmapHandle *first, const unsigned char *firstPalette)
{
    if (!seekTo(file, start))
        return ResultSeekFailed;
    int32_t result = writeFrameHeader(FRAME_HEADER_SIZE, FRAME_TYPE, 1, file);
    if (result != ResultOk)
        return result;
    // The delta's header, filled in when its coding is chosen.
    unsigned char placeholder[SUBCHUNK_HEADER_SIZE] = {0};
    putU16(placeholder + 4, DELTA_FLC);
    if (kernFileWrite(file, placeholder, SUBCHUNK_HEADER_SIZE) != SUBCHUNK_HEADER_SIZE)
        return ResultWriteFailed;

    // The working bitmap shows frame 1, the state's palette is frame 1's:
    // frame 1 replayed onto a black picture and palette, not over the last
    // page that the state may show (a first frame that leaves pixels or
    // colours alone would keep some of that page's).
    if (!first && (result = decodeFramesFromStart(header, file, state, 1)) != ResultOk)
        return result;
    if (!first)
        firstPalette = state->palette;

    const bool withPalette = memcmp(lastPalette, firstPalette, PALETTE_SIZE) != 0;

    // The decoder holds the last page and is to show frame 1.
    DeltaWalk walk;
    walk.previous = last;
    walk.next = first ? heldLines(first, header->width(), last.height)
                      : workingLines(state, header->width(), last.height);
    walk.width = header->width();
    walk.rows = last.height;
    FrameParts parts = frameParts();
    parts.palette = withPalette ? firstPalette : nullptr;
    parts.pixels = FramePixels::Delta;
    parts.walk = &walk;
    // The position ends behind the frame.
    return writeFrame(parts, start, 0, file, length, nullptr);
}

} // namespace

int32_t writeRingChunk(uint32_t start, const LineSource &last, const unsigned char *lastPalette,
                       FlicDecodeState *state, const FlicHeader *header, int32_t file,
                       uint32_t *length)
{
    return ringChunk(start, last, lastPalette, state, header, file, length, nullptr, nullptr);
}

int32_t writeRingChunkFrom(uint32_t start, const LineSource &last,
                           const unsigned char *lastPalette, BitmapHandle *first,
                           const unsigned char *firstPalette, FlicDecodeState *state,
                           const FlicHeader *header, int32_t file, uint32_t *length)
{
    return ringChunk(start, last, lastPalette, state, header, file, length, first, firstPalette);
}
