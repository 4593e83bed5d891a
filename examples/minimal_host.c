/* A minimal host of the FLIC filter, written against boundary/host.h and
 * the kernel library alone (docs/host.md explains every step).
 *
 *   minimal_host FILTER FILE NEW
 *
 * FILTER is the filter library (libflicfilter.so, flicfilter.dll), FILE an
 * FLC file and NEW the name of an animation to make. The host describes
 * FILE, loads its first and last pages and its postage stamp, saves a
 * picture of its own as the new animation NEW, appends a second picture to
 * NEW, loads NEW's pages back, deletes page 1 of FILE and describes it
 * again with its first and last pages. It prints what
 * each call gave; pictures and palettes are printed as FNV-1a hashes (of
 * the pixels, row 0 first, width bytes a row, and of 256 palette entries
 * of red, green, blue). Exit status 0 when every call succeeded.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "boundary/host.h"
#include "boundary/ombrel.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

/* ---- The filter's exports ---------------------------------------------- */

static FltInfoFn fltInfoAt;
static FltLoadFn fltLoadAt;
static FltSaveFn fltSaveAt;
static FltGetStampFn fltGetStampAt;
static FltDeletePageFn fltDeletePageAt;
static FltFreeDataFn fltFreeDataAt;

#if defined(_WIN32)
/* By ordinal (filter/flicfilter.def); GetProcAddress(module, "fltInfo")
 * finds the same entries by name. */
static void *exportAt(void *module, const char *name, int ordinal)
{
    (void)name;
    return (void *)GetProcAddress((HMODULE)module, MAKEINTRESOURCEA(ordinal));
}
#else
static void *exportAt(void *module, const char *name, int ordinal)
{
    (void)ordinal;
    return dlsym(module, name);
}
#endif

static void *loadFilter(const char *path)
{
#if defined(_WIN32)
    void *module = (void *)LoadLibraryA(path);
#else
    void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
    if (!module)
        return NULL;
    fltInfoAt = (FltInfoFn)exportAt(module, "fltInfo", 100);
    fltLoadAt = (FltLoadFn)exportAt(module, "fltLoad", 101);
    fltSaveAt = (FltSaveFn)exportAt(module, "fltSave", 102);
    fltGetStampAt = (FltGetStampFn)exportAt(module, "fltGetStamp", 103);
    fltDeletePageAt = (FltDeletePageFn)exportAt(module, "fltDeletePage", 104);
    fltFreeDataAt = (FltFreeDataFn)exportAt(module, "fltFreeData", 105);
    if (!fltInfoAt || !fltLoadAt || !fltSaveAt || !fltGetStampAt || !fltDeletePageAt ||
        !fltFreeDataAt)
        return NULL;
    return module;
}

static void unloadFilter(void *module)
{
#if defined(_WIN32)
    FreeLibrary((HMODULE)module);
#else
    dlclose(module);
#endif
}

/* ---- Printing ------------------------------------------------------------ */

static const char *resultText(int32_t result)
{
    static char number[32];
    const char *name = fltResultName(result);
    if (name)
        return name;
    snprintf(number, sizeof number, "result %ld", (long)result);
    return number;
}

static uint32_t fnv1a(uint32_t hash, const unsigned char *bytes, size_t count)
{
    size_t i;
    for (i = 0; i < count; i++)
        hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

#define FNV_START 2166136261u

/* The pixels of a kernel bitmap at 8 bits, width bytes of each row. */
static uint32_t pixelHash(BitmapHandle *bitmap)
{
    uint32_t hash = FNV_START;
    unsigned char *row = (unsigned char *)malloc(bitmap->width > 0 ? (size_t)bitmap->width : 1);
    int32_t y;
    if (!row)
        return 0;
    for (y = 0; y < bitmap->height; y++) {
        if (kernBitmapGetRow(bitmap, row, y, bitmap->width) != bitmap->width) {
            hash = 0;
            break;
        }
        hash = fnv1a(hash, row, (size_t)bitmap->width);
    }
    free(row);
    return hash;
}

/* A bitmap's colours (4-byte entries blue, green, red, x) as 256 entries of
 * red, green, blue, those it lacks black. */
static uint32_t paletteHash(const BitmapHandle *bitmap)
{
    unsigned char rgb[768];
    const unsigned char *colors = kernBitmapColors(bitmap);
    int32_t count = kernBitmapColorCount(bitmap);
    int32_t i;
    memset(rgb, 0, sizeof rgb);
    for (i = 0; colors && i < count && i < 256; i++) {
        rgb[3 * i] = colors[4 * i + 2];
        rgb[3 * i + 1] = colors[4 * i + 1];
        rgb[3 * i + 2] = colors[4 * i];
    }
    return fnv1a(FNV_START, rgb, sizeof rgb);
}

/* ---- Reading: fltInfo, fltLoad, fltFreeData ------------------------------ */

/* One file being read: its context lives from fltInfo to fltFreeData. */
typedef struct Document {
    const char *path;
    HostFileContext context;
    FileInfo info;
    LoadOptions options;
} Document;

static int32_t openDocument(Document *doc, const char *path)
{
    InfoRequest request;
    int32_t handle, result;
    memset(doc, 0, sizeof *doc);
    doc->path = path;
    doc->options.pageNumber = 1;
    handle = kernFileOpen(path, KERN_OPEN_READ, KERN_PERM_READ);
    if (handle == -1)
        return ResultFileNotFound;
    memset(&request, 0, sizeof request);
    request.fileHandle = handle;
    request.fileInfo = &doc->info;
    request.context = &doc->context;
    request.loadOptions = &doc->options; /* required: the filter writes through it */
    result = fltInfoAt(&request);
    /* The filter reads the header through the handle and keeps nothing of
     * it: the host closes it whatever the result. */
    kernFileClose(handle);
    return result;
}

static void closeDocument(Document *doc)
{
    if (doc->context.filterData)
        fltFreeDataAt(doc->context.filterData, 0);
    doc->context.filterData = NULL;
}

/* The destination of a load. The row callback receives the bitmap's
 * address, and userData is only 32 bits: the record comes first, so that
 * the callback finds the rest of the page from it. */
typedef struct LoadedPage {
    BitmapHandle bitmap;
    int32_t rows;       /* rows received */
    int32_t flagFaults; /* rows whose flags or order were not as promised */
} LoadedPage;

static int32_t FLT_CALL storeRow(int32_t userData, BitmapHandle *bitmap, const unsigned char *row,
                                 int32_t rowFlags, int32_t rowIndex, int32_t rowCount,
                                 int32_t flags)
{
    LoadedPage *page = (LoadedPage *)bitmap;
    int32_t expected = 0x23 | (rowIndex == 0 ? 4 : 0) | (rowIndex == bitmap->height - 1 ? 8 : 0);
    (void)userData;
    (void)flags;
    if (rowFlags != expected || rowIndex != page->rows || rowCount != 1)
        page->flagFaults++;
    page->rows++;
    /* The row is the filter's buffer, valid during this call only. */
    if (kernBitmapPutRow(bitmap, row, rowIndex, bitmap->width) != bitmap->width)
        return 0; /* ends the load; fltLoad returns 0 */
    return 1;
}

static int32_t loadPage(Document *doc, int32_t pageNumber, LoadedPage *page)
{
    LoadRequest request;
    memset(page, 0, sizeof *page);
    if (kernBitmapInit(&page->bitmap, KERN_BITMAP_RECORD_SIZE, doc->info.width,
                       doc->info.height, 8) != 1 ||
        kernBitmapAllocate(&page->bitmap, KERN_BITMAP_STORAGE) != 1)
        return ResultNoMemory;
    doc->options.pageNumber = pageNumber;
    memset(&request, 0, sizeof request);
    request.fileName = doc->path;
    request.bitmap = &page->bitmap;
    request.rowCallback = storeRow;
    request.context = &doc->context;
    request.loadOptions = &doc->options;
    return fltLoadAt(&request);
}

static int readFile(const char *path, const char *label)
{
    Document doc;
    LoadedPage page;
    int32_t result, pages[2], i;
    int failed = 0;

    result = openDocument(&doc, path);
    if (result != ResultOk) {
        printf("%s: info: %s\n", label, resultText(result));
        closeDocument(&doc);
        return 1;
    }
    printf("%s: info: format %ld, %ld x %ld, %ld bits, %ld pages\n", label, (long)doc.info.format,
           (long)doc.info.width, (long)doc.info.height, (long)doc.info.bitsPerPixel,
           (long)doc.info.pageCount);
    pages[0] = 1;
    pages[1] = doc.info.pageCount;
    for (i = 0; i < 2; i++) {
        int rowsAsPromised;
        result = loadPage(&doc, pages[i], &page);
        rowsAsPromised = !page.flagFaults && page.rows == doc.info.height;
        if (result != ResultOk)
            printf("%s: page %ld: %s\n", label, (long)pages[i], resultText(result));
        else if (!rowsAsPromised)
            printf("%s: page %ld: rows not as promised\n", label, (long)pages[i]);
        else
            printf("%s: page %ld: delay %ld, pixels %08lx, palette %08lx\n", label,
                   (long)pages[i], (long)page.bitmap.delay,
                   (unsigned long)pixelHash(&page.bitmap),
                   (unsigned long)paletteHash(&page.bitmap));
        failed |= result != ResultOk || !rowsAsPromised;
        /* Pixel storage and the palette the filter copied in. */
        kernBitmapFree(&page.bitmap);
    }
    closeDocument(&doc);
    return failed;
}

/* ---- The postage stamp: fltGetStamp -------------------------------------- */

static int readStamp(const char *path)
{
    BitmapHandle stamp;
    StampRequest request;
    int32_t result;
    memset(&request, 0, sizeof request);
    memset(&stamp, 0, sizeof stamp);
    stamp.recordSize = KERN_BITMAP_RECORD_SIZE; /* the copy goes into this record */
    request.fileName = path;
    request.bitmap = &stamp;
    result = fltGetStampAt(&request);
    if (result != ResultOk) {
        printf("stamp: %s\n", resultText(result));
        return result != ResultNoStamp;
    }
    printf("stamp: %ld x %ld, %ld colours, pixels %08lx, palette %08lx\n", (long)stamp.width,
           (long)stamp.height, (long)kernBitmapColorCount(&stamp),
           (unsigned long)pixelHash(&stamp), (unsigned long)paletteHash(&stamp));
    kernBitmapFree(&stamp);
    return 0;
}

/* ---- Writing: fltSave with the conversion callbacks ----------------------- */

/* What convertBegin hands out and convertEnd takes back. The filter gets
 * the address of the ConversionContext, which comes first. */
typedef struct Conversion {
    ConversionContext context; /* its colour table: the picture's colours */
    BitmapHandle converted;    /* describes the converted picture; no storage */
    unsigned char *row;        /* one row of converted.bytesPerLine bytes */
} Conversion;

/* The source is already 8 bits a pixel: the conversion hands its rows and
 * colours over as they are. */
static int32_t FLT_CALL convertBegin(BitmapHandle *bitmap, BitmapHandle **convertedBitmapOut,
                                     int32_t bitsPerPixel, int32_t *flagsInOut,
                                     unsigned char **rowBufferOut, int32_t one,
                                     int32_t convertParamA, int32_t convertParamB,
                                     ConversionContext **conversionContextOut)
{
    Conversion *conversion;
    const unsigned char *colors = kernBitmapColors(bitmap);
    int32_t count = kernBitmapColorCount(bitmap);
    (void)flagsInOut;
    (void)one;
    (void)convertParamA;
    (void)convertParamB;
    if (bitsPerPixel != 8 || bitmap->bitsPerPixel != 8)
        return ResultBadBitsPerPixel; /* convertEnd follows all the same */
    conversion = (Conversion *)calloc(1, sizeof *conversion);
    if (!conversion)
        return ResultNoMemory;
    conversion->converted.recordSize = KERN_BITMAP_RECORD_SIZE;
    conversion->converted.width = bitmap->width;
    conversion->converted.height = bitmap->height;
    conversion->converted.bitsPerPixel = 8;
    conversion->converted.bytesPerLine = bitmap->bytesPerLine;
    conversion->converted.rowOrder = bitmap->rowOrder;
    conversion->converted.auxAttribute = bitmap->auxAttribute;
    conversion->row = (unsigned char *)calloc(1, (size_t)bitmap->bytesPerLine);
    if (!conversion->row) {
        free(conversion);
        return ResultNoMemory;
    }
    if (colors && count > 0)
        memcpy(conversion->context.colorTable, colors, (size_t)(count < 256 ? count : 256) * 4);
    *convertedBitmapOut = &conversion->converted;
    *rowBufferOut = conversion->row;
    *conversionContextOut = &conversion->context;
    return 1;
}

/* Row rowIndex of the converted picture into rowBuffer (bytesPerLine
 * bytes): 1, not a byte count, is success. */
static int32_t FLT_CALL convertGetRow(BitmapHandle *bitmap, BitmapHandle *convertedBitmap,
                                      unsigned char *rowBuffer, int32_t rowIndex, int32_t one,
                                      int32_t flags, int32_t convertParamA,
                                      int32_t convertParamB, ConversionContext *conversionContext)
{
    (void)one;
    (void)flags;
    (void)convertParamA;
    (void)convertParamB;
    (void)conversionContext;
    if (kernBitmapGetRow(bitmap, rowBuffer, rowIndex, convertedBitmap->bytesPerLine) !=
        convertedBitmap->bytesPerLine)
        return 0;
    return 1;
}

static int32_t FLT_CALL convertEnd(BitmapHandle *bitmap, BitmapHandle **convertedBitmapOut,
                                   int32_t *flagsInOut, unsigned char **rowBufferOut,
                                   ConversionContext **conversionContextOut)
{
    /* The filter's slots start empty: after a convertBegin that failed
     * before it stored anything, there is nothing to free. */
    Conversion *conversion = (Conversion *)*conversionContextOut;
    (void)bitmap;
    (void)flagsInOut;
    if (conversion) {
        free(conversion->row);
        free(conversion);
    }
    *convertedBitmapOut = NULL;
    *rowBufferOut = NULL;
    *conversionContextOut = NULL;
    return 1;
}

/* A picture of the host's own, width x height at 8 bits with 256 colours;
 * seed makes each one different. */
static int32_t makePicture(BitmapHandle *bitmap, int32_t width, int32_t height, int32_t seed)
{
    unsigned char table[KERN_COLOR_TABLE_ENTRIES * 4];
    unsigned char *row;
    int32_t x, y, i;
    for (i = 0; i < KERN_COLOR_TABLE_ENTRIES; i++) {
        table[4 * i] = (unsigned char)(i * 3 + seed);      /* blue */
        table[4 * i + 1] = (unsigned char)(255 - i);       /* green */
        table[4 * i + 2] = (unsigned char)(i * 7 + seed);  /* red */
        table[4 * i + 3] = 0;
    }
    /* Pixel storage, the colours (all 256 entries are read), row 0 the
     * picture's top line; no attribute of the host's; the reserved two 0. */
    if (kernBitmapCreate(bitmap, KERN_BITMAP_RECORD_SIZE, KERN_BITMAP_STORAGE, width, height, 8, 0,
                         table, KERN_ROW_ORDER_TOP_DOWN, 0, 0) != 1)
        return ResultNoMemory;
    row = (unsigned char *)malloc((size_t)width);
    if (!row) {
        kernBitmapFree(bitmap);
        return ResultNoMemory;
    }
    for (y = 0; y < height; y++) {
        for (x = 0; x < width; x++)
            row[x] = (unsigned char)(((x + seed) / 4 * 16 + y / 3 * 5 + (x * y == seed)) & 0xFF);
        kernBitmapPutRow(bitmap, row, y, width);
    }
    free(row);
    return ResultOk;
}

/* One fltSave of picture into path. flags and options choose the mode
 * (docs/host.md has the table); stamp is the stamp's picture or null. */
static int32_t savePicture(const char *path, BitmapHandle *picture, int32_t flags,
                           SaveOptions *options, BitmapHandle *stamp)
{
    SaveRequest request;
    memset(&request, 0, sizeof request);
    request.fileName = path;
    request.bitmap = picture;
    request.bitsPerPixel = 8;
    request.format = FLT_FORMAT_FLC;
    request.flags = flags;
    request.convertBegin = convertBegin;
    request.convertEnd = convertEnd;
    request.convertGetRow = convertGetRow;
    request.stampBitmap = stamp;
    request.saveOptions = options;
    return fltSaveAt(&request);
}

static int writeFile(const char *path)
{
    BitmapHandle first, second;
    SaveOptions options;
    int32_t result;
    int failed = 0;

    if (makePicture(&first, 37, 23, 1) != ResultOk)
        return 1;
    if (makePicture(&second, 37, 23, 9) != ResultOk) {
        kernBitmapFree(&first);
        return 1;
    }
    printf("picture 1: pixels %08lx, palette %08lx\n", (unsigned long)pixelHash(&first),
           (unsigned long)paletteHash(&first));
    printf("picture 2: pixels %08lx, palette %08lx\n", (unsigned long)pixelHash(&second),
           (unsigned long)paletteHash(&second));

    /* A new animation of one page, its stamp made from the same picture.
     * Mode 0 over an existing FLC file would replace the whole file. */
    memset(&options, 0, sizeof options);
    result = savePicture(path, &first, 0, &options, &first);
    printf("new: %s\n", resultText(result));
    failed |= result != ResultOk;

    /* A new last page: flag 4 in the request, no stamp. */
    if (!failed) {
        result = savePicture(path, &second, FLT_SAVE_FLAG_APPEND, &options, NULL);
        printf("append: %s\n", resultText(result));
        failed |= result != ResultOk;
    }
    kernBitmapFree(&first);
    kernBitmapFree(&second);
    return failed;
}

/* ---- Deleting a page: fltDeletePage --------------------------------------- */

static int deletePage(const char *path, int32_t pageNumber)
{
    DeleteRequest request;
    int32_t result;
    memset(&request, 0, sizeof request);
    request.fileName = path;
    request.pageNumber = pageNumber;
    result = fltDeletePageAt(&request);
    printf("delete page %ld: %s\n", (long)pageNumber, resultText(result));
    return result != ResultOk;
}

int main(int argc, char **argv)
{
    void *filter;
    int failed = 0;
    if (argc != 4) {
        fprintf(stderr, "usage: minimal_host FILTER FILE NEW\n");
        return 2;
    }
    filter = loadFilter(argv[1]);
    if (!filter) {
        fprintf(stderr, "minimal_host: cannot load the filter %s\n", argv[1]);
        return 1;
    }
    failed |= readFile(argv[2], "file");
    failed |= readStamp(argv[2]);
    failed |= writeFile(argv[3]);
    failed |= readFile(argv[3], "new");
    failed |= deletePage(argv[2], 1);
    failed |= readFile(argv[2], "deleted");
    unloadFilter(filter);
    return failed ? 1 : 0;
}
