// Chunk type codes, the sizes of the format's chunks and sub-chunks, and
// the headers at the start of each: what the frame cursor and the frame
// index both build on.
#ifndef FORMAT_CHUNKS_H
#define FORMAT_CHUNKS_H

#include <stdint.h>

#include "format/header.h"

constexpr uint16_t FRAME_TYPE = 0xF1FA;
constexpr uint16_t PREFIX_TYPE = 0xF100;

constexpr uint16_t COLOR_256 = 4;
constexpr uint16_t DELTA_FLC = 7;
constexpr uint16_t COLOR_64 = 11;
constexpr uint16_t DELTA_FLI = 12;
constexpr uint16_t BLACK = 13;
constexpr uint16_t BYTE_RUN = 15;
constexpr uint16_t FLI_COPY = 16;
constexpr uint16_t PSTAMP = 18;

constexpr uint16_t FPS_BRUN = 15;
constexpr uint16_t FPS_COPY = 16;
constexpr uint16_t FPS_XLAT256 = 18;

constexpr int32_t FRAME_HEADER_SIZE = 16;
constexpr int32_t SUBCHUNK_HEADER_SIZE = 6;

// A COLOR_256 sub-chunk of all 256 colours: its header, the packet count
// and one packet (skip, count, 768 bytes).
constexpr uint32_t COLOR_256_CHUNK_SIZE = SUBCHUNK_HEADER_SIZE + 2 + 2 + PALETTE_SIZE;
static_assert(COLOR_256_CHUNK_SIZE == 778, "a whole-palette COLOR_256 sub-chunk");

// What a key frame holds besides its pixels: the frame header, the
// COLOR_256 sub-chunk and the FLI_COPY sub-chunk's header.
constexpr uint32_t KEY_FRAME_OVERHEAD =
    FRAME_HEADER_SIZE + COLOR_256_CHUNK_SIZE + SUBCHUNK_HEADER_SIZE;
static_assert(KEY_FRAME_OVERHEAD == 800, "a key frame's overhead");

// The most a ring frame of a w x h picture can take: a palette, the
// delta's header, and per line its line words and at most 4 bytes a word.
inline uint64_t ringFrameBound(uint32_t w, uint32_t h)
{
    return FRAME_HEADER_SIZE + COLOR_256_CHUNK_SIZE + 8 + uint64_t(h) * (2 * uint64_t(w) + 12);
}

// The stamp's colour cube: six levels a component.
constexpr int32_t CUBE_COLORS = 216;

// The stamp header inside a PSTAMP sub-chunk (height, width, xlate, data
// size, data type), and what a PSTAMP sub-chunk holds besides its pixels.
constexpr int32_t STAMP_HEADER_SIZE = 12;
constexpr uint32_t STAMP_OVERHEAD = SUBCHUNK_HEADER_SIZE + STAMP_HEADER_SIZE;

// 16 bytes at the start of every top-level chunk.
struct FrameChunkHeader {
    uint32_t size;
    uint16_t type;
    uint16_t subChunkCount;
};

// 6 bytes at the start of every chunk inside a frame.
struct SubChunkHeader {
    uint32_t size;
    uint16_t type;
};

#endif
