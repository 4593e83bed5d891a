/* flicfilter: the header a host compiles against.
 *
 * The host records that cross the filter's exports, the host callbacks, the
 * result codes and the exports themselves. All records belong to the host;
 * the filter uses the fields named here, in this order. Pointers have the
 * platform's size; 32-bit fields are int32_t.
 */
#ifndef FLICFILTER_HOST_H
#define FLICFILTER_HOST_H

#include <stdint.h>

#include "boundary/ombrel.h"

#if defined(_WIN32) && !defined(_WIN64)
#define FLT_CALL __stdcall
#else
#define FLT_CALL
#endif

#if defined(_WIN32)
#define FLT_EXPORT __declspec(dllexport)
#else
#define FLT_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes ------------------------------------------------------ */

enum {
    ResultOk = 1,
    ResultNoMemory = -1,
    ResultSeekFailed = -4,
    ResultWriteFailed = -5,
    ResultReadFailed = -7,
    ResultNoFileName = -8,
    ResultBadFormat = -9,
    ResultFileNotFound = -10,
    ResultOpenFailed = -14,
    ResultBadBitsPerPixel = -27,
    ResultNoStamp = -65
};

/* The name of a result code, or null for a value that is not one of them
 * (a row count or a callback's own value). */
static inline const char *fltResultName(int32_t code)
{
    switch (code) {
    case ResultOk: return "ResultOk";
    case ResultNoMemory: return "ResultNoMemory";
    case ResultSeekFailed: return "ResultSeekFailed";
    case ResultWriteFailed: return "ResultWriteFailed";
    case ResultReadFailed: return "ResultReadFailed";
    case ResultNoFileName: return "ResultNoFileName";
    case ResultBadFormat: return "ResultBadFormat";
    case ResultFileNotFound: return "ResultFileNotFound";
    case ResultOpenFailed: return "ResultOpenFailed";
    case ResultBadBitsPerPixel: return "ResultBadBitsPerPixel";
    case ResultNoStamp: return "ResultNoStamp";
    default: return 0;
    }
}

/* One sentence on what a result code means. */
static inline const char *fltResultMeaning(int32_t code)
{
    switch (code) {
    case ResultOk: return "success";
    case ResultNoMemory: return "no memory was available for a memory block, bitmap record or decode state";
    case ResultSeekFailed: return "a seek in the file failed";
    case ResultWriteFailed: return "fewer bytes were written to the file than asked";
    case ResultReadFailed: return "the file ended before a complete header or chunk could be read";
    case ResultNoFileName: return "the request names no file";
    case ResultBadFormat: return "not a FLIC file that the filter accepts, or a chunk that cannot be decoded";
    case ResultFileNotFound: return "the file to load cannot be opened";
    case ResultOpenFailed: return "the file cannot be opened";
    case ResultBadBitsPerPixel: return "the image is not 8 bits per pixel";
    case ResultNoStamp: return "the first frame carries no postage stamp";
    default: return "a kernel or host operation failed with this value";
    }
}

/* ---- Records ----------------------------------------------------------- */

#define FLT_FORMAT_FLC 134
#define FLT_FORMAT_FLI 61

struct FlicDecodeState; /* the filter's own; opaque to the host */

typedef struct HostFileContext {
    void *hostData;                     /* the host's */
    struct FlicDecodeState *filterData; /* empty (null) until the filter makes a state */
} HostFileContext;

typedef struct LoadOptions {
    int32_t pageNumber; /* 1-based */
    int32_t hostOptions;
} LoadOptions;

typedef struct FileInfo {
    int32_t format; /* 134 FLC, 61 FLI */
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;
    int32_t imageSize;
    uint16_t compression[18]; /* wide (16-bit) characters, zero-terminated */
    int32_t attributeA;
    int32_t attributeB;
    int32_t pageNumber;
    int32_t pageCount;
    int32_t xResolution;
    int32_t yResolution;
    int32_t flags;
    int32_t attributeC;
    int32_t secondWidth;
    int32_t secondHeight;
} FileInfo;

typedef struct InfoRequest {
    int32_t hostTag;
    int32_t fileHandle; /* a kernel file handle open for reading */
    FileInfo *fileInfo;
    HostFileContext *context;
    int32_t hostFlags;
    LoadOptions *loadOptions;
} InfoRequest;

typedef int32_t(FLT_CALL *RowCallback)(int32_t userData, BitmapHandle *bitmap,
                                        const unsigned char *row, int32_t rowFlags,
                                        int32_t rowIndex, int32_t rowCount, int32_t flags);

typedef struct LoadRequest {
    const char *fileName;
    BitmapHandle *bitmap;
    int32_t hostTag;
    RowCallback rowCallback;
    int32_t flags;
    int32_t hostFlags;
    int32_t userData;
    HostFileContext *context;
    LoadOptions *loadOptions;
} LoadRequest;

/* What convertBegin hands back: after two fields the filter does not read,
 * the converted image's colour table (4-byte entries blue, green, red, x). */
typedef struct ConversionContext {
    int32_t hostA;
    int32_t hostB;
    unsigned char colorTable[256 * 4];
} ConversionContext;

typedef int32_t(FLT_CALL *ConvertBeginCallback)(BitmapHandle *bitmap,
                                                 BitmapHandle **convertedBitmapOut,
                                                 int32_t bitsPerPixel, int32_t *flagsInOut,
                                                 unsigned char **rowBufferOut, int32_t one,
                                                 int32_t convertParamA, int32_t convertParamB,
                                                 ConversionContext **conversionContextOut);
typedef int32_t(FLT_CALL *ConvertGetRowCallback)(BitmapHandle *bitmap,
                                                  BitmapHandle *convertedBitmap,
                                                  unsigned char *rowBuffer, int32_t rowIndex,
                                                  int32_t one, int32_t flags,
                                                  int32_t convertParamA, int32_t convertParamB,
                                                  ConversionContext *conversionContext);
typedef int32_t(FLT_CALL *ConvertEndCallback)(BitmapHandle *bitmap,
                                               BitmapHandle **convertedBitmapOut,
                                               int32_t *flagsInOut,
                                               unsigned char **rowBufferOut,
                                               ConversionContext **conversionContextOut);

typedef struct SaveOptions {
    int32_t flags; /* under 0xC00: 0x400 replace, 0x800 insert; 0x10000 more pages */
    int32_t hostOptions;
    int32_t pageNumber; /* 1-based */
} SaveOptions;

#define FLT_SAVE_FLAG_APPEND 4
#define FLT_SAVE_FLAG_FETCHING 0x1000
#define FLT_SAVE_OPTION_MASK 0xC00
#define FLT_SAVE_OPTION_REPLACE 0x400
#define FLT_SAVE_OPTION_INSERT 0x800
/* On a new animation or an append: more pages follow in further saves, so
 * the page is written without the ring frame behind it (the header's size
 * ends with the page). The host's last save goes without it, and that save
 * writes the ring frame. Ignored by replace and insert. */
#define FLT_SAVE_OPTION_MORE_PAGES 0x10000

typedef struct SaveRequest {
    const char *fileName;
    BitmapHandle *bitmap;
    int32_t bitsPerPixel; /* must be 8 */
    int32_t format;       /* must be 134 */
    int32_t flags;
    int32_t convertParamA;
    int32_t convertParamB;
    int32_t hostFlags;
    ConvertBeginCallback convertBegin;
    ConvertEndCallback convertEnd;
    ConvertGetRowCallback convertGetRow;
    BitmapHandle *stampBitmap; /* null when the host supplies no stamp picture */
    SaveOptions *saveOptions;
} SaveRequest;

typedef struct StampRequest {
    const char *fileName;
    BitmapHandle *bitmap; /* recordSize set by the host */
} StampRequest;

typedef struct DeleteRequest {
    const char *fileName;
    int32_t pageNumber; /* 1-based */
} DeleteRequest;

/* ---- Exports (ordinals in the module-definition file) ------------------ */

FLT_EXPORT int32_t FLT_CALL DllMain(void *module, uint32_t reason, void *reserved); /* @1 */
FLT_EXPORT int32_t FLT_CALL fltInfo(InfoRequest *request);             /* @100 */
FLT_EXPORT int32_t FLT_CALL fltLoad(LoadRequest *request);             /* @101 */
FLT_EXPORT int32_t FLT_CALL fltSave(SaveRequest *request);             /* @102 */
FLT_EXPORT int32_t FLT_CALL fltGetStamp(StampRequest *request);        /* @103 */
FLT_EXPORT int32_t FLT_CALL fltDeletePage(DeleteRequest *request);     /* @104 */
FLT_EXPORT int32_t FLT_CALL fltFreeData(struct FlicDecodeState *state, int32_t extra); /* @105 */

typedef int32_t(FLT_CALL *FltDllMainFn)(void *, uint32_t, void *);
typedef int32_t(FLT_CALL *FltInfoFn)(InfoRequest *);
typedef int32_t(FLT_CALL *FltLoadFn)(LoadRequest *);
typedef int32_t(FLT_CALL *FltSaveFn)(SaveRequest *);
typedef int32_t(FLT_CALL *FltGetStampFn)(StampRequest *);
typedef int32_t(FLT_CALL *FltDeletePageFn)(DeleteRequest *);
typedef int32_t(FLT_CALL *FltFreeDataFn)(struct FlicDecodeState *, int32_t);

#ifdef __cplusplus
}
#endif

#endif
