#include "host/flic_host.h"

#include "host/files.h"

#include <stdlib.h>
#include <string.h>

#include "boundary/ombrel.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#endif

#ifndef FLIC_DEFAULT_FILTER_NAME
// A build may define its own name. The versioned name falls back to this one, and the last two
// paths tried by hostDefaultFilterPath are then the same.
#define FLIC_DEFAULT_FILTER_NAME "libflicfilter.so"
#endif
// The versioned name that an installed runtime has without the unversioned
// link, and the installed library folder from the installed bin folder.
#ifndef FLIC_FILTER_SONAME
#define FLIC_FILTER_SONAME FLIC_DEFAULT_FILTER_NAME
#endif
#ifndef FLIC_INSTALLED_LIB_DIR
#define FLIC_INSTALLED_LIB_DIR "../lib"
#endif

namespace {

void *findSymbol(void *module, const char *name)
{
#if defined(_WIN32)
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
    return dlsym(module, name);
#endif
}

// Gives null for a name the module does not export, so an optional entry point has to be tested
// before it is called.
template <typename Fn> Fn symbol(void *module, const char *name)
{
    return reinterpret_cast<Fn>(findSymbol(module, name));
}

std::string programDirectory()
{
#if defined(_WIN32)
    // A long path is cut at 32767 characters, the longest Windows has.
    std::wstring buffer(MAX_PATH, L'\0');
    DWORD n;
    while ((n = GetModuleFileNameW(nullptr, &buffer[0], static_cast<DWORD>(buffer.size()))) ==
               buffer.size() &&
           buffer.size() < 32768)
        buffer.resize(buffer.size() * 2);
    std::string p = hostFromWide(buffer.data(), n);
    size_t slash = p.find_last_of("\\/");
    return slash == std::string::npos ? "." : p.substr(0, slash);
#else
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return ".";
    std::string p(buffer, static_cast<size_t>(n));
    size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
#endif
}

bool fileExists(const std::string &path)
{
#if defined(_WIN32)
    std::wstring name;
    return hostToWide(path, &name) && GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    return access(path.c_str(), F_OK) == 0;
#endif
}

// Rows arrive through a callback that gets a 32-bit user value, so loads in
// progress are found through a small table indexed by it. A load keeps the
// page's storage from the load before (a page of the same size needs no new
// memory) and zeroes only the rows the filter does not deliver: nextRow is
// the first row not yet received while rows come in order; the first row out
// of order zeroes every row from nextRow on before it is stored.
struct ActiveLoad {
    // Null marks a free slot. The page belongs to the caller of hostLoadPage and must outlive the
    // load.
    HostPage *page;
    int32_t nextRow;
    bool inOrder;
};
std::vector<ActiveLoad> gActiveLoads;

// Clears from row to the bottom of the page; a row equal to the height clears nothing, which is
// the case after a complete load.
void zeroRowsFrom(HostPage *page, int32_t row)
{
    if (row < page->height && page->width > 0)
        memset(page->pixels.data() + static_cast<size_t>(row) * page->width, 0,
               static_cast<size_t>(page->height - row) * static_cast<size_t>(page->width));
}

// Stores one row for the load that userData names. It returns 0, storing nothing, for an unknown
// or finished load, a rowCount other than 1 or a row outside the page.
int32_t FLT_CALL collectRow(int32_t userData, BitmapHandle *bitmap, const unsigned char *row,
                            int32_t rowFlags, int32_t rowIndex, int32_t rowCount, int32_t flags)
{
    (void)bitmap;
    (void)flags;
    if (userData < 0 || static_cast<size_t>(userData) >= gActiveLoads.size() ||
        !gActiveLoads[userData].page || rowCount != 1)
        return 0;
    ActiveLoad &load = gActiveLoads[userData];
    HostPage *page = load.page;
    if (rowIndex < 0 || rowIndex >= page->height)
        return 0;
    // In a page of 5 rows that arrive as 0, 1, 4, row 4 finds nextRow at 2: rows 2 to 4 are
    // zeroed, then row 4 is stored. The clearing must come before the copy and happen once, or it
    // would wipe rows already received.
    if (load.inOrder && rowIndex != load.nextRow) {
        zeroRowsFrom(page, load.nextRow);
        load.inOrder = false;
    }
    if (load.inOrder)
        load.nextRow++;
    // A page 0 pixels wide has no storage to copy into.
    if (page->width > 0)
        memcpy(page->pixels.data() + static_cast<size_t>(rowIndex) * page->width, row,
               static_cast<size_t>(page->width));
    // Flags are kept in order of arrival, which is not row order when rows come out of order.
    page->rowFlags.push_back(rowFlags);
    return 1;
}

// Turns four-byte colour entries into three-byte ones in reverse order, so 10 20 30 00 becomes 30
// 20 10. The result is 768 bytes in every case: missing colours stay zero and those past 256 are
// dropped.
void paletteFrom(const BitmapHandle *bitmap, HostPage *out)
{
    out->palette.assign(768, 0);
    const unsigned char *colors = kernBitmapColors(bitmap);
    int32_t count = kernBitmapColorCount(bitmap);
    for (int32_t i = 0; colors && i < count && i < 256; i++) {
        out->palette[3 * i] = colors[4 * i + 2];
        out->palette[3 * i + 1] = colors[4 * i + 1];
        out->palette[3 * i + 2] = colors[4 * i];
    }
}

} // namespace

std::string hostDefaultFilterPath()
{
#if defined(_WIN32)
    const wchar_t *env = _wgetenv(L"FLIC_FILTER");
    if (env && *env)
        return hostFromWide(env, wcslen(env));
#else
    const char *env = getenv("FLIC_FILTER");
    if (env && *env)
        return env;
#endif
    std::string dir = programDirectory();
#if defined(_WIN32)
    for (const char *candidate : {"\\flicfilter.dll", "\\..\\lib\\flicfilter.dll"})
#else
    for (const char *candidate :
         {"/../lib/" FLIC_DEFAULT_FILTER_NAME, "/" FLIC_DEFAULT_FILTER_NAME,
          "/" FLIC_INSTALLED_LIB_DIR "/" FLIC_DEFAULT_FILTER_NAME,
          "/" FLIC_INSTALLED_LIB_DIR "/" FLIC_FILTER_SONAME})
#endif
    {
        std::string p = dir + candidate;
        if (fileExists(p))
            return p;
    }
    return FLIC_DEFAULT_FILTER_NAME;
}

const char *hostInstalledLibDir()
{
#if defined(_WIN32)
    return "";
#else
    return FLIC_INSTALLED_LIB_DIR;
#endif
}

bool hostLoadFilter(FilterLibrary *library, const std::string &path, std::string *error)
{
#if defined(_WIN32)
    std::wstring name;
    void *module =
        hostToWide(path, &name) ? reinterpret_cast<void *>(LoadLibraryW(name.c_str())) : nullptr;
    if (!module) {
        *error = "cannot load the filter " + path;
        return false;
    }
#else
    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char *why = dlerror();
        *error = "cannot load the filter " + path + (why ? std::string(": ") + why : "");
        return false;
    }
#endif
    library->module = module;
    library->path = path;
    library->dllMain = symbol<FltDllMainFn>(module, "DllMain");
    library->info = symbol<FltInfoFn>(module, "fltInfo");
    library->load = symbol<FltLoadFn>(module, "fltLoad");
    library->save = symbol<FltSaveFn>(module, "fltSave");
    library->getStamp = symbol<FltGetStampFn>(module, "fltGetStamp");
    library->deletePage = symbol<FltDeletePageFn>(module, "fltDeletePage");
    library->freeData = symbol<FltFreeDataFn>(module, "fltFreeData");
    if (!library->info || !library->load || !library->freeData) {
        *error = "the filter " + path + " lacks fltInfo, fltLoad or fltFreeData";
        hostUnloadFilter(library);
        return false;
    }
    if (library->dllMain)
        library->dllMain(module, 1, nullptr); // process attach
    return true;
}

void hostUnloadFilter(FilterLibrary *library)
{
    // Lets a caller unload a table that holds no module.
    if (!library->module)
        return;
    if (library->dllMain)
        library->dllMain(library->module, 0, nullptr); // process detach
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(library->module));
#else
    dlclose(library->module);
#endif
    *library = FilterLibrary();
}

// Keeps the library pointer for later loads, so the library must outlive the document. The old
// context is dropped without being freed; a document being reused has to go through
// hostCloseDocument first.
int32_t hostOpenDocument(HostDocument *doc, FilterLibrary *library, const std::string &path,
                         int32_t page)
{
    doc->library = library;
    doc->path = path;
    doc->context = HostFileContext();
    doc->info = FileInfo();
    doc->options = LoadOptions();
    doc->options.pageNumber = page;

    int32_t handle = kernFileOpen(path.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
    if (handle < 0)
        return ResultFileNotFound;
    InfoRequest request{};
    request.fileHandle = handle;
    request.fileInfo = &doc->info;
    request.context = &doc->context;
    request.loadOptions = &doc->options;
    int32_t result = library->info(&request);
    // The handle serves the info call alone; hostLoadPage gives the filter the path instead.
    kernFileClose(handle);
    return result;
}

// Needs a document that opened successfully, since the page size comes from its info. Delay,
// palette and pixels are filled in even when the load fails, with zeros for the rows that never
// arrived.
int32_t hostLoadPage(HostDocument *doc, int32_t page, HostPage *out)
{
    BitmapHandle destination;
    kernBitmapInit(&destination, KERN_BITMAP_RECORD_SIZE, doc->info.width, doc->info.height, 8);

    out->width = doc->info.width;
    out->height = doc->info.height;
    out->delay = 0;
    // resize keeps old pixels when the size is unchanged, so a row that is neither delivered nor
    // zeroed would show the page before.
    out->pixels.resize(static_cast<size_t>(out->width) * static_cast<size_t>(out->height));
    out->rowFlags.clear();

    // Takes the first free slot and grows the table only when all are busy. One load at a time
    // therefore keeps using slot 0.
    size_t slot = 0;
    while (slot < gActiveLoads.size() && gActiveLoads[slot].page)
        slot++;
    if (slot == gActiveLoads.size())
        gActiveLoads.push_back(ActiveLoad());
    gActiveLoads[slot] = ActiveLoad{out, 0, true};

    doc->options.pageNumber = page;
    LoadRequest request{};
    request.fileName = doc->path.c_str();
    request.bitmap = &destination;
    request.rowCallback = collectRow;
    request.userData = static_cast<int32_t>(slot);
    request.context = &doc->context;
    request.loadOptions = &doc->options;
    int32_t result = doc->library->load(&request);
    // Rows that stop early leave a tail to clear: 3 of 5 in order leaves rows 3 and 4. After a row
    // out of order, collectRow has done this already.
    if (gActiveLoads[slot].inOrder)
        zeroRowsFrom(out, gActiveLoads[slot].nextRow);
    // Frees the slot, and makes collectRow refuse any late row for this load.
    gActiveLoads[slot].page = nullptr;

    out->delay = destination.delay;
    paletteFrom(&destination, out);
    kernBitmapFree(&destination);
    return result;
}

void hostCloseDocument(HostDocument *doc)
{
    // Clearing the pointer afterwards makes a second close harmless.
    if (doc->library && doc->context.filterData)
        doc->library->freeData(doc->context.filterData, 0);
    doc->context.filterData = nullptr;
}

int32_t hostGetStamp(FilterLibrary *library, const std::string &path, HostPage *out)
{
    *out = HostPage();
    if (!library->getStamp)
        return ResultBadFormat;
    BitmapHandle stamp;
    memset(&stamp, 0, sizeof stamp);
    // Only the record size is given; width and height are read back from the filter's stamp.
    stamp.recordSize = KERN_BITMAP_RECORD_SIZE;
    StampRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &stamp;
    int32_t result = library->getStamp(&request);
    // Nothing is freed here, as the fuzz target for stamps checks that a failed call leaves the
    // record as it was.
    if (result != ResultOk)
        return result;
    out->width = stamp.width;
    out->height = stamp.height;
    out->pixels.assign(static_cast<size_t>(stamp.width) * static_cast<size_t>(stamp.height), 0);
    for (int32_t y = 0; y < stamp.height; y++) {
        int32_t n = kernBitmapGetRow(&stamp, out->pixels.data() + static_cast<size_t>(y) * stamp.width,
                                     y, stamp.width);
        if (n != stamp.width) {
            kernBitmapFree(&stamp);
            return n;
        }
    }
    // The colours are read from the stamp, so this must come before it is freed.
    paletteFrom(&stamp, out);
    kernBitmapFree(&stamp);
    return ResultOk;
}

int32_t hostDeletePage(FilterLibrary *library, const std::string &path, int32_t page)
{
    if (!library->deletePage)
        return ResultBadFormat;
    DeleteRequest request{};
    request.fileName = path.c_str();
    request.pageNumber = page;
    // As for a save: a write-back lost at the filter's close fails the edit.
    const int32_t lostBefore = kernFileLostWrites();
    int32_t result = library->deletePage(&request);
    // Comparing with the count taken before the call leaves out losses from earlier work. A
    // failure reported by the filter keeps its own code.
    if (result == ResultOk && kernFileLostWrites() != lostBefore)
        result = ResultWriteFailed;
    return result;
}

std::string hostResultText(int32_t result)
{
    // A code without a name is shown by its number alone, followed by its meaning.
    const char *name = fltResultName(result);
    if (name)
        return std::string(name) + " (" + std::to_string(result) + "): " + fltResultMeaning(result);
    return "result " + std::to_string(result) + ": " + fltResultMeaning(result);
}
