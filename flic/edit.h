// In-place editing of an open FLC file: the header rewrite and tail moves.
#ifndef FLIC_EDIT_H
#define FLIC_EDIT_H

#include <stdint.h>

#include "flic/header.h"

// New field values that rewriteHeader may apply.
struct HeaderUpdate {
    uint16_t frames;
    uint16_t width;
    uint16_t height;
    uint32_t speed;
    uint32_t firstFrameOffset;
    uint32_t secondFrameOffset;
};

// Header rewrite modes.
constexpr int32_t HEADER_ADD_FRAME = 4;    // size + delta, frames + 1
constexpr int32_t HEADER_APPEND_FRAME = 5; // the same, used by append
constexpr int32_t HEADER_REMOVE_FRAME = 6; // size - delta, frames - 1
constexpr int32_t HEADER_ADD_SIZE = 7;     // size + delta only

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

#endif
