// The test seam: a fault plan over the fallible calls, call counters and
// live counters.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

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

// A kill in the middle of an edit leaves on the disk what the kernel had
// handed to the system by then: OMBREL_TEST_KILL_AT_DISK_WRITE="N" counts
// the writes (a buffer's flush, a write past the buffer) and cuts that the
// kernel hands to the system for files on disk, lets half of the Nth
// reach the file (nothing of a cut) and kills the process there, as
// SIGKILL would at that moment. Read once, when the kernel is loaded.
int64_t kernSeamKillAt = 0;

namespace {

int64_t gDiskWritesSeen = 0;

bool readKillAt()
{
    const char *plan = getenv("OMBREL_TEST_KILL_AT_DISK_WRITE");
    if (!plan || !*plan)
        return false;
    const long long n = strtoll(plan, nullptr, 10);
    if (n <= 0)
        return false;
    kernSeamKillAt = n;
    return true;
}

const bool gKillAtRead = readKillAt();

[[noreturn]] void killNow()
{
#if defined(SIGKILL)
    raise(SIGKILL);
#endif
    _exit(137);
}

} // namespace

int64_t kernSeamDiskWrite(int fd, int64_t offset, const void *buffer, int64_t count)
{
    (void)gKillAtRead;
    if (++gDiskWritesSeen != kernSeamKillAt)
        return kernOsWriteAt(fd, offset, buffer, count);
    if (count / 2 > 0)
        (void)kernOsWriteAt(fd, offset, buffer, count / 2);
    killNow();
}

void kernSeamDiskCut()
{
    if (++gDiskWritesSeen == kernSeamKillAt)
        killNow();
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
