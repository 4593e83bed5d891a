// Writing operations: the save dispatch, the save modes and page deletion.
#ifndef WRITE_WRITE_H
#define WRITE_WRITE_H

#include <stdint.h>

#include "flic/header.h"

// The work of fltDeletePage.
[[nodiscard]] int32_t deletePage(DeleteRequest *request);

// Cuts page P out and re-keys the page behind it.
[[nodiscard]] int32_t deletePageInFile(DeleteRequest *request, FlicDecodeState *state,
                                       int32_t file);

// The work of fltSave.
[[nodiscard]] int32_t savePage(SaveRequest *request);

// The 128-byte header of a new FLC file at offset 0: ResultOk or
// ResultWriteFailed.
[[nodiscard]] int32_t writeFreshHeader(int32_t file, SaveRequest *request);

// Save mode 0: the one page of a new animation behind the fresh header,
// then the ring frame.
[[nodiscard]] int32_t saveNewAnimation(SaveRequest *request, ConversionContext *conversionContext,
                                       FlicDecodeState *state, BitmapHandle *convertedBitmap,
                                       int32_t file);

// Save mode 0 on an existing FLC file, which becomes new: saveNewAnimation
// behind a fresh header, with the file cut behind it. The old animation is
// written over only once the stamp is built, so that a failure before it
// leaves the file as it was. file is positioned directly behind the header.
[[nodiscard]] int32_t saveNewAnimationOver(SaveRequest *request,
                                           ConversionContext *conversionContext,
                                           FlicDecodeState *state, BitmapHandle *convertedBitmap,
                                           int32_t file);

// The frame of a new page (stamp when given, palette, FLI_COPY) at the
// current position: from page, or from the converted rows when page is null.
[[nodiscard]] int32_t writePageFrame(BitmapHandle *page, SaveRequest *request,
                                     ConversionContext *conversionContext,
                                     BitmapHandle *convertedBitmap, BitmapHandle *stamp,
                                     int32_t file);

// Save mode 3: a new last page where the ring frame was, then a new ring
// frame. header's frames grows by 1.
[[nodiscard]] int32_t saveAppendPage(BitmapHandle *page, SaveRequest *request, FlicHeader *header,
                                     ConversionContext *conversionContext,
                                     BitmapHandle *convertedBitmap, FlicDecodeState *state,
                                     int32_t file);

#endif
