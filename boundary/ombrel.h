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
    int32_t recordSize;   /* the record's size in bytes, KERN_BITMAP_RECORD_SIZE or more */
    int32_t width;        /* pixels */
    int32_t height;       /* rows */
    int32_t bitsPerPixel; /* 1, 4, 8, 16, 24 or 32 */
    int32_t bytesPerLine; /* a stored row: width x bitsPerPixel bits, rounded up to 4 bytes */
    int32_t rowOrder;     /* KERN_ROW_ORDER_TOP_DOWN or KERN_ROW_ORDER_BOTTOM_UP */
    int32_t auxAttribute; /* kept with the picture; the kernel gives it no meaning */
    int32_t delay;        /* milliseconds: a loaded page's delay */
    unsigned char kernelData[KERN_BITMAP_RECORD_SIZE - 32];
} BitmapHandle;

/* rowOrder: which line of the picture a bitmap's row 0 is. Top down, row 0
 * is the picture's first (top) line, as kernBitmapInit sets it and as a
 * loaded page comes; bottom up, row 0 is its last line, and the filter
 * takes the rows of such a source last first, so that the animation shows
 * the picture upright. */
#define KERN_ROW_ORDER_TOP_DOWN 1
#define KERN_ROW_ORDER_BOTTOM_UP 4

/* The flag of kernBitmapAllocate and kernBitmapCreate: pixel storage for
 * the whole picture (the one value there is). */
#define KERN_BITMAP_STORAGE 1

/* A colour table: this many 4-byte entries (blue, green, red, a fourth
 * byte), the most a bitmap holds; kernBitmapCreate reads all of them. */
#define KERN_COLOR_TABLE_ENTRIES 256

/* kernBitmapResize's mode: nearest neighbour (the one there is). */
#define KERN_RESIZE_NEAREST 2

/* kernBitmapColorResolve's flags: each pixel to the nearest colour of the
 * table, not dithered (the one way there is). */
#define KERN_RESOLVE_NEAREST 0x10010

/* Open modes and permissions: kernFileOpen's mode and permission, in
 * these three pairs. */
#define KERN_OPEN_READ 0            /* with KERN_PERM_READ: an existing file, read only */
#define KERN_OPEN_READWRITE 2       /* with KERN_PERM_WRITE: an existing file */
#define KERN_OPEN_READWRITE_CREATE 0x102 /* with KERN_PERM_WRITE: created when missing */
#define KERN_PERM_WRITE 0x80
#define KERN_PERM_READ 0x100

/* Seek origins. */
#define KERN_SEEK_SET 0
#define KERN_SEEK_CUR 1
#define KERN_SEEK_END 2

/* Files. A handle is a small non-negative number; -1 is failure. Reads and
 * writes are buffered per handle, so small transfers are cheap. Seek gives
 * the new position (offset from the origin, KERN_SEEK_*), read and write
 * the bytes moved (a read fewer at the end of the file, a write to a
 * handle opened read only 0). A write of 0 bytes ends the file at the
 * current position. Close gives 1, or -1 for an unknown handle or one
 * whose buffered bytes did not all reach the file. */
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

/* Bitmaps. A record is the caller's memory of recordSize bytes, at least
 * KERN_BITMAP_RECORD_SIZE; the kernel keeps its pixel storage and colour
 * table behind the record's kernel part. Pixel storage is zero-filled when
 * allocated. Rows are refused (a count other than the one asked comes back)
 * when the row lies outside the picture or the count exceeds bytesPerLine.
 * Colour tables have 4-byte entries: blue, green, red, 0. The calls that
 * report give 1 for success and 0 for a failure. */

/* Fills the record's public fields for width x height at bitsPerPixel
 * (rowOrder KERN_ROW_ORDER_TOP_DOWN, auxAttribute and delay 0), with no
 * pixel storage and no colours; whatever the record held before is
 * neither read nor freed. */
KERN_API int32_t KERN_CALL kernBitmapInit(BitmapHandle *bitmap, int32_t recordSize, int32_t width,
                                          int32_t height, int32_t bitsPerPixel);
/* Pixel storage for the picture the record describes; flag is
 * KERN_BITMAP_STORAGE. */
KERN_API int32_t KERN_CALL kernBitmapAllocate(BitmapHandle *bitmap, int32_t flag);
/* A count of users, raised and lowered in pairs; both always give 1. */
KERN_API int32_t KERN_CALL kernBitmapAccess(BitmapHandle *bitmap);
KERN_API int32_t KERN_CALL kernBitmapRelease(BitmapHandle *bitmap);
/* Frees the pixel storage and the colour table; the record stays the
 * caller's (gives 1, also for a record that holds nothing). */
KERN_API int32_t KERN_CALL kernBitmapFree(BitmapHandle *bitmap);
/* count bytes of row (0-based, in storage order) out of or into buffer:
 * count for success. */
KERN_API int32_t KERN_CALL kernBitmapGetRow(BitmapHandle *bitmap, void *buffer, int32_t row,
                                            int32_t count);
KERN_API int32_t KERN_CALL kernBitmapPutRow(BitmapHandle *bitmap, const void *buffer, int32_t row,
                                            int32_t count);
/* The first count entries (1 to KERN_COLOR_TABLE_ENTRIES) of table become
 * the bitmap's colours; the entries after them are black. */
KERN_API int32_t KERN_CALL kernBitmapSetColors(BitmapHandle *bitmap, const void *table,
                                               int32_t count);
/* destination takes source's colours (none when source has none). */
KERN_API int32_t KERN_CALL kernBitmapCopyColors(BitmapHandle *destination,
                                                const BitmapHandle *source);
/* destination (a record of destinationRecordSize bytes) becomes a copy of
 * source's public fields, pixels and colours, with storage of its own;
 * what destination held is freed. */
KERN_API int32_t KERN_CALL kernBitmapCopy(BitmapHandle *destination, const BitmapHandle *source,
                                          int32_t destinationRecordSize);
/* kernBitmapInit, kernBitmapAllocate and the colours in one call: flag is
 * KERN_BITMAP_STORAGE; colorTable is null (no colours) or
 * KERN_COLOR_TABLE_ENTRIES entries of 4 bytes, all of which are read;
 * rowOrder and auxAttribute are stored in the record as given; reservedA
 * and reservedB are 0. */
KERN_API int32_t KERN_CALL kernBitmapCreate(BitmapHandle *bitmap, int32_t recordSize, int32_t flag,
                                            int32_t width, int32_t height, int32_t bitsPerPixel,
                                            int32_t auxAttribute, const void *colorTable,
                                            int32_t rowOrder, int32_t reservedA,
                                            int32_t reservedB);
/* The picture scaled to width x height, so that palette indices stay valid
 * at 8 bits; mode is KERN_RESIZE_NEAREST. */
KERN_API int32_t KERN_CALL kernBitmapResize(BitmapHandle *bitmap, int32_t width, int32_t height,
                                            int32_t mode);
/* Every pixel of source to the nearest of the count entries of table
 * starting at first, through the source's colours; destination (which may
 * be source) becomes an 8-bit bitmap whose colours are those entries.
 * bitsPerPixel is 8, flags KERN_RESOLVE_NEAREST, reservedA and reservedB 0. */
KERN_API int32_t KERN_CALL kernBitmapColorResolve(BitmapHandle *destination,
                                                  BitmapHandle *source,
                                                  int32_t destinationRecordSize,
                                                  int32_t bitsPerPixel, int32_t flags,
                                                  const void *table, int32_t first, int32_t count,
                                                  int32_t reservedA, int32_t reservedB);
/* The filter calls it on a postage stamp it decoded, before it sets the
 * stamp's colours; ours changes nothing and gives 1. */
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
