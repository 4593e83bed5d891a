#include "write/page_frame.h"

#include "encode/encode.h"
#include "flic/frames.h"

uint64_t ringFrameBound(uint32_t w, uint32_t h)
{
    return FRAME_HEADER_SIZE + kColorChunkSize + 8 + uint64_t(h) * (2 * uint64_t(w) + 12);
}
