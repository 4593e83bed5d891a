// The host's callbacks as the filter hears them: a row callback or a
// conversion's row answers 1 for success and anything else for a failure,
// which the filter passes on unchanged.
#ifndef FLICFILTER_CALLBACKS_H
#define FLICFILTER_CALLBACKS_H

#include <stdint.h>

#include "boundary/host.h"

// The host's answer for success from rowCallback and convertGetRow.
constexpr int32_t kCallbackSuccess = 1;

// Such an answer as one of the filter's results: ResultOk for the host's
// success, a failing answer passed on unchanged.
inline int32_t callbackOk(int32_t answer)
{
    return answer == kCallbackSuccess ? ResultOk : answer;
}

#endif
