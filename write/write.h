// Writing operations: page deletion (and, later, the save modes).
#ifndef WRITE_WRITE_H
#define WRITE_WRITE_H

#include <stdint.h>

#include "flic/header.h"

// The work of fltDeletePage.
[[nodiscard]] int32_t deletePage(DeleteRequest *request);

// Cuts page P out and re-keys the page behind it.
[[nodiscard]] int32_t deletePageInFile(DeleteRequest *request, FlicDecodeState *state,
                                       int32_t file);

#endif
