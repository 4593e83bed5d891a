// Replays the frames of a FLIC file through the filter's frame decoder, so
// that tests can compare what every page shows.
#ifndef TESTS_PAGE_DECODE_H
#define TESTS_PAGE_DECODE_H

#include <string>

#include "flic_builder.h"

namespace fx {

// Replays frames 0 to frameCount - 1 of the named file onto a fresh decode
// state (black palette, blank picture) and reports the picture and palette
// they leave. The decoder's result: ResultOk, or its failure.
int32_t replayFrames(const std::string &name, int frameCount, Picture *picture,
                     Palette *palette);

} // namespace fx

#endif
