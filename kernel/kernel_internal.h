// Shared inside the kernel only: the fault plan, the call and live counters,
// and the thin layer over the operating system's file calls.
#ifndef OMBREL_KERNEL_INTERNAL_H
#define OMBREL_KERNEL_INTERNAL_H

#include <stdint.h>

#include "kernel/ombrel_test.h"

#if defined(__GNUC__)
#define KERN_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define KERN_LIKELY(x) __builtin_expect(!!(x), 1)
#else
#define KERN_UNLIKELY(x) (x)
#define KERN_LIKELY(x) (x)
#endif

// Counters of the test seam. One instance; the kernel has no other state
// than this, the handle table and the in-memory file list.
//
// Every fallible call costs one increment and one comparison: the plan is
// looked at only when the call count reaches `trigger`. A plan over any
// operation sets it to the call that fails; a plan over one operation sets
// it to the next call, so that while such a plan is armed every call counts
// down the calls of its operation.
struct KernSeam {
    int64_t calls;     // fallible calls since the last reset
    int64_t trigger;   // the call that consults the plan; INT64_MAX: no plan
    int64_t remaining; // calls of faultOp still to come, the failing one included
    int32_t faultOp;   // KernOpAny or one operation
    int32_t faultFired;
    KernLiveCounts live;
    int64_t writeStopAt;           // OMBREL_TEST_FAIL_WRITES: the write that stops them; 0 = none
    int32_t sameFileTimes;         // kernTestSameFileTimes: stamps show no times
};

extern KernSeam kernSeam;

// The plan's answer for a call that reached the trigger.
bool kernPlannedFault(KernOp op);

// Counts one fallible call of op; true when the fault plan makes it fail.
inline bool kernFallibleCall(KernOp op)
{
    if (KERN_LIKELY(++kernSeam.calls < kernSeam.trigger))
        return false;
    return kernPlannedFault(op);
}

// Under OMBREL_TEST_FAIL_WRITES (kernel_seam.cpp): counts one kernFileWrite
// and gives how many of its count bytes may reach the file, or -1 when none
// may (a write of 0 bytes, which ends the file, then fails too).
int32_t kernSeamStoppedWrite(int32_t count);

// Under OMBREL_TEST_KILL_AT_DISK_WRITE (kernel_seam.cpp): the write or cut
// that ends the process, counted over the writes and cuts handed to the
// system for files on disk; 0 = none. kernSeamDiskWrite writes as
// kernOsWriteAt does, or half of it before the kill; kernSeamDiskCut kills
// before the cut that is the one.
extern int64_t kernSeamKillAt;
int64_t kernSeamDiskWrite(int fd, int64_t offset, const void *buffer, int64_t count);
void kernSeamDiskCut();

// Operating-system files: a descriptor or -1.
struct KernOsId {
    uint64_t volume;
    uint64_t file;
};

// What tells whether a file changed between two looks at it, beside its
// identity (KernOsId): its size and its times, in nanoseconds where the
// system keeps them. POSIX: the modification time and the change time,
// which no program can set back (putting back the modification time moves
// it). Windows: the last write time, the change time and the creation time
// (which tells a new file of a reused identity).
struct KernOsStamp {
    int64_t size;
    int64_t modified;
    int64_t changed;
    int64_t born; // 0 where the change time tells a new file
};

inline bool sameStamp(const KernOsStamp &a, const KernOsStamp &b)
{
    return a.size == b.size && a.modified == b.modified && a.changed == b.changed &&
           a.born == b.born;
}

// Opens a regular file; *id receives its identity (so that handles on one
// file share state) and *stamp its size and times, from the one look the
// open takes.
int kernOsOpen(const char *name, bool write, bool create, KernOsId *id, KernOsStamp *stamp);
// The file's size and times now; false when the system cannot tell.
bool kernOsStampOf(int fd, KernOsStamp *stamp);
void kernOsClose(int fd);
// Whole transfers (retried until done, end of file or error). Bytes moved,
// or -1 on error.
int64_t kernOsReadAt(int fd, int64_t offset, void *buffer, int64_t count);
int64_t kernOsWriteAt(int fd, int64_t offset, const void *buffer, int64_t count);
bool kernOsTruncate(int fd, int64_t size);
int64_t kernOsSize(int fd);
// Makes sure that the file's storage reaches end before a buffered write
// there is accepted, so that a full disk shows in the write that met it and
// not in a flush whose failure nobody hears. from is where storage is known
// to reach already; *reservedOut receives where it reaches now (end, or
// further when space is reserved ahead without changing the file's size).
// false when the space cannot be had.
bool kernOsReserve(int fd, int64_t from, int64_t end, int64_t *reservedOut);
// Gives back space reserved ahead behind the file's end; called on a
// writable descriptor when the last handle that writes the file closes.
void kernOsTrimReserve(int fd);
// The largest offset a write may reach under the process's file-size
// limit, INT64_MAX without one. A write past it fails as the system would
// fail it, without the signal the system would send.
int64_t kernOsSizeLimit();

#endif
