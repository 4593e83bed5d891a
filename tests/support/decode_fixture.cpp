/*
 * Gives decoder and loader tests their inputs and reads their results back, with files held in the
 * kernel's memory store and bitmaps and palettes turned into plain pictures. loadPageOf runs a
 * whole page load and gathers its rows through collectRow, which finds its target in the shared
 * collectors list. The same load can be made to fail at a chosen kernel call, and countCalls finds
 * how many such calls there are to fail. Contexts passed to loadPageOf stay with the caller, who
 * releases them with freeContext.
 */
#include "decode_fixture.h"

#include <cstring>
#include <vector>

#include "read/read.h"

namespace fx {

std::string putMemFile(const std::string &baseName, const Bytes &bytes)
{
    kernTestMemFilesEnable(1);
    const std::string name = "mem:" + baseName;
    kernTestMemFilePut(name.c_str(), bytes.data(), int32_t(bytes.size()));
    return name;
}

MemFile::MemFile(const std::string &baseName, const Bytes &bytes)
    : name(putMemFile(baseName, bytes))
{
    // A failed open leaves -1 here, which the destructor checks before closing.
    handle = kernFileOpen(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
}

MemFile::~MemFile()
{
    if (handle != -1)
        kernFileClose(handle);
    kernTestMemFileRemove(name.c_str());
}

int32_t MemFile::position() const { return kernFileSeek(handle, 0, KERN_SEEK_CUR); }

TestState::TestState(int w, int h, uint8_t fill)
{
    kernBitmapInit(&bitmap, KERN_BITMAP_RECORD_SIZE, w, h, 8);
    kernBitmapAllocate(&bitmap, 1);
    kernBitmapAccess(&bitmap);
    // The state points into this same object, so it is usable only while the TestState lives.
    state.workingBitmap = &bitmap;
    // With a fill of 0 no row is written and the bitmap keeps the pixels its allocation gave it.
    if (fill)
        set(Picture(w, h, fill));
}

TestState::~TestState()
{
    kernBitmapRelease(&bitmap);
    kernBitmapFree(&bitmap);
}

void TestState::set(const Picture &p)
{
    if (p.pixels.empty())
        return;
    for (int y = 0; y < p.height; y++)
        kernBitmapPutRow(&bitmap, p.pixels.data() + size_t(y) * p.width, y, p.width);
}

Picture TestState::picture() const
{
    Picture p(bitmap.width, bitmap.height);
    if (p.pixels.empty())
        return p;
    for (int y = 0; y < p.height; y++)
        kernBitmapGetRow(const_cast<BitmapHandle *>(&bitmap), p.pixels.data() + size_t(y) * p.width,
                         y, p.width);
    return p;
}

// Turns the bitmap's four-byte blue, green, red entries into packed red, green, blue: entry 1 has
// its red at table[6], which goes to p[3]. Entries past the count, or all of them when there is no
// table, stay 0.
static Palette colorsOf(const BitmapHandle *bitmap)
{
    Palette p{};
    const unsigned char *table = kernBitmapColors(bitmap);
    const int count = kernBitmapColorCount(bitmap);
    for (int i = 0; table && i < count && i < 256; i++) {
        p[3 * i] = table[4 * i + 2];
        p[3 * i + 1] = table[4 * i + 1];
        p[3 * i + 2] = table[4 * i];
    }
    return p;
}

Palette TestState::colors() const { return colorsOf(&bitmap); }

FlicHeader flicHeader(uint16_t magic, int w, int h, uint16_t frames)
{
    HeaderFields f;
    f.magic = magic;
    f.width = uint16_t(w);
    f.height = uint16_t(h);
    f.frames = frames;
    Bytes b = header(f);
    FlicHeader out;
    std::memcpy(out.bytes, b.data(), sizeof out.bytes);
    return out;
}

namespace {

struct Collector {
    LoadedPage *page;
    int32_t answer;
    int32_t stopAtRow;
};
// The callback's userData is 32 bits wide, too narrow for a 64-bit pointer, so it carries an index
// into this list.
std::vector<Collector> collectors;

int32_t FLT_CALL collectRow(int32_t userData, BitmapHandle *bitmap, const unsigned char *row,
                            int32_t rowFlags, int32_t rowIndex, int32_t rowCount, int32_t flags)
{
    (void)bitmap;
    (void)rowCount;
    (void)flags;
    Collector &c = collectors[size_t(userData)];
    Picture &p = c.page->picture;
    // Storage is made on the first row and zeroed, so rows that never arrive read as 0.
    if (p.pixels.size() != size_t(p.width) * size_t(p.height))
        p.pixels.assign(size_t(p.width) * size_t(p.height), 0);
    if (rowIndex >= 0 && rowIndex < p.height && p.width > 0)
        std::memcpy(p.pixels.data() + size_t(rowIndex) * p.width, row, size_t(p.width));
    c.page->rowFlags.push_back(rowFlags);
    // The row that triggers the stop is already stored: with stopAtRow 5, rows 0 to 4 return 1,
    // and row 5 is kept and returns the chosen answer. A negative stopAtRow never stops.
    if (c.stopAtRow >= 0 && rowIndex >= c.stopAtRow)
        return c.answer;
    return 1;
}

} // namespace

LoadedPage loadPageOf(const std::string &name, HostFileContext *context, int32_t page,
                      int32_t callbackAnswer, int32_t stopAtRow, int64_t failAt,
                      int32_t failOp)
{
    LoadedPage out;
    // The host learns the size from the file's header.
    Bytes head(128, 0);
    kernTestMemFileGet(name.c_str(), head.data(), 128);
    // Both sizes are little-endian 16-bit values: bytes 0x40 0x01 give 64 + 256 = 320.
    const int w = head[8] | (head[9] << 8), h = head[10] | (head[11] << 8);
    // The picture's storage comes with the first row, so that a refused
    // file that claims a huge size costs nothing here.
    out.picture.width = w;
    out.picture.height = h;

    BitmapHandle destination{};
    kernBitmapInit(&destination, KERN_BITMAP_RECORD_SIZE, w, h, 8);
    collectors.push_back({&out, callbackAnswer, stopAtRow});
    LoadOptions options{page, 0};
    LoadRequest request{};
    request.fileName = name.c_str();
    request.bitmap = &destination;
    request.rowCallback = collectRow;
    request.userData = int32_t(collectors.size() - 1);
    request.context = context;
    request.loadOptions = &options;
    if (failAt > 0) {
        // Resetting just before the load keeps the calls made above out of the count towards
        // failAt.
        kernTestReset();
        kernTestFailCall(failAt, failOp);
    }
    out.result = loadPage(&request);
    if (failAt > 0) {
        out.faultFired = kernTestFaultFired() != 0;
        kernTestReset();
    }
    // Palette and delay are taken before the bitmap that holds them is freed.
    out.palette = colorsOf(&destination);
    out.delay = destination.delay;
    kernBitmapFree(&destination);
    collectors.pop_back();
    return out;
}

void freeContext(HostFileContext *context)
{
    if (FlicDecodeState *state = context->filterData) {
        // The bitmap is reached through the state, so its storage and record go first and the
        // state last.
        kernBitmapRelease(state->workingBitmap);
        kernBitmapFree(state->workingBitmap);
        kernMemFree(state->workingBitmap);
        kernStateFree(state);
    }
    context->filterData = nullptr;
}

// Fails call 1, then 2, and so on until a run ends without the fault firing. With three calls, n =
// 4 is the first that does not fire, and 3 is returned. setup runs before each reset, so its own
// calls are not counted, and it must restore whatever a failed run left behind.
int countCalls(KernOp op, const std::function<void()> &setup, const std::function<void()> &run)
{
    for (int n = 1;; n++) {
        setup();
        kernTestReset();
        kernTestFailCall(n, op);
        run();
        const bool fired = kernTestFaultFired() != 0;
        kernTestReset();
        if (!fired)
            return n - 1;
    }
}

// True when decode accepts the whole payload and answers ResultReadFailed with its last byte cut
// off. The file ends where the payload does, and decode is told the shortened length too. An empty
// payload gets only the first check.
bool readsExactly(const Bytes &payload,
                  const std::function<int32_t(int32_t file, uint32_t payload)> &decode)
{
    const auto run = [&](size_t length) {
        MemFile file("reads-exactly", Bytes(payload.begin(), payload.begin() + std::ptrdiff_t(length)));
        return decode(file.handle, uint32_t(length));
    };
    if (run(payload.size()) != ResultOk)
        return false;
    return payload.empty() || run(payload.size() - 1) == ResultReadFailed;
}

std::string liveCounts()
{
    KernLiveCounts c{};
    kernTestLiveCounts(&c);
    return "files " + std::to_string(c.openFiles) + ", blocks " + std::to_string(c.memBlocks) +
           ", states " + std::to_string(c.states) + ", bitmaps " +
           std::to_string(c.bitmapStorage);
}

} // namespace fx
