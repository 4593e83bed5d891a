// The frame walk and the palette chunks.
//
// The walk moves from one top-level chunk to the next by the chunk's size,
// as the frame index does, so that a frame with bytes behind its last
// sub-chunk gives the same pictures whether it is replayed from frame 0 or
// from a frame found through the index. Every step moves forward through
// the file, so a replay costs time in proportion to the bytes it covers:
// - a top-level chunk shorter than its 16 header bytes, or a prefix chunk
//   that would send the walk back, ends the replay with ResultBadFormat;
// - so does a sub-chunk shorter than its 6 header bytes, one that runs past
//   the end of its frame, and one whose decoder read beyond its end.
// The frame cursor (format/cursor.h) finds these; kReplayAnswers below gives
// the replay's result for each.
//
// The walk hands the palette and pixel decoders the size of each payload, so
// that they read it a window at a time and parse it from memory instead of
// calling the kernel for every field (decode/source.h); what they decode and
// where they fail is the same.
#include "decode/decode.h"
#include "decode/row_cache.h"
#include "decode/source.h"
#include "format/cursor.h"

#include <string.h>

namespace {

// The replay's answers to the faults of the frame walk. A chunk or
// sub-chunk header cut short is a failed read; so is an offset beyond what
// a seek reaches, which lies past the end of any file.
const FaultAnswer kReplayAnswers[] = {
    {ChunkFault::ChunkOutOfReach, ResultReadFailed},
    {ChunkFault::SubOutOfReach, ResultReadFailed},
    {ChunkFault::SeekRefused, ResultSeekFailed},
    {ChunkFault::ChunkHeaderShort, ResultReadFailed},
    {ChunkFault::ChunkTooShort, ResultBadFormat},
    {ChunkFault::PrefixBackward, ResultBadFormat},
    {ChunkFault::SubHeaderShort, ResultReadFailed},
    {ChunkFault::SubTooShort, ResultBadFormat},
    {ChunkFault::SubPastFrame, ResultBadFormat},
    {ChunkFault::SubOverread, ResultBadFormat},
};

// The palette packets shared by COLOR_256 and COLOR_64; shift 2 turns 6-bit
// components into 8-bit ones (within the byte). Colours that the running
// index carries past entry 255 are read and dropped.
int32_t decodePalettePackets(WindowReader &src, unsigned char *palette, uint16_t packetCount,
                             unsigned shift)
{
    uint32_t index = 0;
    for (uint32_t k = 0; k < packetCount; k++) {
        uint8_t skip, count;
        if (!src.u8(&skip))
            return ResultReadFailed;
        index += skip;
        if (!src.u8(&count))
            return ResultReadFailed;
        const uint32_t n = count ? count : 256;
        for (uint32_t i = 0; i < n; i++, index++) {
            unsigned char rgb[3];
            if (!src.read(rgb, 3))
                return ResultReadFailed;
            if (index < 256) {
                unsigned char *entry = palette + 3 * index;
                entry[0] = static_cast<unsigned char>(rgb[0] << shift);
                entry[1] = static_cast<unsigned char>(rgb[1] << shift);
                entry[2] = static_cast<unsigned char>(rgb[2] << shift);
            }
        }
    }
    return ResultOk;
}

// The payload of one sub-chunk; the file sits behind its header. drawn
// follows the rows drawn on since the last BLACK.
int32_t decodeSubChunk(const FlicHeader *header, int32_t file, FlicDecodeState *state,
                       uint16_t type, uint32_t payload, RowSpan *drawn, RowCache *cache)
{
    const RowSpan whole = {0, header->height()};
    switch (type) {
    case COLOR_256:
    case COLOR_64: return decodeColorChunk(file, state, type, payload);
    case DELTA_FLC: return decodeDeltaFlc(header, state, file, drawn, payload, cache);
    case DELTA_FLI: return decodeDeltaFli(header, state, file, drawn, payload, cache);
    case BLACK: return decodeBlack(header, state, drawn, cache);
    case BYTE_RUN:
        *drawn = whole;
        return decodeByteRun(header->width(), header->height(), state, file, payload, cache);
    case FLI_COPY:
        *drawn = whole;
        return decodeCopy(header->width(), header->height(), state, file, cache);
    default: return ResultBadFormat;
    }
}

// The sub-chunks of the frame chunk that the cursor has just read; the
// file sits behind the frame's header.
int32_t decodeFrame(const FlicHeader *header, FlicDecodeState *state, FrameCursor *cursor,
                    RowSpan *drawn, RowCache *cache)
{
    for (uint32_t k = 0; k < cursor->chunk.subChunkCount; k++) {
        ChunkFault fault = nextSubChunk(cursor);
        if (fault != ChunkFault::None)
            return answerFor(kReplayAnswers, fault);
        const SubChunkHeader &sub = cursor->sub;
        if (sub.type != PSTAMP) {
            const int32_t result = decodeSubChunk(header, cursor->file, state, sub.type,
                                                  sub.size - SUBCHUNK_HEADER_SIZE, drawn, cache);
            if (result != ResultOk)
                return result;
            fault = checkSubConsumed(cursor);
            if (fault != ChunkFault::None)
                return answerFor(kReplayAnswers, fault);
        }
        // However much the decoder consumed, the next sub-chunk starts at
        // this one's start plus its size.
        fault = skipSubChunk(cursor);
        if (fault != ChunkFault::None)
            return answerFor(kReplayAnswers, fault);
    }
    return ResultOk;
}

} // namespace

namespace {

// The working bitmap never leaves the filter and has no delay of its own:
// during a replay its delay field holds where the chunk behind the
// replayed frames begins, so that a replay that continues need not walk the
// frame index from frame 0 again. Stepping by chunk sizes, the walk and the
// index agree on that offset.
void rememberReplay(FlicDecodeState *state, uint16_t frames, uint32_t next)
{
    state->framesDecoded = frames;
    if (state->workingBitmap)
        state->workingBitmap->delay = static_cast<int32_t>(next);
}

// The frames of a replay from the cursor on, onto the cache when it holds
// the picture; the end of the last one is where the cursor then leads.
int32_t replayChunks(const FlicHeader *header, FlicDecodeState *state, FrameCursor *cursor,
                     uint16_t frameCount, RowSpan *drawn, RowCache *cache)
{
    for (uint32_t k = 0; k < frameCount; k++) {
        const ChunkFault fault = nextChunk(cursor);
        if (fault != ChunkFault::None)
            return answerFor(kReplayAnswers, fault);
        if (cursor->chunk.type == FRAME_TYPE) {
            const int32_t result = decodeFrame(header, state, cursor, drawn, cache);
            if (result != ResultOk)
                return result;
        }
    }
    // The file ends at the end of the last chunk consumed (at frame
    // firstFrame when there was none). That end may lie past the end of the
    // file, but it must be reachable: the frame index finds the next frame
    // there, and an offset that 32 bits cannot hold would wrap in it.
    const ChunkFault fault = seekNextChunk(cursor);
    return fault == ChunkFault::None ? ResultOk : answerFor(kReplayAnswers, fault);
}

// Consumes frameCount top-level chunks from frame firstFrame on, which
// begins at first. black tells that the picture is known to be black (all
// rows of colour 0), so that a BLACK has nothing to clear until a chunk
// draws. A replay of more than one frame draws on the picture in memory
// (decode/row_cache.h) when it can have it.
int32_t replayFrom(const FlicHeader *header, int32_t file, FlicDecodeState *state,
                   uint16_t frameCount, int32_t firstFrame, uint32_t first, bool black)
{
    // Unless it was just made black, what the picture held before this
    // replay is not known: the first BLACK clears all of it, later ones
    // only what was drawn since.
    RowSpan drawn = {0, black ? 0u : header->height()};
    FrameCursor cursor = cursorAt(file, first, PrefixRule::From128, kNoFileEnd);
    RowCache cache = {};
    if (frameCount > 1)
        beginRowCache(&cache, state->workingBitmap, header->width(), header->height(), black);
    int32_t result = replayChunks(header, state, &cursor, frameCount, &drawn, &cache);
    // What the chunks drew goes to the bitmap, also after a failure.
    const int32_t stored = endRowCache(&cache);
    if (result == ResultOk)
        result = stored;
    if (result != ResultOk)
        return result;
    const int64_t end = static_cast<int64_t>(firstFrame) + frameCount;
    rememberReplay(state, static_cast<uint16_t>(end), static_cast<uint32_t>(cursor.next));
    return ResultOk;
}

// A replay that continues where the last one ended starts at the offset it
// remembered; any other finds its first frame through the frame index.
int32_t replayFrames(const FlicHeader *header, int32_t file, FlicDecodeState *state,
                     uint16_t frameCount, int32_t firstFrame, bool black)
{
    uint32_t first = replayPosition(state);
    if (firstFrame <= 0 || firstFrame != framesReplayed(state) || first == 0) {
        const int32_t result = findFrameOffset(firstFrame, &first, header, file);
        if (result != ResultOk)
            return result;
    }
    return replayFrom(header, file, state, frameCount, firstFrame, first, black);
}

// After a failed replay: the chunks before the failing one may have drawn
// an earlier frame over the picture that the count describes, so the state
// now shows no known frame, and the next replay starts again from frame 0.
int32_t forgetOnFailure(FlicDecodeState *state, int32_t result)
{
    if (result != ResultOk)
        forgetReplay(state);
    return result;
}

} // namespace

uint16_t framesReplayed(const FlicDecodeState *state)
{
    return state->framesDecoded;
}

uint32_t replayPosition(const FlicDecodeState *state)
{
    const BitmapHandle *bitmap = state->workingBitmap;
    return bitmap && bitmap->delay > 0 ? static_cast<uint32_t>(bitmap->delay) : 0;
}

void forgetReplay(FlicDecodeState *state)
{
    state->framesDecoded = 0;
    if (state->workingBitmap)
        state->workingBitmap->delay = 0;
}

int32_t decodeFrames(const FlicHeader *header, int32_t file, FlicDecodeState *state,
                     uint16_t frameCount, int32_t firstFrame)
{
    return forgetOnFailure(state,
                           replayFrames(header, file, state, frameCount, firstFrame, false));
}

int32_t decodeFramesFrom(const FlicHeader *header, int32_t file, FlicDecodeState *state,
                         int32_t firstFrame, uint32_t offset, uint16_t frameCount)
{
    return forgetOnFailure(
        state, replayFrom(header, file, state, frameCount, firstFrame, offset, false));
}

int32_t decodeFramesFromStart(const FlicHeader *header, int32_t file, FlicDecodeState *state,
                              uint16_t frameCount)
{
    // The picture and palette a new state has, whatever this one showed:
    // a black palette, in the bitmap's colours too (a file whose frames set
    // no colour delivers those), and a black picture.
    memset(state->palette, 0, sizeof state->palette);
    int32_t result = applyPalette(state->workingBitmap, state->palette, 256);
    if (result == ResultOk) {
        RowSpan all = {0, header->height()};
        result = decodeBlack(header, state, &all);
    }
    if (result == ResultOk)
        result = replayFrames(header, file, state, frameCount, 0, true);
    return forgetOnFailure(state, result);
}

// A palette chunk of payload bytes, read through a window of its own: the
// packet count, the packets into a copy of the state's palette, then the
// copy committed and handed to the working bitmap. COLOR_64 components hold
// 0..63 and enter the palette multiplied by 4 within the byte.
int32_t decodeColorChunk(int32_t file, FlicDecodeState *state, uint16_t type, uint32_t payload)
{
    unsigned char window[kPaletteWindow];
    WindowReader src(file, window, sizeof window, payload);
    uint16_t packetCount;
    if (!src.u16(&packetCount))
        return ResultReadFailed;
    unsigned char working[768];
    memcpy(working, state->palette, sizeof working);
    const int32_t result = decodePalettePackets(src, working, packetCount, type == COLOR_256 ? 0 : 2);
    if (result != ResultOk)
        return result;
    memcpy(state->palette, working, sizeof working);
    return applyPalette(state->workingBitmap, working, 256);
}

// ResultOk, or the kernel's failing answer unchanged.
int32_t applyPalette(BitmapHandle *bitmap, const unsigned char *palette, int32_t count)
{
    unsigned char table[256 * 4];
    if (count < 0)
        count = 0;
    if (count > 256)
        count = 256;
    for (int32_t i = 0; i < count; i++) {
        table[4 * i + 0] = palette[3 * i + 2];
        table[4 * i + 1] = palette[3 * i + 1];
        table[4 * i + 2] = palette[3 * i];
        table[4 * i + 3] = 0;
    }
    return kernelOk(kernBitmapSetColors(bitmap, table, count));
}
