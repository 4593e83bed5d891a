// Fuzz target: the input is a FLIC file held in memory; its last byte picks
// what is done with it (describe and load every page, load pages in a
// scrambled order). Without libFuzzer it builds as a program that replays
// the files and folders named on its command line.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "filter/host.h"
#include "platform/kernel/ombrel_test.h"

namespace {

// Drops the row: the loads here are run for how they treat memory and handles, and the pixels are
// not checked.
int32_t FLT_CALL acceptRow(int32_t, BitmapHandle *, const unsigned char *, int32_t, int32_t,
                           int32_t, int32_t)
{
    return 1;
}

// One context serves fltInfo and each load, so what the filter keeps in it carries over from page
// to page. The first failing load ends the loop.
int32_t loadPages(const char *name, uint8_t order)
{
    int32_t file = kernFileOpen(name, KERN_OPEN_READ, KERN_PERM_READ);
    if (file < 0)
        return ResultFileNotFound;
    FileInfo info{};
    HostFileContext context{};
    LoadOptions options{};
    options.pageNumber = 1;
    InfoRequest request{};
    request.fileHandle = file;
    request.fileInfo = &info;
    request.context = &context;
    request.loadOptions = &options;
    int32_t result = fltInfo(&request);
    kernFileClose(file);
    // At most 64 pages are loaded, so a header that claims a huge count can't stall a run; a count
    // of zero or less loads none.
    int32_t pages = info.pageCount < 64 ? info.pageCount : 64;
    for (int32_t i = 0; result == ResultOk && i < pages; i++) {
        // An odd order byte scrambles the requests, over -1 to pages, so numbers outside the file
        // are asked for too. With order 3 and 4 pages the requests are 2, 3, 4, -1.
        int32_t page = order & 1 ? (i * 7 + order) % (pages + 2) - 1 : i + 1;
        BitmapHandle destination;
        kernBitmapInit(&destination, KERN_BITMAP_RECORD_SIZE, info.width, info.height, 8);
        options.pageNumber = page;
        LoadRequest load{};
        load.fileName = name;
        load.bitmap = &destination;
        load.rowCallback = acceptRow;
        load.context = &context;
        load.loadOptions = &options;
        result = fltLoad(&load);
        // Freed on failed loads as well, since each pass sets up a new bitmap.
        kernBitmapFree(&destination);
    }
    // Must come after the last load, which may still use this data, and before the caller counts
    // live blocks.
    if (context.filterData)
        fltFreeData(context.filterData, 0);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The size must be at least 1 for the last byte to exist; an input of just that byte gives an
    // empty file.
    if (size == 0 || size > (1 << 20))
        return 0;
    kernTestMemFilesEnable(1);
    const char *name = "mem:fuzz-input";
    kernTestMemFilePut(name, data, static_cast<int32_t>(size - 1));
    loadPages(name, data[size - 1]);
    kernTestMemFileRemove(name);
    KernLiveCounts live{};
    kernTestLiveCounts(&live);
    // A leak traps, so it counts as a crash under libFuzzer and stops a replay too.
    if (live.openFiles || live.memBlocks || live.states || live.bitmapStorage) {
        fprintf(stderr, "leak: files %d blocks %d states %d bitmaps %d\n", live.openFiles,
                live.memBlocks, live.states, live.bitmapStorage);
        __builtin_trap();
    }
    return 0;
}

#ifndef FLIC_LIBFUZZER
static bool replayFile(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    // Replay the file with every choice of the last byte that matters.
    for (uint8_t op : {0, 1, 3}) {
        // The appended byte is cut off again by the target, so the filter sees the whole file: 0
        // loads in ascending order, 1 and 3 scramble from different offsets.
        std::vector<uint8_t> input = bytes;
        input.push_back(op);
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    return true;
}

int main(int argc, char **argv)
{
    int files = 0;
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) != 0)
            continue; // an absent corpus folder is not an error
        if (S_ISDIR(st.st_mode)) {
            DIR *d = opendir(argv[i]);
            while (d) {
                struct dirent *e = readdir(d);
                if (!e)
                    break;
                std::string p = std::string(argv[i]) + "/" + e->d_name;
                struct stat fs;
                // Subfolders, "." and ".." fail the regular-file test, so folders are not searched
                // recursively.
                if (stat(p.c_str(), &fs) == 0 && S_ISREG(fs.st_mode) && replayFile(p))
                    files++;
            }
            if (d)
                closedir(d);
        } else if (replayFile(argv[i])) {
            files++;
        }
    }
    printf("replayed %d files\n", files);
    return 0;
}
#endif
