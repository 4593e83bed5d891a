// The replays an edit makes to learn a page. The look for the frame to
// start at goes back from the page, one frame header (and the first
// sub-chunk headers) a frame, and stops at the first self-contained frame
// it meets.
#include "write/late_replay.h"

#include "decode/decode.h"
#include "write/append_frame.h"

int32_t replayToFrame(const FlicHeader *header, int32_t file, const uint32_t *offsets,
                      FlicDecodeState *state, uint16_t count)
{
    // Frame 0 is replayed from the start in any case.
    for (uint32_t k = count; k-- > 1;) {
        bool whole = false;
        const int32_t result = selfContained(file, offsets[k], &whole);
        if (result != ResultOk)
            return result;
        if (whole)
            return decodeFramesFrom(header, file, state, static_cast<int32_t>(k), offsets[k],
                                    static_cast<uint16_t>(count - k));
    }
    return decodeFramesFromStart(header, file, state, count);
}
