/* Test seam of the kernel: fault plans, live counters and in-memory files.
 * Tests and fuzzers only; a host never calls these. */
#ifndef OMBREL_TEST_H
#define OMBREL_TEST_H

#include "boundary/ombrel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Operations that can be made to fail. Calls whose results nobody reads
 * (close, free, release, access, copy colours, copy) are never failed. */
typedef enum KernOp {
    KernOpAny = -1,
    KernOpFileOpen = 0,
    KernOpFileSeek,
    KernOpFileRead,
    KernOpFileWrite,
    KernOpMemAlloc,
    KernOpStateAlloc,
    KernOpBitmapInit,
    KernOpBitmapAllocate,
    KernOpBitmapGetRow,
    KernOpBitmapPutRow,
    KernOpBitmapSetColors,
    KernOpBitmapCreate,
    KernOpBitmapResize,
    KernOpBitmapColorResolve,
    KernOpBitmapAdjust,
    KernOpCount
} KernOp;

/* Clears the fault plan and the call counters. Live counters are kept. */
KERN_API void KERN_CALL kernTestReset(void);

/* The nth fallible call (1-based, counted from now) of op, or of any
 * operation with KernOpAny, fails as that operation fails: open gives -1,
 * seek -1, read and write a short count (half of what was asked, rounded
 * down; nothing at all for a truncating write, which gives -1), allocation
 * null, a bitmap operation the value 0. n of 0 clears the plan. */
KERN_API void KERN_CALL kernTestFailCall(int64_t n, int32_t op);

/* Fallible calls counted since the last reset, and whether the planned
 * fault has fired. */
KERN_API int64_t KERN_CALL kernTestCallCount(void);
KERN_API int32_t KERN_CALL kernTestFaultFired(void);

typedef struct KernLiveCounts {
    int32_t openFiles;
    int32_t memBlocks;
    int32_t states;
    int32_t bitmapStorage; /* bitmaps that hold pixel or colour storage */
} KernLiveCounts;

KERN_API void KERN_CALL kernTestLiveCounts(KernLiveCounts *counts);

/* Reads the kernel has asked the system for, on disk files, since the
 * process began: what its buffers and read cache did not serve. */
KERN_API int64_t KERN_CALL kernTestDiskReads(void);

/* While enabled (not 0), every look the kernel takes at a disk file's size
 * and times sees the times as 0, as on a file system whose clock is too
 * coarse to tell two changes apart: a change that keeps the file's size
 * then gives the same stamp twice, and only the kernel's second look at the
 * file's first bytes can tell it. */
KERN_API void KERN_CALL kernTestSameFileTimes(int32_t enable);

/* In-memory files. Once enabled, names that begin with "mem:" open files
 * held in memory instead of the disk. put replaces a file's bytes (creating
 * it); get returns its current size and copies up to capacity bytes;
 * remove deletes it. get returns -1 for a file that does not exist. */
KERN_API void KERN_CALL kernTestMemFilesEnable(int32_t enable);
KERN_API void KERN_CALL kernTestMemFilePut(const char *name, const void *data, int32_t size);
KERN_API int32_t KERN_CALL kernTestMemFileGet(const char *name, void *data, int32_t capacity);
KERN_API void KERN_CALL kernTestMemFileRemove(const char *name);

#ifdef __cplusplus
}
#endif

#endif
