// The test seam: a fault plan over the fallible calls, call counters and
// live counters.
#include <stdlib.h>
#include <string.h>

#include "kernel/kernel_internal.h"

KernSeam kernSeam = {0, INT64_MAX, 0, KernOpAny, 0, {0, 0, 0, 0}, 0, 0};

namespace {

void clearPlan()
{
    kernSeam.trigger = INT64_MAX;
    kernSeam.remaining = 0;
    kernSeam.faultOp = KernOpAny;
}

bool fire()
{
    clearPlan();
    kernSeam.faultFired = 1;
    return true;
}

} // namespace

bool kernPlannedFault(KernOp op)
{
    KernSeam &s = kernSeam;
    if (s.faultOp == KernOpAny)
        return s.calls == s.trigger ? fire() : false;
    // A plan over one operation: every call comes here while it is armed.
    s.trigger = s.calls + 1;
    if (op != s.faultOp || --s.remaining > 0)
        return false;
    return fire();
}

// Crash tests run a program as a child process and cannot reach the seam's
// calls, so the environment can stop its writes: OMBREL_TEST_FAIL_WRITES="N"
// makes the Nth kernFileWrite of the process and every later one write
// nothing, as if the program had died before it; "N:partial" lets half of
// the Nth write reach the file first. Read once, when the kernel is loaded.
namespace {

int64_t gWritesSeen = 0;
bool gStopPartial = false;

bool readWriteStop()
{
    const char *plan = getenv("OMBREL_TEST_FAIL_WRITES");
    if (!plan || !*plan)
        return false;
    char *end = nullptr;
    long long n = strtoll(plan, &end, 10);
    if (n <= 0)
        return false;
    kernSeam.writeStopAt = n;
    gStopPartial = strcmp(end, ":partial") == 0;
    return true;
}

const bool gWriteStopRead = readWriteStop();

} // namespace

int32_t kernSeamStoppedWrite(int32_t count)
{
    (void)gWriteStopRead;
    const int64_t n = ++gWritesSeen;
    if (n < kernSeam.writeStopAt)
        return count;
    if (n == kernSeam.writeStopAt && gStopPartial && count / 2 > 0)
        return count / 2;
    return -1;
}

extern "C" {

KERN_API void KERN_CALL kernTestReset(void)
{
    kernSeam.calls = 0;
    clearPlan();
    kernSeam.faultFired = 0;
}

KERN_API void KERN_CALL kernTestFailCall(int64_t n, int32_t op)
{
    clearPlan();
    kernSeam.faultFired = 0;
    if (n <= 0 || op < KernOpAny || op >= KernOpCount)
        return;
    kernSeam.faultOp = op;
    if (op == KernOpAny) {
        kernSeam.trigger = n > INT64_MAX - kernSeam.calls ? INT64_MAX : kernSeam.calls + n;
    } else {
        kernSeam.remaining = n;
        kernSeam.trigger = kernSeam.calls + 1;
    }
}

KERN_API int64_t KERN_CALL kernTestCallCount(void)
{
    return kernSeam.calls;
}

KERN_API void KERN_CALL kernTestSameFileTimes(int32_t enable)
{
    kernSeam.sameFileTimes = enable != 0;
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
