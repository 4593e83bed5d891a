// Encoders and chunk writers.
#ifndef ENCODE_ENCODE_H
#define ENCODE_ENCODE_H

#include <stdint.h>

#include "flic/header.h"

// One COLOR_256 packet (skip, count, colours): ResultOk or ResultWriteFailed.
[[nodiscard]] int32_t writeColorChunk(const unsigned char *palette, uint8_t skip, uint8_t count,
                                      int32_t file);

// FLI_COPY lines from bitmap, or from the host's converted rows when bitmap
// is null.
[[nodiscard]] int32_t writeCopyChunkBody(BitmapHandle *bitmap, SaveRequest *request,
                                         ConversionContext *conversionContext,
                                         BitmapHandle *convertedBitmap, int32_t file);

// A whole key frame (COLOR_256 and FLI_COPY) of the state's picture.
[[nodiscard]] int32_t writeKeyFrame(FlicDecodeState *state, uint16_t width, uint16_t height,
                                    int32_t file);

#endif
