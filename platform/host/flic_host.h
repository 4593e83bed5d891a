// Our host toolkit: loads the filter library, finds its exports and drives
// them in the order a host follows. The command-line host reaches the filter
// only through this layer.
#ifndef PLATFORM_HOST_FLIC_HOST_H
#define PLATFORM_HOST_FLIC_HOST_H

#include <stdint.h>

#include <string>
#include <vector>

#include "filter/host.h"

struct FilterLibrary {
    void *module = nullptr;
    FltDllMainFn dllMain = nullptr;
    FltInfoFn info = nullptr;
    FltLoadFn load = nullptr;
    FltSaveFn save = nullptr;         // null while the filter has no save
    FltGetStampFn getStamp = nullptr; // null when the filter lacks it
    FltDeletePageFn deletePage = nullptr;
    FltFreeDataFn freeData = nullptr;
    std::string path;
};

// Where the filter is looked for: $FLIC_FILTER, else ../lib beside the
// running program, else the loader's own search.
std::string hostDefaultFilterPath();

// Loads the filter and calls its entry with the attach reason. False with
// a message when it cannot be loaded or lacks fltInfo, fltLoad or
// fltFreeData.
bool hostLoadFilter(FilterLibrary *library, const std::string &path, std::string *error);
void hostUnloadFilter(FilterLibrary *library);

// A page as the host received it.
struct HostPage {
    int32_t width = 0;
    int32_t height = 0;
    int32_t delay = 0;
    std::vector<uint8_t> pixels;         // width bytes a row, row 0 first
    std::vector<uint8_t> palette;        // 256 entries of red, green, blue
    std::vector<int32_t> rowFlags;       // as the filter passed them
};

// One file being read: fltInfo on an open handle and an empty context,
// then loads on that context, then fltFreeData.
struct HostDocument {
    FilterLibrary *library = nullptr;
    std::string path;
    HostFileContext context{};
    FileInfo info{};
    LoadOptions options{};
};

// fltInfo for the file; page is the page the loads will ask for first.
int32_t hostOpenDocument(HostDocument *doc, FilterLibrary *library, const std::string &path,
                         int32_t page = 1);
int32_t hostLoadPage(HostDocument *doc, int32_t page, HostPage *out);
void hostCloseDocument(HostDocument *doc);

// The stamp of a file, with its colours.
int32_t hostGetStamp(FilterLibrary *library, const std::string &path, HostPage *out);
int32_t hostDeletePage(FilterLibrary *library, const std::string &path, int32_t page);

// The message for a result: its name and meaning when it is a result code.
std::string hostResultText(int32_t result);

// 8-bit indexed PNG with a palette of paletteEntries colours (red, green,
// blue). False with a message on failure.
bool hostWritePng(const std::string &path, const HostPage &page, int paletteEntries,
                  std::string *error);

#endif
