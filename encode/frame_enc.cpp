// Every frame the filter writes is assembled here: the frame header, the
// stamp of a new first page, the palette (all 256 colours, or one packet of
// the changed ones), the pixels (a key frame's picture, BYTE_RUN lines or
// a delta walk) and the pad of the last sub-chunk.
#include "encode/encode.h"

#include <stdint.h>

#include "encode/delta_walk.h"
#include "format/frames.h"

FrameParts frameParts()
{
    FrameParts parts;
    parts.stamp = nullptr;
    parts.palette = nullptr;
    parts.colors = nullptr;
    parts.colorLength = 0;
    parts.colorPackets = 0;
    parts.pixels = FramePixels::Key;
    parts.picture = LineSource{PictureLines::Working, nullptr, nullptr, nullptr, nullptr, 0, 0};
    parts.walk = nullptr;
    parts.bound = UINT64_MAX;
    parts.within = UINT64_MAX;
    return parts;
}

namespace {

uint32_t stampSize(const BitmapHandle *stamp)
{
    // Its pixels and a pad byte behind an odd number of them.
    return stamp ? evenSubChunk(static_cast<uint32_t>(stamp->width) *
                                    static_cast<uint32_t>(stamp->height) +
                                STAMP_OVERHEAD)
                 : 0;
}

uint32_t colorSize(const FrameParts &parts)
{
    if (parts.palette)
        return COLOR_256_CHUNK_SIZE;
    return parts.colorLength > 0
               ? static_cast<uint32_t>(SUBCHUNK_HEADER_SIZE + 2 + parts.colorLength)
               : 0;
}

uint32_t frameOverhead(const FrameParts &parts)
{
    return FRAME_HEADER_SIZE + stampSize(parts.stamp) + colorSize(parts);
}

uint16_t subChunkCount(const FrameParts &parts)
{
    return static_cast<uint16_t>((parts.stamp ? 1 : 0) + (colorSize(parts) > 0 ? 1 : 0) + 1);
}

// The stamp and the palette sub-chunks, at the current position.
int32_t writeFront(const FrameParts &parts, int32_t file)
{
    int32_t result = ResultOk;
    if (parts.stamp && (result = writeStampChunk(parts.stamp, file)) != ResultOk)
        return result;
    if (parts.palette)
        return writeColorSubChunk(parts.palette, file);
    if (parts.colorLength > 0) {
        unsigned char head[SUBCHUNK_HEADER_SIZE + 2];
        putU32(head, colorSize(parts));
        putU16(head + 4, COLOR_256);
        putU16(head + 6, parts.colorPackets);
        if (!writeAll(file, head, sizeof head) ||
            !writeAll(file, parts.colors, parts.colorLength))
            return ResultWriteFailed;
    }
    return ResultOk;
}

// BYTE_RUN lines as the last sub-chunk at pixelStart (the current
// position): its header, the lines, the pad, and its size filled in.
// size receives its padded length.
int32_t writeByteRunPixels(const FrameParts &parts, uint32_t pixelStart, int32_t file,
                           uint32_t *size, bool *outgrown)
{
    unsigned char head[SUBCHUNK_HEADER_SIZE] = {0};
    putU16(head + 4, BYTE_RUN);
    if (!writeAll(file, head, SUBCHUNK_HEADER_SIZE))
        return ResultWriteFailed;
    uint64_t payload = 0;
    int32_t result = codeByteRunLines(parts.picture, true, file, parts.bound, &payload, outgrown);
    if (result != ResultOk || (outgrown && *outgrown))
        return result;
    const uint32_t chunk = static_cast<uint32_t>(SUBCHUNK_HEADER_SIZE + payload);
    if ((result = padLastSubChunk(chunk, file)) != ResultOk)
        return result;
    *size = paddedLastSubChunk(chunk);
    putU32(head, *size);
    if (!seekTo(file, pixelStart))
        return ResultSeekFailed;
    return writeAll(file, head, SUBCHUNK_HEADER_SIZE) ? ResultOk : ResultWriteFailed;
}

// A delta walk as the last sub-chunk at pixelStart (the current position),
// padded. size receives its padded length.
int32_t writeDeltaPixels(const FrameParts &parts, uint32_t pixelStart, int32_t file,
                         uint32_t *size, bool *outgrown)
{
    *size = 0;
    int32_t result = writeDeltaWalk(*parts.walk, size, file);
    if (result != ResultOk)
        return result;
    if (parts.walk->outgrown && *parts.walk->outgrown) {
        if (outgrown)
            *outgrown = true;
        return ResultOk;
    }
    // A delta of no lines keeps its sub-chunk, padded like any last
    // sub-chunk: some readers mishandle a frame without sub-chunks.
    return padLastSubChunkAt(pixelStart, size, file);
}

// A frame measured as measured bytes, at the current position (start),
// header first.
int32_t writeMeasured(const FrameParts &parts, uint32_t start, uint32_t measured, int32_t file,
                      uint32_t *length)
{
    const uint32_t overhead = frameOverhead(parts);
    // Its length was measured before its room was made: a frame that comes
    // out another length would leave frames that no longer line up.
    if (measured < overhead + SUBCHUNK_HEADER_SIZE)
        return ResultWriteFailed;
    int32_t result = ResultOk;
    if ((result = writeFrameHeader(measured, FRAME_TYPE, subChunkCount(parts), file)) !=
            ResultOk ||
        (result = writeFront(parts, file)) != ResultOk)
        return result;
    *length = measured;
    if (parts.pixels == FramePixels::Key)
        return writePictureChunk(parts.picture, measured - overhead, file);
    const uint32_t pixelStart = start + overhead;
    uint32_t size = 0;
    if (parts.pixels == FramePixels::ByteRun &&
        ((result = writeByteRunPixels(parts, pixelStart, file, &size, nullptr)) != ResultOk ||
         !seekTo(file, uint64_t(pixelStart) + size)))
        return result != ResultOk ? result : ResultSeekFailed;
    if (parts.pixels == FramePixels::Delta &&
        (result = writeDeltaPixels(parts, pixelStart, file, &size, nullptr)) != ResultOk)
        return result;
    return uint64_t(overhead) + size == measured ? ResultOk : ResultWriteFailed;
}

// A frame of a length not known before: the header goes in as a
// placeholder at start and is filled in once the length is known.
int32_t writeUnmeasured(const FrameParts &parts, uint32_t start, int32_t file, uint32_t *length,
                        bool *outgrown)
{
    const uint32_t overhead = frameOverhead(parts);
    const uint16_t subChunks = subChunkCount(parts);
    if (!seekTo(file, start))
        return ResultSeekFailed;
    int32_t result = ResultOk;
    if ((result = writeFrameHeader(FRAME_HEADER_SIZE, FRAME_TYPE, subChunks, file)) != ResultOk ||
        (result = writeFront(parts, file)) != ResultOk)
        return result;
    uint32_t size = 0;
    bool grown = false;
    if (parts.pixels == FramePixels::Key) {
        uint64_t chunk = 0;
        if ((result = measurePictureChunk(parts.picture, &chunk)) != ResultOk ||
            (result = writePictureChunk(parts.picture, static_cast<uint32_t>(chunk), file)) !=
                ResultOk)
            return result;
        size = static_cast<uint32_t>(chunk);
    } else {
        result = parts.pixels == FramePixels::ByteRun
                     ? writeByteRunPixels(parts, start + overhead, file, &size, &grown)
                     : writeDeltaPixels(parts, start + overhead, file, &size, &grown);
        if (result != ResultOk)
            return result;
    }
    const uint64_t total = uint64_t(overhead) + size;
    if (grown || total >= parts.within) {
        if (outgrown)
            *outgrown = true;
        return ResultOk;
    }
    *length = static_cast<uint32_t>(total);
    if (!seekTo(file, start))
        return ResultSeekFailed;
    if ((result = writeFrameHeader(*length, FRAME_TYPE, subChunks, file)) != ResultOk)
        return result;
    return seekTo(file, uint64_t(start) + *length) ? ResultOk : ResultSeekFailed;
}

} // namespace

int32_t writeFrame(const FrameParts &parts, uint32_t start, uint32_t measured, int32_t file,
                   uint32_t *length, bool *outgrown)
{
    if (outgrown)
        *outgrown = false;
    return measured > 0 ? writeMeasured(parts, start, measured, file, length)
                        : writeUnmeasured(parts, start, file, length, outgrown);
}

// ---- Key frames of the state's picture ------------------------------

int32_t measureKeyFrame(FlicDecodeState *state, uint16_t width, uint16_t height,
                        uint64_t *length)
{
    uint64_t chunk = 0;
    const int32_t result = measurePictureChunk(workingLines(state, width, height), &chunk);
    if (result == ResultOk)
        *length = FRAME_HEADER_SIZE + COLOR_256_CHUNK_SIZE + chunk;
    return result;
}

int32_t writeKeyFrame(FlicDecodeState *state, uint16_t width, uint16_t height, int32_t file)
{
    uint64_t length = 0;
    const int32_t result = measureKeyFrame(state, width, height, &length);
    if (result != ResultOk)
        return result;
    // A frame past what its size field holds cannot be written.
    if (length > UINT32_MAX)
        return ResultWriteFailed;
    return writeMeasuredKeyFrame(state, width, height, static_cast<uint32_t>(length), file);
}

int32_t writeMeasuredKeyFrame(FlicDecodeState *state, uint16_t width, uint16_t height,
                              uint32_t length, int32_t file)
{
    FrameParts parts = frameParts();
    parts.palette = state->palette;
    parts.picture = workingLines(state, width, height);
    uint32_t written = 0;
    return writeFrame(parts, 0, length, file, &written, nullptr);
}
