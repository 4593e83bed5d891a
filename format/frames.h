// The frame index, the frame header writer and the stamp's palette; the
// chunk type codes, sizes and headers they use are in format/chunks.h.
#ifndef FORMAT_FRAMES_H
#define FORMAT_FRAMES_H

#include <stdint.h>

#include "format/chunks.h"
#include "format/header.h"

// The stamp's palette: entry 36 r + 6 g + b holds blue, green, red and 0
// at the levels 256 i / 6 (the top level is 213, not 255), 4 bytes an
// entry, CUBE_COLORS entries.
void cubePalette(unsigned char *table);

// Offset of frame frameIndex (0 is the chunk at the first-frame offset)
// into offsetOut; the file position is restored on success. ResultOk;
// ResultReadFailed when a chunk header before it cannot be read or lies
// beyond what a seek reaches (offsetOut then holds that chunk's offset);
// ResultBadFormat for a chunk before it shorter than 16 bytes.
[[nodiscard]] int32_t findFrameOffset(int32_t frameIndex, uint32_t *offsetOut,
                                      const FlicHeader *header, int32_t file);

// Writes a 16-byte frame chunk header at the current position: ResultOk or
// ResultWriteFailed.
[[nodiscard]] int32_t writeFrameHeader(uint32_t size, uint16_t type, uint16_t subChunkCount,
                                       int32_t file);

#endif
