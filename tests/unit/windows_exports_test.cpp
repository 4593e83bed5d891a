// flicfilter.dll as a Windows host meets it: loaded by name, every export
// found by its ordinal and called through its stdcall pointer type, so that
// a wrong ordinal or a wrong calling convention fails here.
#if defined(_WIN32) && !defined(_WIN64)

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "boundary/host.h"
#include "flic_builder.h"
#include "save_host.h"
#include "boundary/ombrel.h"
#include "kernel/ombrel_test.h"

// Calls fn with count 32-bit arguments pushed as a C caller pushes them and
// reports how many bytes of them the callee took off the stack: 4 a
// argument for stdcall, 0 for cdecl. Returns what fn returned.
extern "C" int32_t flicCallMeasured(const void *fn, const uint32_t *args, int32_t count,
                                    int32_t *bytesRemoved);
// After the prologue 8(%ebp) is fn, 12 args, 16 count and 20 bytesRemoved. Arguments are pushed
// from last to first, so args[0] ends up on top. %ebx keeps the stack pointer from just before the
// call, as a callee must preserve it; the difference afterwards is what the callee popped, 8 for
// two stdcall arguments. The leal resets %esp from %ebp, so the saved registers are found under
// either convention. %eax is left alone after the call and carries the result out.
asm(".text\n"
    ".globl _flicCallMeasured\n"
    "_flicCallMeasured:\n"
    "    pushl %ebp\n"
    "    movl %esp, %ebp\n"
    "    pushl %ebx\n"
    "    pushl %esi\n"
    "    movl 12(%ebp), %esi\n"
    "    movl 16(%ebp), %ecx\n"
    "1:  testl %ecx, %ecx\n"
    "    jz 2f\n"
    "    decl %ecx\n"
    "    pushl (%esi,%ecx,4)\n"
    "    jmp 1b\n"
    "2:  movl %esp, %ebx\n"
    "    call *8(%ebp)\n"
    "    movl %esp, %ecx\n"
    "    subl %ebx, %ecx\n"
    "    movl 20(%ebp), %edx\n"
    "    movl %ecx, (%edx)\n"
    "    leal -8(%ebp), %esp\n"
    "    popl %esi\n"
    "    popl %ebx\n"
    "    popl %ebp\n"
    "    ret\n");

namespace {

// The export and callback types a host compiles against are stdcall.
#define FLT_STDCALL_TYPE(result, ...) result(__stdcall *)(__VA_ARGS__)
// On 32-bit Windows the calling convention is part of a function pointer's type, so a typedef that
// lost its __stdcall stops the build here, before any test runs.
static_assert(std::is_same<FltDllMainFn, FLT_STDCALL_TYPE(int32_t, void *, uint32_t, void *)>::value);
static_assert(std::is_same<FltInfoFn, FLT_STDCALL_TYPE(int32_t, InfoRequest *)>::value);
static_assert(std::is_same<FltLoadFn, FLT_STDCALL_TYPE(int32_t, LoadRequest *)>::value);
static_assert(std::is_same<FltSaveFn, FLT_STDCALL_TYPE(int32_t, SaveRequest *)>::value);
static_assert(std::is_same<FltGetStampFn, FLT_STDCALL_TYPE(int32_t, StampRequest *)>::value);
static_assert(std::is_same<FltDeletePageFn, FLT_STDCALL_TYPE(int32_t, DeleteRequest *)>::value);
static_assert(std::is_same<FltFreeDataFn,
                           FLT_STDCALL_TYPE(int32_t, struct FlicDecodeState *, int32_t)>::value);
// collectRow below has this same signature; if the callback type changes, both must change with
// it.
static_assert(std::is_same<RowCallback,
                           FLT_STDCALL_TYPE(int32_t, int32_t, BitmapHandle *,
                                            const unsigned char *, int32_t, int32_t, int32_t,
                                            int32_t)>::value);
static_assert(std::is_same<ConvertBeginCallback,
                           FLT_STDCALL_TYPE(int32_t, BitmapHandle *, BitmapHandle **, int32_t,
                                            int32_t *, unsigned char **, int32_t, int32_t,
                                            int32_t, ConversionContext **)>::value);
static_assert(std::is_same<ConvertGetRowCallback,
                           FLT_STDCALL_TYPE(int32_t, BitmapHandle *, BitmapHandle *,
                                            unsigned char *, int32_t, int32_t, int32_t, int32_t,
                                            int32_t, ConversionContext *)>::value);
static_assert(std::is_same<ConvertEndCallback,
                           FLT_STDCALL_TYPE(int32_t, BitmapHandle *, BitmapHandle **, int32_t *,
                                            unsigned char **, ConversionContext **)>::value);
#undef FLT_STDCALL_TYPE

struct ExportSlot {
    WORD ordinal;
    const char *name;
    int32_t argumentCount;
    bool built; // false: the ordinal is assigned, the export not built yet
};

// The ordinals are fixed numbers that hosts link to. The gaps are tested too: 2 to 99 and 106 must
// stay empty, so an export added at 106 needs a row here and a change to that check.
constexpr ExportSlot kExports[] = {
    {1, "DllMain", 3, true},
    {100, "fltInfo", 1, true},
    {101, "fltLoad", 1, true},
    {102, "fltSave", 1, true},
    {103, "fltGetStamp", 1, true},
    {104, "fltDeletePage", 1, true},
    {105, "fltFreeData", 2, true},
};

// MAKEINTRESOURCEA puts the ordinal in the low word of a pointer whose high word is zero, which
// GetProcAddress takes as an ordinal and not as a name. The result is null when the module has no
// such export.
FARPROC byOrdinal(HMODULE module, WORD ordinal)
{
    return GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
}

// Turns a pointer into one stack word for flicCallMeasured. Nothing is cut off, because this code
// is built only where pointers are 32 bits wide.
uint32_t arg(const void *p)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

std::string tempPath(const char *name)
{
    return ::testing::TempDir() + name;
}

// Rows as the filter hands them over.
struct Received {
    // Rows one after another without padding, in the order they arrived.
    std::vector<uint8_t> pixels;
    // One value per row, with the row index from bit 8 up and the row's flags below it.
    std::vector<int32_t> rowFlags;
    // Must be set before the load: it is the number of bytes taken from each row, and at 0 no
    // pixels would be collected.
    int32_t width = 0;
    // Holds the value from the latest call only.
    int32_t flags = 0;
};
// Where collectRow puts its rows. Tests set it just before a load and clear it right after, so a
// callback outside that time returns 0 and does not write to a dead local.
Received *gReceived = nullptr;

int32_t __stdcall collectRow(int32_t userData, BitmapHandle *bitmap, const unsigned char *row,
                             int32_t rowFlags, int32_t rowIndex, int32_t rowCount, int32_t flags)
{
    (void)bitmap;
    // 77 is the userData the tests put in their load requests, so a row is accepted only if that
    // value came through the DLL unchanged and the rows come one at a time.
    if (userData != 77 || rowCount != 1 || !gReceived)
        return 0;
    gReceived->pixels.insert(gReceived->pixels.end(), row, row + gReceived->width);
    // Flags and index share one number, so a single comparison checks both and their order: flags
    // 0x23 on row 1 give 0x123. This holds as long as the flags fit in 8 bits.
    gReceived->rowFlags.push_back(rowFlags | (rowIndex << 8));
    gReceived->flags = flags;
    return 1;
}

// Loads the DLL anew for each test and releases it afterwards. Pointers from exportAt must not be
// used beyond the test that fetched them.
class WindowsExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_ = LoadLibraryA("flicfilter.dll");
        // A fatal failure in SetUp skips the test body, but TearDown still runs, which is why it
        // checks module_ for null.
        ASSERT_NE(module_, nullptr) << "flicfilter.dll not found beside the test program";
        kernTestReset();
    }
    void TearDown() override
    {
        if (module_)
            FreeLibrary(module_);
    }
    // Nothing ties the ordinal to Fn: a wrong pair compiles and would call the export with the
    // wrong arguments. A missing export comes back as null, which callers must check before the
    // call.
    template <typename Fn> Fn exportAt(WORD ordinal)
    {
        return reinterpret_cast<Fn>(reinterpret_cast<void *>(byOrdinal(module_, ordinal)));
    }
    HMODULE module_ = nullptr;
};

TEST_F(WindowsExports, EveryExportSitsAtItsOrdinalUnderItsName)
{
    for (const ExportSlot &slot : kExports) {
        SCOPED_TRACE(slot.name);
        FARPROC atOrdinal = byOrdinal(module_, slot.ordinal);
        FARPROC atName = GetProcAddress(module_, slot.name);
        // A reserved ordinal must be missing under both its number and its name.
        if (!slot.built) {
            EXPECT_EQ(atOrdinal, nullptr);
            EXPECT_EQ(atName, nullptr);
            continue;
        }
        ASSERT_NE(atOrdinal, nullptr);
        // Equal addresses show that ordinal and name lead to the same function; two exports with
        // swapped ordinals would each be found but differ here.
        EXPECT_EQ(atOrdinal, atName);
    }
    // A stray export that was given an ordinal in the gap would show up here.
    for (WORD ordinal = 2; ordinal < 100; ordinal++)
        EXPECT_EQ(byOrdinal(module_, ordinal), nullptr) << "ordinal " << ordinal;
    EXPECT_EQ(byOrdinal(module_, 106), nullptr);
}

// Subtraction makes the argument order visible: 9 and 2 give 7, while swapped arguments would give
// -7. As a cdecl function it leaves both arguments on the stack.
int32_t __cdecl callerCleans(int32_t a, int32_t b)
{
    return a - b;
}

// The same sum under stdcall, so the only difference the probe can report is the 8 bytes this one
// removes.
int32_t __stdcall calleeCleans(int32_t a, int32_t b)
{
    return a - b;
}

// Each export called with arguments that end it early; the callee must take
// its own arguments off the stack.
TEST_F(WindowsExports, EveryExportRemovesItsArguments)
{
    // The probe tells the two conventions apart.
    const uint32_t two[] = {9, 2};
    // Starts at a value no correct call reports, so a count that was never written cannot pass for
    // the 0 expected of cdecl.
    int32_t removed = -1;
    EXPECT_EQ(flicCallMeasured(reinterpret_cast<const void *>(callerCleans), two, 2, &removed), 7);
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(flicCallMeasured(reinterpret_cast<const void *>(calleeCleans), two, 2, &removed), 7);
    EXPECT_EQ(removed, 8);

    // Ten zero bytes are too few for a FLIC header, so fltInfo opens nothing itself and stops with
    // ResultReadFailed on the handle it is given.
    std::string notFlic = tempPath("flic_exports_not_flic.bin");
    ASSERT_TRUE(fx::writeFile(notFlic, fx::Bytes(10, 0)));
    int32_t handle = kernFileOpen(notFlic.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
    ASSERT_GE(handle, 0);

    std::string missing = tempPath("flic_exports_missing.flc");
    // A file left under this name by an earlier run would turn the expected open failures into
    // something else.
    DeleteFileA(missing.c_str());

    FileInfo info{};
    HostFileContext context{};
    LoadOptions options{};
    options.pageNumber = 1;
    InfoRequest infoRequest{};
    infoRequest.fileHandle = handle;
    infoRequest.fileInfo = &info;
    infoRequest.context = &context;
    infoRequest.loadOptions = &options;
    // fileName stays null on purpose; that is what ends fltLoad with ResultNoFileName.
    LoadRequest loadRequest{};
    loadRequest.context = &context;
    loadRequest.loadOptions = &options;
    StampRequest stampRequest{};
    stampRequest.fileName = missing.c_str();
    DeleteRequest deleteRequest{};
    deleteRequest.fileName = missing.c_str();
    deleteRequest.pageNumber = 1;
    fx::SaveHost saveHost(fx::Picture(2, 2), fx::Palette{});
    // The request is a reference obtained from saveHost, so saveHost has to stay alive until the
    // calls below are done.
    SaveRequest &saveRequest = saveHost.request(missing);
    // A depth the save refuses, which ends the call with ResultBadBitsPerPixel.
    saveRequest.bitsPerPixel = 24;

    // Arguments are raw stack words in declaration order. The vector's length sets both how many
    // are pushed and how many bytes the callee must remove: 12 for DllMain, 8 for fltFreeData, 4
    // for the others.
    struct Call {
        WORD ordinal;
        std::vector<uint32_t> args;
        int32_t expected;
    } calls[] = {
        {1, {arg(module_), DLL_PROCESS_ATTACH, 0}, 1},
        {100, {arg(&infoRequest)}, ResultReadFailed},
        {101, {arg(&loadRequest)}, ResultNoFileName},
        {102, {arg(&saveRequest)}, ResultBadBitsPerPixel},
        {103, {arg(&stampRequest)}, ResultOpenFailed},
        {104, {arg(&deleteRequest)}, ResultOpenFailed},
        {105, {0, 0x12345678}, ResultOk},
    };
    for (const Call &call : calls) {
        SCOPED_TRACE(call.ordinal);
        const void *fn = reinterpret_cast<const void *>(byOrdinal(module_, call.ordinal));
        EXPECT_NE(fn, nullptr);
        // A missing export is reported and passed over, not called. An ASSERT would leave the
        // function here, with the handle open and the temporary file still on disk.
        if (!fn)
            continue;
        // Reset for each call, so the count from the call before cannot stand in for this one.
        removed = -1;
        int32_t result = flicCallMeasured(fn, call.args.data(),
                                          static_cast<int32_t>(call.args.size()), &removed);
        EXPECT_EQ(result, call.expected);
        EXPECT_EQ(removed, static_cast<int32_t>(4 * call.args.size()));
    }
    // Neither the failed fltInfo nor the failed fltLoad may leave state in the context, since
    // nobody here would free it.
    EXPECT_EQ(context.filterData, nullptr);
    kernFileClose(handle);
    DeleteFileA(notFlic.c_str());
}

TEST_F(WindowsExports, ShortCallsThroughTheTypedPointers)
{
    auto dllMain = exportAt<FltDllMainFn>(1);
    auto load = exportAt<FltLoadFn>(101);
    auto getStamp = exportAt<FltGetStampFn>(103);
    auto deletePage = exportAt<FltDeletePageFn>(104);
    auto freeData = exportAt<FltFreeDataFn>(105);
    ASSERT_TRUE(dllMain && load && getStamp && deletePage && freeData);

    // These are plain calls, made while the loader keeps the module attached. The detach is
    // followed by more exports in this test, so DllMain must leave them usable.
    EXPECT_EQ(dllMain(module_, DLL_PROCESS_ATTACH, nullptr), 1);
    EXPECT_EQ(dllMain(module_, DLL_THREAD_ATTACH, nullptr), 1);
    EXPECT_EQ(dllMain(module_, DLL_PROCESS_DETACH, nullptr), 1);
    // A null state is accepted whatever the second argument is.
    EXPECT_EQ(freeData(nullptr, 0), ResultOk);
    EXPECT_EQ(freeData(nullptr, -1), ResultOk);

    HostFileContext context{};
    LoadOptions options{};
    options.pageNumber = 1;
    LoadRequest loadRequest{};
    loadRequest.context = &context;
    loadRequest.loadOptions = &options;
    // The typed request repeats the missing file name: the load must fail before it puts any state
    // into the context.
    EXPECT_EQ(load(&loadRequest), ResultNoFileName);
    EXPECT_EQ(context.filterData, nullptr);

    std::string missing = tempPath("flic_exports_missing.flc");
    DeleteFileA(missing.c_str());
    StampRequest stampRequest{};
    stampRequest.fileName = missing.c_str();
    EXPECT_EQ(getStamp(&stampRequest), ResultOpenFailed);
    DeleteRequest deleteRequest{};
    deleteRequest.fileName = missing.c_str();
    deleteRequest.pageNumber = 1;
    EXPECT_EQ(deletePage(&deleteRequest), ResultOpenFailed);
}

// A host's whole read of a file on disk: fltInfo on its own handle, a load
// whose rows come back through a stdcall callback, fltFreeData; nothing of
// the kernel's stays in use.
TEST_F(WindowsExports, HostReadsAFileThroughTheDll)
{
    auto info = exportAt<FltInfoFn>(100);
    auto load = exportAt<FltLoadFn>(101);
    auto freeData = exportAt<FltFreeDataFn>(105);
    ASSERT_TRUE(info && load && freeData);

    fx::Rng rng(5);
    // Size 5 x 3 with a delay of 40; the same numbers are expected back from fltInfo and in the
    // loaded bitmap.
    fx::Animation anim(0xAF12, 5, 3, 40);
    fx::Palette palette = fx::randomPalette(rng);
    fx::Picture first = fx::randomPicture(rng, 5, 3);
    anim.addFrame(first, fx::Pixels::ByteRun, fx::Colors::Color256, &palette);
    // The second page is stored as a delta against the first, so loading page 2 gives the right
    // pixels only if page 1 is decoded beneath it.
    anim.addFrame(fx::mutate(rng, first), fx::Pixels::DeltaFlc);
    std::string path = tempPath("flic_exports_read.flc");
    ASSERT_TRUE(fx::writeFile(path, anim.bytes()));

    // Counted before the handle is opened, so the handle, the decode state and the bitmap must all
    // be gone by the end.
    KernLiveCounts before;
    kernTestLiveCounts(&before);

    FileInfo fileInfo{};
    HostFileContext context{};
    LoadOptions options{};
    options.pageNumber = 2;
    int32_t handle = kernFileOpen(path.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
    ASSERT_GE(handle, 0);
    InfoRequest infoRequest{};
    infoRequest.fileHandle = handle;
    infoRequest.fileInfo = &fileInfo;
    infoRequest.context = &context;
    infoRequest.loadOptions = &options;
    ASSERT_EQ(info(&infoRequest), ResultOk);
    // The host closes its handle between the two calls. The load gets the file by name and the
    // state through the context, so it must not depend on this handle.
    kernFileClose(handle);
    EXPECT_EQ(fileInfo.format, FLT_FORMAT_FLC);
    EXPECT_EQ(fileInfo.width, 5);
    EXPECT_EQ(fileInfo.height, 3);
    EXPECT_EQ(fileInfo.pageCount, 2);
    ASSERT_NE(context.filterData, nullptr);

    BitmapHandle destination;
    // The destination has to match the file's size at 8 bits per pixel before the load.
    kernBitmapInit(&destination, KERN_BITMAP_RECORD_SIZE, 5, 3, 8);
    Received received;
    received.width = 5;
    gReceived = &received;
    LoadRequest loadRequest{};
    loadRequest.fileName = path.c_str();
    loadRequest.bitmap = &destination;
    loadRequest.rowCallback = collectRow;
    // An arbitrary value that the filter must hand to the callback unchanged.
    loadRequest.flags = 0x5150;
    loadRequest.userData = 77;
    loadRequest.context = &context;
    loadRequest.loadOptions = &options;
    int32_t result = load(&loadRequest);
    gReceived = nullptr;
    EXPECT_EQ(result, ResultOk);
    // Page numbers start at 1 and the list at 0, so page 2 is pages[1].
    EXPECT_EQ(received.pixels, anim.pages[1].pixels);
    // Index and flags as collectRow packs them: row 0 has 0x27, row 1 0x23 and row 2 0x2B. The
    // first row thus adds 4 and the last adds 8 to what a middle row carries.
    EXPECT_EQ(received.rowFlags, (std::vector<int32_t>{0x27, 0x123, 0x22B}));
    EXPECT_EQ(received.flags, 0x5150);
    EXPECT_EQ(destination.delay, 40);
    kernBitmapFree(&destination);

    // The state that fltInfo left in the context outlives the load and is the host's to give back,
    // once; clearing the pointer keeps it from being passed in again.
    EXPECT_EQ(freeData(context.filterData, 0), ResultOk);
    context.filterData = nullptr;

    KernLiveCounts after;
    kernTestLiveCounts(&after);
    EXPECT_EQ(after.openFiles, before.openFiles);
    EXPECT_EQ(after.memBlocks, before.memBlocks);
    EXPECT_EQ(after.states, before.states);
    EXPECT_EQ(after.bitmapStorage, before.bitmapStorage);
    DeleteFileA(path.c_str());
}

// A host's save through the DLL: a new animation and an appended page from
// the test host's images in memory, its stdcall conversion callbacks called
// back from inside the DLL, then every page read back through the DLL.
TEST_F(WindowsExports, HostSavesAndAppendsThroughTheDll)
{
    auto save = exportAt<FltSaveFn>(102);
    auto info = exportAt<FltInfoFn>(100);
    auto load = exportAt<FltLoadFn>(101);
    auto freeData = exportAt<FltFreeDataFn>(105);
    ASSERT_TRUE(save && info && load && freeData);

    fx::Rng rng(6);
    std::string path = tempPath("flic_exports_save.flc");
    // Makes the first save create the file; a leftover from an earlier run would already be there.
    DeleteFileA(path.c_str());
    const fx::Picture first = fx::randomPicture(rng, 7, 3);
    const fx::Picture second = fx::mutate(rng, first);
    const fx::Palette palette = fx::randomPalette(rng);

    KernLiveCounts before;
    kernTestLiveCounts(&before);
    {
        // Each host lives in its own block, so whatever it holds is released before the live
        // counts are compared at the end.
        fx::SaveHost host(first, palette, true);
        ASSERT_EQ(save(&host.request(path)), ResultOk);
        EXPECT_EQ(host.beginCalls, 1);
        EXPECT_EQ(host.endCalls, 1);
    }
    {
        // The appended page brings a palette of its own, yet its pixel values are expected back
        // unchanged below.
        fx::SaveHost host(second, fx::randomPalette(rng));
        ASSERT_EQ(save(&host.request(path, FLT_SAVE_FLAG_APPEND)), ResultOk);
        EXPECT_EQ(host.endCalls, 1);
    }

    FileInfo fileInfo{};
    // One context serves both pages: fltInfo fills it, each load uses it, and it is freed once
    // after the loop.
    HostFileContext context{};
    LoadOptions options{};
    options.pageNumber = 1;
    int32_t handle = kernFileOpen(path.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
    ASSERT_GE(handle, 0);
    InfoRequest infoRequest{};
    infoRequest.fileHandle = handle;
    infoRequest.fileInfo = &fileInfo;
    infoRequest.context = &context;
    infoRequest.loadOptions = &options;
    ASSERT_EQ(info(&infoRequest), ResultOk);
    kernFileClose(handle);
    EXPECT_EQ(fileInfo.pageCount, 2);
    EXPECT_EQ(fileInfo.width, 7);
    for (int page = 1; page <= 2; page++) {
        SCOPED_TRACE(page);
        BitmapHandle destination;
        kernBitmapInit(&destination, KERN_BITMAP_RECORD_SIZE, 7, 3, 8);
        Received received;
        received.width = 7;
        gReceived = &received;
        // The options record is the one fltInfo already saw; only the page number changes between
        // loads.
        options.pageNumber = page;
        LoadRequest loadRequest{};
        loadRequest.fileName = path.c_str();
        loadRequest.bitmap = &destination;
        loadRequest.rowCallback = collectRow;
        loadRequest.userData = 77;
        loadRequest.context = &context;
        loadRequest.loadOptions = &options;
        EXPECT_EQ(load(&loadRequest), ResultOk);
        gReceived = nullptr;
        // Page 2 must come back as the second picture, although the test saved it in a separate
        // call after the first file was complete.
        EXPECT_EQ(received.pixels, (page == 1 ? first : second).pixels);
        kernBitmapFree(&destination);
    }
    EXPECT_EQ(freeData(context.filterData, 0), ResultOk);
    context.filterData = nullptr;

    KernLiveCounts after;
    kernTestLiveCounts(&after);
    EXPECT_EQ(after.openFiles, before.openFiles);
    EXPECT_EQ(after.memBlocks, before.memBlocks);
    EXPECT_EQ(after.bitmapStorage, before.bitmapStorage);
    DeleteFileA(path.c_str());
}

} // namespace

#endif
