// What the save modes share beside write/edit_util.h: the frame of a new
// page, the size of the COLOR_256 sub-chunk and the bounds of an edit.
#ifndef WRITE_PAGE_FRAME_H
#define WRITE_PAGE_FRAME_H

#include <stdint.h>

#include "encode/delta_walk.h"
#include "encode/encode.h"
#include "format/frames.h"
#include "format/header.h"
#include "write/edit_util.h"
#include "write/save_context.h"

// The length of the frame of a new page with a stamp sub-chunk of
// stampLength bytes (0: none). Its picture is coded once to measure it
// when it goes as BYTE_RUN. ResultOk, ResultNoMemory or a failing row fetch.
[[nodiscard]] int32_t measurePageFrame(const SaveContext *save, uint32_t stampLength,
                                       uint64_t *length);

// Whether an edit that writes written bytes of frames at start in place of
// the removed bytes there keeps them and the file where 32-bit offsets
// reach; with newRing, also the ring frame written again behind the last
// page (which may be longer than the one the file has).
bool editWithinReach(const FlicHeader *header, const edit::PageOffsets &offsets, uint32_t start,
                     uint32_t removed, uint64_t written, bool newRing);

// Pictures of the animation's size that an edit's frames are walked over:
// the save's page bitmap (its row order, the save's request seeing the
// fetches), a state's working bitmap, a picture held aside.
LineSource editPage(const SaveContext *save);
LineSource editWorking(const SaveContext *save, FlicDecodeState *state);
LineSource editHeld(const SaveContext *save, BitmapHandle *held);

// The walk of a frame an edit writes, from previous to next, over the
// animation's lines.
DeltaWalk editWalk(const SaveContext *save, const LineSource &previous, const LineSource &next);

// Whether the save's page bitmap has the animation's size, so that its
// change from another page can be written.
bool fitsAnimation(const SaveContext *save);

// The frame of a new page (stamp when given, palette, the picture as a key
// frame carries it) at the current position: from the context's page, or
// from the converted rows when it has none. length is what measurePageFrame
// said; a frame that comes out another length is ResultWriteFailed.
[[nodiscard]] int32_t writePageFrame(const SaveContext *save, BitmapHandle *stamp,
                                     uint32_t length);

#endif
