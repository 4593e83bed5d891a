// The walk behind every DELTA_FLC sub-chunk the filter writes: two pictures
// compared line by line, the changed lines coded and written, the sub-chunk
// header filled in at the end. writeDeltaChunk compares the host's
// converted rows with the working bitmap; the ring frame compares the last
// page with the working bitmap's frame 1.
#ifndef ENCODE_DELTA_WALK_H
#define ENCODE_DELTA_WALK_H

#include <stdint.h>

#include "encode/lines.h"
#include "flic/header.h"

// Where the lines of one of the two pictures come from: the encoders' one
// line source.
using DeltaLines = PictureLines;

struct DeltaWalk {
    SaveRequest *request;
    ConversionContext *conversionContext;
    BitmapHandle *convertedBitmap;
    BitmapHandle *page; // for DeltaLines::Page
    FlicDecodeState *state;
    DeltaLines previous; // the picture the decoder will hold
    DeltaLines next;     // the picture it is to show
    int32_t width;       // pixels of a line
    int32_t rows;        // lines walked
    // When given, the size check is on: it becomes true once the delta
    // outgrows the raw picture, and the walk stops behind that line.
    bool *outgrown;
    // A picture held aside, of the animation's size (DeltaLines::Held).
    BitmapHandle *held = nullptr;
    // Nothing is written and the file is not touched: size receives the
    // length the sub-chunk would have.
    bool measureOnly = false;
};

// Writes the sub-chunk (header, line count, lines) at the current position
// and leaves the position behind it; size receives its length. A delta that
// outgrew the raw picture (walk.outgrown) stops there with ResultOk, its
// header left a placeholder. ResultOk, ResultNoMemory, ResultWriteFailed,
// ResultSeekFailed, or a failing row fetch unchanged.
[[nodiscard]] int32_t writeDeltaWalk(const DeltaWalk &walk, uint32_t *size, int32_t file);

#endif
