// Save mode 2: a new page in front of page P.
#ifndef WRITE_INSERT_H
#define WRITE_INSERT_H

#include <stdint.h>

#include "format/header.h"
#include "write/save_context.h"

// Save mode 2: the image as a new page in front of page P (the low 16 bits
// of the save options' pageNumber, signed); past the last page it is
// appended. The old page P is written again behind it as a key frame.
// ResultOk, kNoStampRecord when there is no memory for the stamp record, or
// the failing step's result.
[[nodiscard]] int32_t saveInsertPage(SaveContext *save);

#endif
