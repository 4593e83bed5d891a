// Replaying frames onto a decode state: the frame walk, the palette chunks
// and the pixel chunk decoders.
#ifndef DECODE_DECODE_H
#define DECODE_DECODE_H

#include <stdint.h>

#include "format/frames.h"
#include "format/header.h"

struct RowCache;

// Consumes frameCount top-level chunks from frame firstFrame on. ResultOk,
// or the first failure; after a failure the frames-decoded count is 0 (and
// the remembered replay offset cleared), so the next replay starts from
// frame 0.
[[nodiscard]] int32_t decodeFrames(const FlicHeader *header, int32_t file,
                                   FlicDecodeState *state, uint16_t frameCount,
                                   int32_t firstFrame);

// Consumes frameCount top-level chunks from frame firstFrame on, which
// begins at offset (as the frame index, or an edit's walk over the chunks,
// found it): the replay starts there without walking the index. Results
// and failures as for decodeFrames.
[[nodiscard]] int32_t decodeFramesFrom(const FlicHeader *header, int32_t file,
                                       FlicDecodeState *state, int32_t firstFrame,
                                       uint32_t offset, uint16_t frameCount);

// Where the replay onto a state stands: the frames replayed onto it, and
// the offset of the chunk behind them (0 when that is not known), which a
// replay that continues from there starts at. The working bitmap's delay
// field holds the offset: a host's bitmap holds milliseconds there, but the
// working bitmap never leaves the filter. forgetReplay makes the state
// count no frame, so that the next replay starts from frame 0.
uint16_t framesReplayed(const FlicDecodeState *state);
uint32_t replayPosition(const FlicDecodeState *state);
void forgetReplay(FlicDecodeState *state);

// Frames 0 to frameCount - 1, as decodeFrames replays them, onto the
// picture and palette of a new state: both are made black first (the
// bitmap's colours too), so that a page replayed from the start shows the
// same picture whatever the state showed before (a later page, a replay
// that failed part-way). ResultOk, the kernel's result of the clear, or
// what decodeFrames gives; a failure leaves the state counting nothing.
[[nodiscard]] int32_t decodeFramesFromStart(const FlicHeader *header, int32_t file,
                                            FlicDecodeState *state, uint16_t frameCount);

// The rows that a replay may have drawn on since the picture was last
// cleared by a BLACK chunk: [lo, hi), empty when lo >= hi. The frame walk
// keeps one for the length of a replay and hands it to the pixel decoders,
// so that a BLACK clears only those rows: a chunk of 6 bytes then costs no
// more than what was drawn before it, and a replay never clears a whole
// picture more than once (a load delivers the whole picture anyway).
struct RowSpan {
    uint32_t lo;
    uint32_t hi;

    void add(uint32_t row)
    {
        if (lo >= hi) {
            lo = row;
            hi = row + 1;
            return;
        }
        if (row < lo)
            lo = row;
        if (row + 1 > hi)
            hi = row + 1;
    }
};

// One decoder per chunk type, as the frame walk calls it: the file sits at
// the payload, and payload is its size, from the sub-chunk header. The
// decoders read it a window at a time (decode/source.h) and parse it from
// memory: the bytes and the failing field are those of reading every field
// on its own, and a decoder reads past the payload's end only for a field
// that lies there, so the walk sees by the file's position whether it ran
// past its sub-chunk.

// A COLOR_256 or COLOR_64 chunk (type): the packet count, the packets into
// a copy of the state's palette, then the copy committed and handed to the
// working bitmap. ResultOk, ResultReadFailed (the state's palette is left
// as it was) or the kernel's result of the colours (after the commit).
[[nodiscard]] int32_t decodeColorChunk(int32_t file, FlicDecodeState *state, uint16_t type,
                                       uint32_t payload);

// The first count palette entries to the bitmap's colours: ResultOk, or
// the kernel's failing answer unchanged.
[[nodiscard]] int32_t applyPalette(BitmapHandle *bitmap, const unsigned char *palette,
                                   int32_t count);

// Pixel chunk decoders: rows go to the state's working bitmap, and each
// widens drawn by the rows it stores; the BLACK decoder reads nothing,
// clears only the rows in drawn and empties it. ResultOk, ResultNoMemory,
// ResultReadFailed, ResultBadFormat or a kernel row result unchanged.
// Given a cache that holds the working bitmap's picture (decode/row_cache.h;
// the frame walk's, of the header's size), they change the rows there
// instead, and the cache stores them back.
[[nodiscard]] int32_t decodeDeltaFlc(const FlicHeader *header, FlicDecodeState *state,
                                     int32_t file, RowSpan *drawn, uint32_t payload,
                                     RowCache *cache = nullptr);
[[nodiscard]] int32_t decodeDeltaFli(const FlicHeader *header, FlicDecodeState *state,
                                     int32_t file, RowSpan *drawn, uint32_t payload,
                                     RowCache *cache = nullptr);
[[nodiscard]] int32_t decodeBlack(const FlicHeader *header, FlicDecodeState *state,
                                  RowSpan *drawn, RowCache *cache = nullptr);
// The whole-picture decoders store every row of width x height (the frame
// walk passes the header's size, the stamp reader the stamp's, and no
// cache). FLI_COPY reads each line with one kernel call of its own and
// needs no window.
[[nodiscard]] int32_t decodeByteRun(int32_t width, int32_t height, FlicDecodeState *state,
                                    int32_t file, uint32_t payload, RowCache *cache = nullptr);
[[nodiscard]] int32_t decodeCopy(int32_t width, int32_t height, FlicDecodeState *state,
                                 int32_t file, RowCache *cache = nullptr);

#endif
