// Save mode 1: a new picture for page P.
#ifndef WRITE_REPLACE_H
#define WRITE_REPLACE_H

#include <stdint.h>

#include "format/header.h"
#include "write/save_context.h"

// Save mode 1: the image in place of page P (the save options' pageNumber,
// clamped to 1..frames). The page behind it is written again as a key
// frame; a replaced last page gets a new ring frame behind it. ResultOk,
// kNoStampRecord when there is no memory for the stamp record, or the
// failing step's result.
[[nodiscard]] int32_t saveReplacePage(SaveContext *save);

#endif
