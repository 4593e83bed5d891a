// Save mode 3: a new last page in place of the ring frame.
#ifndef WRITE_APPEND_H
#define WRITE_APPEND_H

#include <stdint.h>

#include "format/header.h"
#include "write/save_context.h"

// Save mode 3: a new last page where the ring frame was, then a new ring
// frame. The context's header, which the file holds, counts it afterwards.
[[nodiscard]] int32_t saveAppendPage(SaveContext *save);

#endif
