// Writing operations: the save dispatch, the save modes and page deletion.
#ifndef WRITE_WRITE_H
#define WRITE_WRITE_H

#include <stdint.h>

#include "flic/header.h"
#include "write/save_context.h"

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
// then the ring frame. kNoStampRecord when there is no memory for the
// stamp record.
[[nodiscard]] int32_t saveNewAnimation(SaveContext *save);

// Save mode 0 on an existing FLC file, which becomes new: saveNewAnimation
// behind a fresh header, with the file cut behind it. The old animation is
// written over only once the stamp is built, so that a failure before it
// leaves the file as it was. The file is positioned directly behind the
// header.
[[nodiscard]] int32_t saveNewAnimationOver(SaveContext *save);

// Save mode 3: a new last page where the ring frame was, then a new ring
// frame. The context's header, which the file holds, counts it afterwards.
[[nodiscard]] int32_t saveAppendPage(SaveContext *save);

#endif
