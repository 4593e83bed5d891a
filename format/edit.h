// In-place editing of an open FLC file: the header rewrite and tail moves.
#ifndef FORMAT_EDIT_H
#define FORMAT_EDIT_H

#include <stdint.h>

#include "format/header.h"

// New field values that rewriteHeader may apply.
struct HeaderUpdate {
    uint16_t frames;
    uint16_t width;
    uint16_t height;
    uint32_t speed;
    uint32_t firstFrameOffset;
    uint32_t secondFrameOffset;
};

// Header rewrite modes, one constant for each value. An update, when
// given, is applied by the frame modes (its frames replaces the count the
// mode computed) and by any value outside 3 to 7 on its own.
constexpr int32_t HEADER_KEEP = 3;         // written back as read, update ignored
constexpr int32_t HEADER_ADD_FRAME = 4;    // size + delta, frames + 1
constexpr int32_t HEADER_APPEND_FRAME = 5; // size + delta, frames + 1: the value an append passes
constexpr int32_t HEADER_REMOVE_FRAME = 6; // size - delta, frames - 1
constexpr int32_t HEADER_ADD_SIZE = 7;     // size + delta, update ignored

// Changes header in memory by mode and update, as rewriteHeader changes the
// file's.
void changeHeader(FlicHeader *header, int32_t delta, int32_t mode, const HeaderUpdate *update);

// Re-reads the header, changes it by mode and update, writes it back and
// restores the caller's position. ResultOk, ResultReadFailed before
// anything is written, ResultWriteFailed, or ResultSeekFailed when a seek
// fails (before the write, or when restoring the position after it).
[[nodiscard]] int32_t rewriteHeader(int32_t file, int32_t delta, int32_t mode,
                                    const HeaderUpdate *update);

// Moves everything from offset from to the end of the file to offset to:
// opens a gap (to > from) or closes one and cuts the file (to < from).
// ResultOk, or the first failed step's result (ResultSeekFailed,
// ResultReadFailed, ResultWriteFailed); a from past the end of the file
// is refused with ResultReadFailed before anything is written.
[[nodiscard]] int32_t moveFileTail(int32_t file, uint32_t from, uint32_t to);


// The check every edit makes before its first write. Walks the chunks from
// the first frame to the end of the file as both the frame index and the
// replay step over them, and refuses (ResultBadFormat) a file in which they
// would not agree or an edit could not stay inside the file: a first-frame
// offset below 128, a chunk under 16 bytes, a chunk running past the file's
// end, a prefix chunk anywhere but at offset 128, an offset that 32 bits
// cannot hold. frameCount chunks are walked (the caller passes the chunks
// its offsets depend on: the page count, one more to take in the ring
// frame, or fewer when it only cuts). offsets, when given,
// receives frameCount + 1 offsets: off(0) .. off(frameCount). lengthOut,
// when given, receives the file's length. ResultOk, ResultBadFormat,
// ResultReadFailed or ResultSeekFailed.
[[nodiscard]] int32_t checkEditable(const FlicHeader *header, int32_t file, uint32_t frameCount,
                                    uint32_t *offsets, uint32_t *lengthOut);

// Whether the file lacks nothing but the pad byte that ends its last frame,
// as some writers leave it: the header's size and the last of frameCount
// frames end one byte past the file's end, and that byte is the one that
// pads the frame's last sub-chunk, of odd size, to an even length (every
// sub-chunk inside the frame, the last one ending where the file does).
// Any other shortfall is no such file: *missing false, and the edit's check
// refuses it as before. ResultOk, ResultReadFailed or ResultSeekFailed.
[[nodiscard]] int32_t findMissingPad(const FlicHeader *header, int32_t file, uint32_t frameCount,
                                     bool *missing);

// Where the ring frame ends, found from the chunks: behind the chunk of at
// least 16 bytes at lastPageEnd (off(frames)) when one lies there inside
// the file (length: the file's length), else at lastPageEnd (no ring
// frame). ResultOk, ResultReadFailed or ResultSeekFailed.
[[nodiscard]] int32_t findRingFrameEnd(int32_t file, uint32_t lastPageEnd, uint32_t length,
                                       uint64_t *ringEnd);

// The second half of that check, for an edit of the whole file: the header's
// size must end where the chunks do, at off(frames) (lastPageEnd, a file
// without a ring frame) or at the end of the ring frame, the one chunk that
// lies right behind the last page inside the file (length: the file's
// length). A size below the last page's end, inside or past the ring frame,
// or past the pages of a file without one (a header that counts fewer
// frames than the file holds, or a size that lost track of them) is
// refused with ResultBadFormat. ringSpan receives size - lastPageEnd.
//
// With unfinished given, one more tail is accepted: the remains of an
// append that did not finish (a kill, a crash before its last write), whose
// header still counts the pages it found and whose size still ends at most
// one ring frame behind them, where the ring frame it wrote over ended,
// while behind the last page lie no more than the page and the ring frame
// it had begun, cut short or whole, and no chunks that end where the size
// does. *unfinished is then true and ringSpan 0: the edit drops those bytes
// (dropUnfinishedAppend) before it writes anything else, as the append's
// own undo would have, and goes on with a file of the pages the header
// counts and no ring frame.
// ResultOk, ResultBadFormat, ResultReadFailed or ResultSeekFailed.
[[nodiscard]] int32_t checkSizeField(const FlicHeader *header, int32_t file, uint32_t lastPageEnd,
                                     uint32_t length, uint32_t *ringSpan, bool *unfinished);

// The remains of an unfinished append dropped: the header's size put at
// lastPageEnd (header, the caller's copy, too) and the file cut there.
// ResultOk or the failing rewrite's or cut's result.
[[nodiscard]] int32_t dropUnfinishedAppend(FlicHeader *header, int32_t file, uint32_t lastPageEnd);

#endif
