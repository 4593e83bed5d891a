// The replays an edit makes to learn a page: from the last self-contained
// frame at or before it, not from frame 0.
#ifndef WRITE_LATE_REPLAY_H
#define WRITE_LATE_REPLAY_H

#include <stdint.h>

#include "format/header.h"

// Frames 0 to count - 1 onto state, with the picture and palette that
// decodeFramesFromStart gives them, replayed from the last self-contained
// frame among them (selfContained, write/append_frame.h): such a frame sets
// every pixel and all 256 colours, so nothing the frames in front of it do
// shows behind it, and they are not read. offsets holds off(0) ..
// off(count - 1), from the check before the edit. Without a self-contained
// frame among them (a file another program wrote may have none but page 1,
// or not even that) the replay starts at frame 0 onto black. For a file
// whose appends and edits were made here the replay keeps within the
// replay bound (replayWithinBound); for another it may cover all count.
// ResultOk, the look's failing read or seek, or the replay's result.
[[nodiscard]] int32_t replayToFrame(const FlicHeader *header, int32_t file,
                                    const uint32_t *offsets, FlicDecodeState *state,
                                    uint16_t count);

#endif
