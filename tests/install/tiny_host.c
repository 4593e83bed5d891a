/* The smallest host of an installed filter: links the filter and the kernel
 * (pkg-config flicfilter, or find_package(flicfilter) and
 * flicfilter::flicfilter), describes FILE with fltInfo and loads page 1
 * with fltLoad. Prints the description, then the page's rows, delay and a
 * hash of its pixels and palette:
 *
 *   tiny_host FILE
 *   FLC 64x48 8 bits, 12 pages
 *   page 1: 48 rows, delay 70 ms, hash 1a2b3c4d
 */
#include <stdio.h>

#include "boundary/host.h"

static unsigned long hash = 2166136261UL; /* FNV-1a, 32 bits */
static int32_t rows;

static void mix(const unsigned char *bytes, long count)
{
    for (long i = 0; i < count; i++)
        hash = ((hash ^ bytes[i]) * 16777619UL) & 0xFFFFFFFFUL;
}

static int32_t FLT_CALL takeRow(int32_t userData, BitmapHandle *bitmap, const unsigned char *row,
                                int32_t rowFlags, int32_t rowIndex, int32_t rowCount,
                                int32_t flags)
{
    (void)userData;
    (void)rowFlags;
    (void)rowIndex;
    (void)rowCount;
    (void)flags;
    mix(row, bitmap->width);
    rows++;
    return 1;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: tiny_host FILE\n");
        return 2;
    }
    int32_t file = kernFileOpen(argv[1], KERN_OPEN_READ, KERN_PERM_READ);
    if (file < 0) {
        fprintf(stderr, "tiny_host: cannot open %s\n", argv[1]);
        return 1;
    }
    HostFileContext context = {0, 0};
    FileInfo info = {0};
    LoadOptions options = {1, 0};
    InfoRequest infoRequest = {0};
    infoRequest.fileHandle = file;
    infoRequest.fileInfo = &info;
    infoRequest.context = &context;
    infoRequest.loadOptions = &options;
    int32_t result = fltInfo(&infoRequest);
    kernFileClose(file);
    if (result != ResultOk) {
        fprintf(stderr, "tiny_host: fltInfo: %s\n", fltResultMeaning(result));
        return 1;
    }
    printf("%s %dx%d %d bits, %d pages\n", info.format == FLT_FORMAT_FLC ? "FLC" : "FLI",
           (int)info.width, (int)info.height, (int)info.bitsPerPixel, (int)info.pageCount);

    BitmapHandle page;
    kernBitmapInit(&page, KERN_BITMAP_RECORD_SIZE, info.width, info.height, 8);
    LoadRequest load = {0};
    load.fileName = argv[1];
    load.bitmap = &page;
    load.rowCallback = takeRow;
    load.context = &context;
    load.loadOptions = &options;
    result = fltLoad(&load);
    int32_t delay = page.delay;
    if (result == ResultOk)
        mix(kernBitmapColors(&page), 4L * kernBitmapColorCount(&page));
    kernBitmapFree(&page);
    fltFreeData(context.filterData, 0);
    if (result != ResultOk) {
        fprintf(stderr, "tiny_host: fltLoad: %s\n", fltResultMeaning(result));
        return 1;
    }
    printf("page 1: %d rows, delay %d ms, hash %08lx\n", (int)rows, (int)delay, hash);
    return 0;
}
