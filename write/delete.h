// fltDeletePage's work: a page cut out of an FLC file in place.
#ifndef WRITE_DELETE_H
#define WRITE_DELETE_H

#include <stdint.h>

#include "format/header.h"

// The work of fltDeletePage.
[[nodiscard]] int32_t deletePage(DeleteRequest *request);

#endif
