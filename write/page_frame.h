// What the save modes share beside write/edit_util.h: the size of the
// COLOR_256 sub-chunk and the bound of a ring frame.
#ifndef WRITE_PAGE_FRAME_H
#define WRITE_PAGE_FRAME_H

#include <stdint.h>

#include "encode/encode.h"
#include "flic/frames.h"
#include "flic/header.h"
#include "write/edit_util.h"

constexpr uint32_t kColorChunkSize = COLOR_256_CHUNK_SIZE;

// The most a ring frame of a w x h picture can take: a palette, the
// delta's header, and per line its line words and at most 4 bytes a word.
uint64_t ringFrameBound(uint32_t w, uint32_t h);

#endif
