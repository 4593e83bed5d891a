// fltSave's work: the request checked, the image converted, the file
// opened, and the save mode chosen and run.
#ifndef WRITE_SAVE_H
#define WRITE_SAVE_H

#include <stdint.h>

#include "format/header.h"

// The work of fltSave.
[[nodiscard]] int32_t savePage(SaveRequest *request);

#endif
