// Save mode 0: a new one-page animation, in a new file or over an existing one.
#ifndef WRITE_NEW_ANIMATION_H
#define WRITE_NEW_ANIMATION_H

#include <stdint.h>

#include "format/header.h"
#include "write/save_context.h"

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

#endif
