// Where the lines of a picture that an encoder codes come from, and the
// one fetch of line j that every encoder makes: key frames, BYTE_RUN
// pages and the delta walk's two pictures.
#ifndef ENCODE_LINES_H
#define ENCODE_LINES_H

#include <stdint.h>

#include "format/header.h"

enum class PictureLines {
    Converted, // the host's converted rows, in the source bitmap's row order
    Page,      // a bitmap's rows, in its own row order, bytesPerLine each
    Working,   // the working bitmap's row j for line j, width bytes
    Held       // a held bitmap of the animation's size, row j for line j
};

struct LineSource {
    PictureLines lines;
    BitmapHandle *bitmap; // Page, Working and Held
    SaveRequest *request; // Converted (and the fetching flag for Page)
    ConversionContext *conversionContext;
    BitmapHandle *convertedBitmap;
    int32_t width;  // pixels of a line
    int32_t height; // lines
};

// The working bitmap's picture, or one held aside, of width x height.
LineSource workingLines(FlicDecodeState *state, int32_t width, int32_t height);
LineSource heldLines(BitmapHandle *held, int32_t width, int32_t height);
// The page bitmap, or the converted rows when there is none.
LineSource pageLines(BitmapHandle *page, SaveRequest *request,
                     ConversionContext *conversionContext, BitmapHandle *convertedBitmap);

// The bytes a buffer must hold for one fetched line of source (at least 1).
int32_t lineFetchSize(const LineSource &source);

// Line j of source into buffer (lineFetchSize bytes). A bitmap no pixels
// wide has lines of no bytes. ResultOk or the failing fetch's result
// unchanged.
[[nodiscard]] int32_t fetchLine(const LineSource &source, int32_t j, unsigned char *buffer);

#endif
