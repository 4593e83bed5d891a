// The frame cursor: one walk over the top-level chunks and the sub-chunks
// of a frame, for the frame index, the replay, the edits' check, the stamp
// lookups and the ring frame check.
//
// The cursor finds what is wrong and says what it was (a ChunkFault); it
// never picks a result code. Each walk answers the faults it can meet from
// a table of its own (FaultAnswer), since the same fault is a different
// failure to different operations: a sub-chunk header cut short is a
// failed read to the replay and a malformed file to the stamp's frame walk.
//
// Every offset is kept in 64 bits, so that no sum of sizes wraps back to an
// earlier offset, and every step seeks to an absolute offset.
#ifndef FORMAT_CURSOR_H
#define FORMAT_CURSOR_H

#include <stddef.h>
#include <stdint.h>

#include "format/chunks.h"

enum class ChunkFault {
    None,
    ChunkOutOfReach,  // a chunk at an offset that a 32-bit seek cannot reach
    SubOutOfReach,    // a sub-chunk's end that a 32-bit seek cannot reach
    SeekRefused,      // a seek the kernel refused
    ChunkHeaderShort, // fewer than 16 bytes where a chunk header belongs
    ChunkTooShort,    // a top-level chunk under its 16 header bytes
    ChunkPastEnd,     // a chunk that runs past the end of the file (bounded walks)
    FirstInHeader,    // a first-frame offset inside the 128-byte header (bounded walks)
    PrefixBackward,   // a prefix chunk whose end (128 plus its size) lies before its start
    PrefixMisplaced,  // a prefix chunk anywhere but at offset 128
    SubHeaderShort,   // fewer than 6 bytes where a sub-chunk header belongs
    SubTooShort,      // a sub-chunk under its 6 header bytes
    SubPastFrame,     // a sub-chunk that runs past the end of its frame
    SubOverread,      // a sub-chunk's decoder that read beyond the sub-chunk's end
};

// Where a prefix chunk (PREFIX_TYPE) ends.
enum class PrefixRule {
    BySize,          // at its start plus its size, like any other chunk
    From128,         // at 128 plus its size, counted from the start of the file
                     // (its end when it follows the header); PrefixBackward when
                     // that lies before its own header's end
    OnlyAt128,       // only at offset 128, where both agree; PrefixMisplaced elsewhere
};

constexpr uint64_t kNoFileEnd = UINT64_MAX;

struct FrameCursor {
    int32_t file;
    PrefixRule prefix;
    uint64_t fileEnd;       // chunks must end by here (kNoFileEnd: unbounded)
    uint64_t next;          // where the next top-level chunk begins
    uint64_t start;         // where the chunk last read begins
    FrameChunkHeader chunk; // the chunk last read
    uint64_t subStart;      // where the sub-chunk last read begins
    uint64_t subNext;       // where the next sub-chunk of the chunk begins
    SubChunkHeader sub;     // the sub-chunk last read
};

// One read of 16 (or 6) bytes at the current position; false on a short read.
bool readFrameChunkHeader(int32_t file, FrameChunkHeader *chunk);
bool readSubChunkHeader(int32_t file, SubChunkHeader *chunk);

// Where frame 0 begins: the header's first-frame offset, 128 when it is 0.
uint32_t firstFrameOffset(const FlicHeader *header);

// A cursor whose next chunk is the one at offset. fileEnd, when not
// kNoFileEnd, bounds every chunk: the walk is bounded.
FrameCursor cursorAt(int32_t file, uint64_t offset, PrefixRule prefix, uint64_t fileEnd);

// A cursor at frame 0. A bounded walk checks the first-frame offset too:
// FirstInHeader below 128, ChunkPastEnd beyond the file's end.
FrameCursor cursorAtFirstFrame(const FlicHeader *header, int32_t file, PrefixRule prefix,
                               uint64_t fileEnd);
ChunkFault checkFirstFrame(const FrameCursor *cursor);

// Seeks to the next chunk: ChunkOutOfReach or SeekRefused.
ChunkFault seekNextChunk(FrameCursor *cursor);

// ChunkOutOfReach when the next chunk lies beyond what a seek reaches.
ChunkFault checkNextInReach(const FrameCursor *cursor);

// Seeks to the next chunk and reads its header, then checks it: its size
// (ChunkTooShort), the file's end in a bounded walk (ChunkPastEnd), and the
// prefix rule. On success next moves behind the chunk and the sub-chunks
// start behind its header. On a fault after the read, start, chunk and
// subNext still describe the chunk read, and next stays at it.
ChunkFault nextChunk(FrameCursor *cursor);

// Reads the sub-chunk header at the current position (which must be
// subNext: behind the chunk's header or the last sub-chunk skipped), then
// checks its size (SubTooShort) and that it ends inside its frame
// (SubPastFrame). sub and subNext describe the sub-chunk read even after a
// fault other than SubHeaderShort.
ChunkFault nextSubChunk(FrameCursor *cursor);

// After a sub-chunk's payload was decoded: SeekRefused when the position
// cannot be learnt, SubOverread when it lies beyond the sub-chunk's end.
ChunkFault checkSubConsumed(const FrameCursor *cursor);

// Seeks to the end of the sub-chunk last read, where the next one begins:
// SubOutOfReach or SeekRefused.
ChunkFault skipSubChunk(FrameCursor *cursor);

// One walk's result code for a fault.
struct FaultAnswer {
    ChunkFault fault;
    int32_t result;
};

// The answer that table gives to fault: ResultOk for None, and
// ResultBadFormat for a fault that the table does not list (every walk
// lists each fault it can meet).
int32_t answerFor(const FaultAnswer *table, size_t count, ChunkFault fault);

template <size_t N>
int32_t answerFor(const FaultAnswer (&table)[N], ChunkFault fault)
{
    return answerFor(table, N, fault);
}

#endif
