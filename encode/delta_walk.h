// The walk behind every delta sub-chunk the filter writes: two pictures
// compared line by line, each changed line coded both as a DELTA_FLC line
// (16-bit words, line skips) and as a DELTA_FLI line (bytes, one run of
// rows), and the smaller of the two sub-chunks written. writeDeltaChunk
// compares the host's converted rows with the working bitmap; the ring
// frame compares the last page with the working bitmap's frame 1.
#ifndef ENCODE_DELTA_WALK_H
#define ENCODE_DELTA_WALK_H

#include <stdint.h>

#include "encode/lines.h"
#include "format/header.h"

// The change from one picture to another, walked over rows lines of width
// pixels.
struct DeltaWalk {
    LineSource previous; // the picture the decoder will hold
    LineSource next;     // the picture it is to show
    int32_t width;       // pixels of a line
    int32_t rows;        // lines walked
    // When given, the size check is on: it becomes true once both codings
    // of the delta outgrow the raw picture, and the walk stops behind that
    // line, having written nothing.
    bool *outgrown = nullptr;
    // Nothing is written and the file is not touched: size receives the
    // length the sub-chunk would have.
    bool measureOnly = false;
};

// Writes the smaller of the DELTA_FLC and the DELTA_FLI sub-chunk of the
// change (the DELTA_FLC on a tie) at the current position and leaves the
// position behind it; size receives its length, always even. The coded
// lines are held in memory until the choice is made, so the file is
// written once, at the end, and never past the sub-chunk. A delta that
// outgrew the raw picture (walk.outgrown) stops with ResultOk and nothing
// written. ResultOk, ResultNoMemory, ResultWriteFailed, ResultSeekFailed,
// or a failing row fetch unchanged.
[[nodiscard]] int32_t writeDeltaWalk(const DeltaWalk &walk, uint32_t *size, int32_t file);

// ---- Line coders ----------------------------------------------------------
//
// Each codes the change from previous to next, two lines of width pixels,
// as the packets of one line (the packet count not included) into out, at
// the fewest bytes the format allows for that line (see delta_enc.cpp for
// the one case where it may take a few more). Results:
constexpr int32_t DELTA_LINE_SAME = 0;      // nothing changed; out untouched
constexpr int32_t DELTA_LINE_CODED = 1;     // length and packets set
constexpr int32_t DELTA_LINE_UNCODABLE = -1; // the format cannot say it

// Bytes of scratch a line coder needs, and the most bytes it writes to out,
// for lines of width pixels (1 to 65535).
int32_t deltaLineScratchSize(int32_t width);
int32_t deltaLineBound(int32_t width);

// DELTA_FLC packets: a column skip byte in pixels (a packet may start at
// any pixel), then a signed count of words copied (positive) or of one word
// repeated (negative). Packets never reach past the line nor overlap, so a
// line of odd width changed at both ends and at every even pixel between
// (a changed line of width 1, for one) is DELTA_LINE_UNCODABLE. At most
// 16383 packets.
int32_t codeFlcLine(const unsigned char *previous, const unsigned char *next, int32_t width,
                    unsigned char *scratch, unsigned char *out, int32_t *length,
                    uint32_t *packets);

// DELTA_FLI packets: a column skip byte, then a signed count of bytes
// copied (positive) or of one byte repeated (negative). At most 255
// packets: a line that needs more (wider than 32385 pixels at worst) is
// DELTA_LINE_UNCODABLE.
int32_t codeFliLine(const unsigned char *previous, const unsigned char *next, int32_t width,
                    unsigned char *scratch, unsigned char *out, int32_t *length,
                    uint32_t *packets);

#endif
