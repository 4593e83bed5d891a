// Reading operations: page loading and postage stamps.
#ifndef READ_READ_H
#define READ_READ_H

#include <stdint.h>

#include "format/header.h"

// The work of fltLoad.
[[nodiscard]] int32_t loadPage(LoadRequest *request);

// The work of fltGetStamp.
[[nodiscard]] int32_t getStamp(StampRequest *request);

// The stamp behind a PSTAMP sub-chunk header into the state's working
// bitmap (an uninitialised record), with the cube palette as its colours.
[[nodiscard]] int32_t readStamp(const FlicHeader *header, int32_t file, unsigned char *table,
                                FlicDecodeState *state);

// The 216-colour cube palette in a block the caller frees with
// kernMemFree. ResultOk or ResultNoMemory.
[[nodiscard]] int32_t buildCubePalette(unsigned char **tableOut, int32_t *countOut);

#endif
