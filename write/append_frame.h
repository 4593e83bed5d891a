// The frame of an appended page: the change from the last page when that
// is smaller, a self-contained picture at regular distances, a key frame
// otherwise.
#ifndef WRITE_APPEND_FRAME_H
#define WRITE_APPEND_FRAME_H

#include <stdint.h>

#include "flic/header.h"
#include "write/save_context.h"

// An appended page is stored as the change from the last page only while a
// self-contained frame (a full palette and a whole picture) lies at most
// this many frames before it: learning the last page replays from there, so
// no append replays more than this many frames, whatever the page count.
// Past that distance the page is written self-contained (BYTE_RUN).
constexpr uint32_t kSelfContainedDistance = 64;

// The most an appended frame of a w x h page can take beyond its key frame:
// a delta that outgrows the raw picture stops after the line that did it.
uint64_t appendedFrameSlack(uint32_t w);

// Writes the frame of the context's page at start, the end of the last of
// the header's frames; offsets holds off(0) .. off(frames) (null: not
// known, then the page is written as a key frame). The context's state is
// scratch: a working bitmap of the header's size. frameSize receives the
// frame's length; the position ends behind it. ResultOk, or the failing
// step's result.
[[nodiscard]] int32_t writeAppendedFrame(SaveContext *save, const uint32_t *offsets,
                                         uint32_t start, uint32_t *frameSize);

#endif
