/* Ombrel: the kernel library the host toolkit gives its filters.
 *
 * Files, memory blocks, the decode-state block and bitmaps. Every call takes
 * and returns 32-bit values; 1 means success where a call reports anything.
 * On 32-bit Windows every entry point is stdcall, as the host's are.
 */
#ifndef OMBREL_H
#define OMBREL_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define KERN_CALL __stdcall
#else
#define KERN_CALL
#endif

#if defined(_WIN32)
#if defined(OMBREL_BUILD)
#define KERN_API __declspec(dllexport)
#else
#define KERN_API __declspec(dllimport)
#endif
#else
#define KERN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the bitmap record the filter allocates and declares. */
#define KERN_BITMAP_RECORD_SIZE 164

/* The kernel's bitmap record. The eight public fields come first, in this
 * order; the rest of the 164 bytes is the kernel's own. */
typedef struct BitmapHandle {
    int32_t recordSize;
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;
    int32_t bytesPerLine;
    int32_t rowOrder;     /* 4: encoders take rows last first */
    int32_t auxAttribute;
    int32_t delay;
    unsigned char kernelData[KERN_BITMAP_RECORD_SIZE - 32];
} BitmapHandle;

/* Open modes and permissions. */
#define KERN_OPEN_READ 0            /* with KERN_PERM_READ: an existing file, read only */
#define KERN_OPEN_READWRITE 2       /* with KERN_PERM_WRITE: an existing file */
#define KERN_OPEN_READWRITE_CREATE 0x102 /* created when missing */
#define KERN_PERM_WRITE 0x80
#define KERN_PERM_READ 0x100

/* Seek origins. */
#define KERN_SEEK_SET 0
#define KERN_SEEK_CUR 1
#define KERN_SEEK_END 2

/* Files. A handle is a small non-negative number; -1 is failure. Reads and
 * writes are buffered per handle, so small transfers are cheap. A write of
 * 0 bytes ends the file at the current position. Close gives 1, or -1 for
 * an unknown handle or one whose buffered bytes did not all reach the file. */
KERN_API int32_t KERN_CALL kernFileOpen(const char *name, int32_t mode, int32_t permission);
KERN_API int32_t KERN_CALL kernFileClose(int32_t handle);
KERN_API int32_t KERN_CALL kernFileSeek(int32_t handle, int32_t offset, int32_t origin);
KERN_API int32_t KERN_CALL kernFileRead(int32_t handle, void *buffer, int32_t count);
KERN_API int32_t KERN_CALL kernFileWrite(int32_t handle, const void *buffer, int32_t count);

/* Memory blocks (contents undefined) and the decode-state block. */
KERN_API void *KERN_CALL kernMemAlloc(int32_t size);
KERN_API void KERN_CALL kernMemFree(void *block);
KERN_API void *KERN_CALL kernStateAlloc(int32_t size);
KERN_API void KERN_CALL kernStateFree(void *block);

/* Bitmaps. Pixel storage is zero-filled when allocated. Rows are refused
 * (a count other than the one asked comes back) when the row lies outside
 * the picture or the count exceeds bytesPerLine. Colour tables have 4-byte
 * entries: blue, green, red, 0. */
KERN_API int32_t KERN_CALL kernBitmapInit(BitmapHandle *bitmap, int32_t recordSize, int32_t width,
                                          int32_t height, int32_t bitsPerPixel);
KERN_API int32_t KERN_CALL kernBitmapAllocate(BitmapHandle *bitmap, int32_t flag);
KERN_API int32_t KERN_CALL kernBitmapAccess(BitmapHandle *bitmap);
KERN_API int32_t KERN_CALL kernBitmapRelease(BitmapHandle *bitmap);
KERN_API int32_t KERN_CALL kernBitmapFree(BitmapHandle *bitmap);
KERN_API int32_t KERN_CALL kernBitmapGetRow(BitmapHandle *bitmap, void *buffer, int32_t row,
                                            int32_t count);
KERN_API int32_t KERN_CALL kernBitmapPutRow(BitmapHandle *bitmap, const void *buffer, int32_t row,
                                            int32_t count);
KERN_API int32_t KERN_CALL kernBitmapSetColors(BitmapHandle *bitmap, const void *table,
                                               int32_t count);
KERN_API int32_t KERN_CALL kernBitmapCopyColors(BitmapHandle *destination,
                                                const BitmapHandle *source);
KERN_API int32_t KERN_CALL kernBitmapCopy(BitmapHandle *destination, const BitmapHandle *source,
                                          int32_t destinationRecordSize);
KERN_API int32_t KERN_CALL kernBitmapCreate(BitmapHandle *bitmap, int32_t recordSize, int32_t flag,
                                            int32_t width, int32_t height, int32_t bitsPerPixel,
                                            int32_t auxAttribute, const void *colorTable,
                                            int32_t rowOrder, int32_t reservedA,
                                            int32_t reservedB);
/* Nearest neighbour, so that palette indices stay valid at 8 bits. */
KERN_API int32_t KERN_CALL kernBitmapResize(BitmapHandle *bitmap, int32_t width, int32_t height,
                                            int32_t mode);
/* Every pixel of source to the nearest of the count entries of table
 * starting at first, through the source's colours; destination becomes an
 * 8-bit bitmap whose colours are that table. */
KERN_API int32_t KERN_CALL kernBitmapColorResolve(BitmapHandle *destination,
                                                  BitmapHandle *source,
                                                  int32_t destinationRecordSize,
                                                  int32_t bitsPerPixel, int32_t flags,
                                                  const void *table, int32_t first, int32_t count,
                                                  int32_t reservedA, int32_t reservedB);
KERN_API int32_t KERN_CALL kernBitmapAdjust(BitmapHandle *bitmap);

/* For hosts: write-backs that lost bytes since the kernel was loaded. A
 * write takes its bytes into the handle's buffer; when a later write-back
 * (at close, at a refill, or for another handle of the file) cannot put
 * them on the file, the handle takes no more writes and its close gives -1,
 * but a caller that ignores close learns nothing. A host that finds this
 * count changed across a filter call does not trust what the call wrote. */
KERN_API int32_t KERN_CALL kernFileLostWrites(void);

/* What a bitmap holds, for hosts: its colour count and table (4-byte
 * entries), null when it has none. */
KERN_API int32_t KERN_CALL kernBitmapColorCount(const BitmapHandle *bitmap);
KERN_API const unsigned char *KERN_CALL kernBitmapColors(const BitmapHandle *bitmap);

#ifdef __cplusplus
}
#endif

#endif
