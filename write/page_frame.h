// What the save modes share: the palette of a saved page and the sizes of
// the frames they write.
#ifndef WRITE_PAGE_FRAME_H
#define WRITE_PAGE_FRAME_H

#include <stdint.h>

#include "encode/encode.h"
#include "flic/header.h"

constexpr uint32_t kColorChunkSize = 778;  // header, packet count, one packet of 256
constexpr uint32_t kPageFrameOverhead = 800; // frame header, COLOR_256, FLI_COPY header

// The most a ring frame of a w x h picture can take: a palette, the
// delta's header, and per line its line words and at most 4 bytes a word.
uint64_t ringFrameBound(uint32_t w, uint32_t h);

// Releases a stamp record and any pixel storage it holds.
void releaseStamp(BitmapHandle *stamp);

#endif
