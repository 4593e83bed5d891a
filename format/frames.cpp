#include "format/frames.h"

#include "format/cursor.h"

namespace {

// The frame index's answers: whatever stops the walk before the frame is a
// chunk header that cannot be read, except a chunk too short to move the
// walk forward.
const FaultAnswer kIndexAnswers[] = {
    {ChunkFault::ChunkOutOfReach, ResultReadFailed},
    {ChunkFault::SeekRefused, ResultReadFailed},
    {ChunkFault::ChunkHeaderShort, ResultReadFailed},
    {ChunkFault::ChunkTooShort, ResultBadFormat},
};

} // namespace

int32_t findFrameOffset(int32_t frameIndex, uint32_t *offsetOut, const FlicHeader *header,
                        int32_t file)
{
    // Every chunk is stepped over by its size, whatever its type. An offset
    // beyond what a seek can reach lies past the end of any file and ends
    // the walk like a short read; a chunk shorter than its 16 header bytes
    // would not move it forward. On a failure offsetOut holds the offset of
    // the chunk that stopped the walk.
    FrameCursor cursor = cursorAtFirstFrame(header, file, PrefixRule::BySize, kNoFileEnd);
    *offsetOut = static_cast<uint32_t>(cursor.next);

    const int32_t saved = kernFileSeek(file, 0, KERN_SEEK_CUR);
    for (int32_t i = 0; i < frameIndex; i++) {
        ChunkFault fault = nextChunk(&cursor);
        if (fault == ChunkFault::None) {
            *offsetOut = static_cast<uint32_t>(cursor.next);
            fault = checkNextInReach(&cursor);
        }
        if (fault != ChunkFault::None)
            return answerFor(kIndexAnswers, fault);
    }
    kernFileSeek(file, saved, KERN_SEEK_SET);
    return ResultOk;
}

int32_t writeFrameHeader(uint32_t size, uint16_t type, uint16_t subChunkCount, int32_t file)
{
    unsigned char b[FRAME_HEADER_SIZE] = {};
    putU32(b, size);
    putU16(b + 4, type);
    putU16(b + 6, subChunkCount);
    if (kernFileWrite(file, b, FRAME_HEADER_SIZE) != FRAME_HEADER_SIZE)
        return ResultWriteFailed;
    return ResultOk;
}

void cubePalette(unsigned char *table)
{
    unsigned char *entry = table;
    for (int r = 0; r < 6; r++)
        for (int g = 0; g < 6; g++)
            for (int b = 0; b < 6; b++) {
                entry[0] = static_cast<unsigned char>(256 * b / 6);
                entry[1] = static_cast<unsigned char>(256 * g / 6);
                entry[2] = static_cast<unsigned char>(256 * r / 6);
                entry[3] = 0;
                entry += 4;
            }
}
