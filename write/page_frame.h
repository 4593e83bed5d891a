// What the save modes share beside write/edit_util.h: the frame of a new
// page, the size of the COLOR_256 sub-chunk and the bound of a ring frame.
#ifndef WRITE_PAGE_FRAME_H
#define WRITE_PAGE_FRAME_H

#include <stdint.h>

#include "encode/encode.h"
#include "flic/frames.h"
#include "flic/header.h"
#include "write/edit_util.h"
#include "write/save_context.h"

// The most a ring frame of a w x h picture can take: a palette, the
// delta's header, and per line its line words and at most 4 bytes a word.
uint64_t ringFrameBound(uint32_t w, uint32_t h);

// The frame of a new page (stamp when given, palette, FLI_COPY) at the
// current position: from the context's page, or from the converted rows
// when it has none.
[[nodiscard]] int32_t writePageFrame(const SaveContext *save, BitmapHandle *stamp);

#endif
