// The test seam: a fault plan over the fallible calls, call counters and
// live counters.
#include <string.h>

#include "platform/kernel/kernel_internal.h"

KernSeam kernSeam;

extern "C" {

KERN_API void KERN_CALL kernTestReset(void)
{
    kernSeam.calls = 0;
    memset(kernSeam.opCalls, 0, sizeof kernSeam.opCalls);
    kernSeam.faultAt = 0;
    kernSeam.faultOp = KernOpAny;
    kernSeam.faultFired = 0;
}

KERN_API void KERN_CALL kernTestFailCall(int64_t n, int32_t op)
{
    // The old plan is dropped before the arguments are checked, so a call with a bad n or op also
    // leaves no plan armed.
    kernSeam.faultAt = 0;
    kernSeam.faultOp = KernOpAny;
    kernSeam.faultFired = 0;
    if (n <= 0 || op < KernOpAny || op >= KernOpCount)
        return;
    // Counts run on from earlier calls, so the target is absolute: with 5 calls of op already
    // counted, n = 2 sets faultAt to 7. KernOpAny is -1 and must not index opCalls.
    int64_t base = op == KernOpAny ? kernSeam.calls : kernSeam.opCalls[op];
    kernSeam.faultAt = base + n;
    kernSeam.faultOp = op;
}

KERN_API int64_t KERN_CALL kernTestCallCount(void)
{
    return kernSeam.calls;
}

KERN_API int32_t KERN_CALL kernTestFaultFired(void)
{
    return kernSeam.faultFired;
}

KERN_API void KERN_CALL kernTestLiveCounts(KernLiveCounts *counts)
{
    if (counts)
        *counts = kernSeam.live;
}

} // extern "C"
